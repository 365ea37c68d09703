#pragma once
// The public language endpoints on the /api/v1 group: GET /langs, /translations, /translations/reload.

#include "app/service/langsService/langsService.hpp"
#include "platform/http/http.hpp"

namespace api {

class LangHandler {
  public:
    explicit LangHandler(const langsService::LangService& service) : service_(&service) {}

    http::Handler GetLanguages() const;
    // Query: lang_id (missing or 0: every language), scope, components (one name; a comma is part of it).
    http::Handler GetTranslations() const;
    http::Handler ReloadTranslations() const;

  private:
    const langsService::LangService* service_;
};

LangHandler NewLangHandler(const langsService::LangService& service);

// The lang_id parameter of /translations: a signed decimal integer taken as unsigned; anything else is 0,
// and a number out of the 64-bit range saturates.
uint64_t parseTranslationsLangID(std::string_view text);

}  // namespace api
