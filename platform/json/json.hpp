#pragma once
// JSON output for replies: compact, object members in insertion order, and the web-safe escaping of
// "<", ">", "&", U+2028 and U+2029 inside strings.

#include <string>

#include <boost/json.hpp>

namespace json {

std::string Serialize(const boost::json::value& value);

}  // namespace json
