#include <thread>

#include "platform/http/internal.hpp"

namespace http::internal {

WorkerPool::WorkerPool(std::atomic<size_t>& total, size_t max_workers, std::chrono::milliseconds idle_timeout)
    : total_(total), max_workers_(max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_gone_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
    bool spawn = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // A new thread only when nobody idle can take the task: blocked handlers must not starve others.
        if (idle_ < tasks_.size() && total_.fetch_add(1, std::memory_order_relaxed) < max_workers_) {
            ++workers_;
            spawn = true;
        } else if (idle_ < tasks_.size()) {
            total_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    if (!spawn) {
        wake_.notify_one();  // outside the lock, so the woken worker does not block on it at once
        return;
    }
    try {
        std::thread([this] { Work(); }).detach();
        return;
    } catch (const std::system_error&) {
    }
    // Out of threads: the task waits for a running worker; with none at all, the caller runs the queue
    // rather than leave it forever.
    std::unique_lock lock(mutex_);
    --workers_;
    total_.fetch_sub(1, std::memory_order_relaxed);
    if (workers_ == 0 && !stopping_) {
        while (!tasks_.empty() && workers_ == 0) {
            std::function<void()> next = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            next();
            next = nullptr;
            lock.lock();
        }
    } else {
        wake_.notify_one();
    }
    if (workers_ == 0) all_gone_.notify_all();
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
    total_.fetch_sub(1, std::memory_order_relaxed);
    // The last touch of the pool: the destructor may run as soon as the lock is released.
    if (--workers_ == 0) all_gone_.notify_all();
}

}  // namespace http::internal
