#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "app/db/db.hpp"
#include "app/delivery/web/ops/ops.hpp"
#include "app/utils/i18n/store.hpp"
#include "platform/async/async.hpp"
#include "platform/log/log.hpp"

namespace ops {

namespace {

// The replication status, read in the round trip of every check. SHOW is outside the causal wait of
// DB_WSREP_SYNC_WAIT up to 7, so the node answers from its own view at once, also while the cluster waits
// to evict a silent member (a wait every statement shares then, which would take every instance out at
// once), and also without quorum, where every statement on a table is refused.
constexpr std::string_view kReplicationStatus =
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_provider_name', 'wsrep_ready', 'wsrep_local_state', "
    "'wsrep_local_state_comment', 'wsrep_cluster_status')";

// "ok", or "not synced" for a node that does not serve.
std::string assess(const std::vector<sql::Row>& rows) {
    std::vector<std::pair<std::string, std::string>> status;
    status.reserve(rows.size());
    for (const auto& row : rows) status.emplace_back(row.String(0), row.String(1));
    if (DatabaseNodeServes(status)) return "ok";
    logging::Debug("readiness: database node not synced", status);
    return "not synced";
}

// The database round trip runs on a thread of its own so that a stalled server (the connect has no time
// limit) holds no request longer than the limit; the request's wait for it suspends, so the probe never
// holds an event loop either. One round trip at a time: requests that come while it runs
// share its outcome, so a stalled database never piles up threads.
class DatabaseProbe {
  public:
    // "ok", "absent", "failed", "not synced" or "timeout".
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
                        auto status = db->Probe(kReplicationStatus);
                        if (!status)
                            logging::Debug("readiness: database round trip failed",
                                           {{"error", status.error().Message()}});
                        std::string outcome = status ? assess(*status) : "failed";
                        std::lock_guard done_lock(attempt->mutex);
                        attempt->outcome = std::move(outcome);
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
        return attempt->outcome;
    }

  private:
    struct Attempt {
        std::mutex mutex;
        async::WaitList finished;
        std::atomic<bool> done{false};
        std::string outcome;
    };
    std::mutex mutex_;
    std::shared_ptr<Attempt> running_;
};

}  // namespace

bool DatabaseNodeServes(const std::vector<std::pair<std::string, std::string>>& status) {
    auto value = [&status](std::string_view name) -> const std::string* {
        for (const auto& [n, v] : status) {
            if (n == name) return &v;
        }
        return nullptr;
    };
    const std::string* provider = value("wsrep_provider_name");
    if (provider == nullptr || provider->empty()) return true;
    const std::string* ready = value("wsrep_ready");
    const std::string* state = value("wsrep_local_state");
    const std::string* component = value("wsrep_cluster_status");
    return ready != nullptr && *ready == "ON" && (state == nullptr || *state == "4") &&
           (component == nullptr || *component == "Primary");
}

ReadinessChecks ProcessChecks() {
    ReadinessChecks checks;
    checks.database = [] { return db::DB(); };
    checks.translations_loaded = [] {
        auto table = i18n::TransStore().Snapshot();
        return table && !table->empty();
    };
    return checks;
}

http::Handler Readiness(ReadinessChecks checks) {
    auto probe = std::make_shared<DatabaseProbe>();
    return [checks = std::move(checks), probe](http::Ctx& ctx) -> errors::Status {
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
    };
}

}  // namespace ops
