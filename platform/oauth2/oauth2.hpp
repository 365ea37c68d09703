#pragma once
// The authorization-code flow of OAuth 2.0 as a client: the authorization URL, the code exchange at the
// token endpoint (client credentials in the form body), and a small HTTP client over libcurl for the
// token request and for calls that carry the obtained access token as "Bearer".
//
// Every request has a connect limit and a total limit of 10 seconds, verifies TLS peers and host names,
// follows no redirects and speaks only http and https. Nothing throws; failures are error values.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace oauth2 {

using Values = std::vector<std::pair<std::string, std::string>>;

// Form encoding of name/value pairs, sorted by name (stable for repeated names): unreserved characters
// stay, a blank becomes "+", everything else is %XX with upper-case hex digits.
std::string EncodeForm(Values values);

struct Response {
    long status = 0;
    std::string content_type;
    std::string body;
};

// Limits of one request; the defaults are the ones every caller in the system uses.
struct Limits {
    long connect_timeout_seconds = 10;
    long total_timeout_seconds = 10;
    size_t max_body_bytes = 1 << 20;  // larger replies are an error, not a memory sink
};

// POST with an "application/x-www-form-urlencoded" body. Any HTTP status is a response, not an error.
errors::Result<Response> PostForm(std::string_view url, const Values& form, const Limits& limits = {});
// GET with "Authorization: Bearer <token>". Any HTTP status is a response, not an error.
errors::Result<Response> GetWithBearer(std::string_view url, std::string_view token, const Limits& limits = {});

struct Config {
    std::string ClientID;
    std::string ClientSecret;
    std::string RedirectURL;
    std::vector<std::string> Scopes;
    std::string AuthURL;
    std::string TokenURL;
};

struct Token {
    std::string AccessToken;
    std::string TokenType;
    std::string RefreshToken;
    int64_t ExpiresIn = 0;
};

// The authorization endpoint with the query "access_type", "client_id", "redirect_uri" (when set),
// "response_type" = "code", "scope" (scopes joined by blanks, when any) and "state" (when non-empty),
// sorted and form-encoded; joined with "&" when the endpoint already has a query.
std::string AuthCodeURL(const Config& config, std::string_view state, std::string_view access_type = "online");

// Exchanges an authorization code at the token endpoint. A non-2xx reply, an undecodable reply or one
// without "access_token" is an error (its text never contains the client secret).
errors::Result<Token> Exchange(const Config& config, std::string_view code, const Limits& limits = {});

// An HTTP client that sends the token it holds as "Bearer" on every request.
class TokenClient {
  public:
    explicit TokenClient(Token token, Limits limits = {}) : token_(std::move(token)), limits_(limits) {}
    errors::Result<Response> Get(std::string_view url) const { return GetWithBearer(url, token_.AccessToken, limits_); }
    const Token& token() const { return token_; }

  private:
    Token token_;
    Limits limits_;
};

}  // namespace oauth2
