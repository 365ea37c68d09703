#include "app/utils/responseErrors/responseErrors.hpp"

#include <string_view>

#include "app/utils/i18n/i18n.hpp"

namespace responseErrors {
namespace {

struct Entry {
    const errors::Error* error;
    std::string_view key;
};

// In the order GetErrorCode tests them.
const Entry kMessages[] = {
    {&ErrInvalidBody, "error.err_invalid_body"},
    {&ErrInvalidCredentials, "error.err_invalid_credentials"},
    {&ErrNotAuthenticated, "error.err_not_authenticated"},
    {&ErrUserNotFound, "error.err_user_not_found"},
    {&ErrUserInactive, "error.err_user_inactive"},
    {&ErrEmailNotVerified, "error.err_email_not_verified"},
    {&ErrEmailExists, "error.err_email_exists"},
    {&ErrInvalidToken, "error.err_invalid_token"},
    {&ErrTokenExpired, "error.err_token_expired"},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required"},
    {&ErrEmailRequired, "error.err_email_required"},
    {&ErrEmailPasswordRequired, "error.err_email_password_required"},
    {&ErrTokenRequired, "error.err_token_required"},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required"},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token"},
    {&ErrResetTokenExpired, "error.err_reset_token_expired"},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match"},
    {&ErrInvalidPassword, "error.err_invalid_password"},
    {&ErrTokenPasswordRequired, "error.err_token_password_required"},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token"},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired"},
    {&ErrBadAttribute, "error.err_bad_attribute"},
    {&ErrInvalidEmail, "error.err_invalid_email"},
    {&ErrTooManyRequests, "error.err_too_many_requests"},
    {&ErrForbidden, "error.err_forbidden"},
};

constexpr std::string_view kInternalServerError = "error.err_internal_server_error";

const errors::Error* const kUnauthorized[] = {&ErrInvalidCredentials, &ErrNotAuthenticated, &ErrInvalidToken,
                                              &ErrTokenExpired};
const errors::Error* const kBadRequest[] = {&ErrInvalidBody,
                                            &ErrUserNotFound,
                                            &ErrUserInactive,
                                            &ErrEmailNotVerified,
                                            &ErrFirstLastNameRequired,
                                            &ErrEmailRequired,
                                            &ErrEmailPasswordRequired,
                                            &ErrTokenRequired,
                                            &ErrRefreshTokenRequired,
                                            &ErrInvalidResetToken,
                                            &ErrResetTokenExpired,
                                            &ErrPasswordsDoNotMatch,
                                            &ErrInvalidPassword,
                                            &ErrTokenPasswordRequired,
                                            &ErrInvalidVerificationToken,
                                            &ErrVerificationTokenExpired,
                                            &ErrBadAttribute,
                                            &ErrInvalidEmail};

template <size_t N>
bool isAny(const errors::Error& err, const errors::Error* const (&named)[N]) {
    for (const errors::Error* candidate : named) {
        if (err.Is(*candidate)) return true;
    }
    return false;
}

}  // namespace

std::string GetErrorCode(const http::Ctx& c, const errors::Error& err) {
    for (const Entry& entry : kMessages) {
        if (err.Is(*entry.error)) return i18n::T_(c, entry.key);
    }
    return i18n::T_(c, kInternalServerError);
}

int GetErrorStatus(const errors::Error& err) {
    if (isAny(err, kUnauthorized)) return 401;
    if (isAny(err, kBadRequest)) return 400;
    if (err.Is(ErrEmailExists)) return 409;
    if (err.Is(ErrTooManyRequests)) return 429;
    if (err.Is(ErrForbidden)) return 403;
    return 500;
}

}  // namespace responseErrors
