#pragma once
// The accounts service: signed access tokens, stored refresh tokens with rotation, one-time tokens, the
// e-mail/password flows and (in google_oauth.cpp) Google sign-in. Stateless after construction; one
// instance serves all requests at once.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/customer.hpp"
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
    // Ends every session: the generation moves on and every refresh token goes.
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
    oauth2::Config googleOAuthConfig() const;

    std::shared_ptr<sql::DB> db_;
    std::shared_ptr<const config::Config> cfg_;  // a copy taken at construction
    std::shared_ptr<emailService::EmailService> email_;
};

// A service over the process-wide configuration and database handle.
std::shared_ptr<AuthService> NewAuthService();

}  // namespace authService
