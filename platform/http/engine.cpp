// The engine's life once it listens: the periodic tasks on its loops, the shutdown, and App's side of it.

#include <cassert>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/http/engine.hpp"

namespace http {
namespace internal {

void Engine::Register(Session* session, const std::shared_ptr<Session>& shared) {
    std::lock_guard lock(sessions_mutex_);
    [[maybe_unused]] bool added = sessions_.emplace(session, shared).second;
    assert(added);
}

void Engine::Unregister(Session* session, bool release_slot) {
    {
        std::lock_guard lock(sessions_mutex_);
        [[maybe_unused]] size_t erased = sessions_.erase(session);
        assert(erased == 1);  // every session is registered once, by Start
    }
    if (release_slot) {
        [[maybe_unused]] size_t before = connections_.fetch_sub(1, std::memory_order_acq_rel);
        assert(before > 0);  // a slot given back was taken
    }
}

void Engine::StartPeriodic(internal::Periodic periodic) {
    assert(!loops_.empty());  // only once listening
    Loop& loop = *loops_[next_periodic_loop_++ % loops_.size()];
    periodic_running_.fetch_add(1, std::memory_order_acq_rel);
    asio::post(loop.context, [this, &loop, periodic = std::move(periodic)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(loop.context);
        loop.periodic_timers.push_back(timer);
        Spawn(loop.context, [this, timer, periodic = std::move(periodic)](asio::yield_context yield) {
            RunPeriodic(yield, *timer, periodic);
        });
    });
}

void Engine::RunPeriodic(asio::yield_context yield, asio::steady_timer& timer, const internal::Periodic& periodic) {
    struct Ended {
        std::atomic<size_t>& running;
        ~Ended() { running.fetch_sub(1, std::memory_order_acq_rel); }
    } ended{periodic_running_};
    // Shutdown cancels the timer on this loop after it set the flag, so a run that ends after the
    // cancel sees the flag here.
    while (!shutting_down()) {
        beast::error_code ec;
        timer.expires_after(periodic.interval);
        timer.async_wait(yield[ec]);
        if (shutting_down()) break;
        async::CoroutineScope scope(yield);
        try {
            periodic.task();
        } catch (...) {
            async::RethrowIfUnwinding();  // errors are values; a stray exception ends this run only
        }
    }
}

errors::Status Engine::Shutdown(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    shutting_down_.store(true, std::memory_order_release);
    if (!listening_) return errors::Ok();
    CloseAcceptors(deadline);
    for (;;) {
        CloseIdleSessions();
        if (connections_.load(std::memory_order_acquire) == 0 &&
            periodic_running_.load(std::memory_order_acquire) == 0) {
            StopLoops();
            return errors::Ok();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return errors::Error::New("context deadline exceeded");
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
    }
}

// A loop whose handler blocks its thread (against the rules) closes its acceptor once it gets to it: the wait
// for that is bounded by the shutdown's limit as well.
void Engine::CloseAcceptors(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::future<void>> closing;
    for (auto& loop : loops_) {
        auto closed = std::make_shared<std::promise<void>>();
        closing.push_back(closed->get_future());
        asio::post(loop->context, [loop = loop.get(), closed] {
            beast::error_code ec;
            if (loop->acceptor) loop->acceptor->close(ec);
            for (auto& timer : loop->periodic_timers) timer->cancel();
            closed->set_value();
        });
    }
    for (auto& closed : closing) closed.wait_until(deadline);
}

void Engine::CloseIdleSessions() {
    // Every session is held here and let go outside the lock, busy ones too: the last reference to a
    // session that ends meanwhile may be this one, and dropping it unregisters the session.
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(sessions_mutex_);
        for (auto& [raw, weak] : sessions_) {
            if (auto session = weak.lock()) sessions.push_back(std::move(session));
        }
    }
    for (auto& session : sessions) {
        if (session->idle()) asio::post(session->executor(), [session] { session->CloseIfIdle(); });
    }
    sessions.clear();
}

// With nothing left to serve, the loops' threads end: an exit then finds no thread running a coroutine's stack,
// where the leak checker would not see the memory its loop keeps for reuse.
void Engine::StopLoops() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

Engine::~Engine() {
    shutting_down_.store(true, std::memory_order_release);
    // Connections waiting for room end with their loops instead of waiting on.
    body_budget().Close();
    StopLoops();
    for (auto& loop : loops_)
        if (loop->spare_fd >= 0) ::close(loop->spare_fd);
    loops_.clear();
}

}  // namespace internal

App::Impl::~Impl() = default;

App::App(AppConfig config) : Router(this, ""), impl_(std::make_unique<Impl>()) {
    if (!config.error_handler) {
        config.error_handler = [](Ctx& ctx, const errors::Error& error) -> errors::Status {
            ctx.Status(error.Code().value_or(500));
            ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
            return ctx.Send(error.Message());
        };
    }
    impl_->body_budget = std::make_shared<internal::BodyBudget>(config.body_budget);
    impl_->config = std::move(config);
}

App::~App() { impl_->engine.reset(); }

std::function<BodyBudgetStats()> App::BodyBudget() const {
    return [budget = std::weak_ptr<internal::BodyBudget>(impl_->body_budget)] {
        auto held = budget.lock();
        return held ? held->Stats() : BodyBudgetStats{};
    };
}

errors::Result<uint16_t> App::Listen(std::string_view host, uint16_t port) {
    if (!impl_->engine) impl_->engine = std::make_unique<internal::Engine>(*this);
    return impl_->engine->Listen(host, port);
}

void App::Every(std::chrono::milliseconds interval, std::function<void()> task) {
    if (interval.count() <= 0 || !task) return;
    internal::Periodic periodic{interval, std::move(task)};
    if (impl_->engine && impl_->engine->listening()) {
        impl_->engine->StartPeriodic(std::move(periodic));
    } else {
        impl_->periodic.push_back(std::move(periodic));
    }
}

errors::Status App::Shutdown(std::chrono::milliseconds limit) {
    if (!impl_->engine) return errors::Ok();
    return impl_->engine->Shutdown(limit);
}

}  // namespace http
