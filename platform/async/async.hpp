#pragma once
// Waits that suspend a connection's coroutine instead of blocking its event loop. The same calls work
// off a coroutine (start-up, tests, the blocking pool's own threads): there they block the thread.
//
// What may suspend: Blocking() and ThreadPool::Run(), Watch::Wait(), WaitList::Wait(), Sleep() and Await(). Code that
// calls them stays an ordinary function returning values or errors; only its caller's thread is given back to the loop
// meanwhile.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace async {

// The cores this process may run on (its CPU affinity, which a cpuset or taskset narrows), at least 1: the
// size of the event loops and of the CPU pool. The machine's count would oversubscribe a narrowed process.
size_t UsableCores();

// True while running on a connection's coroutine.
bool OnCoroutine();

// For a `catch (...)`: rethrows the exception being handled when it is the unwinding of a coroutine that
// is destroyed while suspended (at the end of the process); that one must never be swallowed.
void RethrowIfUnwinding();

// Suspends until `start` (called at once) or whatever it hands the resume function to calls it: exactly
// once, from any thread. Off a coroutine the thread sleeps until then.
void Await(const std::function<void(std::function<void()> resume)>& start);

// What ThreadPool::Run throws when it dropped the work before it started, because nobody waited for its
// outcome any more (see CoroutineScope in loop.hpp).
class Abandoned : public std::runtime_error {
  public:
    Abandoned() : std::runtime_error("work dropped before it started: nobody waits for it any more") {}
};

// Threads for work that has no non-blocking form. A pool lives as long as the process (make it once,
// for example as a function's static); its threads take the tasks in the order they came.
class ThreadPool {
  public:
    // Never destroyed (its threads are detached). `nice` above 0 runs the threads at a lower priority, with a
    // short slice where the kernel takes one, so that the event loops win the cores when both want them.
    explicit ThreadPool(size_t threads, int nice = 0);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    size_t size() const { return size_; }
    // The work dropped so far because it was abandoned before it started.
    uint64_t dropped() const;

    // Runs fn on one of the pool's threads and returns its result (an exception it throws is rethrown
    // here); a coroutine suspends meanwhile. Off a coroutine fn runs right here, on the caller's thread.
    // Work from a coroutine whose scope says it is abandoned by the time a thread takes it is not started:
    // Run throws Abandoned. Work that has started runs to its end.
    template <typename F>
    std::invoke_result_t<F&> Run(F&& fn) {
        using R = std::invoke_result_t<F&>;
        if (!OnCoroutine()) return fn();
        if constexpr (std::is_void_v<R>) {
            RunHere([&] { fn(); });
        } else {
            std::optional<R> out;
            RunHere([&] { out.emplace(fn()); });
            return std::move(*out);
        }
    }

  private:
    ~ThreadPool() = default;
    void RunHere(const std::function<void()>& fn);
    void Work();
    struct Queue;
    size_t size_;
    int nice_;
    Queue* queue_;
};

// The pool for CPU-heavy or blocking work (hashing, file reads, libraries that only block): one thread
// per core, so that such work never stalls an event loop and never takes more than the machine has.
ThreadPool& CpuPool();

template <typename F>
std::invoke_result_t<F&> Blocking(F&& fn) {
    return CpuPool().Run(std::forward<F>(fn));
}

// Waits for duration: a coroutine is suspended on a timer of its loop, any other thread sleeps.
void Sleep(std::chrono::nanoseconds duration);

enum class Ready { kReady, kTimedOut };

// The loop of the current coroutine, as an identity to compare with Watch::Home(); nullptr outside one.
const void* Here();

// A descriptor owned by someone else (a pooled driver's socket) that is waited on again and again: Wait() returns
// once it is readable, or writable with `write`, at most `timeout` (negative: no limit); an error or hang-up
// counts as ready, and the next I/O on it reports that. It stays registered with the loop of its last wait, so that
// waits in a row on one loop make no system call to register and unregister it; a wait on another loop moves it there.
// The registration holds a duplicate of the descriptor, so the owner may close it first (the socket then stays open
// until the Watch is destroyed or moves). Destroy it on any thread, also after its loop is gone.
class Watch {
  public:
    explicit Watch(int fd);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    int fd() const;
    Ready Wait(bool write, std::chrono::milliseconds timeout);
    // The loop of its last wait, comparable with Here(); nullptr when it is registered with none. Read it
    // on the thread that waits on it.
    const void* Home() const;
    // For a descriptor at rest between uses (a pooled connection between statements), where becoming readable or
    // hanging up means that the other end closed it. Rest() asks the loop of the calling coroutine to note that from
    // now on, registering the descriptor with it if it is elsewhere; off a coroutine it asks nothing. At home it
    // makes no system call while the note it asked for last is still pending (a wait for reading made since rides
    // along with it), one (a re-arm) otherwise.
    void Rest();
    // True while the loop has noted nothing since Rest(), without a system call; only on that loop's thread, false
    // elsewhere. False may be a false alarm, from readiness that came just before Rest(): check it. A hang-up that
    // reached the socket but not yet the loop is not seen.
    bool Quiet() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A condition variable for state under a std::mutex whose waits suspend a coroutine rather than block
// its thread. Waiters are woken first come, first served; a wake-up may be spurious, so wait in a loop.
class WaitList {
  public:
    WaitList();
    ~WaitList();
    // Releases `lock` while waiting and holds it again on return.
    void Wait(std::unique_lock<std::mutex>& lock);
    // The same, for at most `timeout`; false when the time ran out without a notification.
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
    void NotifyOne();
    void NotifyAll();

  private:
    struct Waiter;
    // The list proper, shared with the timers of timed waits: one may run after its wait has ended and
    // the WaitList is gone.
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace async
