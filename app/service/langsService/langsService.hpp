#pragma once
// The language service: the language repository joined to the translation store, and the envelopes of
// the language endpoints. LangSrv() is the one process-wide service.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/langs/langs.hpp"
#include "app/langs/language_cache.hpp"
#include "app/utils/i18n/store.hpp"
#include "app/utils/response/response.hpp"
#include "app/view/language.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace langsService {

class PreparedReplies;

class LangService {
  public:
    // store defaults to the process-wide one.
    explicit LangService(langs_repo::LangsRepo repo = {}, i18n::TranslationsStore* store = nullptr);

    // 200 "message_ok" with the active languages and their count; 400 "message_nok" on a database error.
    response::Response<std::vector<view::Language>> GetActive(http::Ctx& c) const;
    // 200 "translations_loaded" with the table; 400 "translations_not_loaded" when the store refuses.
    response::Response<i18n::TranslationResponse> GetTranslations(http::Ctx& c, uint64_t langID, std::string_view scope,
                                                                  const std::vector<std::string>& components) const;
    // The replies of GetActive (with the language cache) and of GetTranslations for every language, one language
    // or one scope of it (no components), made once per load of what they show and served as their bytes with
    // an entity tag; nullopt for every other request, and for one the store refuses: those are made by the two
    // above each time.
    std::optional<response::Prepared> PreparedActive(http::Ctx& c) const;
    std::optional<response::Prepared> PreparedTranslations(http::Ctx& c, uint64_t langID, std::string_view scope,
                                                           const std::vector<std::string>& components) const;
    // 200 "langs_loaded" with {"status": "success"}; 500 "langs_not_loaded" when the reload failed. With shared
    // reloads, also when the reload here succeeded but the new generation could not be counted: the other
    // instances were not told, and the caller should try again (a reload twice does no harm).
    response::Response<std::map<std::string, std::string>> ReloadTranslationsResponse(http::Ctx& c) const;

    // Reads every translation and replaces the store's table; a failed read leaves the table as it was.
    errors::Status LoadTranslations() const;
    errors::Status ReloadTranslations() const;

    // From now on the three lookups below are answered from memory, refreshed after ttl and after every
    // reload of the translations (see LanguageCache); a ttl of 0 or less leaves them on the database.
    void EnableLanguageCache(std::chrono::nanoseconds ttl);

    // Reloads that reach every instance on one database: from now on ReloadTranslationsResponse also counts
    // up the translation generation, and CheckForReload takes up what other instances counted.
    void ShareReloads();
    // With shared reloads: reads the generation. The first successful call only notes it; later ones reload
    // the translations (and refresh the language cache) when it changed, and answer true. A failed read or
    // reload is returned and leaves the noted generation, so the next call tries again. Without: false.
    errors::Result<bool> CheckForReload() const;

    // The repository's results, unchanged (with the language cache: its answers).
    errors::Result<view::Language> GetDefaultLanguage() const;
    errors::Result<view::Language> GetLanguageByISOCode(std::string_view isoCode) const;
    errors::Result<view::Language> GetLanguageById(uint64_t id) const;
    // Same as the two above, under the repository's names.
    errors::Result<view::Language> GetByISOCode(std::string_view isoCode) const {
        return GetLanguageByISOCode(isoCode);
    }
    errors::Result<view::Language> GetById(uint64_t id) const { return GetLanguageById(id); }

    // The repository's list of every translation row.
    errors::Result<std::vector<model::Translation>> GetAllTranslations() const;

  private:
    i18n::TranslationsStore& store() const;
    std::shared_ptr<PreparedReplies> prepared_;
    langs_repo::LangsRepo repo_;
    i18n::TranslationsStore* store_;
    std::shared_ptr<langs_repo::LanguageCache> cache_;
    struct Generation;
    std::shared_ptr<Generation> generation_;  // with shared reloads: the one seen last
};

LangService NewLangService(langs_repo::LangsRepo repo = {});

// The process-wide service (made on first use; lives for the whole process).
LangService& LangSrv();
// Makes the process-wide service at start-up (after the translation store).
void Init();

}  // namespace langsService
