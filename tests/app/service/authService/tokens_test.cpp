// Access tokens and the password rule, without a database.

#include "app/service/authService/authService.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/service/authService/internal.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/support/auth_service_peer/auth_service_peer.hpp"

namespace {

namespace rerr = responseErrors;
using Peer = authService::AuthServiceTestPeer;
using Clock = std::chrono::system_clock;

// The default secret is also the key used for the hand-signed tokens below, so a service built
// with the defaults accepts their signatures. The lifetime counts in seconds: 900 puts exp 900
// after iat, and 0 makes the two equal.
config::Config testConfig(std::string secret = "unit-secret", int64_t lifetime = 900) {
    config::Config cfg;
    cfg.Auth.JWTSecret = std::move(secret);
    cfg.Auth.JWTExpiration = lifetime;
    cfg.Auth.RefreshExpiration = 3600;
    return cfg;
}

model::Customer customer() {
    model::Customer c;
    c.ID = 42;
    c.Email = "ann<x>@example.com";
    c.Role = "admin";
    c.FirstName = "Ann";
    c.LastName = "Lee";
    return c;
}

// Takes the text between the first and second dot: for "h.p.s" the dots are at 1 and 3, so
// substr(2, 1) gives "p". The decoded result is dereferenced unchecked, so the caller must pass a
// token with two dots and a valid base64url payload.
std::string payloadOf(const std::string& token) {
    size_t first = token.find('.');
    size_t second = token.find('.', first + 1);
    return *crypto::Base64URLDecode(token.substr(first + 1, second - first - 1));
}

// Builds a token by hand, so a test can choose claims and headers that GenerateAccessToken would
// not produce. The HMAC covers the encoded "header.payload" text, not the raw JSON. The digest is
// a separate argument and is not derived from the header, so the caller must keep it in step with
// "alg".
std::string sign(std::string_view header, std::string_view payload, crypto::Digest digest, std::string_view key) {
    std::string input = crypto::Base64URLEncode(header) + "." + crypto::Base64URLEncode(payload);
    return input + "." + crypto::Base64URLEncode(crypto::HMAC(digest, key, input));
}

TEST(AccessToken, ClaimsInOrderAndRoundTrip) {
    authService::AuthService service(nullptr, testConfig());
    // The clock is read in whole seconds on both sides of the call, so iat can be checked as a
    // range; comparing with one reading would fail whenever a second ticks over in between.
    int64_t before = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    auto token = Peer::GenerateAccessToken(service, customer());
    ASSERT_TRUE(token) << token.error().Message();
    int64_t after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();

    EXPECT_EQ(token->substr(0, token->find('.')), crypto::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})"));
    std::string payload = payloadOf(*token);
    auto iat = boost::json::parse(payload).as_object().at("iat").as_int64();
    ASSERT_GE(iat, before);
    ASSERT_LE(iat, after);
    // Comparing the whole text, not parsed fields, pins the claim order and the escaping as well
    // as the values. The iat read from the token is fed back in, so exp must be exactly iat + 900.
    EXPECT_EQ(payload,
              R"({"user_id":42,"email":"ann\u003cx\u003e@example.com","username":"ann\u003cx\u003e@example.com",)"
              R"("customer_role":"admin","first_name":"Ann","last_name":"Lee","exp":)" +
                  std::to_string(iat + 900) + R"(,"iat":)" + std::to_string(iat) + "}");

    auto claims = service.ValidateToken(*token);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->UserID, 42u);
    // The customer has no separate user name, so the email fills both claims.
    EXPECT_EQ(claims->Username, claims->Email);
    EXPECT_EQ(claims->Role, "admin");
    EXPECT_EQ(claims->GetExpirationTime(), iat + 900);
}

TEST(AccessToken, RefusalsAndExpiry) {
    authService::AuthService service(nullptr, testConfig());
    auto valid = *Peer::GenerateAccessToken(service, customer());
    std::string payload = payloadOf(valid);

    struct Case {
        const char* name;
        std::string token;
        // Null means the token must be accepted; otherwise this is the error the refusal must
        // match.
        const errors::Error* expected;
    };
    // An exp of 1000 seconds after the epoch lies in 1970, so this token is correctly signed but
    // long expired.
    std::string expired =
        sign(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":42,"exp":1000})", crypto::Digest::SHA256, "unit-secret");
    std::string expiredDamaged = expired;
    // A 32-byte signature encodes to 43 characters, and the last one carries only four significant
    // bits, so a change there could decode to the same bytes. The third from the end carries six,
    // so flipping its low bit always spoils the signature.
    expiredDamaged[expiredDamaged.size() - 3] ^= 1;
    std::string tampered = valid;
    tampered[tampered.size() - 3] ^= 1;
    std::string rs256 = crypto::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                        crypto::Base64URLEncode(payload) + "." + crypto::Base64URLEncode("sig");
    std::string none = crypto::Base64URLEncode(R"({"alg":"none"})") + "." + crypto::Base64URLEncode(payload) + ".";
    // The two expired entries fix the order of checks: a damaged signature gives ErrInvalidToken
    // even when exp has passed, so expiry is reported only for genuine tokens. The nbf of
    // 99999999999 falls some three thousand years ahead and is refused, while an exp of 1e300, far
    // beyond the int64 range, must count as a distant future and not wrap into the past. All three
    // HMAC sizes are accepted with the right secret.
    Case cases[] = {
        {"HS512 with the secret", sign(R"({"alg":"HS512"})", payload, crypto::Digest::SHA512, "unit-secret"), nullptr},
        {"HS384 with the secret", sign(R"({"alg":"HS384"})", payload, crypto::Digest::SHA384, "unit-secret"), nullptr},
        {"other secret", sign(R"({"alg":"HS256"})", payload, crypto::Digest::SHA256, "other"), &rerr::ErrInvalidToken},
        {"tampered signature", tampered, &rerr::ErrInvalidToken},
        {"alg none", none, &rerr::ErrInvalidToken},
        {"RS256", rs256, &rerr::ErrInvalidToken},
        {"expired, genuine", expired, &rerr::ErrTokenExpired},
        {"expired, damaged signature", expiredDamaged, &rerr::ErrInvalidToken},
        {"future nbf",
         sign(R"({"alg":"HS256"})", R"({"user_id":1,"nbf":99999999999})", crypto::Digest::SHA256, "unit-secret"),
         &rerr::ErrInvalidToken},
        {"user_id text", sign(R"({"alg":"HS256"})", R"({"user_id":"42"})", crypto::Digest::SHA256, "unit-secret"),
         &rerr::ErrInvalidToken},
        {"far future exp",
         sign(R"({"alg":"HS256"})", R"({"user_id":1,"exp":1e300})", crypto::Digest::SHA256, "unit-secret"), nullptr},
        {"garbage", "abc", &rerr::ErrInvalidToken},
        {"empty", "", &rerr::ErrInvalidToken},
    };
    for (const auto& c : cases) {
        auto result = service.ValidateToken(c.token);
        if (c.expected == nullptr) {
            EXPECT_TRUE(result) << c.name;
        } else {
            // The fatal check must come first, because error() is only meaningful on a failed
            // result.
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().Is(*c.expected)) << c.name << ": " << result.error().Message();
        }
    }

    // With a lifetime of 0, exp equals iat, so the token is already expired in the second it was
    // issued: reaching exp is enough, it need not be passed.
    authService::AuthService instant(nullptr, testConfig("unit-secret", 0));
    auto born = instant.ValidateToken(*Peer::GenerateAccessToken(instant, customer()));
    ASSERT_FALSE(born);
    EXPECT_TRUE(born.error().Is(rerr::ErrTokenExpired));
}

TEST(AccessToken, EmptySecretNeitherSignsNorValidates) {
    authService::AuthService keyless(nullptr, testConfig(""));
    EXPECT_FALSE(Peer::GenerateAccessToken(keyless, customer()));
    // A token signed with an empty HMAC key is refused too.
    std::string token = sign(R"({"alg":"HS256"})", R"({"user_id":1})", crypto::Digest::SHA256, "");
    auto result = keyless.ValidateToken(token);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(rerr::ErrInvalidToken));
}

TEST(Tokens, HashAndOneTimeTokens) {
    // This is the published SHA-256 test vector for "abc", so it pins both the algorithm and the
    // lowercase hex form.
    EXPECT_EQ(authService::hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    authService::AuthService service(nullptr, testConfig());
    auto a = Peer::GenerateVerificationToken(service);
    ASSERT_TRUE(a);
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The rule wants at least ten characters with a digit, an uppercase and a lowercase letter. Length
// counts code points, not bytes: seven two-byte letters plus "aA1" make 10 characters in 17 bytes
// and pass, while six make 9 in 15 bytes and fail.
TEST(PasswordRule, Table) {
    // Some literals are split in two because a hex escape swallows every hex digit after it:
    // without the break, "aA1" would be read as part of \xa9.
    struct Case {
        std::string password;
        bool valid;
    } cases[] = {
        {"Abcdefgh12", true},
        {"Abcdefgh1", false},         // 9 characters
        {"Abcdefghij", false},        // no digit
        {"abcdefgh12", false},        // no uppercase
        {"ABCDEFGH12", false},        // no lowercase
        {"Abcdefgh\xd9\xa3x", true},  // ARABIC-INDIC DIGIT THREE counts as a digit
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "aA1",
         true},  // 10 characters
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "aA1",
         false},                 // 9 characters in 15 bytes
        {"Abcdefgh12\n", true},  // one final line feed is allowed
        {"Abcdefgh12\n\n", false},
        {"Abcde\nfgh12", false},  // a line feed anywhere else is not
        {"\nAbcdefgh12", false},
        {"Abcdefgh12\r", true},  // a carriage return is an ordinary character
        {"Abc def gh12", true},
        {"Abcdefgh1\xff", false},  // not UTF-8
        {std::string(80, 'a') + "A1", true},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authService::validatePassword(c.password), c.valid) << c.password;
    }
}

}  // namespace
