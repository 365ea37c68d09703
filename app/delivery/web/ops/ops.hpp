#pragma once
// Endpoints for the people who run the server: readiness and the metrics scrape.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/config/config.hpp"
#include "platform/http/http.hpp"
#include "platform/sql/sql.hpp"

namespace ops {

struct ReadinessChecks {
    std::function<std::shared_ptr<sql::DB>()> database;  // the handle to ping; null when absent
    std::function<bool()> translations_loaded;
    // Longest wait for the database round trip; a ping still running then counts as failed, and later
    // requests wait for that same ping instead of starting more.
    std::chrono::milliseconds limit{2000};
};

// The checks of the running process: DB, and a translation table that holds at least one language.
ReadinessChecks ProcessChecks();

// The readiness probe (GET /health/ready): 200 {"checks":{...},"status":"ready"} when every check passes,
// else 503 with "status":"unavailable" and each check's word ("ok", "absent", "failed", "not synced",
// "timeout", "not loaded").
http::Handler Readiness(ReadinessChecks checks);

// Whether a database whose global status holds these (name, value) pairs serves statements: always without
// a replication provider (wsrep_provider_name absent or empty, as on a server that does not replicate); a
// node of a replicated cluster only when it is ready (wsrep_ready ON), Synced (wsrep_local_state 4) and in
// the primary component (wsrep_cluster_status Primary), each where the server has the variable.
bool DatabaseNodeServes(const std::vector<std::pair<std::string, std::string>>& status);

// The metrics scrape (GET /metrics) in the Prometheus text format; with cfg.Metrics.Token set, only for
// "Authorization: Bearer <token>" (401 otherwise). Also starts watching the pool, the translations and the
// app's body budget (of the first app it is called for).
http::Handler Metrics(http::App& app, const config::Config& cfg);

}  // namespace ops
