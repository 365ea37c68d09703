/*
 * Admits byte reservations in arrival order. Reserve takes room at once or queues a ticket and
 * waits; released bytes wake the waiters, and each checks again whether it is first and fits. One
 * mutex guards the counters and the queue. A Reservation points back at its budget, which must
 * outlive it.
 */
#include "platform/http/body_budget.hpp"

#include <algorithm>

namespace http::internal {

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // Room already held goes back first, or its bytes would stay counted.
        Release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void BodyBudget::Reservation::Release() {
    if (budget_ == nullptr) return;
    budget_->Give(bytes_);
    budget_ = nullptr;
}

void BodyBudget::Take(size_t bytes) {
    held_ += bytes;
    peak_ = std::max(peak_, held_);
}

void BodyBudget::Give(size_t bytes) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        wake = FirstFits();
    }
    if (wake) room_.NotifyAll();
}

std::optional<BodyBudget::Reservation> BodyBudget::Reserve(size_t bytes, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::nullopt;
    // Newcomers queue behind earlier waiters even when they fit, so small bodies cannot keep
    // overtaking a large one.
    if (line_.empty() && Fits(bytes)) {
        Take(bytes);
        return Reservation(this, bytes);
    }
    ++waits_;
    const uint64_t ticket = next_ticket_++;
    line_.push_back({ticket, bytes});
    bool admitted = false;
    for (;;) {
        if (closed_) break;
        if (line_.front().ticket == ticket && Fits(bytes)) {
            admitted = true;
            break;
        }
        auto now = Clock::now();
        if (deadline <= now) break;
        if (deadline == Clock::time_point::max()) {
            room_.Wait(lock);
        } else {
            (void)room_.WaitFor(lock, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
    }
    // With limit 100 and 60 held, a waiting 70 blocks a 10 behind it; when the 70 times out, the
    // 10 fits and needs waking.
    bool was_first = line_.front().ticket == ticket;
    line_.erase(std::find_if(line_.begin(), line_.end(), [&](const Waiting& w) { return w.ticket == ticket; }));
    if (admitted) Take(bytes);
    // Whoever leaves the head of the line, admitted or not, may leave room for the next one.
    bool wake = was_first && FirstFits();
    lock.unlock();
    if (wake) room_.NotifyAll();
    if (!admitted) return std::nullopt;
    return Reservation(this, bytes);
}

void BodyBudget::Close() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that no waiter misses it between its check and its wait.
        closed_ = true;
    }
    room_.NotifyAll();
}

BodyBudgetStats BodyBudget::Stats() const {
    std::lock_guard lock(mutex_);
    return BodyBudgetStats{limit_, held_, peak_, waits_};
}

}  // namespace http::internal
