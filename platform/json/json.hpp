#pragma once
// JSON output for replies: compact, object members in insertion order, the web-safe escaping of "<", ">",
// "&", U+2028 and U+2029 inside strings, and numbers with a fraction in plain decimals (0.024676, not
// 2.4676E-2; an exponent only below 1e-6 and from 1e21).

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace json {

std::string Serialize(const boost::json::value& value);
// The web-safe escaping of Serialize, over JSON text written some other way.
std::string WebSafe(std::string text);
// Appends s as a JSON string, escaped as Serialize escapes it before the web-safe step.
void AppendString(std::string& out, std::string_view s);

}  // namespace json
