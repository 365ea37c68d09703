/*
 * Answers language lookups from a snapshot of LangsRepo::GetAll and falls back to the repository's
 * own query when the snapshot cannot serve. Current tries the calling thread's copy, then the
 * shared snapshot under the mutex, and last lets one caller read the database. The generation
 * counter moves when a snapshot is stored and when Invalidate runs, which outdates the copies of
 * other threads without touching them.
 */
#include "app/langs/language_cache.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sql/sql.hpp"
#include "platform/text/text.hpp"

namespace langs_repo {

namespace {

// Letters, digits, "-" and "_": texts the database's case-insensitive collation compares as ASCII does.
bool plainCode(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
               ch == '_';
    });
}

// The collation pads with blanks: trailing blanks of a stored value do not count.
std::string_view withoutTrailingBlanks(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Each thread keeps the snapshot it used last, so that most lookups take no lock.
struct ThreadCopy {
    // Each thread has one slot for all LanguageCache objects, so the owner tells whose snapshot it
    // holds.
    const void* owner = nullptr;
    std::shared_ptr<const void> snapshot;
};
thread_local ThreadCopy t_copy;

}  // namespace

LanguageCache::LanguageCache(LangsRepo repo, std::chrono::nanoseconds ttl)
    : repo_(std::move(repo)), ttl_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl)) {}

LanguageCache::~LanguageCache() = default;

void LanguageCache::Invalidate() {
    std::lock_guard lock(mutex_);
    snapshot_.reset();
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const LanguageCache::Snapshot> LanguageCache::Current() const {
    auto now = std::chrono::steady_clock::now();
    // Taken before the database read and compared after it: if this is 5 and Invalidate runs
    // meanwhile, the counter is 6 and the result is not kept.
    uint64_t generation = generation_.load(std::memory_order_acquire);
    if (t_copy.owner == this && t_copy.snapshot) {
        auto mine = std::static_pointer_cast<const Snapshot>(t_copy.snapshot);
        if (mine->generation == generation && mine->expires > now) return mine;
    }
    std::shared_ptr<const Snapshot> current;
    {
        std::lock_guard lock(mutex_);
        current = snapshot_;
        if (current && current->expires > now) {
            t_copy = {this, current};
            return current;
        }
        // One reader refreshes; the others meanwhile use what there is (or the database).
        if (refreshing_) return current;
        refreshing_ = true;
    }
    auto fresh = std::make_shared<Snapshot>();
    auto languages = repo_.GetAll();
    std::lock_guard lock(mutex_);
    // Cleared ahead of the error return, so that after a failed read the next caller can try
    // again.
    refreshing_ = false;
    if (!languages) return nullptr;
    fresh->languages = std::move(*languages);
    for (const auto& l : fresh->languages)
        fresh->ascii_codes = fresh->ascii_codes && plainCode(withoutTrailingBlanks(l.ISOCode));
    // The lifetime counts from the end of the read, not from its start.
    fresh->expires = std::chrono::steady_clock::now() + ttl_;
    // An invalidation while reading wins: this snapshot may predate it, so it serves this lookup only.
    if (generation_.load(std::memory_order_acquire) != generation) return fresh;
    // fetch_add returns the old value, hence the + 1: a counter at 5 becomes 6, and so does the
    // snapshot's generation.
    fresh->generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    snapshot_ = fresh;
    t_copy = {this, fresh};
    return fresh;
}

errors::Result<view::Language> LanguageCache::GetDefault() const {
    auto snapshot = Current();
    if (!snapshot) return repo_.GetDefault();
    for (const auto& l : snapshot->languages)
        if (l.IsDefault) return l;
    return sql::ErrRecordNotFound();
}

errors::Result<view::Language> LanguageCache::GetByISOCode(std::string_view isoCode) const {
    auto snapshot = Current();
    std::string_view code = withoutTrailingBlanks(isoCode);
    if (!snapshot || !snapshot->ascii_codes || !plainCode(code)) return repo_.GetByISOCode(isoCode);
    for (const auto& l : snapshot->languages)
        if (text::EqualFold(withoutTrailingBlanks(l.ISOCode), code)) return l;
    return sql::ErrRecordNotFound();
}

errors::Result<view::Language> LanguageCache::GetById(uint64_t id) const {
    auto snapshot = Current();
    if (!snapshot) return repo_.GetById(id);
    // With ids 2, 5 and 9, a search for 6 stops at 9, so the id must still be compared.
    auto it = std::lower_bound(snapshot->languages.begin(), snapshot->languages.end(), id,
                               [](const view::Language& l, uint64_t wanted) { return l.ID < wanted; });
    if (it != snapshot->languages.end() && it->ID == id) return *it;
    return sql::ErrRecordNotFound();
}

}  // namespace langs_repo
