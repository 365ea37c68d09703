#pragma once
// Compact JWS tokens with HMAC keys: signing with HS256 and validation of HS256/HS384/HS512. Every other
// method ("none", RSA, EC, ...) is refused, and so is a header with "crit", and any part that is not strict
// base64url without padding. Time claims are checked without leeway, and only after the
// signature has been verified, so only a genuine token can be reported as expired.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/errors/errors.hpp"

namespace jwt {

// The header every token we sign carries, byte for byte.
inline constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// Named failures of Validate (compare with Is()).
const errors::Error& ErrMalformed();         // "token is malformed"
const errors::Error& ErrUnverifiable();      // "token is unverifiable" (refused method, "crit", no key)
const errors::Error& ErrSignatureInvalid();  // "token signature is invalid"
const errors::Error& ErrExpired();           // "token is expired"
const errors::Error& ErrNotValidYet();       // "token is not valid yet"
const errors::Error& ErrInvalidClaims();     // "token has invalid claims" (a time claim that is no number)

// header.payload.signature in base64url without padding, signed with HMAC-SHA256. payloadJSON is used
// as given. An empty key is refused.
errors::Result<std::string> SignHS256(std::string_view payloadJSON, std::string_view key);

// Verifies the token and returns its payload object. "exp", when present, must lie after now; "nbf",
// when present, must not lie after now.
errors::Result<boost::json::object> Validate(std::string_view token, std::string_view key,
                                             std::chrono::system_clock::time_point now);

}  // namespace jwt
