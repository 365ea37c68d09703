#pragma once
// The language lookups of every request (default language, by ISO code, by id) answered from memory: a
// snapshot of the non-deleted languages, read again once it is older than the TTL or after Invalidate().
// The answers are those of LangsRepo's queries on that snapshot; a lookup the snapshot cannot answer
// exactly (an ISO code outside plain ASCII letters and digits) and a snapshot that cannot be read go to
// the database as without the cache. A not-found answered from memory writes no database log entry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/langs/langs.hpp"

namespace langs_repo {

class LanguageCache {
  public:
    LanguageCache(LangsRepo repo, std::chrono::nanoseconds ttl);
    ~LanguageCache();

    errors::Result<view::Language> GetDefault() const;
    errors::Result<view::Language> GetByISOCode(std::string_view isoCode) const;
    errors::Result<view::Language> GetById(uint64_t id) const;

    // The next lookup reads the languages again.
    void Invalidate();

    struct Snapshot {
        uint64_t generation = 0;  // a new one for every snapshot kept; 0 for one read past an invalidation
        std::chrono::steady_clock::time_point expires;
        std::vector<view::Language> languages;  // not deleted, by id
        bool ascii_codes = true;                // every ISO code is plain ASCII: compared here like the database does
    };
    // The current snapshot, read again when stale; nullptr when it cannot be read.
    std::shared_ptr<const Snapshot> Current() const;

  private:
    LangsRepo repo_;
    std::chrono::steady_clock::duration ttl_;
    mutable std::mutex mutex_;  // never held across a database call: that may suspend the caller
    mutable std::shared_ptr<const Snapshot> snapshot_;
    mutable bool refreshing_ = false;
    mutable std::atomic<uint64_t> generation_{0};  // changes with every snapshot, so each thread's copy can tell
};

}  // namespace langs_repo
