#pragma once
// The named errors of the system and, in one table, what the client receives for each: the message (a
// translation key, or the error's own text where the reply is fixed English) and the HTTP status.

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace responseErrors {

inline const errors::Error ErrInvalidBody = errors::Error::Named("invalid request body");
inline const errors::Error ErrInvalidCredentials = errors::Error::Named("invalid email or password");
inline const errors::Error ErrNotAuthenticated = errors::Error::Named("not authenticated");
inline const errors::Error ErrUserNotFound = errors::Error::Named("user not found");
inline const errors::Error ErrUserInactive = errors::Error::Named("user account is inactive");
inline const errors::Error ErrEmailNotVerified = errors::Error::Named("email not verified");
inline const errors::Error ErrEmailExists = errors::Error::Named("email already exists");
inline const errors::Error ErrInvalidToken = errors::Error::Named("invalid token");
inline const errors::Error ErrTokenExpired = errors::Error::Named("token has expired");
inline const errors::Error ErrFirstLastNameRequired = errors::Error::Named("first and last name is required");
inline const errors::Error ErrEmailRequired = errors::Error::Named("email is required");
inline const errors::Error ErrEmailPasswordRequired = errors::Error::Named("email and password are required");
inline const errors::Error ErrTokenRequired = errors::Error::Named("token is required");
inline const errors::Error ErrRefreshTokenRequired = errors::Error::Named("refresh token is required");
inline const errors::Error ErrInvalidResetToken = errors::Error::Named("invalid reset token");
inline const errors::Error ErrResetTokenExpired = errors::Error::Named("reset token has expired");
inline const errors::Error ErrPasswordsDoNotMatch = errors::Error::Named("passwords do not match");
inline const errors::Error ErrInvalidPassword = errors::Error::Named(
    "password must be at least 10 characters long and contain at least one lowercase letter, one uppercase "
    "letter, and one digit");
inline const errors::Error ErrTokenPasswordRequired = errors::Error::Named("token and password are required");
inline const errors::Error ErrInvalidVerificationToken = errors::Error::Named("invalid verification token");
inline const errors::Error ErrVerificationTokenExpired = errors::Error::Named("verification token has expired");
inline const errors::Error ErrBadAttribute = errors::Error::Named("bad attribute");
// An address that names no mailbox by the canonical rule (platform/mailbox): refused at registration.
inline const errors::Error ErrInvalidEmail = errors::Error::Named("invalid email address");
inline const errors::Error ErrTooManyRequests = errors::Error::Named("too many requests");
inline const errors::Error ErrForbidden = errors::Error::Named("forbidden");
// A Google sign-in whose state does not match its cookie: a bad request, with the text of an invalid token.
inline const errors::Error ErrOAuthState = errors::Error::Named("oauth state mismatch");
// The signed-in user's own account: the password that proves a change, the address change, the sessions.
inline const errors::Error ErrWrongPassword = errors::Error::Named("current password is incorrect");
inline const errors::Error ErrPasswordRequired = errors::Error::Named("password is required");
inline const errors::Error ErrInvalidEmailChangeToken = errors::Error::Named("invalid email change token");
inline const errors::Error ErrEmailChangeTokenExpired = errors::Error::Named("email change token has expired");
// An account created by Google sign-in has no password to prove the change with.
inline const errors::Error ErrGoogleOnlyAccount = errors::Error::Named("account signs in with google only");
// An account without a password proves a change (its first password, its deletion) by a recent sign-in.
inline const errors::Error ErrFreshSignInRequired = errors::Error::Named("a recent sign-in is required");
inline const errors::Error ErrPasswordFieldsRequired =
    errors::Error::Named("current password, new password and its confirmation are required");
inline const errors::Error ErrSessionNotFound = errors::Error::Named("session not found");

// The guard's refusals: fixed English replies, never translated.
inline const errors::Error ErrAuthHeaderFormat = errors::Error::Named("invalid authorization header format");
inline const errors::Error ErrAuthTokenRequired = errors::Error::Named("authorization token required");
inline const errors::Error ErrAuthTokenRefused = errors::Error::Named("invalid or expired token");
inline const errors::Error ErrAuthUserUnknown = errors::Error::Named("user not found");
inline const errors::Error ErrAuthUserInactive = errors::Error::Named("user account is inactive");

struct Entry {
    const errors::Error* error;
    std::string_view key;  // translation key of the message; empty: the error's own text, as it is
    int status;
};

// Every reply of an error is built from this table; an error of no row is error.err_internal_server_error
// with 500. Adding an error is one row.
inline constexpr Entry kErrors[] = {
    {&ErrInvalidBody, "error.err_invalid_body", 400},
    {&ErrInvalidCredentials, "error.err_invalid_credentials", 401},
    {&ErrNotAuthenticated, "error.err_not_authenticated", 401},
    {&ErrUserNotFound, "error.err_user_not_found", 400},
    {&ErrUserInactive, "error.err_user_inactive", 400},
    {&ErrEmailNotVerified, "error.err_email_not_verified", 400},
    {&ErrEmailExists, "error.err_email_exists", 409},
    {&ErrInvalidToken, "error.err_invalid_token", 401},
    {&ErrTokenExpired, "error.err_token_expired", 401},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required", 400},
    {&ErrEmailRequired, "error.err_email_required", 400},
    {&ErrEmailPasswordRequired, "error.err_email_password_required", 400},
    {&ErrTokenRequired, "error.err_token_required", 400},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required", 400},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token", 400},
    {&ErrResetTokenExpired, "error.err_reset_token_expired", 400},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match", 400},
    {&ErrInvalidPassword, "error.err_invalid_password", 400},
    {&ErrTokenPasswordRequired, "error.err_token_password_required", 400},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token", 400},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired", 400},
    {&ErrBadAttribute, "error.err_bad_attribute", 400},
    {&ErrInvalidEmail, "error.err_invalid_email", 400},
    {&ErrTooManyRequests, "error.err_too_many_requests", 429},
    {&ErrForbidden, "error.err_forbidden", 403},
    {&ErrOAuthState, "error.err_invalid_token", 400},
    {&ErrWrongPassword, "error.err_wrong_password", 400},
    {&ErrPasswordRequired, "error.err_password_required", 400},
    {&ErrInvalidEmailChangeToken, "error.err_invalid_email_change_token", 400},
    {&ErrEmailChangeTokenExpired, "error.err_email_change_token_expired", 400},
    {&ErrGoogleOnlyAccount, "error.err_google_only_account", 400},
    {&ErrFreshSignInRequired, "error.err_fresh_sign_in_required", 403},
    {&ErrPasswordFieldsRequired, "error.err_password_fields_required", 400},
    {&ErrSessionNotFound, "error.err_session_not_found", 404},
    {&ErrAuthHeaderFormat, "", 401},
    {&ErrAuthTokenRequired, "", 401},
    {&ErrAuthTokenRefused, "", 401},
    {&ErrAuthUserUnknown, "", 401},
    {&ErrAuthUserInactive, "", 403},
};

// The message (in the request's language) of err's row in kErrors, else the translation of
// "error.err_internal_server_error".
std::string GetErrorCode(const http::Ctx& c, const errors::Error& err);
// The HTTP status of err's row in kErrors, else 500.
int GetErrorStatus(const errors::Error& err);

}  // namespace responseErrors
