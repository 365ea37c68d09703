// The signed-in user's own account: changing the address and deleting the account.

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
// How old the sign-in of an account without a password may be when it deletes the account.
constexpr auto kFreshSignIn = std::chrono::minutes(5);

std::string languageOf(const model::Customer& customer) { return customer.Lang.empty() ? "en" : customer.Lang; }

// The password that proves the request: ErrGoogleOnlyAccount for an account that has none.
errors::Status provePassword(const model::Customer& customer, std::string_view password) {
    if (customer.Password.empty()) return rerr::ErrGoogleOnlyAccount;
    if (password.empty()) return rerr::ErrPasswordRequired;
    if (!crypto::BcryptCompare(customer.Password, password)) return rerr::ErrWrongPassword;
    return errors::Ok();
}

app_metrics::AccountOutcome outcomeOf(const errors::Error& err) {
    if (err.Is(rerr::ErrWrongPassword) || err.Is(rerr::ErrFreshSignInRequired)) {
        return app_metrics::AccountOutcome::NotProven;
    }
    return rerr::GetErrorStatus(err) < 500 ? app_metrics::AccountOutcome::Refused : app_metrics::AccountOutcome::Failed;
}

template <typename T>
T counted(AccountFlow flow, T result) {
    app_metrics::CountAccountFlow(flow, result ? app_metrics::AccountOutcome::Success : outcomeOf(result.error()));
    return result;
}

}  // namespace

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
            "SELECT id, sessions_generation, pending_email, email_change_expires FROM kelt_customers "
            "WHERE email_change_token_hash = BINARY ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
            {sql::Secret(tokenHash)});
        if (!pending) {
            if (pending.error().Is(sql::ErrRecordNotFound())) return rerr::ErrInvalidEmailChangeToken;
            return errors::Error::Wrap("database error: %w", pending.error());
        }
        const uint64_t customerID = pending->Uint(0);
        const uint64_t generation = pending->Uint(1);
        const std::string newEmail = pending->String(2);
        const auto expires = pending->TimeOpt(3);
        auto now = Clock::now();
        if (!expires || *expires < now) return rerr::ErrEmailChangeTokenExpired;
        auto canonical = mailbox::Canonical(newEmail);
        if (!canonical) return rerr::ErrInvalidEmailChangeToken;

        // The caller's own session, if it is one of this account's that is still good.
        bool keep = false;
        if (!keptRefreshToken.empty()) {
            auto session = (*handle)->First(
                "SELECT customer_id, sessions_generation FROM kelt_refresh_tokens WHERE token_hash = BINARY ?",
                {sql::Secret(hashToken(keptRefreshToken))});
            keep = session && session->Uint(0) == customerID && session->Uint(1) == generation;
        }

        // The update spends the token, so of concurrent confirmations only one switches the address; the unique
        // keys refuse an address another account took meanwhile (the token then stays). Counting the generation
        // up in the same statement ends every session, as a password reset does.
        auto spent = updateCustomer(customerID,
                                    "email = ?, email_canonical = ?, email_verified = 1, "
                                    "sessions_generation = sessions_generation + 1, pending_email = '', "
                                    "email_change_token_hash = '', email_change_expires = NULL",
                                    {sql::Personal(newEmail), sql::Personal(std::move(*canonical))},
                                    "email_change_token_hash = BINARY ? AND email_change_expires >= ?",
                                    {sql::Secret(tokenHash), now});
        if (!spent) {
            if (spent.error().Is(sql::ErrDuplicateKey())) return rerr::ErrEmailExists;
            return errors::Error::Wrap("failed to update user: %w", spent.error());
        }
        if (*spent != 1) return rerr::ErrInvalidEmailChangeToken;
        RevokeAllRefreshTokens(customerID);
        if (!keep) return std::optional<SignIn>();

        auto changed = GetUserByID(customerID);
        if (!changed) return std::optional<SignIn>();
        auto issued = issueTokens(*changed);
        // Another change of the sessions came in between: the caller is signed out like the rest.
        if (!issued) return std::optional<SignIn>();
        return std::optional<SignIn>(std::move(*issued));
    }());
}

errors::Status AuthService::DeleteAccount(uint64_t customerID, std::string_view password, int64_t tokenIssuedAt) const {
    return counted(AccountFlow::Deletion, [&]() -> errors::Status {
        auto customer = GetUserByID(customerID);
        if (!customer) return customer.error();
        if (customer->Password.empty()) {
            // Google signs the account in: what proves the request is that it comes right after such a sign-in,
            // with the access token that sign-in (or a refresh since) gave.
            auto now = Clock::now();
            auto signedInAt = customer->LastLoginAt;
            bool fresh = signedInAt && now - *signedInAt <= kFreshSignIn &&
                         tokenIssuedAt >=
                             std::chrono::duration_cast<std::chrono::seconds>(signedInAt->time_since_epoch()).count();
            if (!fresh) return rerr::ErrFreshSignInRequired;
        } else if (auto proven = provePassword(*customer, password); !proven) {
            return proven;
        }

        // The address goes to deleted_email and a placeholder that no mailbox has takes its place, so that the
        // address can be registered again; the assignments run left to right.
        auto deleted = updateCustomer(customerID,
                                      "deleted_email = email, email = CONCAT('deleted-', id, '@deleted.invalid'), "
                                      "email_canonical = NULL, deleted_at = ?, "
                                      "sessions_generation = sessions_generation + 1, pending_email = '', "
                                      "email_change_token_hash = '', email_change_expires = NULL, "
                                      "email_verification_token = '', password_reset_token = ''",
                                      {Clock::now()});
        if (!deleted) return errors::Error::Wrap("failed to delete user: %w", deleted.error());
        if (*deleted != 1) return rerr::ErrUserNotFound;
        RevokeAllRefreshTokens(customerID);
        (void)email_->SendAccountDeletedNotice(customer->Email, languageOf(*customer));
        return errors::Ok();
    }());
}

}  // namespace authService
