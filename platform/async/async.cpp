#include "platform/async/async.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <new>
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
thread_local const std::function<bool()>* t_abandoned = nullptr;  // of the coroutine in t_current

// While the coroutine is suspended, nothing else on its thread may take itself for that coroutine, nor
// write its log lines with that coroutine's request fields; both come back when it resumes.
class Suspension {
  public:
    Suspension() : yield_(t_current), abandoned_(t_abandoned) {
        t_current = nullptr;
        t_abandoned = nullptr;
    }
    ~Suspension() {
        t_current = yield_;
        t_abandoned = abandoned_;
    }
    const asio::yield_context& yield() const { return *yield_; }

  private:
    const asio::yield_context* yield_;
    const std::function<bool()>* abandoned_;
    logging::RequestScope no_request_{nullptr};  // restores the coroutine's own fields when it ends
};

}  // namespace

CoroutineScope::CoroutineScope(const asio::yield_context& yield, const std::function<bool()>* abandoned)
    : previous_(t_current), previous_abandoned_(t_abandoned) {
    t_current = &yield;
    t_abandoned = abandoned;
}
CoroutineScope::~CoroutineScope() {
    t_current = previous_;
    t_abandoned = previous_abandoned_;
}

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
    std::atomic<uint64_t> dropped{0};
};

uint64_t ThreadPool::dropped() const { return queue_->dropped.load(std::memory_order_relaxed); }

ThreadPool::ThreadPool(size_t threads, int nice) : size_(std::max<size_t>(1, threads)), nice_(nice), queue_(new Queue) {
    for (size_t i = 0; i < size_; ++i) std::thread([this] { Work(); }).detach();
}

namespace {

// A pool thread that a woken loop thread wants the core from runs on for at most this long, where the
// scheduler takes a slice per thread (Linux 6.12 and later); with the default slice of a few milliseconds
// a hash ran on first. Older kernels ignore or refuse the field, and the nice value stands alone.
constexpr uint64_t kLowerSliceNs = 100'000;

// The kernel's struct sched_attr as first defined, which the C library does not declare.
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
};

void LowerPriority(int nice) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    attr.sched_nice = nice;
    attr.sched_runtime = kLowerSliceNs;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

void ThreadPool::Work() {
    if (nice_ > 0) LowerPriority(nice_);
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
    bool dropped = false;
    const boost::json::object* request = logging::RequestScope::Current();
    const std::function<bool()>* abandoned = t_abandoned;
    Await([&](std::function<void()> resume) {
        {
            std::lock_guard lock(queue_->mutex);
            queue_->tasks.push_back(
                [&fn, &failure, &dropped, request, abandoned, queue = queue_, resume = std::move(resume)] {
                    try {
                        // Asked only now: under a flood the work may have waited long, and its client left meanwhile.
                        if (abandoned != nullptr && (*abandoned)()) {
                            dropped = true;
                            queue->dropped.fetch_add(1, std::memory_order_relaxed);
                        } else {
                            // Lines written by the work belong to the request that handed it over.
                            logging::RequestScope scope(request);
                            fn();
                        }
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    resume();
                });
        }
        queue_->ready.notify_one();
    });
    if (failure) std::rethrow_exception(failure);
    if (dropped) throw Abandoned();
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

// --- Watch ---

namespace {

// Whether an io_context still exists, for registrations that outlive it. The service is added after the
// context's reactor, so it is shut down before the reactor is: from then on nothing touches the reactor
// through a Watch, and the lock keeps a Watch released on another thread from doing so meanwhile.
struct LoopLife {
    std::mutex mutex;
    bool alive = true;
};

class LoopLifeService : public asio::execution_context::service {
  public:
    using key_type = LoopLifeService;
    static asio::execution_context::id id;  // NOLINT: Asio's service identity
    explicit LoopLifeService(asio::execution_context& context)
        : asio::execution_context::service(context), life(std::make_shared<LoopLife>()) {}
    void shutdown() override {
        std::lock_guard lock(life->mutex);
        life->alive = false;
    }
    std::shared_ptr<LoopLife> life;
};
asio::execution_context::id LoopLifeService::id;

// The descriptor's wait on its loop, at most `timeout` (negative: none).
Ready WaitOn(asio::posix::stream_descriptor& descriptor, bool write, std::chrono::milliseconds timeout) {
    // The timer's handler may run after this call (when cancelled): what it touches is shared, and the
    // descriptor only while the wait is still pending.
    struct Timing {
        bool pending = true;
        bool expired = false;
        asio::posix::stream_descriptor* descriptor;
    };
    auto timing = std::make_shared<Timing>(Timing{true, false, &descriptor});
    std::optional<asio::steady_timer> timer;
    if (timeout.count() >= 0) {
        timer.emplace(descriptor.get_executor(), timeout);
        timer->async_wait([timing](const boost::system::error_code& error) {
            if (error || !timing->pending) return;
            timing->expired = true;
            timing->descriptor->cancel();
        });
    }
    boost::system::error_code ec;
    {
        Suspension suspended;
        descriptor.async_wait(
            write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
            suspended.yield()[ec]);
    }
    timing->pending = false;
    // On a loop busy past the limit the expiry may come after the descriptor got ready: then the wait
    // was not cancelled, and the descriptor is ready.
    return timing->expired && ec == asio::error::operation_aborted ? Ready::kTimedOut : Ready::kReady;
}

Ready PollFd(int fd, bool write, std::chrono::milliseconds timeout);

asio::execution_context* CurrentContext() {
    return t_current ? &asio::query(t_current->get_executor(), asio::execution::context) : nullptr;
}

// Whether the wait behind Watch::Rest() still watches; shared with its handler, which may outlive the Watch.
struct RestNote {
    std::atomic<bool> watching{true};
};

// That wait's handler: once it ran (readiness, or cancelled by a timed-out wait or a move to another loop) or was
// destroyed unrun (its loop went away), the descriptor is watched no more.
class RestHandler {
  public:
    explicit RestHandler(std::shared_ptr<RestNote> note) : note_(std::move(note)) {}
    RestHandler(RestHandler&&) = default;
    RestHandler& operator=(RestHandler&&) = delete;
    ~RestHandler() {
        if (note_) note_->watching.store(false, std::memory_order_release);
    }
    void operator()(const boost::system::error_code&) {
        note_->watching.store(false, std::memory_order_release);
        note_.reset();
    }

  private:
    std::shared_ptr<RestNote> note_;
};

}  // namespace

struct Watch::State {
    int fd;
    asio::execution_context* context = nullptr;  // of the registration, while there is one
    std::shared_ptr<LoopLife> life;
    // The registration is of a duplicate of fd that only this object closes: the owner may close fd itself at any
    // time (the database driver does when a connection breaks), and its number may then be taken by another
    // socket, which an unregistration through that number would take off the loop.
    int copy = -1;
    std::optional<asio::posix::stream_descriptor> descriptor;
    std::shared_ptr<RestNote> rest;  // of the last Rest() on the loop of the registration

    // Takes the descriptor off its loop's reactor, unless that loop is gone (then there is nothing to undo).
    void Unregister() {
        if (!descriptor) return;
        {
            std::lock_guard lock(life->mutex);
            if (life->alive) {
                boost::system::error_code ignored;
                descriptor->close(ignored);  // takes it off the loop, and closes the duplicate
                descriptor.reset();
                copy = -1;
            }
        }
        // A loop that is gone took its reactor along: the object must not reach it any more.
        if (descriptor) {
            new (&descriptor) std::optional<asio::posix::stream_descriptor>();
            ::close(copy);
            copy = -1;
        }
        context = nullptr;
        life.reset();
        rest.reset();
    }

    // Registered with the loop of the calling coroutine, and that loop still the same one.
    bool AtHome(asio::execution_context* here) const {
        if (here == nullptr || here != context || !descriptor || !life) return false;
        std::lock_guard lock(life->mutex);
        return life->alive;
    }

    // Registers with the loop of the calling coroutine (here) in place of any other; false when that fails.
    bool Register(asio::execution_context* here) {
        Unregister();
        copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        descriptor.emplace(t_current->get_executor());
        boost::system::error_code ec;
        descriptor->assign(copy, ec);
        if (ec) {
            descriptor.reset();
            ::close(copy);
            copy = -1;
            return false;
        }
        // After the assignment, which made the reactor: see LoopLife.
        life = asio::use_service<LoopLifeService>(*here).life;
        context = here;
        return true;
    }
};

Watch::Watch(int fd) : state_(std::make_unique<State>()) { state_->fd = fd; }
Watch::~Watch() { state_->Unregister(); }
int Watch::fd() const { return state_->fd; }

const void* Watch::Home() const { return state_->context; }

void Watch::Rest() {
    State& s = *state_;
    asio::execution_context* here = CurrentContext();
    if (!s.AtHome(here) && (here == nullptr || !s.Register(here))) {
        s.rest.reset();
        return;
    }
    if (s.rest && s.rest->watching.load(std::memory_order_acquire)) return;
    // The note of the last wait is reused once its handler has let go of it.
    if (s.rest && s.rest.use_count() == 1)
        s.rest->watching.store(true, std::memory_order_relaxed);
    else
        s.rest = std::make_shared<RestNote>();
    // A wait with nothing of its kind pending re-arms the edge-triggered descriptor, so that readiness that is
    // already there is reported too.
    s.descriptor->async_wait(asio::posix::stream_descriptor::wait_read, RestHandler(s.rest));
}

bool Watch::Quiet() const {
    const State& s = *state_;
    // A loop that went away destroyed the handler, which ended the note: no check of its life is needed.
    return s.rest && s.context != nullptr && CurrentContext() == s.context &&
           s.rest->watching.load(std::memory_order_acquire);
}

const void* Here() { return CurrentContext(); }

Ready Watch::Wait(bool write, std::chrono::milliseconds timeout) {
    asio::execution_context* here = CurrentContext();
    if (here == nullptr) return PollFd(state_->fd, write, timeout);
    State& s = *state_;
    if (!s.AtHome(here) && !s.Register(here)) return PollFd(s.fd, write, timeout);
    return WaitOn(*s.descriptor, write, timeout);
}

namespace {

Ready PollFd(int fd, bool write, std::chrono::milliseconds timeout) {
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

}  // namespace

// --- WaitList ---

struct WaitList::Waiter {
    std::function<void()> resume;
    Waiter* next = nullptr;
    bool timed_out = false;
};

struct WaitList::Core {
    std::mutex mutex;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;

    void Push(Waiter* waiter) {
        assert(waiter->next == nullptr);  // on one list, once
        (tail ? tail->next : head) = waiter;
        tail = waiter;
    }

    // False when the waiter is no longer on the list (a notification took it).
    bool Unlink(Waiter* waiter) {
        Waiter* previous = nullptr;
        for (Waiter* w = head; w; previous = w, w = w->next) {
            if (w != waiter) continue;
            (previous ? previous->next : head) = w->next;
            if (tail == w) tail = previous;
            return true;
        }
        return false;
    }
};

WaitList::WaitList() : core_(std::make_shared<Core>()) {}
WaitList::~WaitList() = default;

void WaitList::Wait(std::unique_lock<std::mutex>& lock) {
    assert(lock.owns_lock());  // the state waited for is read under it
    Waiter self;
    Await([&](std::function<void()> resume) {
        {
            std::lock_guard guard(core_->mutex);
            self.resume = std::move(resume);
            core_->Push(&self);
        }
        lock.unlock();
    });
    lock.lock();
}

bool WaitList::WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    assert(lock.owns_lock());
    // Shared with the timeout, which may come after a notification took the waiter; whoever takes the
    // waiter off the list resumes it.
    auto self = std::make_shared<Waiter>();
    if (t_current != nullptr) {
        // Destroyed on return, which cancels the expiry unless it is queued already: a loop busy past the
        // limit runs the notification's wake-up and the expiry one after the other. The expiry then finds
        // the waiter gone from the list, and owns the list and the waiter, since both may be gone otherwise.
        asio::steady_timer timer(t_current->get_executor(), timeout);
        Await([&](std::function<void()> resume) {
            {
                std::lock_guard guard(core_->mutex);
                self->resume = std::move(resume);
                core_->Push(self.get());
            }
            timer.async_wait([core = core_, self](const boost::system::error_code& ec) {
                if (ec) return;
                std::function<void()> resume;
                {
                    std::lock_guard guard(core->mutex);
                    if (!core->Unlink(self.get())) return;
                    self->timed_out = true;
                    resume = std::move(self->resume);
                }
                resume();
            });
            lock.unlock();
        });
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
        std::lock_guard guard(core_->mutex);
        self->resume = [wake] {
            std::lock_guard l(wake->mutex);
            wake->woken = true;
            wake->woken_cv.notify_one();
        };
        core_->Push(self.get());
    }
    lock.unlock();
    std::unique_lock l(wake->mutex);
    if (!wake->woken_cv.wait_for(l, timeout, [&] { return wake->woken; })) {
        std::lock_guard guard(core_->mutex);
        self->timed_out = core_->Unlink(self.get());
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
        std::lock_guard guard(core_->mutex);
        Waiter* first = core_->head;
        if (!first) return;
        core_->head = first->next;
        if (!core_->head) core_->tail = nullptr;
        resume = std::move(first->resume);  // `first` may be gone once resumed
    }
    resume();
}

void WaitList::NotifyAll() {
    std::vector<std::function<void()>> resumes;
    {
        std::lock_guard guard(core_->mutex);
        for (Waiter* w = core_->head; w; w = w->next) resumes.push_back(std::move(w->resume));
        core_->head = core_->tail = nullptr;
    }
    for (auto& resume : resumes) resume();
}

}  // namespace async
