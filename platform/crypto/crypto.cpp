/*
 * Wraps OpenSSL's digest, HMAC, random and comparison calls, and converts between bytes and hex or
 * base64 text by hand. Raw results travel as std::string and may hold NUL bytes, so their size
 * counts, not a terminator. The hex functions feed such bytes through Hex, and both base64
 * encoders share one routine that differs by alphabet and padding.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

namespace crypto {

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would index outside kDigits. Byte 0xAF gives 'a',
    // then 'f'.
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string SHA256Hex(std::string_view data) {
    // The array fits the largest digest; len, 32 for SHA-256, tells how much of it is used.
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string HMAC(Digest digest, std::string_view key, std::string_view data) {
    // The result is 32, 48 or 64 bytes long, depending on the digest.
    const EVP_MD* md = digest == Digest::SHA256 ? EVP_sha256() : digest == Digest::SHA384 ? EVP_sha384() : EVP_sha512();
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    // OpenSSL wants a non-null key pointer even for an empty key.
    static const unsigned char kEmpty = 0;
    const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    ::HMAC(md, keyData, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

errors::Result<std::string> RandomBytes(size_t n) {
    std::string out(n, '\0');
    // Zero bytes succeed with an empty string, without asking OpenSSL.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        unsigned long code = ERR_get_error();
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        return errors::Error::New(std::string("secure random source failed: ") + text.data());
    }
    return out;
}

errors::Result<std::string> RandomHex(size_t n) {
    auto bytes = RandomBytes(n);
    if (!bytes) return bytes.error();
    return Hex(*bytes);
}

namespace {

// Base64 of the bytes in the given 64-letter alphabet, with "=" padding to a multiple of four or without.
std::string base64Encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46, or "TWFu".
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    // One byte left needs two characters, the second filled up with four zero bits: "M" becomes
    // "TQ", plus "==" when padded.
    if (rest == 1) {
        unsigned v = at(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        // Two bytes left need three characters, with two zero bits at the end: "Ma" becomes "TWE".
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out += "=";
    }
    return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    return base64Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64URLEncode(std::string_view bytes) {
    return base64Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A single character left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        // Only the low `bits` bits of buffer are still pending, at most 12 here, so older ones may
        // shift out at the top. For "TQ", 19 and 16 make 1232; shifting out the 4 spare bits
        // leaves 77, "M".
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // Keeps one accepted text per byte string: "TR" would also yield "M", but its spare bits are
    // 0001, so it is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may have a null data(), which thus never reaches CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
