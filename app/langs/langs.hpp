#pragma once
// Queries on the language tables, run on the process-wide database handle; the only write is the count of
// the translation generation. Every query on kelt_language leaves soft-deleted rows out. On an error the
// result holds no value.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "app/model/i18n.hpp"
#include "app/view/language.hpp"
#include "platform/errors/errors.hpp"

namespace langs_repo {

// The columns of the language tables in the order the statements name them and a row is read (reserved
// words in backquotes).
inline constexpr auto kLanguageColumns =
    std::to_array<std::string_view>({"id", "created_at", "updated_at", "deleted_at", "name", "iso_code", "lang_code",
                                     "date_format", "date_format_short", "rtl", "is_default", "active", "flag"});
inline constexpr auto kTranslationColumns =
    std::to_array<std::string_view>({"lang_id", "scope_id", "component_id", "`key`", "data"});
// kelt_scopes and kelt_components alike.
inline constexpr auto kNameColumns = std::to_array<std::string_view>({"id", "name"});

class LangsRepo {
  public:
    // Active languages in the order the database returns them; none is an empty list.
    errors::Result<std::vector<view::Language>> GetActive() const;
    // Every translation row with its scope, component and (non-deleted) language filled in.
    errors::Result<std::vector<model::Translation>> GetAllTranslations() const;
    // Every translation row as it is read, without a list of them all, for loads that keep only what they
    // build: each gets the row's columns and the names of its scope and component (the other related
    // records stay empty), in one record that is refilled for the next row.
    errors::Status EachTranslation(const std::function<void(model::Translation&)>& each) const;
    // The default language with the smallest id (active or not); sql::ErrRecordNotFound() when none.
    errors::Result<view::Language> GetDefault() const;
    // The language with this ISO code (compared as passed) and the smallest id; not-found as above.
    errors::Result<view::Language> GetByISOCode(std::string_view isoCode) const;
    // The language with this id (active or not); not-found as above.
    errors::Result<view::Language> GetById(uint64_t id) const;
    // Every language, active or not, by id.
    errors::Result<std::vector<view::Language>> GetAll() const;
    // The generation of the translations (the one row of kelt_translation_generation).
    errors::Result<uint64_t> GetTranslationGeneration() const;
    // Counts the generation up by one, in one statement, and returns the new value.
    errors::Result<uint64_t> NextTranslationGeneration() const;
};

inline LangsRepo NewLangsRepo() { return LangsRepo{}; }

}  // namespace langs_repo
