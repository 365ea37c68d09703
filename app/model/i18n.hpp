#pragma once
// Records of the four language tables: kelt_language, kelt_scopes, kelt_components, kelt_translations.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace model {

using Time = std::chrono::system_clock::time_point;

// kelt_language (soft deletion through deleted_at).
struct Language {
    uint64_t ID = 0;
    Time CreatedAt{};
    std::optional<Time> UpdatedAt;
    std::optional<Time> DeletedAt;
    std::string Name;             // up to 128 characters
    std::string ISOCode;          // two letters, matched against Accept-Language
    std::string LangCode;         // up to 5 characters
    std::string DateFormat;       // up to 32 characters
    std::string DateFormatShort;  // up to 32 characters
    bool RTL = false;
    bool IsDefault = false;
    bool Active = true;
    std::string Flag;  // up to 16 characters
};

// kelt_scopes
struct Scope {
    uint64_t ID = 0;
    std::string Name;
};

// kelt_components
struct Component {
    uint64_t ID = 0;
    std::string Name;
};

// kelt_translations; the related records are filled only by LangsRepo::GetAllTranslations (a translation
// of a deleted language keeps an empty Language).
struct Translation {
    uint64_t LangID = 0;
    uint64_t ScopeID = 0;
    uint64_t ComponentID = 0;
    std::string Key;
    std::optional<std::string> Data;  // nullopt for NULL

    ::model::Language Language;
    ::model::Scope Scope;
    ::model::Component Component;
};

}  // namespace model
