/*
 * Checks the crypto helpers against fixed vectors, round trips and inputs that must be refused.
 * The tests share no state and run in any order. Random and salted results have no fixed value, so
 * they are checked by length, alphabet, prefix or a later compare. Binary inputs are built with an
 * explicit length, because a plain C string would end at its first NUL.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Crypto, DigestsAgainstKnownVectors) {
    EXPECT_EQ(crypto::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231, test case 2.
    EXPECT_EQ(crypto::Hex(crypto::HMAC(crypto::Digest::SHA256, "Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(crypto::Hex(crypto::HMAC(crypto::Digest::SHA384, "Jefe", "what do ya want for nothing?")),
              "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
    // HMAC returns raw bytes, so the size is the digest's own: 64 for SHA-512, half its hex
    // length.
    EXPECT_EQ(crypto::HMAC(crypto::Digest::SHA512, "Jefe", "x").size(), 64u);
    // An empty key is accepted and still gives a full-length MAC.
    EXPECT_EQ(crypto::HMAC(crypto::Digest::SHA256, "", "x").size(), 32u);
}

TEST(Crypto, RandomHexIsFreshLowercaseHex) {
    auto a = crypto::RandomHex(32);
    auto b = crypto::RandomHex(32);
    ASSERT_TRUE(a && b);
    // The argument counts bytes, and each byte becomes two hex digits: 32 gives 64.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(Crypto, Base64URLRoundTripAndStrictDecoding) {
    for (const std::string& s :
         std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xfb\xff\xfe", 3)}) {
        auto enc = crypto::Base64URLEncode(s);
        EXPECT_EQ(enc.find_first_of("=+/"), std::string::npos) << enc;
        auto dec = crypto::Base64URLDecode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(*dec, s);
    }
    // The bits of fb ff regroup as 111110 111111 1111(00), that is 62, 63 and 60: "-", "_" and
    // "8".
    EXPECT_EQ(crypto::Base64URLEncode(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_FALSE(crypto::Base64URLDecode("Zg=="));  // padding
    EXPECT_FALSE(crypto::Base64URLDecode("Zm+v"));  // standard alphabet
    EXPECT_FALSE(crypto::Base64URLDecode("Z"));     // impossible length
    // "h" is 33, 100001, and its low four bits belong to no byte; "Zg" is the one accepted
    // spelling of "f".
    EXPECT_FALSE(crypto::Base64URLDecode("Zh"));    // unused bits set
}

TEST(Crypto, Base64EncodeIsPaddedStandardAlphabet) {
    const struct {
        std::string bytes;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xfe", 3), "+//+"},
        {std::string("\0user\0secret", 12), "AHMyIYPRs7KhncL7"},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::Base64Encode(c.bytes), c.encoded) << c.encoded;
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(crypto::ConstantTimeEqual("abc", "abc"));
    EXPECT_TRUE(crypto::ConstantTimeEqual("", ""));
    EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "abd"));
    EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
}

TEST(Bcrypt, HashesVerifyAndRefusals) {
    // Cost 4, bcrypt's lowest, means 2^4 rounds and keeps the test quick.
    auto hash = crypto::BcryptHash("Secret1234", 4);
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ(hash->rfind("$2b$04$", 0), 0u);
    EXPECT_TRUE(crypto::BcryptCompare(*hash, "Secret1234"));
    EXPECT_FALSE(crypto::BcryptCompare(*hash, "Secret1235"));
    // A malformed stored hash compares as false, just like a wrong password.
    EXPECT_FALSE(crypto::BcryptCompare("", "Secret1234"));
    EXPECT_FALSE(crypto::BcryptCompare("not a hash", "Secret1234"));
    EXPECT_FALSE(crypto::BcryptCompare("$2b$04$short", "Secret1234"));

    auto cost10 = crypto::BcryptHash("Secret1234");
    ASSERT_TRUE(cost10);
    EXPECT_EQ(cost10->rfind("$2b$10$", 0), 0u);

    // 72 bytes is the most bcrypt reads of a password, so this is the longest one accepted; 73 is
    // an error rather than a silent cut.
    std::string at72(72, 'a');
    auto h72 = crypto::BcryptHash(at72, 4);
    ASSERT_TRUE(h72);
    EXPECT_TRUE(crypto::BcryptCompare(*h72, at72));
    // libxcrypt alone would accept this longer password against the 72-byte hash.
    EXPECT_FALSE(crypto::BcryptCompare(*h72, at72 + "b"));
    auto h73 = crypto::BcryptHash(std::string(73, 'a'), 4);
    ASSERT_FALSE(h73);
    EXPECT_EQ(h73.error().Message(), "bcrypt: password length exceeds 72 bytes");
    // A NUL inside the password is refused too: read as a C string, these ten bytes would shrink
    // to "Abc".
    EXPECT_FALSE(crypto::BcryptHash(std::string("Abc\0def123", 10), 4));
}

}  // namespace
