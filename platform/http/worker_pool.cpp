#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "platform/http/internal.hpp"

namespace http::internal {

namespace {

// A worker that has just finished polls its wake word this long before it sleeps, which catches a task
// that follows at once (pipelined requests, bursts). Longer spins cost more CPU than the wake-ups they save
// while the next request of a connection is still a network round trip away.
constexpr std::chrono::microseconds kSpin{2};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Sleeps while *word == expected, at most `timeout`; false when the time ran out.
bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::milliseconds timeout) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
    return !(rc != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// The wake word of an idle worker: kSpinning while it polls, kSleeping once it sleeps on the word,
// kWoken when a task (or the stop) was handed to it.
enum : uint32_t { kSpinning = 0, kSleeping = 1, kWoken = 2 };

struct WorkerPool::Worker {
    std::atomic<uint32_t> wake{kSpinning};
    std::function<void()> task;  // handed over under the pool's lock
};

WorkerPool::WorkerPool(std::atomic<size_t>& total, size_t max_workers, std::chrono::milliseconds idle_timeout)
    : total_(total), max_workers_(max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    while (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        Wake(*worker);
    }
    all_gone_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::Wake(Worker& worker) {
    if (worker.wake.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) FutexWake(worker.wake);
}

void WorkerPool::Submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
        // The worker that went idle last: its caches are warm and it is most likely still polling.
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->task = std::move(task);
        lock.unlock();
        Wake(*worker);
        return;
    }
    tasks_.push_back(std::move(task));
    // A new thread only when nobody idle can take the task: blocked handlers must not starve others.
    if (total_.fetch_add(1, std::memory_order_relaxed) >= max_workers_) {
        total_.fetch_sub(1, std::memory_order_relaxed);
        return;  // at the cap: the task waits for a running worker
    }
    ++workers_;
    lock.unlock();
    try {
        std::thread([this] { Work(); }).detach();
        return;
    } catch (const std::system_error&) {
    }
    // Out of threads: the task waits for a running worker; with none at all, the caller runs the queue
    // rather than leave it forever.
    lock.lock();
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
    }
    if (workers_ == 0) all_gone_.notify_all();
}

void WorkerPool::Work() {
    Worker self;
    std::unique_lock lock(mutex_);
    for (;;) {
        std::function<void()> task;
        if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        } else {
            if (stopping_) break;
            self.wake.store(kSpinning, std::memory_order_relaxed);
            idle_.push_back(&self);
            lock.unlock();
            bool woken = false;
            auto until = std::chrono::steady_clock::now() + kSpin;
            for (int i = 1;; ++i) {
                if (self.wake.load(std::memory_order_acquire) == kWoken) {
                    woken = true;
                    break;
                }
                if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
                CpuRelax();
            }
            if (!woken) {
                uint32_t expected = kSpinning;
                if (self.wake.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
                    auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
                    while (!(woken = self.wake.load(std::memory_order_acquire) == kWoken)) {
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now());
                        if (left.count() <= 0 || !FutexWait(self.wake, kSleeping, left)) break;
                    }
                } else {
                    woken = true;
                }
            }
            lock.lock();
            if (!woken) {
                auto it = std::find(idle_.begin(), idle_.end(), &self);
                if (it != idle_.end()) {  // idle too long, and nobody picked this worker meanwhile
                    idle_.erase(it);
                    break;
                }
                // Picked just now: the wake word follows at once.
                while (self.wake.load(std::memory_order_acquire) != kWoken) CpuRelax();
            }
            if (!self.task) {
                if (stopping_) break;
                continue;
            }
            task = std::move(self.task);
            self.task = nullptr;
        }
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
