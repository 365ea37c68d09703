#pragma once
// Replies of the language endpoints computed once per load of what they show and then served as their bytes.
// A reply is kept under a key that names everything its body depends on besides the load (the selection, the
// message text) and the generation of that load; its entity tag is made of the same, so it changes with every
// load. Everything kept goes when the translations are loaded again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/utils/response/response.hpp"

namespace langsService {

class PreparedReplies {
  public:
    // Bytes kept at most; one reply larger than that is still kept when it is the only one.
    static constexpr size_t kBudget = 64 * 1024 * 1024;

    PreparedReplies();

    // What a reply is made from: its body and the generation of the load it was made from; or, not made, the
    // request is not one to be prepared.
    struct Made {
        bool made = true;
        std::string body;
        uint64_t generation = 0;
    };

    // The reply kept under key for generation (of the load it is made from), or make()'s, kept when it is of
    // that generation and fits; nullopt when make() made none. translations is the store's generation now: a
    // newer one drops everything kept.
    std::optional<response::Prepared> Get(std::string_view key, uint64_t generation, uint64_t translations,
                                          const std::function<Made()>& make);

  private:
    std::string ETag(std::string_view key, uint64_t generation) const;

    const std::string process_;  // tells this process's tags from those of an earlier run with the same generations
    std::mutex mutex_;           // never held while a reply is made
    uint64_t translations_ = 0;
    struct Entry {
        uint64_t generation;
        response::Prepared reply;
    };
    std::unordered_map<std::string, Entry> entries_;
    size_t bytes_ = 0;
};

}  // namespace langsService
