/*
 * Hashes a password under a fresh random salt, or checks one by hashing it again under the stored
 * hash's own salt and cost and comparing the two texts. Both paths apply the same password checks
 * first, then run libxcrypt on the blocking pool, where a calling coroutine suspends until the
 * result is there.
 */
#include <crypt.h>

#include <memory>

#include "platform/async/async.hpp"
#include "platform/crypto/crypto.hpp"

namespace crypto {
namespace {

errors::Status checkPassword(std::string_view password) {
    if (password.size() > kBcryptMaxPasswordBytes) {
        return errors::Error::New("bcrypt: password length exceeds 72 bytes");
    }
    if (password.find('\0') != std::string_view::npos) {
        return errors::Error::New("bcrypt: password contains a NUL byte");
    }
    return errors::Ok();
}

// crypt_rn over its own scratch area (struct crypt_data is large: keep it off the stack), on the blocking
// pool: one hash takes tens of milliseconds of CPU.
errors::Result<std::string> runCrypt(const std::string& password, const char* setting) {
    try {
        // Capturing by reference works because Blocking returns only after the work has ended or
        // was dropped.
        return async::Blocking([&]() -> errors::Result<std::string> {
            auto data = std::make_unique<crypt_data>();
            const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
            // A failure shows as null or as a text starting with '*', which no real hash does.
            if (out == nullptr || out[0] == '*') return errors::Error::New("bcrypt: hashing failed");
            return std::string(out);
        });
    } catch (const async::Abandoned&) {
        return errors::Error::New("bcrypt: not hashed, the client has gone");
    }
}

}  // namespace

errors::Result<std::string> BcryptHash(std::string_view password, int cost) {
    if (auto st = checkPassword(password); !st) return st.error();
    if (cost < 4 || cost > 31) return errors::Error::New("bcrypt: cost out of range");
    auto random = RandomBytes(16);
    if (!random) return random.error();
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // For cost 10 the setting is "$2b$10$" followed by 22 characters that encode the 16 random
    // bytes.
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random->data(), static_cast<int>(random->size()),
                         setting, sizeof(setting)) == nullptr) {
        return errors::Error::New("bcrypt: making the salt failed");
    }
    return runCrypt(std::string(password), setting);
}

errors::Status BcryptCompare(std::string_view hash, std::string_view password) {
    static const errors::Error kMismatch =
        errors::Error::New("bcrypt: hashedPassword is not the hash of the given password");
    if (auto st = checkPassword(password); !st) return st.error();
    if (hash.size() < 7 || hash.substr(0, 2) != "$2") return errors::Error::New("bcrypt: malformed hash");
    // A bcrypt hash begins with its setting, so crypt_rn takes cost and salt from it, and the
    // right password reproduces the whole text.
    auto computed = runCrypt(std::string(password), std::string(hash).c_str());
    if (!computed) return computed.error();
    if (!ConstantTimeEqual(*computed, hash)) return kMismatch;
    return errors::Ok();
}

}  // namespace crypto
