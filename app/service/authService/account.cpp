// The account self-service flows: a password change by its owner, and a new confirmation mail.

#include <chrono>

#include "app/config/config.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/authService/internal.hpp"
#include "app/service/emailService/emailService.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/crypto/crypto.hpp"

namespace authService {
namespace rerr = responseErrors;
using Clock = std::chrono::system_clock;

namespace {

// An account without a password (made by Google sign-in) proves itself by a sign-in this recent instead.
constexpr auto kFreshSignIn = std::chrono::minutes(5);
constexpr auto kConfirmationInterval = std::chrono::minutes(10);

bool freshSignIn(const std::optional<int64_t>& issuedAt) {
    if (!issuedAt) return false;
    const auto issued = Clock::time_point(std::chrono::seconds(*issuedAt));
    const auto now = Clock::now();
    return issued <= now + std::chrono::minutes(1) && now - issued <= kFreshSignIn;
}

}  // namespace

errors::Result<SignIn> AuthService::ChangePassword(const ChangePasswordRequest& request) const {
    auto customer = GetUserByID(request.CustomerID);
    if (!customer) return customer.error();
    if (!customer->IsActive) return rerr::ErrUserInactive;
    if (customer->Password.empty()) {
        if (!freshSignIn(request.AccessTokenIssuedAt)) return rerr::ErrFreshSignInRequired;
    } else if (!crypto::BcryptCompare(customer->Password, request.CurrentPassword)) {
        return rerr::ErrWrongCurrentPassword;
    }
    if (request.NewPassword != request.ConfirmPassword) return rerr::ErrPasswordsDoNotMatch;
    if (!validatePassword(request.NewPassword)) return rerr::ErrInvalidPassword;
    auto hash = crypto::BcryptHash(request.NewPassword, crypto::kBcryptDefaultCost);
    if (!hash) return errors::Error::Wrap("failed to hash password: %w", hash.error());

    // Set only over the password that was checked: of two changes at once, the second finds it changed.
    auto ended = endSessions(customer->ID, request.RefreshToken, "password = ?", {sql::Secret(std::move(*hash))},
                             "password = BINARY ?", {sql::Secret(customer->Password)});
    if (!ended) return errors::Error::Wrap("failed to update password: %w", ended.error());
    if (ended->changed != 1) return rerr::ErrWrongCurrentPassword;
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
    (void)email_->SendVerificationEmail(customer->Email, *token, cfg_->App.BaseURL,
                                        customer->Lang.empty() ? "en" : customer->Lang);
    return errors::Ok();
}

}  // namespace authService
