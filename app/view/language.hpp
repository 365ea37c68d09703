#pragma once
// The JSON form of a language, as the API returns it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace view {

// Members in this order; "updated_at" and "deleted_at" are left out when absent; date-times are RFC 3339
// in local time with fractional seconds only as far as they are non-zero.
struct Language {
    uint64_t ID = 0;
    std::chrono::system_clock::time_point CreatedAt{};
    std::optional<std::chrono::system_clock::time_point> UpdatedAt;
    std::optional<std::chrono::system_clock::time_point> DeletedAt;
    std::string Name;
    std::string ISOCode;
    std::string LangCode;
    std::string DateFormat;
    std::string DateFormatShort;
    bool RTL = false;
    bool IsDefault = false;
    bool Active = true;
    std::string Flag;
};

// For boost::json::value_from.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Language& language);
// The same JSON appended as text (strings as json::AppendString writes them), without a value to build
// first: the language list is written on every request to it.
void AppendJSON(std::string& out, const Language& language);
void AppendJSON(std::string& out, const std::vector<Language>& languages);

}  // namespace view
