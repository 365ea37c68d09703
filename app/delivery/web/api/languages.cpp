/*
 * Serves the language list and the translations over HTTP and reads the lang_id parameter. Both
 * read handlers first ask the service for a prepared reply and have one built only when there is
 * none. The handlers capture the service pointer and not the LangHandler, so the LangHandler may
 * be a temporary while the service must outlive the routes.
 */
#include "app/delivery/web/api/languages.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace api {

uint64_t parseTranslationsLangID(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    // Digits are read until the value leaves the unsigned 64-bit range (then it saturates, whatever
    // follows) or a character is not a digit (then the whole text counts as 0).
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t magnitude = 0;
    bool overflow = false;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return 0;
        uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Tests magnitude * 10 + digit against the maximum without computing it, as the sum itself
        // could wrap. At 1844674407370955161 a next digit of 5 still fits, giving exactly 2^64 -
        // 1, and a 6 does not.
        if (magnitude > (kMax - digit) / 10) {
            overflow = true;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
    int64_t value;
    if (!negative) {
        value = overflow || magnitude >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
    } else if (overflow || magnitude >= kLimit) {
        // A magnitude of exactly 2^63 belongs here too: it is INT64_MIN itself, and negating it as
        // an int64_t would overflow.
        value = std::numeric_limits<int64_t>::min();
    } else {
        value = -static_cast<int64_t>(magnitude);
    }
    // A negative number wraps to the top of the unsigned range: "-1" becomes 18446744073709551615,
    // not 0, so it does not ask for every language.
    return static_cast<uint64_t>(value);
}

http::Handler LangHandler::GetLanguages() const {
    return [service = service_](http::Ctx& c) {
        if (auto prepared = service->PreparedActive(c)) return response::WritePrepared(c, *prepared);
        return response::Write(c, service->GetActive(c));
    };
}

http::Handler LangHandler::GetTranslations() const {
    return [service = service_](http::Ctx& c) {
        std::string langText = c.Query("lang_id");
        uint64_t langID = parseTranslationsLangID(langText.empty() ? "0" : langText);
        std::string scope = c.Query("scope");
        std::vector<std::string> components;
        // The list holds one name or none; an empty parameter must not become a component with an
        // empty name.
        if (std::string names = c.Query("components"); !names.empty()) components.push_back(std::move(names));
        if (auto prepared = service->PreparedTranslations(c, langID, scope, components)) {
            return response::WritePrepared(c, *prepared);
        }
        return response::Write(c, service->GetTranslations(c, langID, scope, components));
    };
}

http::Handler LangHandler::ReloadTranslations() const {
    return [service = service_](http::Ctx& c) { return response::Write(c, service->ReloadTranslationsResponse(c)); };
}

LangHandler NewLangHandler(const langsService::LangService& service) { return LangHandler(service); }

}  // namespace api
