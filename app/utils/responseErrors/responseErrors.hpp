#pragma once
// The named errors of the system and their mapping to the client's message and the HTTP status.

#include <string>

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

// The translated message (in the request's language) of the first named error that err is or wraps,
// else of "error.err_internal_server_error".
std::string GetErrorCode(const http::Ctx& c, const errors::Error& err);
// The HTTP status of the first named error that err is or wraps, else 500.
int GetErrorStatus(const errors::Error& err);

}  // namespace responseErrors
