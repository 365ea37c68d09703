#include "app/service/langsService/langsService.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "app/service/langsService/prepared_replies.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/nullable/nullable.hpp"
#include "platform/log/log.hpp"

namespace langsService {

using nullable::GetNil;
using response::Make;

struct LangService::Generation {
    static constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
    // Moved only by compare-and-swap from the value a step started with: a step that raced with another
    // leaves it behind, and the next check reloads once more rather than miss a change.
    std::atomic<uint64_t> seen{kUnknown};
    // This instance's own counts, begun and still under way: a check that overlaps one may read the count
    // it made before it is seen, and would reload for a change that came from here.
    std::atomic<uint64_t> counts_begun{0};
    std::atomic<int> counting{0};
};

LangService::LangService(langs_repo::LangsRepo repo, i18n::TranslationsStore* store)
    : prepared_(std::make_shared<PreparedReplies>()), repo_(std::move(repo)), store_(store) {}

i18n::TranslationsStore& LangService::store() const { return store_ ? *store_ : i18n::TransStore(); }

response::Response<std::vector<view::Language>> LangService::GetActive(http::Ctx& c) const {
    auto languages = repo_.GetActive();
    if (!languages) {
        return Make<std::vector<view::Language>>(c, 400, std::nullopt, std::nullopt, i18n::T_(c, response::MessageNOK));
    }
    auto count = static_cast<int64_t>(languages->size());
    return Make(c, 200, GetNil(std::move(*languages)), GetNil(count), i18n::T_(c, response::MessageOK));
}

response::Response<i18n::TranslationResponse> LangService::GetTranslations(
    http::Ctx& c, uint64_t langID, std::string_view scope, const std::vector<std::string>& components) const {
    auto table = store().GetTranslations(langID, scope, components);
    if (!table) {
        return Make<i18n::TranslationResponse>(c, 400, std::nullopt, std::nullopt,
                                               i18n::T_(c, response::TranslationsNotLoaded));
    }
    return Make(c, 200, GetNil(std::move(*table)), std::nullopt, i18n::T_(c, response::TranslationsLoaded));
}

std::optional<response::Prepared> LangService::PreparedActive(http::Ctx& c) const {
    if (!cache_) return std::nullopt;
    auto snapshot = cache_->Current();
    if (!snapshot || snapshot->generation == 0) return std::nullopt;
    std::string message = i18n::T_(c, response::MessageOK);
    std::string key = "langs " + message;
    return prepared_->Get(key, snapshot->generation, store().Generation(), [&] {
        std::vector<view::Language> active;
        for (const auto& language : snapshot->languages)
            if (language.Active) active.push_back(language);
        auto count = static_cast<int64_t>(active.size());
        const std::function<void(std::string&)> items = [&](std::string& out) { AppendJSON(out, active); };
        PreparedReplies::Made made;
        made.body = response::EnvelopeBody(message, &items, count);
        made.generation = snapshot->generation;
        return made;
    });
}

std::optional<response::Prepared> LangService::PreparedTranslations(http::Ctx& c, uint64_t langID,
                                                                    std::string_view scope,
                                                                    const std::vector<std::string>& components) const {
    if (!components.empty()) return std::nullopt;
    if (langID == 0) scope = {};
    uint64_t generation = store().Generation();
    std::string message = i18n::T_(c, response::TranslationsLoaded);
    // Only selections the store has are made, and so kept: their number is bounded by the table.
    std::string key = fmt::format("translations {} {}:{}{}", langID, scope.size(), scope, message);
    return prepared_->Get(key, generation, generation, [&] {
        PreparedReplies::Made made;
        auto table = store().GetTranslations(langID, scope, {}, &made.generation);
        if (!table) {
            made.made = false;
            return made;
        }
        const std::function<void(std::string&)> items = [&](std::string& out) { AppendJSON(out, *table); };
        made.body = response::EnvelopeBody(message, &items, std::nullopt);
        return made;
    });
}

response::Response<std::map<std::string, std::string>> LangService::ReloadTranslationsResponse(http::Ctx& c) const {
    using Table = std::map<std::string, std::string>;
    if (auto loaded = ReloadTranslations(); !loaded) {
        return Make<Table>(c, 500, std::nullopt, std::nullopt, i18n::T_(c, response::LangsNotLoaded));
    }
    if (generation_) {
        // Counted after the reload here: an instance told of it reads texts at least as new as these.
        generation_->counts_begun.fetch_add(1);
        generation_->counting.fetch_add(1);
        struct Counted {
            Generation& g;
            ~Counted() { g.counting.fetch_sub(1); }
        } done{*generation_};
        auto counted = repo_.NextTranslationGeneration();
        if (!counted) {
            logging::Error("translations reloaded on this instance only: the generation could not be counted",
                           {{"error", counted.error().Message()}});
            return Make<Table>(c, 500, std::nullopt, std::nullopt, i18n::T_(c, response::LangsNotLoaded));
        }
        // This instance has what it counted, unless another one counted in between; the next check takes
        // that up.
        uint64_t before = *counted - 1;
        generation_->seen.compare_exchange_strong(before, *counted);
    }
    return Make(c, 200, GetNil(Table{{"status", "success"}}), std::nullopt, i18n::T_(c, response::LangsLoaded));
}

errors::Status LangService::LoadTranslations() const {
    // The rows go into the new table as they are read, so no list of every row is held on the way. The
    // database is read before the store's lock is taken; a failed read leaves the table in place.
    i18n::TableBuilder table;
    errors::Status loaded = repo_.EachTranslation([&table](model::Translation& t) {
        table.Add(t.LangID, t.Scope.Name, t.Component.Name, t.Key, t.Data ? std::string_view(*t.Data) : "");
    });
    if (loaded) loaded = store().LoadTable(std::move(table));
    app_metrics::CountTranslationLoad(loaded.ok());
    return loaded;
}

errors::Status LangService::ReloadTranslations() const {
    if (cache_) cache_->Invalidate();
    return LoadTranslations();
}

void LangService::EnableLanguageCache(std::chrono::nanoseconds ttl) {
    cache_ = ttl.count() > 0 ? std::make_shared<langs_repo::LanguageCache>(repo_, ttl) : nullptr;
}

void LangService::ShareReloads() { generation_ = std::make_shared<Generation>(); }

errors::Result<bool> LangService::CheckForReload() const {
    if (!generation_) return false;
    uint64_t begun = generation_->counts_begun.load();
    if (generation_->counting.load() > 0) return false;
    uint64_t seen = generation_->seen.load();
    auto current = repo_.GetTranslationGeneration();
    if (!current) return errors::Error::Wrap("reading the translation generation: %w", current.error());
    // A count of our own overlapped the read: the next check, after it, tells whether anything else changed.
    if (generation_->counting.load() > 0 || generation_->counts_begun.load() != begun) return false;
    if (*current == seen) return false;
    bool reload = seen != Generation::kUnknown;
    if (reload) {
        if (auto loaded = ReloadTranslations(); !loaded) return loaded.error();
    }
    generation_->seen.compare_exchange_strong(seen, *current);
    return reload;
}

errors::Result<view::Language> LangService::GetDefaultLanguage() const {
    return cache_ ? cache_->GetDefault() : repo_.GetDefault();
}

errors::Result<view::Language> LangService::GetLanguageByISOCode(std::string_view isoCode) const {
    return cache_ ? cache_->GetByISOCode(isoCode) : repo_.GetByISOCode(isoCode);
}

errors::Result<view::Language> LangService::GetLanguageById(uint64_t id) const {
    return cache_ ? cache_->GetById(id) : repo_.GetById(id);
}

errors::Result<std::vector<model::Translation>> LangService::GetAllTranslations() const {
    return repo_.GetAllTranslations();
}

LangService NewLangService(langs_repo::LangsRepo repo) { return LangService(std::move(repo)); }

LangService& LangSrv() {
    static LangService* service = new LangService(NewLangService());
    return *service;
}

void Init() {
    i18n::Init();
    (void)LangSrv();
}

}  // namespace langsService
