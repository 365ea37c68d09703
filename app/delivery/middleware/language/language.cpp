/*
 * Chooses the language of a request and stores it as "langID" and "lang" before the next handler
 * runs. The "lang_id" query value is tried first, then the cookie of that name, then
 * Accept-Language, then the service's default. A value that is malformed or unknown to the service
 * falls through to the next source instead of failing the request. If there is no default either,
 * neither local is set here and the request still goes on.
 */
#include "app/delivery/middleware/language/language.hpp"
#include "platform/text/text.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace middleware {
namespace {

std::string_view trim(std::string_view text) {
    auto blank = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<uint64_t> parseLangID(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(ch - '0');
        // Checked after each digit, so value cannot overflow however long the text is: 4294967295
        // passes, 4294967296 is refused.
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return value;
}

// Takes the first entry only, without comparing q weights: "de-AT;q=0.8, en" becomes "de-AT", then
// "de".
std::string parseAcceptLanguage(std::string_view header) {
    std::string_view first = trim(header.substr(0, header.find(',')));
    if (first.empty()) return {};
    if (auto semicolon = first.find(';'); semicolon != std::string_view::npos) {
        first = trim(first.substr(0, semicolon));
    }
    first = first.substr(0, first.find('-'));
    return text::AsciiLower(first);
}

http::Handler LanguageMiddleware(const langsService::LangService& service) {
    // The service is held by reference, so it must outlive the returned handler.
    return [&service](http::Ctx& c) -> errors::Status {
        auto choose = [&c](view::Language language) {
            c.SetLocal("langID", uint64_t{language.ID});
            c.SetLocal("lang", std::move(language));
        };
        auto byID = [&](std::string_view text) {
            auto id = parseLangID(text);
            if (!id) return false;
            auto language = service.GetLanguageById(*id);
            if (!language) return false;
            c.SetLocal("langID", uint64_t{*id});
            c.SetLocal("lang", std::move(*language));
            return true;
        };

        // The cookie is looked up only when the query value gave no language.
        bool chosen = byID(c.Query("lang_id")) || byID(c.Cookie("lang_id"));
        if (!chosen) {
            if (std::string code = parseAcceptLanguage(c.Header("Accept-Language")); !code.empty()) {
                if (auto language = service.GetLanguageByISOCode(code)) {
                    choose(std::move(*language));
                    chosen = true;
                }
            }
        }
        if (!chosen) {
            if (auto language = service.GetDefaultLanguage()) choose(std::move(*language));
        }
        return c.Next();
    };
}

}  // namespace middleware
