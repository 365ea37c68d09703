/*
 * Signs and checks compact JSON Web Tokens with HMAC keys. Signing joins the encoded header and
 * payload with a dot and appends the MAC of that text. Validation splits the token again, decodes
 * its three parts, picks the digest from the header, compares the MAC and only then looks at the
 * time claims. Failures come back as one of the named errors, bare or wrapped in a more specific
 * text, and nothing is kept between calls except those error objects.
 */
#include "platform/jwt/jwt.hpp"

#include <boost/json.hpp>

#include <optional>

#include "platform/crypto/crypto.hpp"

namespace jwt {
namespace {

// Bad base64url, bad JSON and JSON that is not an object all give nullopt; the caller adds which
// part failed.
std::optional<boost::json::object> decodeObject(std::string_view part) {
    auto text = crypto::Base64URLDecode(part);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.as_object());
}

// A NumericDate: any JSON number, seconds since the epoch.
std::optional<double> numericDate(const boost::json::value& v) {
    // Boost.JSON has three number kinds, and its parser uses uint64 just for integers too large
    // for int64. A number in quotes is a string and gives nullopt.
    if (v.is_int64()) return static_cast<double>(v.as_int64());
    if (v.is_uint64()) return static_cast<double>(v.as_uint64());
    if (v.is_double()) return v.as_double();
    return std::nullopt;
}

}  // namespace

// Each of these errors is a function-local static, built on first use, so it is ready even for
// code that runs during static initialization.
const errors::Error& ErrMalformed() {
    static const errors::Error e = errors::Error::Named("token is malformed");
    return e;
}
const errors::Error& ErrUnverifiable() {
    static const errors::Error e = errors::Error::Named("token is unverifiable");
    return e;
}
const errors::Error& ErrSignatureInvalid() {
    static const errors::Error e = errors::Error::Named("token signature is invalid");
    return e;
}
const errors::Error& ErrExpired() {
    static const errors::Error e = errors::Error::Named("token is expired");
    return e;
}
const errors::Error& ErrNotValidYet() {
    static const errors::Error e = errors::Error::Named("token is not valid yet");
    return e;
}
const errors::Error& ErrInvalidClaims() {
    static const errors::Error e = errors::Error::Named("token has invalid claims");
    return e;
}

// The payload is signed as given, without checking that it is JSON; Validate would reject a token
// whose payload is not an object.
errors::Result<std::string> SignHS256(std::string_view payloadJSON, std::string_view key) {
    if (key.empty()) return errors::Error::New("refusing to sign with an empty key");
    std::string signingInput = crypto::Base64URLEncode(kHS256Header);
    signingInput += '.';
    signingInput += crypto::Base64URLEncode(payloadJSON);
    // The MAC must be taken before the second dot is added, because Validate computes it over the
    // text up to that dot, without it.
    std::string signature = crypto::HMAC(crypto::Digest::SHA256, key, signingInput);
    signingInput += '.';
    signingInput += crypto::Base64URLEncode(signature);
    return signingInput;
}

// The payload is returned only after every check has passed. Of its claims just exp and nbf are
// examined; others, such as iss or aud, are left to the caller.
errors::Result<boost::json::object> Validate(std::string_view token, std::string_view key,
                                             std::chrono::system_clock::time_point now) {
    size_t first = token.find('.');
    if (first == std::string_view::npos) return ErrMalformed();
    size_t second = token.find('.', first + 1);
    // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the signed text is "a.b"
    // and the payload is one character from position 2.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return ErrMalformed();
    }
    // The MAC covers the encoded text as received; encoding the parsed JSON again could give
    // different bytes.
    std::string_view signingInput = token.substr(0, second);
    auto header = decodeObject(token.substr(0, first));
    if (!header) return errors::Error::Wrap("could not decode the header: %w", ErrMalformed());
    auto payload = decodeObject(token.substr(first + 1, second - first - 1));
    if (!payload) return errors::Error::Wrap("could not decode the payload: %w", ErrMalformed());
    auto signature = crypto::Base64URLDecode(token.substr(second + 1));
    if (!signature) return errors::Error::Wrap("could not decode the signature: %w", ErrMalformed());

    // We implement no header extension, so any critical one is one we do not understand (RFC 7515 4.1.11).
    if (header->contains("crit")) {
        return errors::Error::Wrap("critical header parameters are not supported: %w", ErrUnverifiable());
    }
    const boost::json::value* alg = header->if_contains("alg");
    std::string algText = alg && alg->is_string() ? std::string(alg->as_string()) : std::string();
    // The names must match exactly, so "none" and "hs256" leave digest empty and are refused.
    std::optional<crypto::Digest> digest;
    if (algText == "HS256") digest = crypto::Digest::SHA256;
    if (algText == "HS384") digest = crypto::Digest::SHA384;
    if (algText == "HS512") digest = crypto::Digest::SHA512;
    if (!digest) {
        std::string shown = alg ? (alg->is_string() ? algText : boost::json::serialize(*alg)) : "<nil>";
        return errors::Error::Wrap(errors::Sprintv("unexpected signing method: %v", {shown}) + ": %w",
                                   ErrUnverifiable());
    }
    // Anyone can compute an HMAC under an empty key, so a missing key must fail rather than
    // verify.
    if (key.empty()) return errors::Error::Wrap("no signing key configured: %w", ErrUnverifiable());
    if (!crypto::ConstantTimeEqual(crypto::HMAC(*digest, key, signingInput), *signature)) {
        return ErrSignatureInvalid();
    }

    // No leeway is given. At 1700000000 a token with exp 1700000000 is already expired, while one
    // with nbf 1700000000 is accepted. A token without exp does not expire.
    double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    // A null time claim counts as absent.
    if (const auto* exp = payload->if_contains("exp"); exp && !exp->is_null()) {
        auto at = numericDate(*exp);
        if (!at) return errors::Error::Wrap("exp is not a number: %w", ErrInvalidClaims());
        if (!(nowSeconds < *at)) return ErrExpired();
    }
    if (const auto* nbf = payload->if_contains("nbf"); nbf && !nbf->is_null()) {
        auto at = numericDate(*nbf);
        if (!at) return errors::Error::Wrap("nbf is not a number: %w", ErrInvalidClaims());
        if (nowSeconds < *at) return ErrNotValidYet();
    }
    return std::move(*payload);
}

}  // namespace jwt
