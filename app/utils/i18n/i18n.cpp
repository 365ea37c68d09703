/*
 * Turns a translation key into text by splitting it, asking the shared store and formatting the
 * result. T_ takes the language from the request and T_id from its caller, and both end in
 * translate().
 */
#include "app/utils/i18n/i18n.hpp"

#include <any>

#include "app/utils/i18n/store.hpp"

namespace i18n {
namespace {

constexpr std::string_view kBackendScope = "Backend";
constexpr std::string_view kDefaultComponent = "be";

std::string translate(uint64_t langID, std::string_view key, const std::vector<std::string>& args) {
    std::string_view component = kDefaultComponent;
    std::string_view lookup = key;
    // Splits at the first dot only: "email.email_footer" gives component "email" and key
    // "email_footer", while "a.b.c" gives "a" and "b.c".
    if (auto dot = key.find('.'); dot != std::string_view::npos) {
        component = key.substr(0, dot);
        lookup = key.substr(dot + 1);
    }
    std::string text;
    if (!TransStore().Lookup(langID, kBackendScope, component, lookup, text)) return std::string(key);
    // Formatted after the store's lock is released; a text without "%" comes back as it is.
    if (args.empty() && text.find('%') == std::string::npos) return text;
    // Also reached when arguments are given for a text without a placeholder, and Format then
    // appends them as EXTRA.
    return Format(text, args);
}

}  // namespace

std::string T_(const http::Ctx& c, std::string_view key, const std::vector<std::string>& args) {
    const std::any* value = c.Local("langID");
    // The pointer form of any_cast yields null for a value of another type, where the reference
    // form would throw.
    const uint64_t* langID = value ? std::any_cast<uint64_t>(value) : nullptr;
    if (!langID) return std::string(key);
    return translate(*langID, key, args);
}

std::string T_id(uint64_t langID, std::string_view key, const std::vector<std::string>& args) {
    return translate(langID, key, args);
}

}  // namespace i18n
