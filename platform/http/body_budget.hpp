#pragma once
// The bytes of the request bodies being read at once, across the event loops. A connection reads a body only
// once it holds room for it here, so that many bodies arriving together wait for room (their reads pause)
// instead of growing the process. Shared between the framework's source files only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/async/async.hpp"
#include "platform/http/http.hpp"

namespace http::internal {

class BodyBudget {
  public:
    using Clock = std::chrono::steady_clock;

    // `limit` in bytes; 0 is none.
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Room held until it is destroyed or released, whichever way the request ends.
    class Reservation {
      public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.budget_ = nullptr;
        }
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation() { Release(); }
        void Release();

      private:
        friend class BodyBudget;
        Reservation(BodyBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
        BodyBudget* budget_ = nullptr;
        size_t bytes_ = 0;
    };

    // Room for `bytes`, first come first served: waits (a coroutine suspends) until they fit beside what the
    // others hold, at most until `deadline`. A body larger than the whole budget goes ahead once nothing else
    // is held, so that it is never stuck behind a limit it can never meet. nullopt when the deadline passed or
    // the budget closed first.
    std::optional<Reservation> Reserve(size_t bytes, Clock::time_point deadline);
    // Ends every wait and refuses further reservations (the engine is going away).
    void Close();
    BodyBudgetStats Stats() const;

  private:
    struct Waiting {
        uint64_t ticket;
        size_t bytes;
    };
    bool Fits(size_t bytes) const { return limit_ == 0 || held_ == 0 || bytes <= limit_ - std::min(held_, limit_); }
    void Take(size_t bytes);
    void Give(size_t bytes);
    // Under the lock: whether the first in line may go ahead now.
    bool FirstFits() const { return !line_.empty() && Fits(line_.front().bytes); }

    const size_t limit_;
    mutable std::mutex mutex_;
    async::WaitList room_;
    std::deque<Waiting> line_;
    uint64_t next_ticket_ = 0;
    size_t held_ = 0;
    size_t peak_ = 0;
    uint64_t waits_ = 0;
    bool closed_ = false;
};

}  // namespace http::internal
