#include "app/view/language.hpp"

#include <boost/json.hpp>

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

}  // namespace view
