#pragma once
// JSON output for replies: compact, object members in insertion order, and the web-safe escaping of
// "<", ">", "&", U+2028 and U+2029 inside strings.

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
