#pragma once
// The accounts service: signed access tokens, stored refresh tokens with rotation, one-time tokens, the
// e-mail/password flows and (in google_oauth.cpp) Google sign-in. Stateless after construction; one
// instance serves all requests at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/customer.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/view/googleUserInfo.hpp"
#include "platform/errors/errors.hpp"
#include "platform/oauth2/oauth2.hpp"
#include "platform/sql/sql.hpp"

namespace config {
struct Config;
}
namespace emailService {
class EmailService;
}

namespace authService {

// The columns of kelt_customers in the order its statements name them and a customer row is read. The last,
// the canonical form of the address (platform/mailbox), is the key by which an address finds its account; the
// record does not carry it.
inline constexpr auto kCustomerColumns = std::to_array<std::string_view>({"id",
                                                                          "email",
                                                                          "password",
                                                                          "first_name",
                                                                          "last_name",
                                                                          "role",
                                                                          "provider",
                                                                          "provider_id",
                                                                          "avatar_url",
                                                                          "is_active",
                                                                          "email_verified",
                                                                          "email_verification_token",
                                                                          "email_verification_expires",
                                                                          "password_reset_token",
                                                                          "password_reset_expires",
                                                                          "last_password_reset_request",
                                                                          "last_login_at",
                                                                          "lang",
                                                                          "created_at",
                                                                          "updated_at",
                                                                          "deleted_at",
                                                                          "sessions_generation",
                                                                          "email_canonical"});

// The payload of an access token. As issued it carries, in this order: "user_id", "email", "username",
// "customer_role", "first_name", "last_name", "exp", "iat"; the registered claims are left out when empty.
struct JWTClaims {
    uint64_t UserID = 0;
    std::string Email;
    std::string Username;  // the e-mail again
    model::CustomerRole Role;
    std::string FirstName;
    std::string LastName;

    // Registered claims; seconds since the Unix epoch for the three times.
    std::string Issuer;
    std::string Subject;
    std::vector<std::string> Audience;
    std::optional<int64_t> ExpiresAt;
    std::optional<int64_t> NotBefore;
    std::optional<int64_t> IssuedAt;
    std::string ID;

    std::optional<int64_t> GetExpirationTime() const { return ExpiresAt; }
    std::optional<int64_t> GetIssuedAt() const { return IssuedAt; }
    std::optional<int64_t> GetNotBefore() const { return NotBefore; }
    const std::string& GetIssuer() const { return Issuer; }
    const std::string& GetSubject() const { return Subject; }
    const std::vector<std::string>& GetAudience() const { return Audience; }

    // The compact JSON text of the payload, keys in the order above.
    std::string ToJSONText() const;
};

// What a successful sign-in yields: the reply and the raw refresh token (handed out only in its cookie).
struct SignIn {
    model::AuthResponse Response;
    std::string RefreshToken;
};

// The client of a sign-in or refresh as a session shows it: its User-Agent and its address as the limits count it.
struct SessionClient {
    std::string UserAgent;
    std::string Address;
};

// One session of an account: the tokens that descend from one sign-in. ID is the id of the refresh-token row
// the sign-in stored, and stays the same over every rotation.
struct Session {
    uint64_t ID = 0;
    model::Time CreatedAt{};   // the sign-in
    model::Time LastUsedAt{};  // the last issue of a token (sign-in or refresh)
    model::Time ExpiresAt{};
    std::string UserAgent;
    std::string ClientAddress;
    bool Current = false;  // the caller's own
};

// What changes a password: the signed-in customer, the three fields, the issue time of the access token the
// request was authorised by, and the caller's refresh token (the session to keep; may be empty).
struct ChangePasswordRequest {
    uint64_t CustomerID = 0;
    std::string CurrentPassword;
    std::string NewPassword;
    std::string ConfirmPassword;
    int64_t TokenIssuedAt = 0;  // Unix seconds, 0 when unknown
    std::string RefreshToken;
};

class AuthService {
  public:
    // Brings kelt_refresh_tokens up to date when db is set (failures ignored) and makes the e-mail
    // service over cfg.Email. An empty JWT secret is logged: the service then neither signs nor validates.
    AuthService(std::shared_ptr<sql::DB> db, const config::Config& cfg);
    ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    // --- tokens ---
    // The claims, or ErrTokenExpired (only for a genuine signature) / ErrInvalidToken.
    errors::Result<JWTClaims> ValidateToken(std::string_view token) const;
    // Rotation: the presented token is spent (exactly one concurrent caller wins), a new pair is issued.
    errors::Result<SignIn> RefreshToken(std::string_view rawToken) const;
    void RevokeRefreshToken(std::string_view rawToken) const;
    void RevokeAllRefreshTokens(uint64_t customerID) const;
    errors::Result<model::Customer> GetUserByID(uint64_t id) const;

    // --- sessions (sessions.cpp) ---
    // Records the client of the session whose token this is (after a sign-in or refresh stored it).
    void NoteSessionClient(std::string_view rawToken, const SessionClient& client) const;
    // The customer's sessions, oldest sign-in first; Current marks the one callerToken belongs to.
    errors::Result<std::vector<Session>> ListSessions(uint64_t customerID, std::string_view callerToken) const;
    // Ends one session of the customer; whether it was the one callerToken belongs to. ErrSessionNotFound when
    // the customer has no unexpired token of that session.
    errors::Result<bool> EndSession(uint64_t customerID, uint64_t sessionID, std::string_view callerToken) const;
    // Ends every session of the customer, the caller's too when includeCurrent; else the caller's session
    // goes on with a new pair, returned (nullopt when callerToken is no live token of the customer).
    // ErrUserNotFound when the customer is gone.
    errors::Result<std::optional<SignIn>> EndAllSessions(uint64_t customerID, std::string_view callerToken,
                                                         bool includeCurrent) const;
    // Deletes the refresh-token rows that expired before the time; the count.
    errors::Result<uint64_t> PurgeExpiredRefreshTokens(std::chrono::system_clock::time_point before) const;

    // --- account self-service (account.cpp) ---
    // Checks the current password (an account without one needs a fresh sign-in, as DeleteAccount does), sets
    // the new one, ends every other session and keeps the caller's with a new pair.
    errors::Result<SignIn> ChangePassword(const ChangePasswordRequest& request) const;
    // A new confirmation mail for an unconfirmed, active account of the address, at most one per 10 minutes;
    // Ok whether or not one went out.
    errors::Status ResendConfirmation(std::string_view email) const;

    // --- e-mail and password flows ---
    errors::Result<SignIn> Login(const model::LoginRequest& request) const;
    errors::Status Register(const model::RegisterRequest& request) const;
    errors::Result<SignIn> CompleteRegistration(const model::CompleteRegistrationRequest& request) const;
    errors::Status RequestPasswordReset(std::string_view email) const;
    errors::Status ResetPassword(std::string_view token, std::string_view password) const;

    // --- Google sign-in (google_oauth.cpp) ---
    // 32 lowercase hex characters from 16 random bytes.
    errors::Result<std::string> GenerateOAuthState() const;
    // Google's authorization endpoint with the sorted, form-encoded query for this state.
    std::string GetGoogleAuthURL(std::string_view state) const;
    // Code exchange, profile, customer lookup or creation, then a sign-in like a password sign-in.
    errors::Result<SignIn> HandleGoogleCallback(std::string_view code) const;

    // --- the signed-in user's own account (account.cpp) ---
    // Checks the password, then mails a one-time link to newEmail (valid 24 hours; a newer request replaces
    // it) and a notice to the current address. The address rules are those of a registration.
    errors::Status RequestEmailChange(uint64_t customerID, std::string_view newEmail, std::string_view password) const;
    // Spends the token and switches the address, ending every session of the account. A keptRefreshToken of
    // that account (the caller's own session) is replaced by a new pair under the new sessions generation,
    // returned; without one, nothing is. ErrEmailExists when the address was taken meanwhile.
    errors::Result<std::optional<SignIn>> ConfirmEmailChange(std::string_view token,
                                                             std::string_view keptRefreshToken) const;
    // Soft-deletes the customer, frees its address (kept in deleted_email) and ends every session. Proven by
    // the password, or for an account without one by a sign-in at most five minutes old whose access token
    // (issued at tokenIssuedAt, Unix seconds) this is.
    errors::Status DeleteAccount(uint64_t customerID, std::string_view password, int64_t tokenIssuedAt) const;

    // --- the operator's command (operator.cpp) ---
    // A live customer by id (all digits) or by address; ErrUserNotFound.
    errors::Result<model::Customer> FindAccount(std::string_view emailOrID) const;
    struct AccountFilter {
        bool unconfirmedOnly = false;
        bool inactiveOnly = false;
    };
    // Live customers by id, at most limit.
    errors::Result<std::vector<model::Customer>> ListAccounts(AccountFilter filter, uint64_t limit) const;
    errors::Status SetActive(uint64_t customerID, bool active) const;
    // Ends every session, as a sign-out everywhere does: the generation moves on and every refresh token goes.
    errors::Status RevokeSessions(uint64_t customerID) const;
    // Marks the address confirmed and spends a pending verification token.
    errors::Status ConfirmAddress(uint64_t customerID) const;

  private:
    // The tests reach the steps below through a peer of their own.
    friend struct AuthServiceTestPeer;

    errors::Result<std::string> generateAccessToken(const model::Customer& customer) const;
    // Stores a new refresh token for the customer and returns the raw text, provided the customer's sessions
    // generation is still the one given (the one its sign-in or presented token saw); else ErrInvalidToken.
    errors::Result<std::string> createRefreshToken(uint64_t customerID, uint64_t sessionsGeneration) const;
    // 64 lowercase hex characters from 32 random bytes.
    errors::Result<std::string> generateVerificationToken() const;
    // By Google id, else by e-mail (linking the account), else a new verified customer.
    errors::Result<model::Customer> findOrCreateGoogleUser(const view::GoogleUserInfo& info) const;
    errors::Result<view::GoogleUserInfo> fetchGoogleUserInfo(const oauth2::TokenClient& client) const;

    // The database handle, or db::ErrNoDatabase() when absent.
    errors::Result<std::shared_ptr<sql::DB>> database() const;
    // The first (lowest id) customer that is not soft-deleted and matches condition (a constant SQL
    // condition with "?" placeholders). sql::ErrRecordNotFound() when none matches.
    errors::Result<model::Customer> findCustomer(std::string_view condition, std::vector<sql::Param> params,
                                                 std::source_location where = std::source_location::current()) const;
    // The customer of the mailbox email names: the row whose key is its canonical form, or a row without a key
    // (written by other means) whose address is exactly email. sql::ErrRecordNotFound(), without a statement,
    // for a text that is no address by that rule.
    errors::Result<model::Customer> findCustomerByEmail(
        std::string_view email, std::source_location where = std::source_location::current()) const;
    // Inserts with the column defaults for zero values (the record takes them too), sets ID and times; the key
    // is the canonical form of the address, and an address without one is responseErrors::ErrInvalidEmail.
    errors::Status insertCustomer(model::Customer& customer) const;
    // Sets the columns of assignments (a constant "column = ?, ..." text with its values) and updated_at on
    // the customer's live row, where condition (a constant SQL condition with its values, or empty) also
    // holds. Only those columns are written, so flows that overlap on one account never undo each other; the
    // count of changed rows (0 or 1) tells whether the condition held.
    errors::Result<uint64_t> updateCustomer(uint64_t id, std::string_view assignments, std::vector<sql::Param> values,
                                            std::string_view condition = {},
                                            std::vector<sql::Param> conditionValues = {},
                                            std::source_location where = std::source_location::current()) const;
    // Access token and refresh token for the customer, and the reply built from them; ErrInvalidToken when a
    // reset has ended the customer's sessions since the record was read.
    errors::Result<SignIn> issueTokens(const model::Customer& customer) const;
    void ensureRefreshTokenTable() const;
    // The stored row of a raw refresh token; sql::ErrRecordNotFound() when none.
    errors::Result<model::RefreshToken> findRefreshToken(std::string_view rawToken) const;
    // A new token that continues session familyID under the customer's current generation, with parent's
    // sign-in time and client (parent: a row of that session, which must still be there); ErrInvalidToken
    // when the session or generation has moved on.
    errors::Result<SignIn> continueSession(const model::Customer& customer, uint64_t familyID, uint64_t parentID,
                                           bool parentSpent) const;
    // A presentation of a token already rotated at rotatedAt: within the grace a new token of its session,
    // after it the end of the session.
    errors::Result<SignIn> refreshSpent(const model::Customer& customer, const model::RefreshToken& stored,
                                        model::Time rotatedAt) const;
    // Moves the customer's sessions generation on (with the extra assignments, under the extra condition),
    // deletes every refresh token and, when keep names a live token of the customer, continues its session;
    // the count of changed customer rows is in the first member.
    struct SessionsEnded {
        uint64_t changed = 0;
        std::optional<SignIn> kept;
    };
    errors::Result<SessionsEnded> endSessions(uint64_t customerID, std::string_view keep,
                                              std::string_view assignments = {}, std::vector<sql::Param> values = {},
                                              std::string_view condition = {},
                                              std::vector<sql::Param> conditionValues = {}) const;
    oauth2::Config googleOAuthConfig() const;

    std::shared_ptr<sql::DB> db_;
    std::shared_ptr<const config::Config> cfg_;  // a copy taken at construction
    std::shared_ptr<emailService::EmailService> email_;
};

// The outcome an error of an account flow counts as in kelt_account_changes_total: not_proven for a wrong
// password or a sign-in that is not fresh, refused for any other client error, failed for the rest.
app_metrics::AccountOutcome AccountOutcomeOf(const errors::Error& err);

// A service over the process-wide configuration and database handle.
std::shared_ptr<AuthService> NewAuthService();

}  // namespace authService
