/*
 * Keeps the process's counters, gauges and histograms in one object that is built on first use and
 * never freed. Events such as requests, sign-ins and mails are counted at once through the small
 * functions below. Totals that other parts keep themselves, such as pool statistics, dropped log
 * lines and the body budget, are instead read by callbacks registered with OnCollect. The Watch
 * functions add such callbacks for sources that the caller passes in as functions.
 */
#include "app/utils/app_metrics/app_metrics.hpp"

#include <array>
#include <memory>
#include <string>

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"

namespace app_metrics {

namespace {

// Latency buckets in seconds, from a fast lookup to a slow mail exchange.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Members are initialised in the order they are declared. The registry must therefore stay first,
// and each family must come before the members that call Add on it. The references and the
// captured this also mean that the object must not be moved or copied.
struct Series {
    metrics::Registry registry;
    prometheus::Family<prometheus::Counter>& requests =
        registry.Counter("kelt_http_requests_total", "HTTP requests by route pattern, method and status.");
    prometheus::Family<prometheus::Histogram>& latency =
        registry.Histogram("kelt_http_request_duration_seconds", "Time to answer a request, by route pattern.");
    // Add with no labels makes the family's single series right away, so it is exposed as 0 before
    // the first event.
    prometheus::Gauge& in_flight =
        registry.Gauge("kelt_http_requests_in_flight", "Requests being answered now.").Add({});
    prometheus::Counter& idle_closed =
        registry
            .Counter("kelt_http_idle_connections_closed_total",
                     "Connections waiting for a request that were closed to make room for new ones.")
            .Add({});
    prometheus::Family<prometheus::Counter>& sign_ins =
        registry.Counter("kelt_sign_ins_total", "Password sign-ins by outcome.");
    // The position is the SignInOutcome value, so this list and the enum must keep the same order
    // and length. Inactive is 3 and finds "inactive". Making the series up front also spares each
    // sign-in the lookup by label.
    std::array<prometheus::Counter*, 5> sign_in_outcomes{
        &sign_ins.Add({{"outcome", "success"}}), &sign_ins.Add({{"outcome", "wrong_credentials"}}),
        &sign_ins.Add({{"outcome", "unconfirmed"}}), &sign_ins.Add({{"outcome", "inactive"}}),
        &sign_ins.Add({{"outcome", "throttled"}})};
    prometheus::Family<prometheus::Counter>& account_changes =
        registry.Counter("kelt_account_changes_total", "Account self-service requests by flow and outcome.");
    // By flow, then outcome, in the order of the enums.
    std::array<std::array<prometheus::Counter*, 5>, 7> account_outcomes = [this] {
        std::array<std::array<prometheus::Counter*, 5>, 7> out{};
        // The names must follow the order of AccountFlow, for instance ChangePassword is 3 and
        // flows[3] is "change_password". A swapped pair would compile and count under the wrong
        // label.
        const std::array<const char*, 7> flows{"email_change_request", "email_change_confirmation", "deletion",
                                               "change_password",      "resend_confirmation",       "end_session",
                                               "end_all_sessions"};
        const std::array<const char*, 5> outcomes{"success", "not_proven", "refused", "throttled", "failed"};
        // Creates the 7 x 5 = 35 series at the start, so combinations that have not happened yet
        // are exposed as 0.
        for (size_t f = 0; f < flows.size(); ++f) {
            for (size_t o = 0; o < outcomes.size(); ++o) {
                // The family owns the counter, so the stored pointer stays valid as long as the
                // registry does.
                out[f][o] = &account_changes.Add({{"flow", flows[f]}, {"outcome", outcomes[o]}});
            }
        }
        return out;
    }();
    prometheus::Family<prometheus::Counter>& mails = registry.Counter("kelt_mails_total", "E-mails by outcome.");
    prometheus::Counter& mails_sent = mails.Add({{"outcome", "sent"}});
    prometheus::Counter& mails_failed = mails.Add({{"outcome", "failed"}});
    prometheus::Counter& rotations =
        registry.Counter("kelt_refresh_rotations_total", "Refresh tokens spent for a new pair.").Add({});
    prometheus::Counter& reuse_refusals =
        registry.Counter("kelt_refresh_reuse_refusals_total", "Refresh tokens refused as unknown or already spent.")
            .Add({});
    prometheus::Counter& reuse_detected =
        registry
            .Counter("kelt_refresh_reuse_detected_total",
                     "Rotated refresh tokens presented again after the grace; their sessions were ended.")
            .Add({});
    prometheus::Counter& purged =
        registry.Counter("kelt_refresh_tokens_purged_total", "Expired refresh-token rows deleted.").Add({});
    prometheus::Counter& untrusted_forwarded =
        registry
            .Counter("kelt_untrusted_forwarded_requests_total",
                     "Requests with forwarding headers from a peer that is not a trusted proxy.")
            .Add({});
    prometheus::Family<prometheus::Counter>& reloads =
        registry.Counter("kelt_translation_reloads_total", "Loads of the translation table by outcome.");
    prometheus::Counter& reload_success = reloads.Add({{"outcome", "success"}});
    prometheus::Counter& reload_failure = reloads.Add({{"outcome", "failure"}});

    prometheus::Family<prometheus::Counter>& log_drops =
        registry.Counter("kelt_log_lines_dropped_total", "Log lines dropped because the output did not take them.");
    // The logger keeps these totals itself. The mirrors are given the current total at each
    // collection instead of an increment per dropped line.
    metrics::CounterMirror out_drops{log_drops.Add({{"stream", "stdout"}})};
    metrics::CounterMirror err_drops{log_drops.Add({{"stream", "stderr"}})};

    metrics::CounterMirror pool_drops{
        registry
            .Counter("kelt_cpu_pool_dropped_jobs_total",
                     "Work for requests whose clients had gone, dropped before it started (hashing, file reads).")
            .Add({})};

    Series() {
        metrics::AddProcessMetrics(registry);
        // Capturing this is sound only because series() never destroys the object, as the registry
        // may run the callback at any later collection.
        registry.OnCollect([this] {
            // One call supplies both streams, so the two figures belong to the same reading.
            logging::DroppedLines lines = logging::Dropped();
            out_drops.Update(static_cast<double>(lines.out));
            err_drops.Update(static_cast<double>(lines.err));
            pool_drops.Update(static_cast<double>(async::CpuPool().dropped()));
        });
    }
};

// The first caller builds the series, and threads that arrive meanwhile wait, as the language
// guarantees for a local static.
Series& series() {
    static Series* all = new Series();  // counted into until the process ends
    return *all;
}

}  // namespace

metrics::Registry& Registry() { return series().registry; }

// Must be paired with one RequestEnded for each request, otherwise the gauge drifts away from the
// true number.
void RequestBegan() { series().in_flight.Increment(); }

void RequestEnded(const http::RequestSummary& request) {
    Series& s = series();
    s.in_flight.Decrement();
    // Requests without a route share one label value. Using their paths instead would open a new
    // series for each address a client makes up.
    const std::string route = request.route.empty() ? "unmatched" : std::string(request.route);
    // Add returns the existing counter when the labels were seen before, so a series is created
    // only for a new combination of route, method and status.
    s.requests
        .Add({{"route", route}, {"method", std::string(request.method)}, {"status", std::to_string(request.status)}})
        .Increment();
    // Labelled by route alone, because each histogram exposes 14 bounds plus the infinite one, and
    // method and status would multiply that. The elapsed time is converted to seconds to match the
    // bounds: 12 ms becomes 0.012 and first counts in the 0.025 bucket.
    s.latency.Add({{"route", route}}, kLatencyBuckets).Observe(std::chrono::duration<double>(request.elapsed).count());
}

void CountIdleConnectionClosed() { series().idle_closed.Increment(); }

// The enum value is the index, and at() throws std::out_of_range if the enum outgrows the table.
void CountSignIn(SignInOutcome outcome) { series().sign_in_outcomes.at(static_cast<size_t>(outcome))->Increment(); }

// Deletion with Throttled reads row 2, column 3, the series with flow "deletion" and outcome
// "throttled". A value beyond either table throws.
void CountAccountFlow(AccountFlow flow, AccountOutcome outcome) {
    series().account_outcomes.at(static_cast<size_t>(flow)).at(static_cast<size_t>(outcome))->Increment();
}

void CountMail(bool sent) { (sent ? series().mails_sent : series().mails_failed).Increment(); }

void CountRefreshRotation() { series().rotations.Increment(); }
void CountRefreshReuseRefusal() { series().reuse_refusals.Increment(); }

void CountRefreshReuseDetected() { series().reuse_detected.Increment(); }
// Takes the number of rows of a whole purge, so one call can add many, and 0 leaves the counter as
// it is.
void CountRefreshTokensPurged(uint64_t rows) { series().purged.Increment(static_cast<double>(rows)); }

void CountUntrustedForwarded() { series().untrusted_forwarded.Increment(); }

void CountTranslationLoad(bool succeeded) {
    (succeeded ? series().reload_success : series().reload_failure).Increment();
}

// Takes a function rather than a handle, so each collection asks for the handle in use at that
// moment and a replaced database is followed.
void WatchDatabase(std::function<std::shared_ptr<sql::DB>()> database) {
    metrics::Registry& registry = Registry();
    auto& open = registry.Gauge("kelt_db_pool_open_connections", "Database connections open, idle or in use.").Add({});
    auto& idle = registry.Gauge("kelt_db_pool_idle_connections", "Database connections waiting in the pool.").Add({});
    // The callback outlives this function, so it shares ownership of the mirrors. A std::function
    // also needs a copyable callable, which shared pointers allow.
    auto waits = std::make_shared<metrics::CounterMirror>(
        registry.Counter("kelt_db_pool_waits_total", "Statements that waited for a free connection.").Add({}));
    auto wait_time = std::make_shared<metrics::CounterMirror>(
        registry.Counter("kelt_db_pool_wait_seconds_total", "Time statements waited for a free connection.").Add({}));
    auto errors = std::make_shared<metrics::CounterMirror>(
        registry.Counter("kelt_db_statement_errors_total", "Statements that failed.").Add({}));
    auto reruns = std::make_shared<metrics::CounterMirror>(
        registry
            .Counter("kelt_db_deadlock_reruns_total",
                     "Statements run again after the server refused them with a deadlock.")
            .Add({}));
    // The captures of open and idle refer to the gauges held by the registry, not to local
    // variables, so they stay valid after the return.
    registry.OnCollect([database = std::move(database), &open, &idle, waits, wait_time, errors, reruns] {
        // Holding the pointer keeps the database alive while its statistics are read, even if it
        // is replaced meanwhile.
        std::shared_ptr<sql::DB> db = database();
        // Without a database the callback reports a default PoolStats instead of failing the
        // collection.
        sql::PoolStats stats = db ? db->Stats() : sql::PoolStats{};
        open.Set(static_cast<double>(stats.open));
        idle.Set(static_cast<double>(stats.idle));
        waits->Update(static_cast<double>(stats.waits));
        // The duration becomes fractional seconds, so 1500 ms is reported as 1.5.
        wait_time->Update(std::chrono::duration<double>(stats.wait_time).count());
        errors->Update(static_cast<double>(stats.statement_errors));
        reruns->Update(static_cast<double>(stats.deadlock_reruns));
    });
}

void WatchTranslations(std::function<size_t()> texts) {
    auto& loaded = Registry().Gauge("kelt_translations_loaded", "Texts in the translation table.").Add({});
    // The function is kept by the registry and called at each collection, so whatever it refers to
    // must live as long as the process serves metrics.
    Registry().OnCollect([texts = std::move(texts), &loaded] { loaded.Set(static_cast<double>(texts())); });
}

// held and peak are set as gauges, since the bytes held fall again when a body is done. The peak
// comes from the source because collections would miss a spike between two of them.
void WatchBodyBudget(std::function<http::BodyBudgetStats()> budget) {
    metrics::Registry& registry = Registry();
    auto& held = registry.Gauge("kelt_http_body_budget_bytes", "Bytes of request bodies being read now.").Add({});
    auto& peak =
        registry.Gauge("kelt_http_body_budget_peak_bytes", "The most bytes of request bodies read at once.").Add({});
    auto waits = std::make_shared<metrics::CounterMirror>(
        registry.Counter("kelt_http_body_budget_waits_total", "Request bodies that waited for room in the budget.")
            .Add({}));
    registry.OnCollect([budget = std::move(budget), &held, &peak, waits] {
        // One snapshot feeds the three series, so they come from the same reading.
        http::BodyBudgetStats stats = budget();
        held.Set(static_cast<double>(stats.held));
        peak.Set(static_cast<double>(stats.peak));
        waits->Update(static_cast<double>(stats.waits));
    });
}

}  // namespace app_metrics
