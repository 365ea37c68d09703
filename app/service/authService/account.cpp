// The signed-in user's own account: changing the password or the address, deleting the account; and a new
// confirmation mail for an account not yet confirmed.

#include <chrono>
#include <string>

#include "app/config/config.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/authService/internal.hpp"
#include "app/service/emailService/emailService.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/mailbox/mailbox.hpp"

namespace authService {
namespace rerr = responseErrors;
using Clock = std::chrono::system_clock;
using app_metrics::AccountFlow;

namespace {

constexpr auto kEmailChangeValidity = std::chrono::hours(24);
// How old the sign-in of an account without a password may be when it proves a change by it.
constexpr auto kFreshSignIn = std::chrono::minutes(5);
constexpr auto kConfirmationInterval = std::chrono::minutes(10);

std::string languageOf(const model::Customer& customer) { return customer.Lang.empty() ? "en" : customer.Lang; }

// The password that proves the request: ErrGoogleOnlyAccount for an account that has none.
errors::Status provePassword(const model::Customer& customer, std::string_view password) {
    if (customer.Password.empty()) return rerr::ErrGoogleOnlyAccount;
    if (password.empty()) return rerr::ErrPasswordRequired;
    if (!crypto::BcryptCompare(customer.Password, password)) return rerr::ErrWrongPassword;
    return errors::Ok();
}

// What proves a request of an account without a password (Google signs it in): it comes right after such a
// sign-in, with the access token that sign-in (or a refresh since) gave, issued at tokenIssuedAt (Unix seconds).
bool freshSignIn(const model::Customer& customer, int64_t tokenIssuedAt) {
    auto signedInAt = customer.LastLoginAt;
    return signedInAt && Clock::now() - *signedInAt <= kFreshSignIn &&
           tokenIssuedAt >= std::chrono::duration_cast<std::chrono::seconds>(signedInAt->time_since_epoch()).count();
}

template <typename T>
T counted(AccountFlow flow, T result) {
    app_metrics::CountAccountFlow(flow,
                                  result ? app_metrics::AccountOutcome::Success : AccountOutcomeOf(result.error()));
    return result;
}

}  // namespace

app_metrics::AccountOutcome AccountOutcomeOf(const errors::Error& err) {
    if (err.Is(rerr::ErrWrongPassword) || err.Is(rerr::ErrFreshSignInRequired)) {
        return app_metrics::AccountOutcome::NotProven;
    }
    return rerr::GetErrorStatus(err) < 500 ? app_metrics::AccountOutcome::Refused : app_metrics::AccountOutcome::Failed;
}

errors::Result<SignIn> AuthService::ChangePassword(const ChangePasswordRequest& request) const {
    auto customer = GetUserByID(request.CustomerID);
    if (!customer) return customer.error();
    if (!customer->IsActive) return rerr::ErrUserInactive;
    if (customer->Password.empty()) {
        if (!freshSignIn(*customer, request.TokenIssuedAt)) return rerr::ErrFreshSignInRequired;
    } else if (request.CurrentPassword.empty()) {
        return rerr::ErrPasswordFieldsRequired;
    } else if (auto proven = provePassword(*customer, request.CurrentPassword); !proven) {
        return proven.error();
    }
    if (request.NewPassword != request.ConfirmPassword) return rerr::ErrPasswordsDoNotMatch;
    if (!validatePassword(request.NewPassword)) return rerr::ErrInvalidPassword;
    auto hash = crypto::BcryptHash(request.NewPassword, crypto::kBcryptDefaultCost);
    if (!hash) return errors::Error::Wrap("failed to hash password: %w", hash.error());

    // Set only over the password that was checked: of two changes at once, the second finds it changed.
    auto ended = endSessions(customer->ID, request.RefreshToken, "password = ?", {sql::Secret(std::move(*hash))},
                             "password = BINARY ?", {sql::Secret(customer->Password)});
    if (!ended) return errors::Error::Wrap("failed to update password: %w", ended.error());
    if (ended->changed != 1) return rerr::ErrWrongPassword;
    (void)email_->SendPasswordChangedEmail(customer->Email, customer->Lang);
    if (ended->kept) return std::move(*ended->kept);

    // The caller sent no live refresh token of its own (a client of the access token alone): a new session.
    auto changed = GetUserByID(customer->ID);
    if (!changed) return changed.error();
    return issueTokens(*changed);
}

errors::Status AuthService::ResendConfirmation(std::string_view email) const {
    auto customer = findCustomerByEmail(email);
    if (!customer) {
        if (customer.error().Is(sql::ErrRecordNotFound())) return errors::Ok();
        return errors::Error::Wrap("database error: %w", customer.error());
    }
    if (customer->EmailVerified || !customer->IsActive) return errors::Ok();
    auto token = generateVerificationToken();
    if (!token) return errors::Error::Wrap("failed to generate verification token: %w", token.error());
    // A confirmation token is valid for kVerificationValidity from its mail, so its expiry tells when the last
    // one went out; the update decides the interval itself, so concurrent requests send one mail.
    const auto now = Clock::now();
    auto saved = updateCustomer(customer->ID, "email_verification_token = ?, email_verification_expires = ?",
                                {sql::Secret(*token), now + kVerificationValidity},
                                "email_verified = 0 AND (email_verification_expires IS NULL OR "
                                "email_verification_expires <= ?)",
                                {now + kVerificationValidity - kConfirmationInterval});
    if (!saved) return errors::Error::Wrap("failed to save verification token: %w", saved.error());
    if (*saved != 1) return errors::Ok();
    (void)email_->SendVerificationEmail(customer->Email, *token, cfg_->App.BaseURL, languageOf(*customer));
    return errors::Ok();
}

errors::Status AuthService::RequestEmailChange(uint64_t customerID, std::string_view newEmail,
                                               std::string_view password) const {
    return counted(AccountFlow::EmailChangeRequest, [&]() -> errors::Status {
        auto customer = GetUserByID(customerID);
        if (!customer) return customer.error();
        if (auto proven = provePassword(*customer, password); !proven) return proven;
        auto canonical = mailbox::Canonical(newEmail);
        if (!canonical) return rerr::ErrInvalidEmail;
        // After the password, so that a session alone cannot probe which addresses have accounts. The account's
        // own address counts as taken.
        auto taken = findCustomerByEmail(newEmail);
        if (taken) return rerr::ErrEmailExists;
        if (!taken.error().Is(sql::ErrRecordNotFound())) {
            return errors::Error::Wrap("database error: %w", taken.error());
        }

        auto token = generateVerificationToken();
        if (!token) return errors::Error::Wrap("failed to generate email change token: %w", token.error());
        auto saved =
            updateCustomer(customerID, "pending_email = ?, email_change_token_hash = ?, email_change_expires = ?",
                           {sql::Personal(std::string(newEmail)), sql::Secret(hashToken(*token)),
                            Clock::now() + kEmailChangeValidity});
        if (!saved) return errors::Error::Wrap("failed to save email change token: %w", saved.error());
        if (*saved != 1) return rerr::ErrUserNotFound;

        const std::string lang = languageOf(*customer);
        (void)email_->SendEmailChangeConfirmation(newEmail, *token, cfg_->App.BaseURL, lang);
        (void)email_->SendEmailChangeNotice(customer->Email, newEmail, lang);
        return errors::Ok();
    }());
}

errors::Result<std::optional<SignIn>> AuthService::ConfirmEmailChange(std::string_view token,
                                                                      std::string_view keptRefreshToken) const {
    return counted(AccountFlow::EmailChangeConfirmation, [&]() -> errors::Result<std::optional<SignIn>> {
        // Byte for byte, and never the empty text of every account without a pending change.
        if (token.empty()) return rerr::ErrInvalidEmailChangeToken;
        const std::string tokenHash = hashToken(token);
        auto handle = database();
        if (!handle) return errors::Error::Wrap("database error: %w", handle.error());
        auto pending = (*handle)->First(
            "SELECT id, pending_email, email_change_expires FROM kelt_customers "
            "WHERE email_change_token_hash = BINARY ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
            {sql::Secret(tokenHash)});
        if (!pending) {
            if (pending.error().Is(sql::ErrRecordNotFound())) return rerr::ErrInvalidEmailChangeToken;
            return errors::Error::Wrap("database error: %w", pending.error());
        }
        const uint64_t customerID = pending->Uint(0);
        const std::string newEmail = pending->String(1);
        const auto expires = pending->TimeOpt(2);
        auto now = Clock::now();
        if (!expires || *expires < now) return rerr::ErrEmailChangeTokenExpired;
        auto canonical = mailbox::Canonical(newEmail);
        if (!canonical) return rerr::ErrInvalidEmailChangeToken;

        // The update spends the token, so of concurrent confirmations only one switches the address; the unique
        // keys refuse an address another account took meanwhile (the token then stays). Every session ends, as
        // a password change does; the caller's own, if it is one of this account's, goes on.
        auto ended = endSessions(customerID, keptRefreshToken,
                                 "email = ?, email_canonical = ?, email_verified = 1, pending_email = '', "
                                 "email_change_token_hash = '', email_change_expires = NULL",
                                 {sql::Personal(newEmail), sql::Personal(std::move(*canonical))},
                                 "email_change_token_hash = BINARY ? AND email_change_expires >= ?",
                                 {sql::Secret(tokenHash), now});
        if (!ended) {
            if (ended.error().Is(sql::ErrDuplicateKey())) return rerr::ErrEmailExists;
            return errors::Error::Wrap("failed to update user: %w", ended.error());
        }
        if (ended->changed != 1) return rerr::ErrInvalidEmailChangeToken;
        return std::move(ended->kept);
    }());
}

errors::Status AuthService::DeleteAccount(uint64_t customerID, std::string_view password, int64_t tokenIssuedAt) const {
    return counted(AccountFlow::Deletion, [&]() -> errors::Status {
        auto customer = GetUserByID(customerID);
        if (!customer) return customer.error();
        if (customer->Password.empty()) {
            if (!freshSignIn(*customer, tokenIssuedAt)) return rerr::ErrFreshSignInRequired;
        } else if (auto proven = provePassword(*customer, password); !proven) {
            return proven;
        }

        // The address goes to deleted_email and a placeholder that no mailbox has takes its place, so that the
        // address can be registered again; the assignments run left to right.
        auto deleted = endSessions(customerID, {},
                                   "deleted_email = email, email = CONCAT('deleted-', id, '@deleted.invalid'), "
                                   "email_canonical = NULL, deleted_at = ?, pending_email = '', "
                                   "email_change_token_hash = '', email_change_expires = NULL, "
                                   "email_verification_token = '', password_reset_token = ''",
                                   {Clock::now()});
        if (!deleted) return errors::Error::Wrap("failed to delete user: %w", deleted.error());
        if (deleted->changed != 1) return rerr::ErrUserNotFound;
        (void)email_->SendAccountDeletedNotice(customer->Email, languageOf(*customer));
        return errors::Ok();
    }());
}

}  // namespace authService
