/*
 * Limits callers by key in two ways: Backoff makes a key wait longer with each failure past the
 * free ones, and Bucket hands out requests that come back evenly over a period. Both turn the key
 * into a digest and read the clock before taking their mutex, then look up and change the key's
 * state in a bounded Table under it. An empty Wait means go ahead; a duration is the time still to
 * wait. Backoff counts an attempt as failed from the start, so the caller takes it back with
 * Refund or clears the key with Reset.
 */
#include "platform/ratelimit/ratelimit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/crypto/crypto.hpp"

namespace ratelimit {
namespace {

using Digest = std::array<unsigned char, 16>;

// The HMAC already spreads the digest's bytes evenly, so its first bytes serve as the hash;
// equality still compares all 16.
struct DigestHash {
    size_t operator()(const Digest& d) const {
        size_t h = 0;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

// A key of this process: a secret per table, so nobody can choose texts whose digests meet.
std::string tableSecret() {
    auto bytes = crypto::RandomBytes(32);
    return bytes ? *bytes : std::string(32, '\0');
}

// Keys by digest, most recently used first; a new key beyond capacity drops the last one.
template <class State>
class Table {
  public:
    // At least one entry: with a capacity of 0, Touch would take the last element of an empty
    // list.
    explicit Table(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), secret_(tableSecret()) {}

    // Entries keep a fixed-size digest, so a long key costs no more memory than a short one. Reads
    // nothing but the secret, which does not change after construction, so callers run it outside
    // their lock.
    Digest DigestOf(std::string_view key) const {
        std::string mac = crypto::HMAC(crypto::Digest::SHA256, secret_, key);
        Digest d{};
        std::memcpy(d.data(), mac.data(), std::min(mac.size(), d.size()));
        return d;
    }

    // The state of key, made with `fresh` when absent; marks it used.
    State& Touch(const Digest& key, const State& fresh) {
        if (auto found = index_.find(key); found != index_.end()) {
            // splice relinks the node without copying it, so the iterators held in index_ stay
            // valid.
            order_.splice(order_.begin(), order_, found->second);
            return found->second->second;
        }
        if (index_.size() >= capacity_) {
            // The index goes first, because its key is read from the list node that is then
            // removed. With capacity 2, touching A, B, A and then C drops B. A dropped key starts
            // afresh at its next Touch.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, fresh);
        index_.emplace(key, order_.begin());
        return order_.front().second;
    }
    // Leaves the order as it is, so a lookup does not protect a key from being dropped.
    State* Find(const Digest& key) {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    void Erase(const Digest& key) {
        if (auto found = index_.find(key); found != index_.end()) {
            order_.erase(found->second);
            index_.erase(found);
        }
    }
    size_t Size() const { return index_.size(); }

  private:
    using Order = std::list<std::pair<Digest, State>>;
    size_t capacity_;
    std::string secret_;
    Order order_;
    // Holds an iterator to the node of each key in order_; both must change together.
    std::unordered_map<Digest, typename Order::iterator, DigestHash> index_;
};

struct Failures {
    int64_t count = 0;
    // Time of the last attempt let through; refused attempts do not move it.
    Clock::time_point last{};
};

struct Tokens {
    // May hold a fraction of a request, as refills are proportional to the time passed.
    double available = 0;
    Clock::time_point refilled{};
};

}  // namespace

struct Backoff::Impl {
    Impl(BackoffOptions o, Now n) : options(o), now(std::move(n)), table(o.capacity) {}
    BackoffOptions options;
    Now now;
    // Guards table. The clock is called outside it, so now must bear calls from several threads at
    // once.
    mutable std::mutex mutex;
    Table<Failures> table;

    // The delay owed after count failures.
    std::chrono::nanoseconds delayAfter(int64_t count) const {
        auto delay = options.first_delay;
        if (delay <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
        for (int64_t extra = count - options.free_failures; extra > 0 && delay < options.max_delay; --extra) {
            // Comparing with half the maximum avoids overflow when doubling. With first_delay 1 s,
            // 3 free failures and a maximum of 10 s, counts 3 to 7 give 1, 2, 4, 8 and 10 s. The
            // loop stops at the maximum, so a huge count costs few steps.
            delay = delay > options.max_delay / 2 ? options.max_delay : delay * 2;
        }
        return std::min(delay, options.max_delay);
    }
};

Backoff::Backoff(BackoffOptions options, Now now) : impl_(std::make_unique<Impl>(options, std::move(now))) {}
Backoff::~Backoff() = default;

Wait Backoff::Attempt(std::string_view key) {
    // Zero or fewer free failures switches the limit off.
    if (impl_->options.free_failures <= 0) return std::nullopt;
    Digest digest = impl_->table.DigestOf(key);
    auto now = impl_->now();
    std::lock_guard lock(impl_->mutex);
    Failures& f = impl_->table.Touch(digest, Failures{0, now});
    // A key quiet for forget_after starts again from zero failures.
    if (now - f.last >= impl_->options.forget_after) f.count = 0;
    if (f.count >= impl_->options.free_failures) {
        auto due = f.last + impl_->delayAfter(f.count);
        // Returns before count and last change, so asking again during the wait does not lengthen
        // it.
        if (due > now) return std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
    }
    // Counted before the outcome is known and under the same lock as the check, so parallel
    // attempts on one key cannot all slip through as free.
    ++f.count;
    f.last = now;
    return std::nullopt;
}

void Backoff::Refund(std::string_view key) {
    Digest digest = impl_->table.DigestOf(key);
    std::lock_guard lock(impl_->mutex);
    // Takes back one count but leaves last alone; a key that was dropped or is already at zero
    // stays as it is.
    if (Failures* f = impl_->table.Find(digest); f != nullptr && f->count > 0) --f->count;
}

void Backoff::Reset(std::string_view key) {
    Digest digest = impl_->table.DigestOf(key);
    std::lock_guard lock(impl_->mutex);
    impl_->table.Erase(digest);
}

size_t Backoff::Size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->table.Size();
}

struct Bucket::Impl {
    Impl(BucketOptions o, Now n) : options(o), now(std::move(n)), table(o.capacity) {}
    BucketOptions options;
    Now now;
    mutable std::mutex mutex;
    Table<Tokens> table;
};

Bucket::Bucket(BucketOptions options, Now now) : impl_(std::make_unique<Impl>(options, std::move(now))) {}
Bucket::~Bucket() = default;

Wait Bucket::Take(std::string_view key) {
    const BucketOptions& options = impl_->options;
    if (options.requests <= 0) return std::nullopt;
    Digest digest = impl_->table.DigestOf(key);
    auto now = impl_->now();
    const double limit = static_cast<double>(options.requests);
    // Nanoseconds for one request to come back.
    const double perRequest = static_cast<double>(options.period.count()) / limit;
    std::lock_guard lock(impl_->mutex);
    // A new key starts with a full bucket.
    Tokens& t = impl_->table.Touch(digest, Tokens{limit, now});
    // The clock was read before the lock, so another thread may have stored a later time; then
    // nothing is refilled and refilled does not go back.
    if (now > t.refilled) {
        double elapsed = static_cast<double>(std::chrono::nanoseconds(now - t.refilled).count());
        // With 60 requests a minute perRequest is 1e9 ns, so 500 ms add half a request. The cap at
        // limit keeps a long idle time from building up a larger burst.
        t.available = perRequest > 0 ? std::min(limit, t.available + elapsed / perRequest) : limit;
        t.refilled = now;
    }
    if (t.available >= 1) {
        t.available -= 1;
        return std::nullopt;
    }
    // Time until the missing fraction is back: with 0.5 available at 1 s per request, 500 ms.
    // Rounded up and at least 1 ns, so a refusal does not carry a zero wait; it takes nothing from
    // the bucket.
    return std::chrono::nanoseconds(
        std::max<int64_t>(static_cast<int64_t>(std::ceil((1 - t.available) * perRequest)), 1));
}

size_t Bucket::Size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->table.Size();
}

int64_t RetryAfterSeconds(std::chrono::nanoseconds wait) {
    // Rounds up so that a client does not return too early: 1.2 s gives 2, and zero or less gives
    // 1.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return std::max<int64_t>(seconds, 1);
}

}  // namespace ratelimit
