#pragma once
// A count that threads add to and a test thread waits on, with a generous limit instead of a fixed sleep.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testtally {

class Tally {
  public:
    void Add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // False when the count has not reached `count` within the limit.
    bool Reaches(int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace testtally
