// The OAuth 2.0 client against the Google stand-in over loopback sockets.

#include <gtest/gtest.h>

#include "platform/oauth2/oauth2.hpp"
#include "tests/support/google_stub/google_stub.hpp"

namespace {

// Gives each test its own stub server and a config whose token URL points at it, so a request
// count asserted in one test covers that test's calls alone.
class OAuth2Client : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = googlestub::Server::Start();
        ASSERT_TRUE(started.ok()) << started.error().Message();
        stub = std::move(started.value());
        config.ClientID = "client-1";
        // The space makes the encoding visible: the form body must carry it as s3cret+value.
        config.ClientSecret = "s3cret value";
        config.RedirectURL = "http://localhost:3000/cb";
        config.TokenURL = stub->TokenURL();
    }
    std::unique_ptr<googlestub::Server> stub;
    oauth2::Config config;
};

TEST_F(OAuth2Client, ExchangeSendsCredentialsInTheFormBody) {
    auto token = oauth2::Exchange(config, "code/1");
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(token->AccessToken, stub->LastAccessToken());
    EXPECT_EQ(token->TokenType, "Bearer");
    EXPECT_EQ(token->ExpiresIn, 3599);

    const auto requests = stub->Requests("/token");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    // The credentials travel in the body, so nothing may be sent as HTTP Basic as well.
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    // The keys come out in sorted order, which is what lets the whole body be compared as one
    // string.
    EXPECT_EQ(r.body,
              "client_id=client-1&client_secret=s3cret+value&code=code%2F1&grant_type=authorization_code"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fcb");
}

TEST_F(OAuth2Client, ExchangeFailures) {
    struct Case {
        const char* name;
        googlestub::Reply reply;
        const char* message_part;
    } cases[] = {
        {"refused", {400, R"({"error":"invalid_grant"})"}, "cannot fetch token: status 400"},
        {"no token", {200, R"({"token_type":"Bearer"})"}, "missing access_token"},
        {"not json", {200, "<html>"}, "cannot parse token response"},
    };
    // The replies fail at successive stages: the status, then the parsed fields, then the parsing
    // itself.
    for (const auto& c : cases) {
        stub->SetTokenReply(c.reply);
        auto token = oauth2::Exchange(config, "code");
        ASSERT_FALSE(token.ok()) << c.name;
        EXPECT_NE(token.error().Message().find(c.message_part), std::string::npos)
            << c.name << ": " << token.error().Message();
        // Looking for the part before the space catches the secret both as configured and as
        // form-encoded.
        EXPECT_EQ(token.error().Message().find("s3cret"), std::string::npos) << c.name;
    }
}

TEST_F(OAuth2Client, FormEncodedTokenReply) {
    // The body is form data, so %2B must decode to a plus, while expires_in has to become the
    // number 60.
    stub->SetTokenReply(googlestub::Reply{200, "access_token=abc%2Bd&token_type=bearer&expires_in=60",
                                          "application/x-www-form-urlencoded"});
    auto token = oauth2::Exchange(config, "code");
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(token->AccessToken, "abc+d");
    EXPECT_EQ(token->ExpiresIn, 60);
}

TEST_F(OAuth2Client, TokenClientSendsBearerAndReturnsAnyStatus) {
    auto token = oauth2::Exchange(config, "code");
    ASSERT_TRUE(token.ok());
    oauth2::TokenClient client(*token);
    auto ok = client.Get(stub->UserInfoURL());
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, googlestub::UserInfoJSON(googlestub::UserInfo{}));
    EXPECT_EQ(stub->Requests("/oauth2/v2/userinfo").back().Header("Authorization"), "Bearer " + token->AccessToken);

    // The stub never issued this token, so it answers 401. That is still an ok result: an error
    // means the transport failed, and callers must check the status themselves.
    oauth2::TokenClient stale(oauth2::Token{"other", "Bearer", "", 0});
    auto refused = stale.Get(stub->UserInfoURL());
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401);
}

TEST_F(OAuth2Client, TransportFailureIsAnError) {
    // Copied first, because the next line destroys the stub that supplies the URL.
    const std::string url = stub->TokenURL();
    stub.reset();  // nothing listens on that port any more
    config.TokenURL = url;
    auto token = oauth2::Exchange(config, "code");
    ASSERT_FALSE(token.ok());
    EXPECT_NE(token.error().Message().find("token request failed"), std::string::npos) << token.error().Message();

    // A scheme that is not HTTP must give an error instead of the content of a local file.
    auto unsupported = oauth2::GetWithBearer("file:///etc/passwd", "t");
    EXPECT_FALSE(unsupported.ok());
}

}  // namespace
