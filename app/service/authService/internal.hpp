#pragma once
// Shared between the service's source files and its tests only.

#include <chrono>
#include <string>
#include <string_view>

#include "app/view/googleUserInfo.hpp"
#include "platform/errors/errors.hpp"

namespace authService {

// Lowercase hex SHA-256 of the text (refresh tokens are stored only in this form).
std::string hashToken(std::string_view text);
// The password rule: ^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$ over Unicode characters.
bool validatePassword(std::string_view password);

// How long a confirmation link is valid from its mail.
inline constexpr auto kVerificationValidity = std::chrono::hours(24);

// Decodes the user-info reply. Keys match exactly or, failing that, without regard to case; a member of
// the wrong type is an error; a JSON null leaves the field as it is.
errors::Result<view::GoogleUserInfo> decodeUserInfo(std::string_view body);

}  // namespace authService
