#include "platform/async/async.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>

#include "platform/async/loop.hpp"
#include "platform/log/log.hpp"

namespace async {

namespace asio = boost::asio;

namespace {

thread_local const asio::yield_context* t_current = nullptr;

// While the coroutine is suspended, nothing else on its thread may take itself for that coroutine, nor
// write its log lines with that coroutine's request fields; both come back when it resumes.
class Suspension {
  public:
    Suspension() : yield_(t_current) { t_current = nullptr; }
    ~Suspension() { t_current = yield_; }
    const asio::yield_context& yield() const { return *yield_; }

  private:
    const asio::yield_context* yield_;
    logging::RequestScope no_request_{nullptr};  // restores the coroutine's own fields when it ends
};

}  // namespace

CoroutineScope::CoroutineScope(const asio::yield_context& yield) : previous_(t_current) { t_current = &yield; }
CoroutineScope::~CoroutineScope() { t_current = previous_; }

const asio::yield_context* CurrentYield() { return t_current; }

bool OnCoroutine() { return t_current != nullptr; }

size_t UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<size_t>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void RethrowIfUnwinding() {
    try {
        throw;
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void Await(const std::function<void(std::function<void()> resume)>& start) {
    if (t_current != nullptr) {
        Suspension suspended;
        asio::async_initiate<const asio::yield_context&, void()>(
            [&start](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                // Resumed through the loop, never from the caller's stack: start() may call resume at once.
                start([shared] {
                    auto executor = asio::get_associated_executor(*shared);
                    asio::post(executor, [shared] { std::move (*shared)(); });
                });
            },
            suspended.yield());
        return;
    }
    struct State {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    start([state] {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->done_cv.notify_one();
    });
    std::unique_lock lock(state->mutex);
    state->done_cv.wait(lock, [&] { return state->done; });
}

struct ThreadPool::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
};

ThreadPool::ThreadPool(size_t threads, int nice) : size_(std::max<size_t>(1, threads)), nice_(nice), queue_(new Queue) {
    for (size_t i = 0; i < size_; ++i) std::thread([this] { Work(); }).detach();
}

void ThreadPool::Work() {
    if (nice_ > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice_);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_->mutex);
            queue_->ready.wait(lock, [&] { return !queue_->tasks.empty(); });
            task = std::move(queue_->tasks.front());
            queue_->tasks.pop_front();
        }
        task();
    }
}

void ThreadPool::RunHere(const std::function<void()>& fn) {
    std::exception_ptr failure;
    const boost::json::object* request = logging::RequestScope::Current();
    Await([&](std::function<void()> resume) {
        {
            std::lock_guard lock(queue_->mutex);
            queue_->tasks.push_back([&fn, &failure, request, resume = std::move(resume)] {
                try {
                    // Lines written by the work belong to the request that handed it over.
                    logging::RequestScope scope(request);
                    fn();
                } catch (...) {
                    failure = std::current_exception();
                }
                resume();
            });
        }
        queue_->ready.notify_one();
    });
    if (failure) std::rethrow_exception(failure);
}

ThreadPool& CpuPool() {
    // A flood of hashing must not raise the latency of the routes that do none.
    static ThreadPool* pool = new ThreadPool(std::max<size_t>(2, UsableCores()), 10);
    return *pool;
}

void Sleep(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return;
    if (t_current == nullptr) {
        std::this_thread::sleep_for(duration);
        return;
    }
    asio::steady_timer timer(t_current->get_executor(), duration);
    boost::system::error_code ec;
    Suspension suspended;
    timer.async_wait(suspended.yield()[ec]);
}

// --- WaitFd ---

Ready WaitFd(int fd, bool write, std::chrono::milliseconds timeout) {
    if (t_current != nullptr) {
        // Registered with the loop for this one wait only: the descriptor may next be waited on from
        // another loop, and a loop may be gone before the descriptor is.
        const auto& executor = t_current->get_executor();
        asio::posix::stream_descriptor descriptor(executor);
        boost::system::error_code ec;
        descriptor.assign(fd, ec);
        if (!ec) {
            struct Release {
                asio::posix::stream_descriptor& d;
                ~Release() { d.release(); }  // the descriptor stays open: it is not ours
            } release{descriptor};
            // The timer's handler may run after this call (when cancelled): what it touches is shared,
            // and the descriptor only while the wait is still pending.
            struct Timing {
                bool pending = true;
                bool expired = false;
                asio::posix::stream_descriptor* descriptor;
            };
            auto timing = std::make_shared<Timing>(Timing{true, false, &descriptor});
            std::optional<asio::steady_timer> timer;
            if (timeout.count() >= 0) {
                timer.emplace(executor, timeout);
                timer->async_wait([timing](const boost::system::error_code& error) {
                    if (error || !timing->pending) return;
                    timing->expired = true;
                    timing->descriptor->cancel();
                });
            }
            {
                Suspension suspended;
                descriptor.async_wait(
                    write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
                    suspended.yield()[ec]);
            }
            timing->pending = false;
            return timing->expired ? Ready::kTimedOut : Ready::kReady;
        }
    }
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wait = -1;
        if (timeout.count() >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        int rc = ::poll(&p, 1, wait);
        if (rc > 0) return Ready::kReady;
        if (rc == 0) return Ready::kTimedOut;
        if (errno != EINTR) return Ready::kReady;
    }
}

// --- WaitList ---

struct WaitList::Waiter {
    std::function<void()> resume;
    Waiter* next = nullptr;
    bool timed_out = false;
};

bool WaitList::Unlink(Waiter* waiter) {
    Waiter* previous = nullptr;
    for (Waiter* w = head_; w; previous = w, w = w->next) {
        if (w != waiter) continue;
        (previous ? previous->next : head_) = w->next;
        if (tail_ == w) tail_ = previous;
        return true;
    }
    return false;
}

void WaitList::Push(Waiter* waiter) {
    (tail_ ? tail_->next : head_) = waiter;
    tail_ = waiter;
}

WaitList::WaitList() = default;
WaitList::~WaitList() = default;

void WaitList::Wait(std::unique_lock<std::mutex>& lock) {
    Waiter self;
    Await([&](std::function<void()> resume) {
        {
            std::lock_guard guard(mutex_);
            self.resume = std::move(resume);
            Push(&self);
        }
        lock.unlock();
    });
    lock.lock();
}

bool WaitList::WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    // Shared with the timeout, which may come after a notification took the waiter; whoever takes the
    // waiter off the list resumes it.
    auto self = std::make_shared<Waiter>();
    if (t_current != nullptr) {
        auto timer = std::make_shared<asio::steady_timer>(t_current->get_executor(), timeout);
        Await([&](std::function<void()> resume) {
            {
                std::lock_guard guard(mutex_);
                self->resume = std::move(resume);
                Push(self.get());
            }
            timer->async_wait([this, self, timer](const boost::system::error_code& ec) {
                if (ec) return;  // cancelled: the waiter was notified and may be gone with its list
                std::function<void()> resume;
                {
                    std::lock_guard guard(mutex_);
                    if (!Unlink(self.get())) return;
                    self->timed_out = true;
                    resume = std::move(self->resume);
                }
                resume();
            });
            lock.unlock();
        });
        timer->cancel();
        lock.lock();
        return !self->timed_out;
    }
    struct Wake {
        std::mutex mutex;
        std::condition_variable woken_cv;
        bool woken = false;
    };
    auto wake = std::make_shared<Wake>();
    {
        std::lock_guard guard(mutex_);
        self->resume = [wake] {
            std::lock_guard l(wake->mutex);
            wake->woken = true;
            wake->woken_cv.notify_one();
        };
        Push(self.get());
    }
    lock.unlock();
    std::unique_lock l(wake->mutex);
    if (!wake->woken_cv.wait_for(l, timeout, [&] { return wake->woken; })) {
        std::lock_guard guard(mutex_);
        self->timed_out = Unlink(self.get());
    }
    // Taken by a notification just now: its wake-up follows.
    if (!self->timed_out) wake->woken_cv.wait(l, [&] { return wake->woken; });
    l.unlock();
    lock.lock();
    return !self->timed_out;
}

void WaitList::NotifyOne() {
    std::function<void()> resume;
    {
        std::lock_guard guard(mutex_);
        if (!head_) return;
        Waiter* first = head_;
        head_ = first->next;
        if (!head_) tail_ = nullptr;
        resume = std::move(first->resume);  // `first` may be gone once resumed
    }
    resume();
}

void WaitList::NotifyAll() {
    Waiter* all;
    {
        std::lock_guard guard(mutex_);
        all = head_;
        head_ = tail_ = nullptr;
    }
    std::vector<std::function<void()>> resumes;
    for (Waiter* w = all; w; w = w->next) resumes.push_back(std::move(w->resume));
    for (auto& resume : resumes) resume();
}

}  // namespace async
