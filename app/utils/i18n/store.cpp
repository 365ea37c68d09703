#include "app/utils/i18n/store.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>

#include <boost/json.hpp>

#include "platform/json/json.hpp"
#include "platform/memory/memory.hpp"

namespace i18n {
namespace {

const errors::Error& errInvalidArguments() {
    static const errors::Error err = errors::Error::New("invalid translation arguments");
    return err;
}

// The entries sorted by name (byte order), whatever order the hash table keeps.
template <typename Map>
std::vector<const typename Map::value_type*> byName(const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}

// {"name":value,...} with the members in name order; value appends one member's value.
template <typename Map, typename Value>
void appendObject(std::string& out, const Map& map, Value value) {
    out += '{';
    bool first = true;
    for (const auto* entry : byName(map)) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, entry->first);
        out += ':';
        value(entry->second);
    }
    out += '}';
}

}  // namespace

void AppendJSON(std::string& out, const TranslationResponse& table) {
    std::vector<std::pair<std::string, const ScopeTable*>> languages;
    languages.reserve(table.Languages.size());
    for (const auto& [id, scopes] : table.Languages) languages.emplace_back(std::to_string(id), scopes.get());
    std::sort(languages.begin(), languages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    auto keys = [&](const std::shared_ptr<const KeyTable>& texts) {
        // Already in name order.
        out += '{';
        bool first = true;
        for (const auto& [key, text] : *texts) {
            if (!first) out += ',';
            first = false;
            json::AppendString(out, key);
            out += ':';
            json::AppendString(out, text);
        }
        out += '}';
    };
    auto components = [&](const std::shared_ptr<const ComponentTable>& table) { appendObject(out, *table, keys); };
    out += '{';
    for (size_t i = 0; i < languages.size(); ++i) {
        if (i > 0) out += ',';
        json::AppendString(out, languages[i].first);
        out += ':';
        appendObject(out, *languages[i].second, components);
    }
    out += '}';
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const TranslationResponse& table) {
    // One writer for both forms; the value is only wanted where speed does not matter.
    std::string text;
    AppendJSON(text, table);
    out = boost::json::parse(text, out.storage());
}

namespace {

std::atomic<uint64_t> nextStoreID{1};

// Each thread keeps the table it last read, so a lookup touches no shared cache line that is written on
// every read (the reader count of a shared lock is, and under many threads that costs more than the
// lookup itself). The store's generation tells when the table was replaced. The slot's own mutex is
// taken by its thread for every read and by a load only to drop a replaced table, so it is almost never
// contended.
struct ReaderSlot {
    std::mutex mutex;
    uint64_t store = 0;
    uint64_t generation = 0;
    std::shared_ptr<const LanguageTable> table;
};

// Every thread's slot, so that a load can reach the tables that idle threads still keep.
struct SlotRegistry {
    std::mutex mutex;
    std::vector<ReaderSlot*> slots;
};

SlotRegistry& slotRegistry() {
    // Never destroyed: threads may still exit (and unregister) while the process exits.
    static SlotRegistry* registry = new SlotRegistry();
    return *registry;
}

struct ThreadSlot {
    ReaderSlot slot;
    ThreadSlot() {
        SlotRegistry& registry = slotRegistry();
        std::lock_guard lock(registry.mutex);
        registry.slots.push_back(&slot);
    }
    ~ThreadSlot() {
        SlotRegistry& registry = slotRegistry();
        std::lock_guard lock(registry.mutex);
        std::erase(registry.slots, &slot);
    }
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
};

ReaderSlot& threadSlot() {
    thread_local ThreadSlot mine;
    return mine.slot;
}

}  // namespace

std::string_view TextArena::Copy(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) {
        // A text larger than a block gets a block of its own; the rest of the current block stays usable.
        const size_t size = std::max(kBlock, s.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        if (size > kBlock) {
            std::memcpy(blocks_.back().get(), s.data(), s.size());
            return {blocks_.back().get(), s.size()};
        }
        next_ = blocks_.back().get();
        left_ = size;
    }
    assert(s.size() <= left_);
    char* at = next_;
    std::memcpy(at, s.data(), s.size());
    next_ += s.size();
    left_ -= s.size();
    return {at, s.size()};
}

namespace {

// Sorts entries by key (rows usually come sorted already, though in the database's collation) and keeps
// the last of equal keys, as a later row overwrites an earlier one.
void sortUnique(std::vector<KeyTable::Entry>& entries) {
    auto byKey = [](const KeyTable::Entry& a, const KeyTable::Entry& b) { return a.key < b.key; };
    if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
        std::stable_sort(entries.begin(), entries.end(), byKey);
    }
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (kept > 0 && entries[kept - 1].key == entries[i].key) {
            entries[kept - 1] = entries[i];
        } else {
            entries[kept++] = entries[i];
        }
    }
    entries.resize(kept);
}

}  // namespace

KeyTable::KeyTable(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    auto arena = std::make_shared<TextArena>();
    entries_.reserve(entries.size());
    for (const auto& [key, text] : entries) entries_.push_back(Entry{arena->Copy(key), arena->Copy(text)});
    sortUnique(entries_);
    arena_ = std::move(arena);
}

KeyTable::KeyTable(std::shared_ptr<const TextArena> arena, std::vector<Entry> entries)
    : arena_(std::move(arena)), entries_(std::move(entries)) {
    sortUnique(entries_);
    // find searches by halves: each key once, in ascending order.
    assert(std::adjacent_find(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return !(a.key < b.key); }) == entries_.end());
    entries_.shrink_to_fit();
}

const std::string_view* KeyTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& entry, std::string_view k) { return entry.key < k; });
    return it != entries_.end() && it->key == key ? &it->text : nullptr;
}

TableBuilder::TableBuilder() : arena_(std::make_shared<TextArena>()) {}

void TableBuilder::Add(uint64_t langID, std::string_view scope, std::string_view component, std::string_view key,
                       std::string_view text) {
    if (!last_ || langID != lastLang_ || scope != lastScope_ || component != lastComponent_) {
        auto& scopes = languages_[langID];
        auto scopeIt = scopes.find(scope);
        if (scopeIt == scopes.end()) scopeIt = scopes.emplace(std::string(scope), TextMap<Entries>()).first;
        auto componentIt = scopeIt->second.find(component);
        if (componentIt == scopeIt->second.end()) {
            componentIt = scopeIt->second.emplace(std::string(component), Entries()).first;
        }
        last_ = &componentIt->second;
        lastLang_ = langID;
        lastScope_.assign(scope);
        lastComponent_.assign(component);
    }
    last_->push_back(KeyTable::Entry{arena_->Copy(key), arena_->Copy(text)});
}

TranslationsStore::TranslationsStore()
    : id_(nextStoreID.fetch_add(1, std::memory_order_relaxed)), cache_(std::make_shared<const LanguageTable>()) {}

TranslationsStore::~TranslationsStore() { dropFromReaders(true); }

template <typename Read>
auto TranslationsStore::withTable(Read read) const {
    ReaderSlot& mine = threadSlot();
    std::lock_guard slotLock(mine.mutex);
    uint64_t generation = generation_.load(std::memory_order_acquire);
    if (mine.store != id_ || mine.generation != generation || !mine.table) {
        std::shared_lock lock(mutex_);
        mine.table = cache_;
        mine.generation = generation_.load(std::memory_order_relaxed);
        mine.store = id_;
    }
    return read(*mine.table);
}

void TranslationsStore::dropFromReaders(bool all) const {
    std::vector<std::shared_ptr<const LanguageTable>> dropped;
    {
        SlotRegistry& registry = slotRegistry();
        std::lock_guard lock(registry.mutex);
        for (ReaderSlot* slot : registry.slots) {
            // Waits for a read in progress on that thread; the thread takes the published table next time.
            std::lock_guard slotLock(slot->mutex);
            if (slot->store != id_ || !slot->table) continue;
            if (all || slot->generation != generation_.load(std::memory_order_acquire)) {
                dropped.push_back(std::move(slot->table));
                slot->table.reset();
            }
        }
    }
    // The tables themselves are freed here, outside the locks, when these were the last references.
}

errors::Status TranslationsStore::LoadTranslations(const std::vector<model::Translation>& rows) {
    TableBuilder table;
    for (const auto& row : rows) {
        table.Add(row.LangID, row.Scope.Name, row.Component.Name, row.Key,
                  row.Data ? std::string_view(*row.Data) : std::string_view());
    }
    return LoadTable(std::move(table));
}

errors::Status TranslationsStore::LoadTable(TableBuilder&& built) {
    // The key lists are sorted into the published shape, one pass over components (not over rows); nothing
    // changes the tables afterwards. They all share the builder's arena.
    std::shared_ptr<const TextArena> arena = built.arena_;
    auto table = std::make_shared<LanguageTable>();
    table->reserve(built.languages_.size());
    for (auto& [id, scopes] : built.languages_) {
        auto scopeTable = std::make_shared<ScopeTable>();
        scopeTable->reserve(scopes.size());
        for (auto& [scope, components] : scopes) {
            auto componentTable = std::make_shared<ComponentTable>();
            componentTable->reserve(components.size());
            for (auto& [component, entries] : components) {
                componentTable->emplace(component, std::make_shared<const KeyTable>(arena, std::move(entries)));
            }
            scopeTable->emplace(scope, std::move(componentTable));
        }
        table->emplace(id, std::move(scopeTable));
    }
    built = TableBuilder();

    std::shared_ptr<const LanguageTable> previous;
    {
        std::unique_lock lock(mutex_);
        previous = std::exchange(cache_, std::move(table));
        generation_.fetch_add(1, std::memory_order_release);
    }
    dropFromReaders(false);
    // The old table goes here, outside the locks, unless a result of GetTranslations or a read that is
    // running still holds it. Its memory then goes back to the system: the C library keeps what is freed
    // in the arena of the thread that allocated it, and each load runs on whichever thread served the
    // reload, so otherwise every such thread's arena would keep the blocks of a whole table.
    previous.reset();
    memory::GiveBack();
    return errors::Ok();
}

// The steps of Get in order; on success *text points into the table.
TranslationsStore::Miss TranslationsStore::find(const LanguageTable& table, uint64_t langID, std::string_view scope,
                                                std::string_view component, std::string_view key,
                                                const std::string_view** text) {
    if (langID == 0) return Miss::LangEmpty;
    auto language = table.find(langID);
    if (language == table.end()) return Miss::Lang;
    if (scope.empty()) return Miss::ScopeEmpty;
    auto scopes = language->second->find(scope);
    if (scopes == language->second->end()) return Miss::Scope;
    if (component.empty()) return Miss::ComponentEmpty;
    auto components = scopes->second->find(component);
    if (components == scopes->second->end()) return Miss::Component;
    if (key.empty()) return Miss::KeyEmpty;
    const std::string_view* found = components->second->find(key);
    if (!found) return Miss::Key;
    *text = found;
    return Miss::None;
}

GetResult TranslationsStore::Get(uint64_t langID, std::string_view scope, std::string_view component,
                                 std::string_view key) const {
    std::string found;
    Miss miss = withTable([&](const LanguageTable& table) {
        const std::string_view* text = nullptr;
        Miss m = find(table, langID, scope, component, key, &text);
        if (m == Miss::None) found = *text;
        return m;
    });
    if (miss == Miss::None) return GetResult{std::move(found), std::nullopt};
    auto fail = [](const errors::Error& err) { return GetResult{err.Message(), err}; };
    auto failWith = [](const errors::Error& err, std::string_view value) {
        std::string message = err.Message();
        message += ": ";
        message += value;
        return GetResult{std::move(message), err};
    };
    switch (miss) {
        case Miss::LangEmpty:
            return fail(ErrLangIsoEmpty);
        case Miss::Lang:
            return failWith(ErrLangIsoNotFoundInCache, std::to_string(langID));
        case Miss::ScopeEmpty:
            return fail(ErrScopeEmpty);
        case Miss::Scope:
            return failWith(ErrScopeNotFoundInCache, scope);
        case Miss::ComponentEmpty:
            return fail(ErrComponentEmpty);
        case Miss::Component:
            return failWith(ErrComponentNotFoundInCache, component);
        case Miss::KeyEmpty:
            return fail(ErrKeyEmpty);
        case Miss::Key:
        case Miss::None:
            break;
    }
    return failWith(ErrKeyNotFoundInCache, key);
}

bool TranslationsStore::Lookup(uint64_t langID, std::string_view scope, std::string_view component,
                               std::string_view key, std::string& out) const {
    return withTable([&](const LanguageTable& table) {
        const std::string_view* text = nullptr;
        if (find(table, langID, scope, component, key, &text) != Miss::None) return false;
        out.assign(*text);
        return true;
    });
}

errors::Result<TranslationResponse> TranslationsStore::GetTranslations(
    uint64_t langID, std::string_view scope, const std::vector<std::string>& components) const {
    return withTable([&](const LanguageTable& table) { return select(table, langID, scope, components); });
}

errors::Result<TranslationResponse> TranslationsStore::GetTranslations(uint64_t langID, std::string_view scope,
                                                                       const std::vector<std::string>& components,
                                                                       uint64_t* generation) const {
    return withTable([&](const LanguageTable& table) {
        *generation = threadSlot().generation;
        return select(table, langID, scope, components);
    });
}

errors::Result<TranslationResponse> TranslationsStore::select(const LanguageTable& table, uint64_t langID,
                                                              std::string_view scope,
                                                              const std::vector<std::string>& components) {
    TranslationResponse result;
    if (langID == 0) {
        result.Languages = table;  // new outer table; each language's sub-table is shared
        return result;
    }
    auto language = table.find(langID);
    if (language == table.end()) return errInvalidArguments();
    if (scope.empty()) {
        result.Languages.emplace(langID, language->second);
        return result;
    }
    auto scopes = language->second->find(scope);
    if (scopes == language->second->end()) return errInvalidArguments();

    auto scopeTable = std::make_shared<ScopeTable>();
    if (components.empty()) {
        scopeTable->emplace(scopes->first, scopes->second);
    } else {
        auto componentTable = std::make_shared<ComponentTable>();
        for (const auto& name : components) {
            auto found = scopes->second->find(name);
            if (found == scopes->second->end()) return errInvalidArguments();
            componentTable->emplace(found->first, found->second);
        }
        scopeTable->emplace(scopes->first, std::move(componentTable));
    }
    result.Languages.emplace(langID, std::move(scopeTable));
    return result;
}

std::shared_ptr<const LanguageTable> TranslationsStore::Snapshot() const {
    std::shared_lock lock(mutex_);
    return cache_;
}

std::unique_ptr<TranslationsStore> newTranslationsStore() { return std::make_unique<TranslationsStore>(); }

TranslationsStore& TransStore() {
    // Never destroyed: requests may still translate while the process exits.
    static TranslationsStore* store = newTranslationsStore().release();
    return *store;
}

void Init() { (void)TransStore(); }

std::string Format(std::string_view format, const std::vector<std::string>& args) {
    if (format.find('%') == std::string_view::npos && args.empty()) return std::string(format);
    std::string out;
    out.reserve(format.size());
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char ch = format[i];
        if (ch != '%' || i + 1 == format.size()) {
            out += ch;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
        } else if (next < args.size()) {
            out += args[next++];
        } else {
            out += "%!";
            out += verb;
            out += "(MISSING)";
        }
    }
    if (next < args.size()) {
        out += "%!(EXTRA";
        for (size_t i = next; i < args.size(); ++i) {
            out += i == next ? " " : ", ";
            out += args[i];
        }
        out += ")";
    }
    return out;
}

}  // namespace i18n
