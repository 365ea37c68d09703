#pragma once
// In-memory limits for one process, each a table of a fixed number of keys: when the table is full, the key
// used least recently makes room, so no client can make it grow. Keys are stored as keyed digests of their
// text (an e-mail address or a client address may be long), never as the text itself.
//
// Backoff counts failures per key: the first ones are answered at once, then every further one must wait a
// delay that doubles, up to a maximum; a key quiet for long enough starts again at zero.
// Bucket lets a number of requests per period through per key (a token bucket that starts full).
//
// Both are safe to call from many threads at once; no call blocks on anything but a short lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ratelimit {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;
// How long a refused request must wait before it is let through.
using Wait = std::optional<std::chrono::nanoseconds>;

struct BackoffOptions {
    int64_t free_failures = 20;  // failures answered at once; 0 or less: no limit at all
    std::chrono::nanoseconds first_delay{std::chrono::seconds(1)};
    std::chrono::nanoseconds max_delay{std::chrono::minutes(15)};
    std::chrono::nanoseconds forget_after{std::chrono::hours(1)};  // measured from the last failure
    size_t capacity = 20000;
};

class Backoff {
  public:
    explicit Backoff(BackoffOptions options, Now now = Clock::now);
    ~Backoff();
    Backoff(const Backoff&) = delete;
    Backoff& operator=(const Backoff&) = delete;

    // An attempt for key that may fail: counted as a failure at once (so that parallel attempts cannot
    // slip past the count), unless the key must wait; then nothing is counted and the wait is returned.
    Wait Attempt(std::string_view key);
    // The attempt did not fail after all: takes back one count.
    void Refund(std::string_view key);
    // Forgets key (after a success).
    void Reset(std::string_view key);
    size_t Size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct BucketOptions {
    int64_t requests = 100;  // per period, also the burst; 0 or less: no limit at all
    std::chrono::nanoseconds period{std::chrono::hours(1)};
    size_t capacity = 20000;
};

class Bucket {
  public:
    explicit Bucket(BucketOptions options, Now now = Clock::now);
    ~Bucket();
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;

    // Takes one request for key, or the wait until one is free again.
    Wait Take(std::string_view key);
    size_t Size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A wait as a Retry-After value: whole seconds, rounded up, at least 1.
int64_t RetryAfterSeconds(std::chrono::nanoseconds wait);

}  // namespace ratelimit
