#include <thread>

#include "platform/http/internal.hpp"

namespace http::internal {

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_gone_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
    bool stranded = false;
    {
        std::lock_guard lock(mutex_);
        Enqueue(std::move(task), stranded);
    }
    if (stranded) RunStranded();
}

// With no worker and none to be had, the caller runs what is queued rather than leave it forever.
void WorkerPool::RunStranded() {
    std::unique_lock lock(mutex_);
    while (!tasks_.empty() && workers_ == 0) {
        std::function<void()> next = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
    }
}

void WorkerPool::Enqueue(std::function<void()> task, bool& stranded) {
    tasks_.push_back(std::move(task));
    // Only start a thread when nobody idle can take the task; blocked handlers must not starve others.
    if (idle_ >= tasks_.size() || workers_ >= max_workers_) {
        wake_.notify_one();
        return;
    }
    ++workers_;
    try {
        std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
        // Out of threads: the task waits for a running worker, if there is one at all.
        --workers_;
        if (workers_ == 0) stranded = true;
        wake_.notify_one();
    }
}

void WorkerPool::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle too long
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    // The last touch of the pool: the destructor may run as soon as the lock is released.
    if (--workers_ == 0) all_gone_.notify_all();
}

}  // namespace http::internal
