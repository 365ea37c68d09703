// Refresh-token rotation with its reuse detection, and the sessions an account can see and end.
//
// A session is the line of tokens one sign-in started: each row carries the id of that sign-in's row
// (family_id, NULL on the first row itself). Rotation marks the presented row spent (rotated_at) and stores
// the next token only while that row is still there, so ending a session (deleting its rows) cannot be
// outrun by a refresh in flight. Without reuse detection the spent row is deleted right after; with it the
// row stays until it expires, so a second presentation is recognised.

#include <algorithm>
#include <chrono>
#include <map>

#include "app/config/config.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/authService/internal.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

namespace authService {
namespace rerr = responseErrors;
using Clock = std::chrono::system_clock;

namespace {

constexpr size_t kRandomTokenBytes = 32;
constexpr size_t kUserAgentChars = 255;
constexpr size_t kAddressChars = 45;
// Expired rows deleted by one statement of the purge, so that no statement holds many locks for long.
constexpr uint64_t kPurgeBatch = 1000;

// What a session shows of the client: printable ASCII (what user agents are made of), cut to the column.
std::string printable(std::string_view text, size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit)) out += c >= 0x20 && c <= 0x7e ? c : '?';
    return out;
}

// The columns findRefreshToken reads, in the order it maps them.
constexpr std::string_view kTokenColumns =
    "id, customer_id, expires_at, sessions_generation, COALESCE(family_id, id), rotated_at, "
    "COALESCE(signed_in_at, created_at), user_agent, client_address";

model::RefreshToken tokenFromRow(const sql::Row& row) {
    model::RefreshToken t;
    t.ID = row.Uint(0);
    t.CustomerID = row.Uint(1);
    t.ExpiresAt = row.TimeOpt(2).value_or(model::Time{});
    t.SessionsGeneration = row.Uint(3);
    t.FamilyID = row.Uint(4);
    t.RotatedAt = row.TimeOpt(5);
    t.SignedInAt = row.TimeOpt(6);
    t.UserAgent = row.String(7);
    t.ClientAddress = row.String(8);
    return t;
}

SignIn signInOf(const model::Customer& customer, std::string accessToken, std::string refreshToken, int64_t expiresIn) {
    SignIn result;
    result.Response.AccessToken = std::move(accessToken);
    result.Response.ExpiresIn = expiresIn;
    result.Response.User = customer.ToSession();
    result.RefreshToken = std::move(refreshToken);
    return result;
}

}  // namespace

errors::Result<model::RefreshToken> AuthService::findRefreshToken(std::string_view rawToken) const {
    auto handle = database();
    if (!handle) return handle.error();
    auto row = (*handle)->First(std::string("SELECT ") + std::string(kTokenColumns) +
                                    " FROM kelt_refresh_tokens WHERE token_hash = BINARY ? ORDER BY id LIMIT 1",
                                {sql::Secret(hashToken(rawToken))});
    if (!row) return row.error();
    return tokenFromRow(*row);
}

errors::Result<SignIn> AuthService::continueSession(const model::Customer& customer, uint64_t familyID,
                                                    uint64_t parentID, bool parentSpent) const {
    auto access = generateAccessToken(customer);
    if (!access) return errors::Error::Wrap("failed to generate access token: %w", access.error());
    auto raw = crypto::RandomHex(kRandomTokenBytes);
    if (!raw) return errors::Error::Wrap("failed to create refresh token: %w", raw.error());
    auto handle = database();
    if (!handle) return errors::Error::Wrap("failed to store refresh token: %w", handle.error());
    auto now = Clock::now();
    // Stored only while the parent row is there (its session not ended) and the customer's generation is
    // still the parent's (no reset, password change or sign-out everywhere since). The select locks both rows,
    // so a delete of the session or an update of the generation either waits for this row, and then finds it,
    // or comes first, and nothing is stored.
    auto inserted = (*handle)->Exec(
        "INSERT INTO kelt_refresh_tokens (customer_id, sessions_generation, family_id, token_hash, expires_at, "
        "created_at, signed_in_at, user_agent, client_address) "
        "SELECT c.id, c.sessions_generation, ?, ?, ?, ?, COALESCE(p.signed_in_at, p.created_at), p.user_agent, "
        "p.client_address FROM kelt_customers c JOIN kelt_refresh_tokens p ON p.id = ? AND p.customer_id = c.id "
        "AND p.sessions_generation = c.sessions_generation AND (p.rotated_at IS NOT NULL) = ? "
        "WHERE c.id = ? AND c.deleted_at IS NULL",
        {familyID, sql::Secret(hashToken(*raw)), now + std::chrono::seconds(cfg_->Auth.RefreshExpiration), now,
         parentID, parentSpent, customer.ID});
    if (!inserted) return errors::Error::Wrap("failed to store refresh token: %w", inserted.error());
    if (inserted->affected_rows != 1) return rerr::ErrInvalidToken;
    return signInOf(customer, std::move(*access), std::move(*raw), cfg_->Auth.JWTExpiration);
}

errors::Result<SignIn> AuthService::RefreshToken(std::string_view rawToken) const {
    auto handle = database();
    if (!handle) return errors::Error::Wrap("database error: %w", handle.error());
    auto& store = **handle;
    auto found = findRefreshToken(rawToken);
    if (!found) {
        if (found.error().Is(sql::ErrRecordNotFound())) {
            app_metrics::CountRefreshReuseRefusal();
            return rerr::ErrInvalidToken;
        }
        return errors::Error::Wrap("database error: %w", found.error());
    }
    const model::RefreshToken& stored = *found;

    if (stored.ExpiresAt < Clock::now()) {
        (void)store.Exec("DELETE FROM kelt_refresh_tokens WHERE id = ?", {stored.ID});
        return rerr::ErrTokenExpired;
    }
    auto customer = GetUserByID(stored.CustomerID);
    if (!customer) return rerr::ErrUserNotFound;
    // Issued before a reset ended the customer's sessions, and not among the rows its delete removed (stored
    // through another cluster node meanwhile, or the delete failed): as good as gone.
    if (customer->SessionsGeneration != stored.SessionsGeneration) {
        (void)store.Exec("DELETE FROM kelt_refresh_tokens WHERE id = ?", {stored.ID});
        return rerr::ErrInvalidToken;
    }
    if (!customer->IsActive) return rerr::ErrUserInactive;
    if (!customer->EmailVerified) return rerr::ErrEmailNotVerified;

    const bool detect = cfg_->Auth.RefreshReuseDetection;
    if (stored.RotatedAt) {
        // A spent row left from a time with detection on is refused like any spent token.
        if (detect) return refreshSpent(*customer, stored, *stored.RotatedAt);
        app_metrics::CountRefreshReuseRefusal();
        return rerr::ErrInvalidToken;
    }

    // Spending the token is marking it: of several concurrent presentations of one token only the one whose
    // update changed the row goes on to issue the next; the others meet a spent token.
    auto spent = store.Exec("UPDATE kelt_refresh_tokens SET rotated_at = ? WHERE id = ? AND rotated_at IS NULL",
                            {Clock::now(), stored.ID});
    // Refused with a deadlock on every run: on a cluster, a write of this row committed first through
    // another node, so this presentation lost like any other.
    bool lost = !spent && spent.error().Is(sql::ErrDeadlock());
    if (!spent && !lost) return errors::Error::Wrap("database error: %w", spent.error());
    if (lost || spent->affected_rows != 1) {
        if (detect) {
            if (auto again = findRefreshToken(rawToken); again && again->RotatedAt) {
                return refreshSpent(*customer, *again, *again->RotatedAt);
            }
        }
        app_metrics::CountRefreshReuseRefusal();
        return rerr::ErrInvalidToken;
    }
    auto issued = continueSession(*customer, stored.FamilyID, stored.ID, true);
    if (!detect) (void)store.Exec("DELETE FROM kelt_refresh_tokens WHERE id = ?", {stored.ID});
    if (issued) app_metrics::CountRefreshRotation();
    return issued;
}

errors::Result<SignIn> AuthService::refreshSpent(const model::Customer& customer, const model::RefreshToken& stored,
                                                 model::Time rotatedAt) const {
    // Two tabs that refresh at once present one token twice: the later one, within the grace, gets a token
    // of the same session too.
    if (Clock::now() - rotatedAt <= cfg_->Auth.RefreshReuseGrace) {
        auto issued = continueSession(customer, stored.FamilyID, stored.ID, true);
        if (issued) app_metrics::CountRefreshRotation();
        return issued;
    }
    // Later, someone holds a copy of a token its owner has moved past: the whole session ends.
    auto handle = database();
    if (!handle) return errors::Error::Wrap("database error: %w", handle.error());
    auto ended = (*handle)->Exec("DELETE FROM kelt_refresh_tokens WHERE customer_id = ? AND (id = ? OR family_id = ?)",
                                 {customer.ID, stored.FamilyID, stored.FamilyID});
    if (!ended) return errors::Error::Wrap("database error: %w", ended.error());
    app_metrics::CountRefreshReuseDetected();
    logging::Warn("refresh token presented again after its rotation: its session is ended",
                  {{"customer_id", std::to_string(customer.ID)}, {"session_id", std::to_string(stored.FamilyID)}});
    return rerr::ErrInvalidToken;
}

void AuthService::NoteSessionClient(std::string_view rawToken, const SessionClient& client) const {
    auto handle = database();
    if (rawToken.empty() || !handle) return;
    (void)(*handle)->Exec(
        "UPDATE kelt_refresh_tokens SET user_agent = ?, client_address = ? WHERE token_hash = BINARY ?",
        {printable(client.UserAgent, kUserAgentChars), printable(client.Address, kAddressChars),
         sql::Secret(hashToken(rawToken))});
}

errors::Result<std::vector<Session>> AuthService::ListSessions(uint64_t customerID,
                                                               std::string_view callerToken) const {
    auto handle = database();
    if (!handle) return errors::Error::Wrap("database error: %w", handle.error());
    // Live tokens only: neither spent, expired, nor of an earlier generation.
    auto rows = (*handle)->Query(
        "SELECT COALESCE(t.family_id, t.id), COALESCE(t.signed_in_at, t.created_at), t.created_at, t.expires_at, "
        "t.user_agent, t.client_address, t.token_hash = BINARY ? FROM kelt_refresh_tokens t "
        "JOIN kelt_customers c ON c.id = t.customer_id AND c.sessions_generation = t.sessions_generation "
        "WHERE t.customer_id = ? AND t.rotated_at IS NULL AND t.expires_at >= ? ORDER BY t.id",
        {sql::Secret(hashToken(callerToken)), customerID, Clock::now()});
    if (!rows) return errors::Error::Wrap("database error: %w", rows.error());
    // Two tokens of one session are there only after refreshes within the reuse grace: the later one speaks.
    std::map<uint64_t, Session> byID;
    for (const auto& row : *rows) {
        Session& s = byID[row.Uint(0)];
        s.ID = row.Uint(0);
        s.CreatedAt = row.TimeOpt(1).value_or(model::Time{});
        s.LastUsedAt = row.TimeOpt(2).value_or(model::Time{});
        s.ExpiresAt = row.TimeOpt(3).value_or(model::Time{});
        s.UserAgent = row.String(4);
        s.ClientAddress = row.String(5);
        s.Current = s.Current || (!callerToken.empty() && row.Uint(6) == 1);
    }
    std::vector<Session> sessions;
    for (auto& [id, s] : byID) sessions.push_back(std::move(s));
    return sessions;
}

errors::Result<bool> AuthService::EndSession(uint64_t customerID, uint64_t sessionID,
                                             std::string_view callerToken) const {
    auto handle = database();
    if (!handle) return errors::Error::Wrap("database error: %w", handle.error());
    // Spent rows count: a session being refreshed right now has only its spent row until the next is stored.
    auto live = (*handle)->First(
        "SELECT COUNT(*), COALESCE(SUM(token_hash = BINARY ?), 0) FROM kelt_refresh_tokens WHERE customer_id = ? "
        "AND (id = ? OR family_id = ?) AND expires_at >= ?",
        {sql::Secret(hashToken(callerToken)), customerID, sessionID, sessionID, Clock::now()});
    if (!live) return errors::Error::Wrap("database error: %w", live.error());
    if (live->Uint(0) == 0) return rerr::ErrSessionNotFound;
    // Spent rows go too: a refresh in flight stores its next token only while its parent row is there.
    auto ended = (*handle)->Exec("DELETE FROM kelt_refresh_tokens WHERE customer_id = ? AND (id = ? OR family_id = ?)",
                                 {customerID, sessionID, sessionID});
    if (!ended) return errors::Error::Wrap("database error: %w", ended.error());
    return !callerToken.empty() && live->Uint(1) > 0;
}

errors::Result<AuthService::SessionsEnded> AuthService::endSessions(uint64_t customerID, std::string_view keep,
                                                                    std::string_view assignments,
                                                                    std::vector<sql::Param> values,
                                                                    std::string_view condition,
                                                                    std::vector<sql::Param> conditionValues) const {
    // The session to keep: a live token of this customer, of its present generation.
    std::optional<model::RefreshToken> kept;
    if (!keep.empty()) {
        auto found = findRefreshToken(keep);
        auto customer = GetUserByID(customerID);
        if (found && customer && found->CustomerID == customerID && !found->RotatedAt &&
            found->ExpiresAt >= Clock::now() && found->SessionsGeneration == customer->SessionsGeneration) {
            kept = std::move(*found);
        }
    }
    // Counting the generation up ends every token issued before: a refresh running meanwhile stores its next
    // token under the old generation, so before this update (where the delete below finds it) or not at all.
    std::string set(assignments);
    if (!set.empty()) set += ", ";
    set += "sessions_generation = sessions_generation + 1";
    auto changed = updateCustomer(customerID, set, std::move(values), condition, std::move(conditionValues));
    if (!changed) return errors::Error::Wrap("failed to update user: %w", changed.error());
    SessionsEnded result;
    result.changed = *changed;
    if (*changed != 1) return result;
    RevokeAllRefreshTokens(customerID);
    if (!kept) return result;

    // The caller's session goes on under the new generation: the same session id, sign-in time and client.
    auto customer = GetUserByID(customerID);
    if (!customer) return customer.error();
    auto raw = crypto::RandomHex(kRandomTokenBytes);
    if (!raw) return errors::Error::Wrap("failed to create refresh token: %w", raw.error());
    auto access = generateAccessToken(*customer);
    if (!access) return errors::Error::Wrap("failed to generate access token: %w", access.error());
    auto handle = database();
    if (!handle) return errors::Error::Wrap("failed to store refresh token: %w", handle.error());
    auto now = Clock::now();
    auto inserted = (*handle)->Exec(
        "INSERT INTO kelt_refresh_tokens (customer_id, sessions_generation, family_id, token_hash, expires_at, "
        "created_at, signed_in_at, user_agent, client_address) "
        "SELECT id, sessions_generation, ?, ?, ?, ?, ?, ?, ? FROM kelt_customers "
        "WHERE id = ? AND sessions_generation = ? AND deleted_at IS NULL",
        {kept->FamilyID, sql::Secret(hashToken(*raw)), now + std::chrono::seconds(cfg_->Auth.RefreshExpiration), now,
         kept->SignedInAt.value_or(now), kept->UserAgent, kept->ClientAddress, customerID,
         customer->SessionsGeneration});
    if (!inserted) return errors::Error::Wrap("failed to store refresh token: %w", inserted.error());
    if (inserted->affected_rows != 1) return result;  // ended again meanwhile
    result.kept = signInOf(*customer, std::move(*access), std::move(*raw), cfg_->Auth.JWTExpiration);
    return result;
}

errors::Result<std::optional<SignIn>> AuthService::EndAllSessions(uint64_t customerID, std::string_view callerToken,
                                                                  bool includeCurrent) const {
    auto ended = endSessions(customerID, includeCurrent ? std::string_view() : callerToken);
    if (!ended) return ended.error();
    if (ended->changed != 1) return rerr::ErrUserNotFound;
    return std::move(ended->kept);
}

errors::Result<uint64_t> AuthService::PurgeExpiredRefreshTokens(Clock::time_point before) const {
    auto handle = database();
    if (!handle) return handle.error();
    uint64_t total = 0;
    for (;;) {
        auto deleted =
            (*handle)->Exec("DELETE FROM kelt_refresh_tokens WHERE expires_at < ? LIMIT ?", {before, kPurgeBatch});
        if (!deleted) return errors::Error::Wrap("failed to purge refresh tokens: %w", deleted.error());
        total += deleted->affected_rows;
        if (deleted->affected_rows < kPurgeBatch) break;
    }
    app_metrics::CountRefreshTokensPurged(total);
    return total;
}

}  // namespace authService
