#pragma once
// The process-wide translation table: language id -> scope -> component -> key -> text.
//
// A table is never changed once it is published: a load builds a new one and swaps it in under the
// exclusive lock, so a reader sees either the whole old table or the whole new one. Each thread keeps the
// table it last took (under the shared lock) and takes it again only after a load; a load then drops the
// replaced table from every thread that is not reading it at that moment, so after any number of loads
// only the published table and the ones being read stay alive. Results of GetTranslations share the inner
// tables with the published table (shared ownership), so they stay valid after any number of reloads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "app/model/i18n.hpp"
#include "platform/errors/errors.hpp"
#include "platform/text/text.hpp"

namespace i18n {

using text::TextMap;

// The texts of one load, copied into a few large blocks that never move, so views into them stay valid
// for as long as the arena lives. A load's tables share one arena: a table costs a few allocations rather
// than two per text, and its memory goes back to the system in whole blocks when the last table of the
// load is gone.
class TextArena {
  public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    // A copy of s that lives as long as the arena.
    std::string_view Copy(std::string_view s);

  private:
    static constexpr size_t kBlock = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
};

// key -> text of one component, immutable once built: entries in ascending byte order of their keys (each
// key once), over texts in an arena the table shares.
class KeyTable {
  public:
    struct Entry {
        std::string_view key;
        std::string_view text;
    };
    KeyTable() = default;
    // A table over texts of its own; a later entry with the same key wins.
    KeyTable(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
    // Takes over entries (views into arena, in any order); a later entry with the same key wins.
    KeyTable(std::shared_ptr<const TextArena> arena, std::vector<Entry> entries);

    // The text of key, or nullptr.
    const std::string_view* find(std::string_view key) const;
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    // What keeps the texts alive (for tests of their lifetime).
    const std::shared_ptr<const TextArena>& Arena() const { return arena_; }

  private:
    std::shared_ptr<const TextArena> arena_;
    std::vector<Entry> entries_;
};

using ComponentTable = TextMap<std::shared_ptr<const KeyTable>>;                        // component -> keys
using ScopeTable = TextMap<std::shared_ptr<const ComponentTable>>;                      // scope -> components
using LanguageTable = std::unordered_map<uint64_t, std::shared_ptr<const ScopeTable>>;  // id -> scopes

// A (partial) view of the table; its JSON members are written in ascending byte order at every level,
// language ids as decimal member names.
struct TranslationResponse {
    LanguageTable Languages;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const TranslationResponse& table);
// The same JSON appended as text, without a value to build first (whole tables run to megabytes).
void AppendJSON(std::string& out, const TranslationResponse& table);

inline const errors::Error ErrLangIsoEmpty = errors::Error::Named("lang_id_empty");
inline const errors::Error ErrLangIsoNotFoundInCache = errors::Error::Named("lang_id_not_in_cache");
inline const errors::Error ErrScopeEmpty = errors::Error::Named("scope_empty");
inline const errors::Error ErrScopeNotFoundInCache = errors::Error::Named("scope_not_in_cache");
inline const errors::Error ErrComponentEmpty = errors::Error::Named("component_empty");
inline const errors::Error ErrComponentNotFoundInCache = errors::Error::Named("component_not_in_cache");
inline const errors::Error ErrKeyEmpty = errors::Error::Named("key_empty");
inline const errors::Error ErrKeyNotFoundInCache = errors::Error::Named("key_invalid_in_cache");

// The outcome of Get: the stored text, or a diagnostic text (for example "scope_not_in_cache: Backend")
// with the named error itself (never wrapped).
struct GetResult {
    std::string text;
    std::optional<errors::Error> error;
    bool ok() const { return !error.has_value(); }
};

// A table built row by row, for a load that streams its rows instead of holding a list of them. The texts
// are copied into the new table's arena, so the caller's strings may be reused for the next row.
class TableBuilder {
  public:
    TableBuilder();
    // Sets the text at the address; a later text at the same address wins.
    void Add(uint64_t langID, std::string_view scope, std::string_view component, std::string_view key,
             std::string_view text);

  private:
    friend class TranslationsStore;
    using Entries = std::vector<KeyTable::Entry>;
    std::shared_ptr<TextArena> arena_;
    std::unordered_map<uint64_t, TextMap<TextMap<Entries>>> languages_;
    // Rows mostly come grouped by language, scope and component, so the last key list is tried before
    // the three look-ups.
    Entries* last_ = nullptr;
    uint64_t lastLang_ = 0;
    std::string lastScope_, lastComponent_;
};

class TranslationsStore {
  public:
    TranslationsStore();
    ~TranslationsStore();
    TranslationsStore(const TranslationsStore&) = delete;
    TranslationsStore& operator=(const TranslationsStore&) = delete;

    // Replaces the whole table with one built from rows (NULL data is the empty text; a later row with the
    // same address wins). Never fails.
    errors::Status LoadTranslations(const std::vector<model::Translation>& rows);
    // Replaces the whole table with the built one (the builder is left empty). Never fails.
    errors::Status LoadTable(TableBuilder&& table);

    // Checks, in order: language id 0, language, scope empty, scope, component empty, component, key
    // empty, key; the first failure is returned.
    GetResult Get(uint64_t langID, std::string_view scope, std::string_view component, std::string_view key) const;

    // Language id 0: every language (scope and components ignored). Otherwise the one language; with a
    // scope, only that scope; with components, only those components of it. Any miss fails the whole call
    // with "invalid translation arguments".
    errors::Result<TranslationResponse> GetTranslations(uint64_t langID, std::string_view scope,
                                                        const std::vector<std::string>& components) const;
    // The same, with the generation of the table it read in *generation.
    errors::Result<TranslationResponse> GetTranslations(uint64_t langID, std::string_view scope,
                                                        const std::vector<std::string>& components,
                                                        uint64_t* generation) const;
    // The generation of the published table: every load counts it up, so a reply made from a table can be
    // kept for as long as this stays the same.
    uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

    // Get without the diagnostics, for the translation functions: copies the text into out and returns
    // true, or returns false on any miss without building a text.
    bool Lookup(uint64_t langID, std::string_view scope, std::string_view component, std::string_view key,
                std::string& out) const;

    // The published table (for tests and tools).
    std::shared_ptr<const LanguageTable> Snapshot() const;

  private:
    enum class Miss { None, LangEmpty, Lang, ScopeEmpty, Scope, ComponentEmpty, Component, KeyEmpty, Key };
    static Miss find(const LanguageTable& table, uint64_t langID, std::string_view scope, std::string_view component,
                     std::string_view key, const std::string_view** text);
    // The part of GetTranslations that reads the table.
    static errors::Result<TranslationResponse> select(const LanguageTable& table, uint64_t langID,
                                                      std::string_view scope,
                                                      const std::vector<std::string>& components);
    // Runs read on the published table as this thread last took it (taken again when a load has replaced
    // it since); a load waits for read to finish before it drops that table. read must not use the store.
    template <typename Read>
    auto withTable(Read read) const;
    // Drops this store's tables from the threads that keep them: the replaced ones, or with all every one.
    void dropFromReaders(bool all) const;

    const uint64_t id_;
    std::atomic<uint64_t> generation_{0};

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const LanguageTable> cache_;
};

// A new store with an empty table.
std::unique_ptr<TranslationsStore> newTranslationsStore();

// The process-wide store (made on first use, with an empty table; lives for the whole process).
TranslationsStore& TransStore();
// Makes the process-wide store at start-up.
void Init();

// The printf-style step applied to every found text: "%%" is "%", "%s"/"%v"/"%d" and other one-letter
// verbs take the next argument; a verb without an argument prints "%!<verb>(MISSING)".
std::string Format(std::string_view format, const std::vector<std::string>& args);

}  // namespace i18n
