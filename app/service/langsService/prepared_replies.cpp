/*
 * Keeps finished reply bodies in memory and hands them out until the load behind them changes. Get
 * looks the key up under the lock, releases it to call make, then takes it again to store the
 * result, so two threads may both make the same reply and the later one replaces the earlier. The
 * entries and their byte count share one mutex and must change together.
 */
#include "app/service/langsService/prepared_replies.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>

namespace langsService {

namespace {

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char ch : text) {
        hash ^= ch;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

PreparedReplies::PreparedReplies()
    : process_(fmt::format("{:x}", std::chrono::system_clock::now().time_since_epoch().count())) {}

std::string PreparedReplies::ETag(std::string_view key, uint64_t generation) const {
    return fmt::format("\"{}-{}-{:016x}\"", process_, generation, fnv1a(key));
}

std::optional<response::Prepared> PreparedReplies::Get(std::string_view key, uint64_t generation, uint64_t translations,
                                                       const std::function<Made()>& make) {
    {
        std::lock_guard lock(mutex_);
        // Only a higher generation clears the map; a caller that read the store's generation
        // earlier leaves newer entries alone.
        if (translations > translations_) {
            entries_.clear();
            bytes_ = 0;
            translations_ = translations;
        }
        auto it = entries_.find(std::string(key));
        if (it != entries_.end() && it->second.generation == generation) return it->second.reply;
    }
    Made made = make();
    if (!made.made) return std::nullopt;
    response::Prepared reply{std::make_shared<const std::string>(std::move(made.body)), ETag(key, made.generation)};
    std::lock_guard lock(mutex_);
    // Made from an older load than the newest seen: served, not kept.
    if (translations < translations_ || made.generation != generation) return reply;
    auto [it, inserted] = entries_.try_emplace(std::string(key), Entry{made.generation, reply});
    if (!inserted) {
        bytes_ -= it->second.reply.body->size();
        it->second = Entry{made.generation, reply};
    }
    bytes_ += reply.body->size();
    // The newcomer is dropped, not older entries: with 60 MiB kept, a 5 MiB reply is returned but
    // not stored.
    if (bytes_ > kBudget && entries_.size() > 1) {
        bytes_ -= reply.body->size();
        entries_.erase(it);
    }
    return reply;
}

}  // namespace langsService
