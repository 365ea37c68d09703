/*
 * Writes a language as JSON in two ways: as a Boost.JSON value through tag_invoke, and straight
 * into a string through AppendJSON. Both list the same members in the same order, so a member
 * added, renamed or moved in one must change in the other as well, or the two outputs differ. The
 * list overload builds on the single one, and both append to whatever the string already holds.
 */
#include "app/view/language.hpp"

#include <charconv>

#include <boost/json.hpp>

#include "platform/json/json.hpp"

#include "platform/timefmt/timefmt.hpp"

namespace view {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Language& language) {
    boost::json::object o;
    o["id"] = language.ID;
    o["created_at"] = timefmt::RFC3339(language.CreatedAt, true);
    if (language.UpdatedAt) o["updated_at"] = timefmt::RFC3339(*language.UpdatedAt, true);
    if (language.DeletedAt) o["deleted_at"] = timefmt::RFC3339(*language.DeletedAt, true);
    o["name"] = language.Name;
    o["iso_code"] = language.ISOCode;
    o["lang_code"] = language.LangCode;
    o["date_format"] = language.DateFormat;
    o["date_format_short"] = language.DateFormatShort;
    o["rtl"] = language.RTL;
    o["is_default"] = language.IsDefault;
    o["active"] = language.Active;
    o["flag"] = language.Flag;
    out = std::move(o);
}

void AppendJSON(std::string& out, const Language& language) {
    // Each member brings its own leading comma, which is right only because id is written first,
    // without one. The name goes in unescaped, so it must be a plain literal.
    auto member = [&out](std::string_view name) {
        out += ",\"";
        out += name;
        out += "\":";
    };
    auto text = [&](std::string_view name, std::string_view value) {
        member(name);
        json::AppendString(out, value);
    };
    auto flag = [&](std::string_view name, bool value) {
        member(name);
        out += value ? "true" : "false";
    };
    // The largest uint64_t has 20 digits, so 24 bytes suffice and the conversion cannot fail.
    char id[24];
    out += "{\"id\":";
    out.append(id, std::to_chars(id, id + sizeof id, language.ID).ptr);
    text("created_at", timefmt::RFC3339(language.CreatedAt, true));
    if (language.UpdatedAt) text("updated_at", timefmt::RFC3339(*language.UpdatedAt, true));
    if (language.DeletedAt) text("deleted_at", timefmt::RFC3339(*language.DeletedAt, true));
    text("name", language.Name);
    text("iso_code", language.ISOCode);
    text("lang_code", language.LangCode);
    text("date_format", language.DateFormat);
    text("date_format_short", language.DateFormatShort);
    flag("rtl", language.RTL);
    flag("is_default", language.IsDefault);
    flag("active", language.Active);
    text("flag", language.Flag);
    out += '}';
}

// An empty list gives [].
void AppendJSON(std::string& out, const std::vector<Language>& languages) {
    out += '[';
    for (size_t i = 0; i < languages.size(); ++i) {
        if (i > 0) out += ',';
        AppendJSON(out, languages[i]);
    }
    out += ']';
}

}  // namespace view
