#pragma once
// Chooses the language of every request and stores it as the per-request values "langID" (uint64_t) and
// "lang" (view::Language). The first source that names a language wins: the query parameter lang_id, the
// cookie lang_id, the Accept-Language header, the default language. A source that names none (missing,
// malformed, zero, unknown, or a database error) is passed over; with no language at all nothing is
// stored. The request is always passed on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/langsService/langsService.hpp"
#include "platform/http/http.hpp"

namespace middleware {

http::Handler LanguageMiddleware(const langsService::LangService& service);

// The first entry of an Accept-Language header, without its parameters and region, in lower case
// ("en-US,en;q=0.9" gives "en"); "" when that entry is empty.
std::string parseAcceptLanguage(std::string_view header);

// A language id as given by a client: decimal digits only, at most 32 bits, not 0.
std::optional<uint64_t> parseLangID(std::string_view text);

}  // namespace middleware
