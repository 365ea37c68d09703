#pragma once
// Digests, HMAC, secure random tokens, base64 and base64url, constant-time comparison (over OpenSSL) and bcrypt
// password hashes (over libxcrypt).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace crypto {

// Lowercase hexadecimal text of the bytes.
std::string Hex(std::string_view bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string SHA256Hex(std::string_view data);

enum class Digest { SHA256, SHA384, SHA512 };
// The raw HMAC of data keyed with key.
std::string HMAC(Digest digest, std::string_view key, std::string_view data);

// n bytes from the operating system's secure random source.
errors::Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal characters.
errors::Result<std::string> RandomHex(size_t n);

// Standard base64 with "=" padding, on one line.
std::string Base64Encode(std::string_view bytes);
// base64url without padding.
std::string Base64URLEncode(std::string_view bytes);
// Strict base64url without padding; nullopt on any other character, on "=" or on a length that no
// unpadded encoding has, and when unused trailing bits are not zero.
std::optional<std::string> Base64URLDecode(std::string_view text);

// Equality whose running time depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// bcrypt refuses more than this many bytes instead of silently using only the first 72.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;
inline constexpr int kBcryptDefaultCost = 10;

// A "$2b$" hash of the password. Errors: password longer than 72 bytes or holding a NUL byte (which the
// C interface would cut off), cost out of range, failure of the random source.
errors::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);
// Ok when the password matches the hash; an error for a mismatch, an empty or malformed hash, or a
// password that BcryptHash would refuse.
errors::Status BcryptCompare(std::string_view hash, std::string_view password);

}  // namespace crypto
