/*
 * Checks the string building of the OAuth 2.0 client without any network: the authorization URL
 * and the form encoding of key-value pairs. A helper supplies a full config, which the tests use
 * whole or strip down. Results are compared as complete strings, so the order of parameters counts
 * as much as their escaping.
 */
#include "platform/oauth2/oauth2.hpp"

#include <gtest/gtest.h>

namespace {

oauth2::Config googleLike() {
    oauth2::Config c;
    c.ClientID = "client-1.apps";
    c.ClientSecret = "s3cret";
    c.RedirectURL = "http://localhost:3000/api/v1/public/auth/google/callback";
    // Two scopes, so that the joining space shows up as a plus in the query.
    c.Scopes = {"https://www.googleapis.com/auth/userinfo.email", "https://www.googleapis.com/auth/userinfo.profile"};
    c.AuthURL = "https://accounts.example.test/o/oauth2/auth";
    return c;
}

TEST(AuthCodeURL, SortedFormEncodedParameters) {
    EXPECT_EQ(oauth2::AuthCodeURL(googleLike(), "0123456789abcdef0123456789abcdef"),
              "https://accounts.example.test/o/oauth2/auth?access_type=online&client_id=client-1.apps"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2Fcallback"
              "&response_type=code"
              "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
              "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile"
              "&state=0123456789abcdef0123456789abcdef");
}

TEST(AuthCodeURL, OptionalParametersLeftOut) {
    oauth2::Config c = googleLike();
    // An empty field drops out together with its name.
    c.RedirectURL.clear();
    c.Scopes.clear();
    EXPECT_EQ(oauth2::AuthCodeURL(c, ""),
              "https://accounts.example.test/o/oauth2/auth?access_type=online&client_id=client-1.apps"
              "&response_type=code");
    // The URL already has a query, so the parameters must follow with & and not a second question
    // mark.
    c.AuthURL = "https://accounts.example.test/auth?hd=example.test";
    EXPECT_EQ(oauth2::AuthCodeURL(c, "x y"),
              "https://accounts.example.test/auth?hd=example.test&access_type=online&client_id=client-1.apps"
              "&response_type=code&state=x+y");
}

TEST(EncodeForm, EscapesEverythingButUnreserved) {
    // Keys z, a, m come out as a, m, z, and the empty value keeps its "m=".
    EXPECT_EQ(oauth2::EncodeForm({{"z", "a+b c&d=e/é"}, {"a", "-._~"}, {"m", ""}}),
              "a=-._~&m=&z=a%2Bb+c%26d%3De%2F%C3%A9");
}

}  // namespace
