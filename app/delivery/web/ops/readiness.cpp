#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/json/object.hpp>

#include "app/db/db.hpp"
#include "app/delivery/web/ops/ops.hpp"
#include "app/utils/i18n/store.hpp"
#include "platform/async/async.hpp"
#include "platform/log/log.hpp"

namespace ops {

namespace {

// The database round trip runs on a thread of its own so that a stalled server (the connect has no time
// limit) holds no request longer than the limit; the request's wait for it suspends, so the probe never
// holds an event loop either. One ping at a time: requests that come while it runs
// share its outcome, so a stalled database never piles up threads.
class DatabaseProbe {
  public:
    // "ok", "absent", "failed" or "timeout".
    std::string Check(const std::shared_ptr<sql::DB>& db, std::chrono::milliseconds limit) {
        if (!db) return "absent";
        std::shared_ptr<Attempt> attempt;
        {
            std::lock_guard lock(mutex_);
            if (running_ && !running_->done.load()) {
                attempt = running_;
            } else {
                attempt = std::make_shared<Attempt>();
                try {
                    std::thread([attempt, db] {
                        errors::Status pinged = db->Ping();
                        if (!pinged)
                            logging::Debug("readiness: database ping failed", {{"error", pinged.error().Message()}});
                        std::lock_guard done_lock(attempt->mutex);
                        attempt->ok = pinged.ok();
                        attempt->done.store(true);
                        attempt->finished.NotifyAll();
                    }).detach();
                } catch (const std::system_error&) {
                    return "failed";
                }
                running_ = attempt;
            }
        }
        std::unique_lock wait(attempt->mutex);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!attempt->done.load()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "timeout";
            (void)attempt->finished.WaitFor(wait, left);
        }
        return attempt->ok ? "ok" : "failed";
    }

  private:
    struct Attempt {
        std::mutex mutex;
        async::WaitList finished;
        std::atomic<bool> done{false};
        bool ok = false;
    };
    std::mutex mutex_;
    std::shared_ptr<Attempt> running_;
};

}  // namespace

ReadinessChecks ProcessChecks() {
    ReadinessChecks checks;
    checks.database = [] { return db::DB(); };
    checks.translations_loaded = [] {
        auto table = i18n::TransStore().Snapshot();
        return table && !table->empty();
    };
    return checks;
}

void InitReadiness(http::Router& app, ReadinessChecks checks) {
    auto probe = std::make_shared<DatabaseProbe>();
    app.Get("/health/ready", [checks = std::move(checks), probe](http::Ctx& ctx) -> errors::Status {
        std::string database = probe->Check(checks.database(), checks.limit);
        bool translations = checks.translations_loaded();
        bool ready = database == "ok" && translations;
        boost::json::object checked;
        checked["database"] = database;
        checked["translations"] = translations ? "ok" : "not loaded";
        boost::json::object body;
        body["checks"] = std::move(checked);
        body["status"] = ready ? "ready" : "unavailable";
        ctx.Status(ready ? 200 : 503);
        return ctx.JSON(body);
    });
}

}  // namespace ops
