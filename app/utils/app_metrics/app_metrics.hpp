#pragma once
// The application's metrics: one process-wide registry with every series the server exposes, and the
// counting functions the flows call. Counting is cheap (atomic updates), so it happens whether or not
// /metrics is served.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/http/http.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/sql/sql.hpp"

namespace app_metrics {

// The registry with all series below registered (made on first use).
metrics::Registry& Registry();

// kelt_http_requests_total{route,method,status}, kelt_http_request_duration_seconds{route} and
// kelt_http_requests_in_flight, fed by the app's request hooks.
void RequestBegan();
void RequestEnded(const http::RequestSummary& request);

// kelt_http_idle_connections_closed_total, fed by the app's hook for connections closed to make room.
void CountIdleConnectionClosed();

// kelt_sign_ins_total{outcome}.
enum class SignInOutcome { Success, WrongCredentials, Unconfirmed, Inactive, Throttled };
void CountSignIn(SignInOutcome outcome);

// kelt_account_changes_total{flow,outcome}: the account self-service requests. NotProven: the password was
// wrong or the sign-in not fresh; Refused: any other client error; Throttled: a limit refused it; Failed: the
// rest.
enum class AccountFlow {
    EmailChangeRequest,
    EmailChangeConfirmation,
    Deletion,
    ChangePassword,
    ResendConfirmation,
    EndSession,
    EndAllSessions
};
enum class AccountOutcome { Success, NotProven, Refused, Throttled, Failed };
void CountAccountFlow(AccountFlow flow, AccountOutcome outcome);

// kelt_mails_total{outcome="sent"|"failed"}.
void CountMail(bool sent);

// kelt_refresh_rotations_total and kelt_refresh_reuse_refusals_total (a refresh token that is unknown or
// already spent).
void CountRefreshRotation();
void CountRefreshReuseRefusal();

// kelt_refresh_reuse_detected_total: rotated refresh tokens presented again after the grace, whose session
// was ended; kelt_refresh_tokens_purged_total: expired rows deleted.
void CountRefreshReuseDetected();
void CountRefreshTokensPurged(uint64_t rows);

// kelt_untrusted_forwarded_requests_total: requests whose peer, not in TRUSTED_PROXIES, sent X-Forwarded-For or
// Forwarded (the limits counted the peer).
void CountUntrustedForwarded();

// kelt_translation_reloads_total{outcome="success"|"failure"}.
void CountTranslationLoad(bool succeeded);

// Series read at collection: the pool of the handle database() returns (kelt_db_pool_open_connections,
// kelt_db_pool_idle_connections, kelt_db_pool_waits_total, kelt_db_pool_wait_seconds_total,
// kelt_db_statement_errors_total) and the number of texts in the translation table
// (kelt_translations_loaded). Call once.
void WatchDatabase(std::function<std::shared_ptr<sql::DB>()> database);
void WatchTranslations(std::function<size_t()> texts);
// kelt_http_body_budget_bytes (held by the bodies being read now), kelt_http_body_budget_peak_bytes and
// kelt_http_body_budget_waits_total (bodies that waited for room), read through `budget`. Call once.
void WatchBodyBudget(std::function<http::BodyBudgetStats()> budget);

}  // namespace app_metrics
