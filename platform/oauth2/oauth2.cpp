// Authorization URL, form encoding and the code exchange.

#include "platform/oauth2/oauth2.hpp"
#include "platform/oauth2/internal.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace oauth2 {
namespace {

std::string formEscape(std::string_view text) {
    // "+" is not an unreserved character and becomes %2B, so it stays distinct from an encoded
    // blank: "a b+c" gives "a+b%2Bc".
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

}  // namespace

// Picks the decoder by media type: the two form-like types are read as a query, and any other
// type, also an empty one, as JSON. Both ways fill the same Token and meet at the access token
// check at the end.
errors::Result<Token> parseToken(const Response& response) {
    Token token;
    const std::string type = text::MediaType(response.content_type);
    if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
        // Checked first because params_view throws on a malformed query, while callers expect
        // failures as error values.
        if (!boost::urls::parse_query(response.body)) return errors::Error::New("oauth2: cannot parse token response");
        const boost::urls::params_view query(response.body);  // decodes "+" as a blank
        for (const auto& param : query) {
            // When a name is repeated, the last value wins.
            if (param.key == "access_token") token.AccessToken = param.value;
            if (param.key == "token_type") token.TokenType = param.value;
            if (param.key == "refresh_token") token.RefreshToken = param.value;
            if (param.key == "expires_in") {
                int64_t n = 0;
                // Text that does not begin with a number, or a number beyond int64_t, leaves n at
                // 0; a bad lifetime does not fail the reply.
                std::from_chars(param.value.data(), param.value.data() + param.value.size(), n);
                token.ExpiresIn = n;
            }
        }
    } else {
        boost::system::error_code ec;
        boost::json::value value = boost::json::parse(response.body, ec);
        if (ec || !value.is_object()) return errors::Error::New("oauth2: cannot parse token response");
        const auto& object = value.get_object();
        // A member that is absent or not a string reads as empty, so a numeric "access_token" ends
        // in the missing-token error below.
        auto text = [&](std::string_view key) -> std::string {
            const auto* member = object.if_contains(key);
            return member != nullptr && member->is_string() ? std::string(member->get_string()) : std::string();
        };
        token.AccessToken = text("access_token");
        token.TokenType = text("token_type");
        token.RefreshToken = text("refresh_token");
        if (const auto* expires = object.if_contains("expires_in")) {
            if (expires->is_int64()) token.ExpiresIn = expires->get_int64();
            if (expires->is_uint64()) token.ExpiresIn = static_cast<int64_t>(expires->get_uint64());
            // A fraction or an exponent makes the JSON number a double; the final cast drops the
            // fraction, so 3599.9 becomes 3599.
            if (expires->is_double()) {
                // Saturated, and NaN as 0: converting a value outside the range would be undefined.
                constexpr double kLimit = 9223372036854775808.0;  // 2^63
                const double seconds = expires->get_double();
                // The two bounds differ on purpose: 2^63 itself does not fit int64_t and is caught
                // by >=, while -2^63 does fit and passes the < test to the plain cast. NaN has to
                // go first, since every comparison with it is false.
                if (std::isnan(seconds))
                    token.ExpiresIn = 0;
                else if (seconds >= kLimit)
                    token.ExpiresIn = std::numeric_limits<int64_t>::max();
                else if (seconds < -kLimit)
                    token.ExpiresIn = std::numeric_limits<int64_t>::min();
                else
                    token.ExpiresIn = static_cast<int64_t>(seconds);
            }
        }
    }
    if (token.AccessToken.empty()) return errors::Error::New("oauth2: server response missing access_token");
    return token;
}

std::string EncodeForm(Values values) {
    // Sorts the function's own copy by the raw names, before escaping. The pairs b=2, a="x y", b=1
    // come out as "a=x+y&b=2&b=1": the two b keep their order.
    std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : values) {
        // After the first pair out holds at least "=", so the separator is right even when a name
        // and its value are both empty.
        if (!out.empty()) out += '&';
        out += formEscape(name);
        out += '=';
        out += formEscape(value);
    }
    return out;
}

std::string AuthCodeURL(const Config& config, std::string_view state, std::string_view access_type) {
    // The order in which parameters are added here does not matter, since EncodeForm sorts them.
    Values query{{"access_type", std::string(access_type)}, {"client_id", config.ClientID}, {"response_type", "code"}};
    if (!config.RedirectURL.empty()) query.emplace_back("redirect_uri", config.RedirectURL);
    if (!config.Scopes.empty()) {
        std::string scope;
        for (const auto& s : config.Scopes) {
            // The scopes become one value joined by blanks, which the form encoding then writes as
            // "+": "openid" and "email" give "scope=openid+email".
            if (!scope.empty()) scope += ' ';
            scope += s;
        }
        query.emplace_back("scope", scope);
    }
    if (!state.empty()) query.emplace_back("state", std::string(state));
    // An endpoint "/auth?x=1" continues with "&access_type=...", and a plain "/auth" with
    // "?access_type=...".
    const char joiner = config.AuthURL.find('?') == std::string::npos ? '?' : '&';
    return config.AuthURL + joiner + EncodeForm(std::move(query));
}

errors::Result<Token> Exchange(const Config& config, std::string_view code, const Limits& limits) {
    Values form{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
    // The token endpoint compares this with the redirect_uri of the authorization request. Both
    // come from config.RedirectURL and both are left out when it is empty, so change the two
    // places together.
    if (!config.RedirectURL.empty()) form.emplace_back("redirect_uri", config.RedirectURL);
    form.emplace_back("client_id", config.ClientID);
    form.emplace_back("client_secret", config.ClientSecret);

    auto response = PostForm(config.TokenURL, form, limits);
    if (!response) return errors::Error::Wrap("oauth2: token request failed: %w", response.error());
    // Redirects are not followed by the HTTP client, so a 3xx reply also ends here as an error.
    if (response->status < 200 || response->status > 299) {
        // The body can be as long as limits.max_body_bytes; the error text takes its first 512
        // bytes at most.
        std::string body = response->body.substr(0, 512);
        return errors::Error::New("oauth2: cannot fetch token: status " + std::to_string(response->status) +
                                  "; response: " + body);
    }
    // A 2xx status alone is not success: the body must still decode and carry an access token.
    return parseToken(*response);
}

}  // namespace oauth2
