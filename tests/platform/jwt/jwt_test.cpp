/*
 * Checks the signing and validation of HMAC tokens at chosen points in time. Most tokens are built
 * here from a header, a payload and a digest rather than by SignHS256, so a header can disagree
 * with its signature or break a rule while the rest stays correct. Validate gets the current time
 * as an argument, which keeps the results independent of the wall clock. Where the reason for a
 * refusal matters, the tests check the error kind and not just the failure.
 */
#include "platform/jwt/jwt.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace {

using Clock = std::chrono::system_clock;
constexpr std::string_view kKey = "test-secret";

// A token with any header, signed with HMAC of the given digest (or with the given raw signature).
std::string makeToken(std::string_view header, std::string_view payload, crypto::Digest digest,
                      std::string_view key = kKey) {
    // The signature covers the encoded header and payload with the dot between them. The header is
    // taken as it is, so its "alg" need not match the digest used.
    std::string input = crypto::Base64URLEncode(header) + "." + crypto::Base64URLEncode(payload);
    return input + "." + crypto::Base64URLEncode(crypto::HMAC(digest, key, input));
}

// Seconds since 1970, the unit of the exp and nbf claims, so a test can write both sides of a
// comparison as the same small number.
Clock::time_point at(int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

TEST(JWT, SignsWithTheFixedHeaderAndThePayloadAsGiven) {
    auto token = jwt::SignHS256(R"({"user_id":1,"exp":2000})", kKey);
    ASSERT_TRUE(token);
    // The literal pins the encoded header byte for byte; the comparison after it pins the payload
    // and signature against an HMAC computed separately.
    EXPECT_EQ(token->substr(0, token->find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    EXPECT_EQ(*token, makeToken(jwt::kHS256Header, R"({"user_id":1,"exp":2000})", crypto::Digest::SHA256));
    // One second before the exp of 2000, so the token is still valid.
    auto payload = jwt::Validate(*token, kKey, at(1999));
    ASSERT_TRUE(payload) << payload.error().Message();
    EXPECT_EQ(payload->at("user_id").as_int64(), 1);
    EXPECT_FALSE(jwt::SignHS256("{}", ""));
}

TEST(JWT, AcceptsTheHmacFamilyAndRefusesEveryOtherMethod) {
    // Carries no exp or nbf, so the time passed to Validate cannot be the cause of a refusal.
    const std::string payload = R"({"user_id":5})";
    // The digest is what really signs the token, whatever the header declares. Every row is signed
    // with the right key, so a refused row fails because of its "alg": "RS256" over a correct
    // SHA-256 HMAC must not pass.
    struct Case {
        std::string header;
        crypto::Digest digest;
        bool accepted;
    } cases[] = {
        {R"({"alg":"HS256","typ":"JWT"})", crypto::Digest::SHA256, true},
        {R"({"alg":"HS384"})", crypto::Digest::SHA384, true},
        {R"({"alg":"HS512","typ":"JWT"})", crypto::Digest::SHA512, true},
        {R"({"alg":"HS512"})", crypto::Digest::SHA256, false},  // declared and used method differ
        {R"({"alg":"RS256"})", crypto::Digest::SHA256, false},
        {R"({"alg":"ES256"})", crypto::Digest::SHA256, false},
        {R"({"alg":"none"})", crypto::Digest::SHA256, false},
        {R"({"alg":"hs256"})", crypto::Digest::SHA256, false},
        {R"({"typ":"JWT"})", crypto::Digest::SHA256, false},
        {R"({"alg":256})", crypto::Digest::SHA256, false},
    };
    for (const auto& c : cases) {
        auto result = jwt::Validate(makeToken(c.header, payload, c.digest), kKey, at(0));
        EXPECT_EQ(result.ok(), c.accepted) << c.header;
    }
    // "none" with an empty signature, as an attacker would send it.
    std::string none = crypto::Base64URLEncode(R"({"alg":"none"})") + "." + crypto::Base64URLEncode(payload) + ".";
    auto refused = jwt::Validate(none, kKey, at(0));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(jwt::ErrUnverifiable()));
    EXPECT_NE(refused.error().Message().find("unexpected signing method: none"), std::string::npos);
    // An empty key validates nothing.
    EXPECT_FALSE(jwt::Validate(makeToken(jwt::kHS256Header, payload, crypto::Digest::SHA256, ""), "", at(0)));
}

TEST(JWT, ExpiryIsReportedOnlyForAGenuineSignature) {
    std::string token = makeToken(jwt::kHS256Header, R"({"exp":1000})", crypto::Digest::SHA256);
    EXPECT_TRUE(jwt::Validate(token, kKey, at(999)));
    auto expired = jwt::Validate(token, kKey, at(1000));  // no leeway: exp itself is too late
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().Is(jwt::ErrExpired()));
    // The time is compared in finer steps than seconds: 999.999 is still before an exp of 1000.
    EXPECT_TRUE(jwt::Validate(token, kKey, at(1000) - std::chrono::milliseconds(1)));

    std::string damaged = token;
    // Changes the last character but one on purpose. A 32-byte signature takes 43 characters, and
    // the last carries only 4 bits of it (256 = 42 * 6 + 4), while this one carries a full 6.
    // Choosing between 'A' and 'B' makes sure that the character really changes.
    damaged[damaged.size() - 2] = damaged[damaged.size() - 2] == 'A' ? 'B' : 'A';
    // At 2000 the token is also past its exp, yet the error must not say so: a caller may learn of
    // the expiry only once the signature has been found to match.
    auto bad = jwt::Validate(damaged, kKey, at(2000));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().Is(jwt::ErrExpired()));
    auto wrongKey = jwt::Validate(token, "other", at(2000));
    ASSERT_FALSE(wrongKey);
    EXPECT_TRUE(wrongKey.error().Is(jwt::ErrSignatureInvalid()));
}

TEST(JWT, NotBeforeAndClaimTypes) {
    std::string nbf = makeToken(jwt::kHS256Header, R"({"nbf":1000})", crypto::Digest::SHA256);
    // nbf is inclusive, the opposite of exp: 999 is too early and 1000 is accepted.
    EXPECT_TRUE(jwt::Validate(nbf, kKey, at(999)).error().Is(jwt::ErrNotValidYet()));
    EXPECT_TRUE(jwt::Validate(nbf, kKey, at(1000)));
    // A fractional exp keeps its fraction. Cut down to 1000, it would already have expired at
    // 1000.
    EXPECT_TRUE(
        jwt::Validate(makeToken(jwt::kHS256Header, R"({"exp":1000.5})", crypto::Digest::SHA256), kKey, at(1000)));
    // A time claim of the wrong type is refused rather than ignored, since ignoring it would leave
    // a token without an expiry.
    EXPECT_FALSE(jwt::Validate(makeToken(jwt::kHS256Header, R"({"exp":"1000"})", crypto::Digest::SHA256), kKey, at(0)));
    EXPECT_TRUE(jwt::Validate(makeToken(jwt::kHS256Header, R"({})", crypto::Digest::SHA256), kKey, at(0)));
    // A null time claim is an absent one.
    EXPECT_TRUE(jwt::Validate(makeToken(jwt::kHS256Header, R"({"exp":null,"nbf":null})", crypto::Digest::SHA256), kKey,
                              at(5000)));
}

// Tokens that a lax parser would take: a critical header parameter nobody here understands, or parts in
// standard base64 (with "+", "/" or padding) where only base64url without padding may appear. Each is signed
// over exactly the text it carries, so only the rule itself can refuse it.
TEST(JWT, RefusesTokensOutsideTheCompactSerialisationRules) {
    // Only joins the two parts; the caller must pass a signature made over the same input.
    auto signedOver = [](std::string input, std::string_view encodedSignature) {
        return input + "." + std::string(encodedSignature);
    };
    auto mac = [](std::string_view input) { return crypto::HMAC(crypto::Digest::SHA256, kKey, input); };
    // Length and all other characters stay the same, so the alphabet is the only difference from
    // an accepted token.
    auto standard = [](std::string text) {  // base64url characters turned into their standard counterparts
        for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
        return text;
    };
    // A signing input whose signature, in base64url, holds both "-" and "_".
    std::string input;
    std::string urlSignature;
    // Tries user ids until the signature has both characters; otherwise standard() could return it
    // unchanged, or changed in one character only, and the row for "+" and "/" would not test
    // both. The HMAC is deterministic, so every run stops at the same n.
    for (int n = 0; urlSignature.find('-') == std::string::npos || urlSignature.find('_') == std::string::npos; ++n) {
        input = crypto::Base64URLEncode(jwt::kHS256Header) + "." +
                crypto::Base64URLEncode(R"({"user_id":)" + std::to_string(n) + "}");
        urlSignature = crypto::Base64URLEncode(mac(input));
    }
    // The header also holds the parameter that "crit" names, here and in the next token, so a
    // missing parameter cannot explain the refusal.
    std::string withCrit = crypto::Base64URLEncode(R"({"alg":"HS256","crit":["exp"],"exp":1})") + "." +
                           crypto::Base64URLEncode(R"({"user_id":1})");
    std::string withB64 = crypto::Base64URLEncode(R"({"alg":"HS256","b64":false,"crit":["b64"]})") + "." +
                          crypto::Base64URLEncode(R"({"user_id":1})");
    std::string withEmptyCrit = crypto::Base64URLEncode(R"({"alg":"HS256","crit":[]})") + ".e30";
    // {"user_id":1} is 13 bytes, so its encoding would take two "=" of padding.
    std::string paddedPayload =
        crypto::Base64URLEncode(jwt::kHS256Header) + "." + crypto::Base64URLEncode(R"({"user_id":1})") + "==";

    // The first row is the control: the same input with the unaltered signature passes, so the
    // later rows built on that input fail through their spelling alone.
    struct Case {
        const char* name;
        std::string token;
        bool accepted;
    } cases[] = {
        {"base64url signature", signedOver(input, urlSignature), true},
        {"crit naming a registered claim", signedOver(withCrit, crypto::Base64URLEncode(mac(withCrit))), false},
        {"crit naming an extension", signedOver(withB64, crypto::Base64URLEncode(mac(withB64))), false},
        {"empty crit", signedOver(withEmptyCrit, crypto::Base64URLEncode(mac(withEmptyCrit))), false},
        {"signature with + and /", signedOver(input, standard(urlSignature)), false},
        {"signature in standard base64, padded", signedOver(input, crypto::Base64Encode(mac(input))), false},
        {"base64url signature, padded", signedOver(input, urlSignature + "="), false},
        {"payload padded", signedOver(paddedPayload, crypto::Base64URLEncode(mac(paddedPayload))), false},
        {"signature with a line break", signedOver(input, urlSignature.substr(0, 20) + "\n" + urlSignature.substr(20)),
         false},
    };
    for (const auto& c : cases) {
        auto result = jwt::Validate(c.token, kKey, at(0));
        EXPECT_EQ(result.ok(), c.accepted) << c.name << ": " << c.token;
        // ErrSignatureInvalid would not do here: these tokens have to be turned down for their
        // form, not because a signature failed to match.
        if (!result) {
            EXPECT_TRUE(result.error().Is(jwt::ErrMalformed()) || result.error().Is(jwt::ErrUnverifiable()))
                << c.name << ": " << result.error().Message();
        }
    }
}

TEST(JWT, MalformedTexts) {
    // Valid by itself, so ".x" fails for being a fourth part and "==" for being padding. The "[1]"
    // and "[]" tokens below are signed correctly and fail because payload and header must be JSON
    // objects.
    std::string good = makeToken(jwt::kHS256Header, R"({"a":1})", crypto::Digest::SHA256);
    for (const std::string& text :
         std::vector<std::string>{"", std::string("a.b"), good + ".x", std::string("..."),
                                  makeToken(jwt::kHS256Header, "[1]", crypto::Digest::SHA256),
                                  makeToken(jwt::kHS256Header, "not json", crypto::Digest::SHA256),
                                  makeToken("[]", R"({"a":1})", crypto::Digest::SHA256), good + "=="}) {
        auto result = jwt::Validate(text, kKey, at(0));
        EXPECT_FALSE(result) << text;
    }
}

}  // namespace
