#include "platform/async/async.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "platform/async/loop.hpp"
#include "tests/support/tally/tally.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testtally::Tally;

// One event loop on a thread of its own, as the server runs each of its loops.
class Loop {
  public:
    ~Loop() {
        work_.reset();
        thread_.join();
    }
    // Runs fn on a coroutine of the loop, as a connection runs its requests.
    void Spawn(std::function<void()> fn, const std::function<bool()>* abandoned = nullptr) {
        asio::spawn(
            context_, std::allocator_arg, boost::context::protected_fixedsize_stack(256 * 1024),
            [fn = std::move(fn), abandoned](const asio::yield_context& yield) {
                async::CoroutineScope scope(yield, abandoned);
                fn();
            },
            asio::detached);
    }
    asio::io_context& context() { return context_; }

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
    std::thread thread_{[this] { context_.run(); }};
};

// Keeps a loop's thread busy from the moment it gets to it until Release(): a loop held up by a stalled
// write or a long computation, as its waits see it.
class Stall {
  public:
    explicit Stall(Loop& loop) {
        std::promise<void> started;
        auto began = started.get_future();
        asio::post(loop.context(), [started = std::move(started), released = released_.get_future()]() mutable {
            started.set_value();
            released.wait();
        });
        began.wait();
    }
    ~Stall() { Release(); }
    void Release() {
        if (!released_now_) released_.set_value();
        released_now_ = true;
    }

  private:
    std::promise<void> released_;
    bool released_now_ = false;
};

TEST(Waits, TimedWaitsEndOnceWhenTheirLoopIsLate) {
    // Each wait's time runs out while its loop is busy, and for some the awaited event comes meanwhile too:
    // their wake-up and their expiry are then due together. Every wait ends once, with the event if it
    // came, and nothing of a wait is touched after it ended (the list or socket it waited on is gone by then).
    enum class Kind { kNotified, kExpired, kReadable, kSilent };
    struct Case {
        std::string name;
        Kind kind;
        std::mutex mutex;
        std::unique_ptr<async::WaitList> list;  // destroyed by the waiter once it is back
        int sockets[2] = {-1, -1};
        std::atomic<int> ends{0};
        bool event = false;  // notified, or readable
    };
    constexpr int kEach = 8;
    static constexpr auto kLimit = 200ms;
    std::vector<std::unique_ptr<Case>> cases;
    for (Kind kind : {Kind::kNotified, Kind::kExpired, Kind::kReadable, Kind::kSilent}) {
        for (int i = 0; i < kEach; ++i) {
            auto c = std::make_unique<Case>();
            c->kind = kind;
            c->name = "kind " + std::to_string(static_cast<int>(kind)) + " #" + std::to_string(i);
            if (kind == Kind::kNotified || kind == Kind::kExpired) {
                c->list = std::make_unique<async::WaitList>();
            } else {
                ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, c->sockets), 0);
            }
            cases.push_back(std::move(c));
        }
    }
    Loop loop;
    Tally waiting, ended;
    for (auto& owned : cases) {
        Case* c = owned.get();
        loop.Spawn([c, &waiting, &ended] {
            if (c->list) {
                std::unique_lock lock(c->mutex);
                waiting.Add();
                c->event = c->list->WaitFor(lock, kLimit);
                lock.unlock();
                c->list.reset();
            } else {
                auto watch = std::make_unique<async::Watch>(c->sockets[0]);
                waiting.Add();
                c->event = watch->Wait(false, kLimit) == async::Ready::kReady;
                watch.reset();
                ::close(c->sockets[0]);
                ::close(c->sockets[1]);
            }
            c->ends.fetch_add(1);
            ended.Add();
        });
    }
    {
        // Posted right behind the waits, so that the loop gets to it as soon as they have all begun, well
        // within their limit.
        Stall stall(loop);
        ASSERT_TRUE(waiting.Reaches(static_cast<int>(cases.size())));
        // Every timer was set before the stall began: past this, each has expired.
        std::this_thread::sleep_for(2 * kLimit);
        for (auto& c : cases) {
            if (c->kind == Kind::kNotified) {
                std::lock_guard lock(c->mutex);
                c->list->NotifyOne();
            }
            if (c->kind == Kind::kReadable) {
                ASSERT_EQ(::write(c->sockets[1], "x", 1), 1);
            }
        }
    }
    ASSERT_TRUE(ended.Reaches(static_cast<int>(cases.size())));
    for (auto& c : cases) {
        EXPECT_EQ(c->ends.load(), 1) << c->name;
        EXPECT_EQ(c->event, c->kind == Kind::kNotified || c->kind == Kind::kReadable) << c->name;
    }
    // The loop serves on: a wait begun now ends on time.
    Tally again;
    loop.Spawn([&again] {
        std::mutex mutex;
        async::WaitList list;
        std::unique_lock lock(mutex);
        if (!list.WaitFor(lock, 1ms)) again.Add();
    });
    EXPECT_TRUE(again.Reaches(1));
}

TEST(Pool, WorkAbandonedBeforeItStartsIsDropped) {
    // One thread: the first job holds it while the second waits behind it, and then the client of both
    // goes. The job that started runs to its end; the waiting one never starts, and its caller is told.
    async::ThreadPool& pool = *new async::ThreadPool(1);  // pools live as long as the process
    Loop loop;
    std::atomic<bool> gone{false};
    const std::function<bool()> abandoned = [&gone] { return gone.load(); };
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    Tally started, queued, ended;
    int first = 0;
    bool second_ran = false, second_dropped = false;
    loop.Spawn(
        [&] {
            first = pool.Run([&] {
                started.Add();
                std::unique_lock lock(mutex);
                opened.wait(lock, [&] { return open; });
                return 1;
            });
            ended.Add();
        },
        &abandoned);
    ASSERT_TRUE(started.Reaches(1));
    loop.Spawn(
        [&] {
            queued.Add();
            try {
                pool.Run([&] { second_ran = true; });
            } catch (const async::Abandoned&) {
                second_dropped = true;
            }
            ended.Add();
        },
        &abandoned);
    ASSERT_TRUE(queued.Reaches(1));
    gone = true;
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(ended.Reaches(2));
    EXPECT_EQ(first, 1);
    EXPECT_FALSE(second_ran);
    EXPECT_TRUE(second_dropped);
    EXPECT_EQ(pool.dropped(), 1u);
}

}  // namespace
