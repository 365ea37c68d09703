// Construction, the token machinery and the e-mail/password flows of the accounts service.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "app/config/config.hpp"
#include "app/db/db.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/authService/internal.hpp"
#include "app/service/emailService/emailService.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/jwt/jwt.hpp"
#include "platform/mailbox/mailbox.hpp"

namespace authService {
namespace rerr = responseErrors;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kResetValidity = std::chrono::hours(1);
constexpr auto kResetInterval = std::chrono::hours(1);
constexpr size_t kRandomTokenBytes = 32;
constexpr std::string_view kPasswordPattern = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

int64_t unixSeconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Decodes a validated payload; a claim of the wrong JSON type makes the token invalid.
std::optional<JWTClaims> claimsFromJSON(const boost::json::object& o) {
    JWTClaims c;
    auto text = [&](std::string_view key, std::string& out) {
        const auto* v = o.if_contains(key);
        if (!v || v->is_null()) return true;
        if (!v->is_string()) return false;
        out = std::string(v->as_string());
        return true;
    };
    auto seconds = [&](std::string_view key, std::optional<int64_t>& out) {
        const auto* v = o.if_contains(key);
        if (!v || v->is_null()) return true;
        if (v->is_int64()) {
            out = v->as_int64();
        } else if (v->is_uint64()) {
            out = static_cast<int64_t>(std::min<uint64_t>(v->as_uint64(), INT64_MAX));
        } else if (v->is_double()) {
            // Clamped: a cast of a double outside the range of int64_t is undefined.
            out = static_cast<int64_t>(std::clamp(v->as_double(), -9.2e18, 9.2e18));
        } else {
            return false;
        }
        return true;
    };
    if (const auto* id = o.if_contains("user_id"); id && !id->is_null()) {
        if (id->is_uint64())
            c.UserID = id->as_uint64();
        else if (id->is_int64() && id->as_int64() >= 0)
            c.UserID = static_cast<uint64_t>(id->as_int64());
        else
            return std::nullopt;
    }
    if (!text("email", c.Email) || !text("username", c.Username) || !text("customer_role", c.Role) ||
        !text("first_name", c.FirstName) || !text("last_name", c.LastName) || !text("iss", c.Issuer) ||
        !text("sub", c.Subject) || !text("jti", c.ID) || !seconds("exp", c.ExpiresAt) || !seconds("nbf", c.NotBefore) ||
        !seconds("iat", c.IssuedAt)) {
        return std::nullopt;
    }
    if (const auto* aud = o.if_contains("aud"); aud && !aud->is_null()) {
        if (aud->is_string()) {
            c.Audience.emplace_back(aud->as_string());
        } else if (aud->is_array()) {
            for (const auto& item : aud->as_array()) {
                if (!item.is_string()) return std::nullopt;
                c.Audience.emplace_back(item.as_string());
            }
        } else {
            return std::nullopt;
        }
    }
    return c;
}

bool expiredBefore(const std::optional<Clock::time_point>& at, Clock::time_point now) { return at && *at < now; }

// A hash of a random text at the default cost: a sign-in for an unknown address is checked against it, so
// that it takes as long as one with a known address and a wrong password.
const std::string& dummyPasswordHash() {
    static const std::string hash = [] {
        auto secret = crypto::RandomHex(kRandomTokenBytes);
        auto hashed = crypto::BcryptHash(secret ? *secret : std::string(kRandomTokenBytes * 2, 'x'));
        return hashed ? *hashed : std::string();
    }();
    return hash;
}

}  // namespace

std::string JWTClaims::ToJSONText() const {
    boost::json::object o;
    o["user_id"] = UserID;
    o["email"] = Email;
    o["username"] = Username;
    o["customer_role"] = Role;
    o["first_name"] = FirstName;
    o["last_name"] = LastName;
    if (!Issuer.empty()) o["iss"] = Issuer;
    if (!Subject.empty()) o["sub"] = Subject;
    if (Audience.size() == 1) {
        o["aud"] = Audience.front();
    } else if (!Audience.empty()) {
        boost::json::array a;
        for (const auto& item : Audience) a.emplace_back(item);
        o["aud"] = std::move(a);
    }
    if (ExpiresAt) o["exp"] = *ExpiresAt;
    if (NotBefore) o["nbf"] = *NotBefore;
    if (IssuedAt) o["iat"] = *IssuedAt;
    if (!ID.empty()) o["jti"] = ID;
    return json::Serialize(o);
}

std::string hashToken(std::string_view text) { return crypto::SHA256Hex(text); }

bool validatePassword(std::string_view password) {
    struct Compiled {
        pcre2_code* code = nullptr;
        Compiled() {
            int error = 0;
            PCRE2_SIZE offset = 0;
            code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasswordPattern.data()), kPasswordPattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        }
        ~Compiled() { pcre2_code_free(code); }
    };
    static const Compiled compiled;
    if (compiled.code == nullptr) return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(compiled.code, nullptr);
    if (match == nullptr) return false;
    // Invalid UTF-8 makes pcre2_match fail, which refuses the password.
    int rc = pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(password.data()), password.size(), 0, 0, match,
                         nullptr);
    pcre2_match_data_free(match);
    return rc >= 0;
}

AuthService::AuthService(std::shared_ptr<sql::DB> db, const config::Config& cfg)
    : db_(std::move(db)), cfg_(std::make_shared<const config::Config>(cfg)) {
    email_ = std::make_shared<emailService::EmailService>(cfg_->Email);
    ensureRefreshTokenTable();
    (void)dummyPasswordHash();  // made now rather than in the first sign-in that needs it
}

AuthService::~AuthService() = default;

std::shared_ptr<AuthService> NewAuthService() { return std::make_shared<AuthService>(db::DB(), config::Cfg()); }

// --- tokens ---

errors::Result<std::string> AuthService::generateAccessToken(const model::Customer& customer) const {
    auto now = Clock::now();
    JWTClaims claims;
    claims.UserID = customer.ID;
    claims.Email = customer.Email;
    claims.Username = customer.Email;
    claims.Role = customer.Role;
    claims.FirstName = customer.FirstName;
    claims.LastName = customer.LastName;
    claims.ExpiresAt = unixSeconds(now + std::chrono::seconds(cfg_->Auth.JWTExpiration));
    claims.IssuedAt = unixSeconds(now);
    return jwt::SignHS256(claims.ToJSONText(), cfg_->Auth.JWTSecret);
}

errors::Result<JWTClaims> AuthService::ValidateToken(std::string_view token) const {
    auto payload = jwt::Validate(token, cfg_->Auth.JWTSecret, Clock::now());
    if (!payload) {
        if (payload.error().Is(jwt::ErrExpired())) return rerr::ErrTokenExpired;
        return rerr::ErrInvalidToken;
    }
    auto claims = claimsFromJSON(*payload);
    if (!claims) return rerr::ErrInvalidToken;
    return std::move(*claims);
}

errors::Result<std::string> AuthService::createRefreshToken(uint64_t customerID, uint64_t sessionsGeneration) const {
    auto raw = crypto::RandomHex(kRandomTokenBytes);
    if (!raw) return raw.error();
    auto handle = database();
    if (!handle) return errors::Error::Wrap("failed to store refresh token: %w", handle.error());
    auto now = Clock::now();
    // One statement reads the customer's generation and stores the token; its read locks the customer row (an
    // INSERT ... SELECT under REPEATABLE READ), so a reset's update either waits for it, and its delete then
    // finds the token, or comes first, and nothing is stored. A token that still slips past the delete
    // (stored through another cluster node) carries the old generation, which RefreshToken refuses.
    auto inserted = (*handle)->Exec(
        "INSERT INTO kelt_refresh_tokens (customer_id, sessions_generation, token_hash, expires_at, created_at) "
        "SELECT id, sessions_generation, ?, ?, ? FROM kelt_customers "
        "WHERE id = ? AND sessions_generation = ? AND deleted_at IS NULL",
        {sql::Secret(hashToken(*raw)), now + std::chrono::seconds(cfg_->Auth.RefreshExpiration), now, customerID,
         sessionsGeneration});
    if (!inserted) return errors::Error::Wrap("failed to store refresh token: %w", inserted.error());
    if (inserted->affected_rows != 1) return rerr::ErrInvalidToken;
    return std::move(*raw);
}

errors::Result<SignIn> AuthService::issueTokens(const model::Customer& customer) const {
    auto access = generateAccessToken(customer);
    if (!access) return errors::Error::Wrap("failed to generate access token: %w", access.error());
    auto refresh = createRefreshToken(customer.ID, customer.SessionsGeneration);
    if (!refresh) {
        if (refresh.error().Is(rerr::ErrInvalidToken)) return refresh.error();
        return errors::Error::Wrap("failed to create refresh token: %w", refresh.error());
    }
    SignIn result;
    result.Response.AccessToken = std::move(*access);
    result.Response.ExpiresIn = cfg_->Auth.JWTExpiration;
    result.Response.User = customer.ToSession();
    result.RefreshToken = std::move(*refresh);
    return result;
}

void AuthService::RevokeRefreshToken(std::string_view rawToken) const {
    auto handle = database();
    if (rawToken.empty() || !handle) return;
    (void)(*handle)->Exec("DELETE FROM kelt_refresh_tokens WHERE token_hash = BINARY ?",
                          {sql::Secret(hashToken(rawToken))});
}

void AuthService::RevokeAllRefreshTokens(uint64_t customerID) const {
    auto handle = database();
    if (!handle) return;
    (void)(*handle)->Exec("DELETE FROM kelt_refresh_tokens WHERE customer_id = ?", {customerID});
}

errors::Result<model::Customer> AuthService::GetUserByID(uint64_t id) const {
    auto customer = findCustomer("id = ?", {id});
    if (!customer) {
        if (customer.error().Is(sql::ErrRecordNotFound())) return rerr::ErrUserNotFound;
        return errors::Error::Wrap("database error: %w", customer.error());
    }
    return customer;
}

errors::Result<std::string> AuthService::generateVerificationToken() const {
    return crypto::RandomHex(kRandomTokenBytes);
}

// --- e-mail and password flows ---

errors::Result<SignIn> AuthService::Login(const model::LoginRequest& request) const {
    auto result = [&]() -> errors::Result<SignIn> {
        auto customer = findCustomerByEmail(request.Email);
        if (!customer) {
            if (customer.error().Is(sql::ErrRecordNotFound())) {
                (void)crypto::BcryptCompare(dummyPasswordHash(), request.Password);
                return rerr::ErrInvalidCredentials;
            }
            return errors::Error::Wrap("database error: %w", customer.error());
        }
        // The account state is reported whatever password was supplied.
        if (!customer->IsActive) return rerr::ErrUserInactive;
        if (!customer->EmailVerified) return rerr::ErrEmailNotVerified;
        if (!crypto::BcryptCompare(customer->Password, request.Password)) return rerr::ErrInvalidCredentials;

        customer->LastLoginAt = Clock::now();
        (void)updateCustomer(customer->ID, "last_login_at = ?", {customer->LastLoginAt});
        auto issued = issueTokens(*customer);
        // A reset changed the password after it was checked here: no session for the old one.
        if (!issued && issued.error().Is(rerr::ErrInvalidToken)) return rerr::ErrInvalidCredentials;
        return issued;
    }();
    if (result) {
        app_metrics::CountSignIn(app_metrics::SignInOutcome::Success);
    } else if (result.error().Is(rerr::ErrInvalidCredentials)) {
        app_metrics::CountSignIn(app_metrics::SignInOutcome::WrongCredentials);
    } else if (result.error().Is(rerr::ErrEmailNotVerified)) {
        app_metrics::CountSignIn(app_metrics::SignInOutcome::Unconfirmed);
    } else if (result.error().Is(rerr::ErrUserInactive)) {
        app_metrics::CountSignIn(app_metrics::SignInOutcome::Inactive);
    }
    return result;
}

errors::Status AuthService::Register(const model::RegisterRequest& request) const {
    // One mailbox, one account: an address names its account by its canonical form, so a text that has none
    // (controls, zero-width characters, more than 254 octets, a domain IDNA refuses) is no address.
    if (!mailbox::Canonical(request.Email)) return rerr::ErrInvalidEmail;
    // Any failure of the lookup (not only "not found") lets the registration go on; the unique index on
    // the canonical address still refuses a duplicate at insert.
    if (findCustomerByEmail(request.Email)) return rerr::ErrEmailExists;
    if (request.Password != request.ConfirmPassword) return rerr::ErrPasswordsDoNotMatch;
    if (!validatePassword(request.Password)) return rerr::ErrInvalidPassword;

    auto hash = crypto::BcryptHash(request.Password, crypto::kBcryptDefaultCost);
    if (!hash) return errors::Error::Wrap("failed to hash password: %w", hash.error());
    auto token = generateVerificationToken();
    if (!token) return errors::Error::Wrap("failed to generate verification token: %w", token.error());

    model::Customer customer;
    customer.Email = request.Email;
    customer.Password = std::move(*hash);
    customer.FirstName = request.FirstName;
    customer.LastName = request.LastName;
    customer.Role = model::RoleUser;
    customer.Provider = model::ProviderLocal;
    customer.EmailVerified = false;
    customer.EmailVerificationToken = *token;
    customer.EmailVerificationExpires = Clock::now() + kVerificationValidity;
    customer.Lang = request.Lang;
    if (auto st = insertCustomer(customer); !st) {
        // A concurrent registration of the same address got there first.
        if (st.error().Is(sql::ErrDuplicateKey())) return rerr::ErrEmailExists;
        return errors::Error::Wrap("failed to create user: %w", st.error());
    }

    (void)email_->SendVerificationEmail(customer.Email, *token, cfg_->App.BaseURL,
                                        request.Lang.empty() ? "en" : request.Lang);
    return errors::Ok();
}

errors::Result<SignIn> AuthService::CompleteRegistration(const model::CompleteRegistrationRequest& request) const {
    // Tokens compare byte for byte: the column's collation would let blanks, letter case and ignorable
    // characters match, and the empty text is what every confirmed account holds.
    if (request.Token.empty()) return rerr::ErrInvalidVerificationToken;
    auto customer = findCustomer("email_verification_token = BINARY ?", {sql::Secret(request.Token)});
    if (!customer) {
        if (customer.error().Is(sql::ErrRecordNotFound())) return rerr::ErrInvalidVerificationToken;
        return errors::Error::Wrap("database error: %w", customer.error());
    }
    auto now = Clock::now();
    if (expiredBefore(customer->EmailVerificationExpires, now)) return rerr::ErrVerificationTokenExpired;

    // The update spends the token: of concurrent confirmations only the one that changed the row goes on.
    auto spent = updateCustomer(
        customer->ID,
        "is_active = 1, email_verified = 1, email_verification_token = '', email_verification_expires = NULL", {},
        "email_verification_token = BINARY ? AND (email_verification_expires IS NULL OR email_verification_expires >= "
        "?)",
        {sql::Secret(request.Token), now});
    if (!spent) return errors::Error::Wrap("failed to update user: %w", spent.error());
    if (*spent != 1) return rerr::ErrInvalidVerificationToken;
    customer->IsActive = true;
    customer->EmailVerified = true;
    customer->EmailVerificationToken.clear();
    customer->EmailVerificationExpires.reset();

    (void)email_->SendNewUserAdminNotification(customer->Email, customer->FullName(), cfg_->App.BaseURL);
    return issueTokens(*customer);
}

errors::Status AuthService::RequestPasswordReset(std::string_view email) const {
    auto customer = findCustomerByEmail(email);
    if (!customer) {
        if (customer.error().Is(sql::ErrRecordNotFound())) return errors::Ok();
        return errors::Error::Wrap("database error: %w", customer.error());
    }
    if (!customer->IsActive || !customer->EmailVerified || customer->Provider != model::ProviderLocal) {
        return errors::Ok();
    }
    auto now = Clock::now();
    if (customer->LastPasswordResetRequest && now - *customer->LastPasswordResetRequest < kResetInterval) {
        return errors::Ok();
    }
    auto token = generateVerificationToken();
    if (!token) return errors::Error::Wrap("failed to generate reset token: %w", token.error());
    // The hourly limit is decided by the update itself, so concurrent requests send one mail.
    auto saved = updateCustomer(
        customer->ID, "password_reset_token = ?, password_reset_expires = ?, last_password_reset_request = ?",
        {sql::Secret(*token), now + kResetValidity, now},
        "last_password_reset_request IS NULL OR last_password_reset_request <= ?", {now - kResetInterval});
    if (!saved) return errors::Error::Wrap("failed to save reset token: %w", saved.error());
    if (*saved != 1) return errors::Ok();
    (void)email_->SendPasswordResetEmail(customer->Email, *token, cfg_->App.BaseURL,
                                         customer->Lang.empty() ? "en" : customer->Lang);
    return errors::Ok();
}

errors::Status AuthService::ResetPassword(std::string_view token, std::string_view password) const {
    // Byte for byte, and never the empty text every account without a reset holds.
    if (token.empty()) return rerr::ErrInvalidResetToken;
    auto customer = findCustomer("password_reset_token = BINARY ?", {sql::Secret(token)});
    if (!customer) {
        if (customer.error().Is(sql::ErrRecordNotFound())) return rerr::ErrInvalidResetToken;
        return errors::Error::Wrap("database error: %w", customer.error());
    }
    auto now = Clock::now();
    if (!customer->PasswordResetExpires || *customer->PasswordResetExpires < now) return rerr::ErrResetTokenExpired;
    if (!validatePassword(password)) return rerr::ErrInvalidPassword;
    auto hash = crypto::BcryptHash(password, crypto::kBcryptDefaultCost);
    if (!hash) return errors::Error::Wrap("failed to hash password: %w", hash.error());

    // The update spends the token: of concurrent resets only the one that changed the row sets its password,
    // and ends every session.
    auto spent =
        endSessions(customer->ID, {}, "password = ?, password_reset_token = '', password_reset_expires = NULL",
                    {sql::Secret(std::move(*hash))}, "password_reset_token = BINARY ? AND password_reset_expires >= ?",
                    {sql::Secret(token), now});
    if (!spent) return errors::Error::Wrap("failed to update password: %w", spent.error());
    if (spent->changed != 1) return rerr::ErrInvalidResetToken;
    return errors::Ok();
}

}  // namespace authService
