// The two Google sign-in endpoints of AuthHandler. Failures of the callback are answered with JSON, not
// with a redirect to the front end.

#include <chrono>

#include "app/config/config.hpp"
#include "app/delivery/web/api/public/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace publicapi {
namespace {

constexpr const char* kStateCookie = "oauth_state";

}  // namespace

errors::Status AuthHandler::GoogleLogin(http::Ctx& c) const {
    auto state = service_->GenerateOAuthState();
    if (!state) return fail(c, state.error());
    const auto expires = std::chrono::system_clock::now() + std::chrono::minutes(10);
    c.AddHeader("Set-Cookie", CookieText({kStateCookie, *state, expires, true, production()}));
    return c.Redirect(service_->GetGoogleAuthURL(*state), 303);
}

errors::Status AuthHandler::GoogleCallback(http::Ctx& c) const {
    const std::string expected = c.Cookie(kStateCookie);
    if (expected.empty() || expected != c.Query("state")) return fail(c, responseErrors::ErrOAuthState);

    // The state is spent from here on, whatever the outcome.
    const auto past = std::chrono::system_clock::now() - std::chrono::hours(1);
    c.AddHeader("Set-Cookie", CookieText({kStateCookie, "", past, true, production()}));

    const std::string code = c.Query("code");
    if (code.empty()) return fail(c, responseErrors::ErrInvalidBody);

    auto signIn = service_->HandleGoogleCallback(code);
    if (!signIn) {
        logging::Plain("Google OAuth callback error: ", signIn.error().Message());
        return fail(c, signIn.error());
    }
    noteClient(c, signIn->RefreshToken);
    setAuthCookies(c, signIn->Response.AccessToken, signIn->RefreshToken);
    const std::string lang = signIn->Response.User ? signIn->Response.User->Lang : std::string();
    // The stored language is whatever the account was given; as one encoded path segment it can neither
    // break the Location header nor add a path, query or fragment of its own.
    return c.Redirect(cfg_->App.BaseURL + "/" + text::PathSegment(lang).value_or("en"), 303);
}

}  // namespace publicapi
