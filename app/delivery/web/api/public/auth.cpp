/*
 * Handles sign-in, registration, password reset, token renewal and sign-out. Handlers that take
 * input decode the named fields, refuse empty required ones before calling the service, and turn
 * its errors into translated replies. Where the service issues tokens, the order is the same: note
 * the client for the new refresh token, set the cookies, write the body. Login also brackets the
 * service call with the sign-in limits, and Me answers from the request values alone.
 */
#include "app/delivery/web/api/public/auth.hpp"

#include <boost/json.hpp>

#include "app/config/config.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/response/response.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/log/log.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace publicapi {
namespace rerr = responseErrors;
using Clock = std::chrono::system_clock;

namespace {

std::string field(const BodyFields& fields, std::string_view key) {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

}  // namespace

// Name and value are written unquoted and unescaped, so a value must not contain a semicolon,
// which would end it and start an attribute.
std::string CookieText(const Cookie& cookie) {
    std::string text = cookie.name + "=" + cookie.value;
    text += "; expires=" + timefmt::HTTPDate(cookie.expires);
    text += "; path=/";
    if (cookie.httpOnly) text += "; HttpOnly";
    if (cookie.secure) text += "; secure";
    text += "; SameSite=Lax";
    return text;
}

bool AuthHandler::production() const { return cfg_->App.Production(); }

errors::Status AuthHandler::fail(http::Ctx& c, const errors::Error& err) const { return response::WriteError(c, err); }

errors::Status AuthHandler::message(http::Ctx& c, int status, std::string_view key) const {
    boost::json::object body;
    body["message"] = i18n::T_(c, key);
    c.Status(status);
    return c.JSON(body);
}

void AuthHandler::setAuthCookies(http::Ctx& c, std::string_view accessToken, std::string_view refreshToken) const {
    auto now = Clock::now();
    // Browsers do not send secure cookies over plain http, so the attribute is set in production
    // only and a local http setup can still sign in.
    bool secure = production();
    auto accessExpiry = now + std::chrono::seconds(cfg_->Auth.JWTExpiration);
    c.AddHeader("Set-Cookie", CookieText({"access_token", std::string(accessToken), accessExpiry, true, secure}));
    // An empty refresh token sends no cookie, so one the browser already has stays valid for it;
    // sending an empty value would overwrite it.
    if (!refreshToken.empty()) {
        c.AddHeader("Set-Cookie", CookieText({"refresh_token", std::string(refreshToken),
                                              now + std::chrono::seconds(cfg_->Auth.RefreshExpiration), true, secure}));
    }
    // This one is readable by page scripts, which cannot see the HttpOnly tokens. It holds no
    // secret and expires together with the access token, so a page does not take the user for
    // signed in longer than that token lasts.
    c.AddHeader("Set-Cookie", CookieText({"is_authenticated", "1", accessExpiry, false, secure}));
}

void AuthHandler::clearAuthCookies(http::Ctx& c) const {
    // A browser deletes a cookie when it receives the same name and path with a past expiry, so
    // the names here must match those in setAuthCookies. A full hour leaves room for a client
    // clock that runs behind.
    auto past = Clock::now() - std::chrono::hours(1);
    bool secure = production();
    c.AddHeader("Set-Cookie", CookieText({"access_token", "", past, true, secure}));
    c.AddHeader("Set-Cookie", CookieText({"refresh_token", "", past, true, secure}));
    c.AddHeader("Set-Cookie", CookieText({"is_authenticated", "", past, false, secure}));
}

errors::Status AuthHandler::Login(http::Ctx& c) const {
    auto body = DecodeBody(c, {"email", "password"});
    if (!body) return fail(c, body.error());
    model::LoginRequest request{field(*body, "email"), field(*body, "password")};
    if (request.Email.empty() || request.Password.empty()) return fail(c, rerr::ErrEmailPasswordRequired);
    // Every attempt counts as a failure until it succeeds, whatever the account, so the throttled reply
    // tells nothing about it.
    if (auto wait = limits_ ? limits_->SignInAttempt(c, request.Email) : std::nullopt) {
        app_metrics::CountSignIn(app_metrics::SignInOutcome::Throttled);
        return middleware::WriteTooManyRequests(c, *wait);
    }
    auto result = service_->Login(request);
    // Returns without SignInSucceeded, so the attempt counted above remains a failure.
    if (!result) return fail(c, result.error());
    if (limits_) limits_->SignInSucceeded(c, request.Email);
    noteClient(c, result->RefreshToken);
    setAuthCookies(c, result->Response.AccessToken, result->RefreshToken);
    c.Status(200);
    return c.JSON(result->Response.ToJSON());
}

errors::Status AuthHandler::Register(http::Ctx& c) const {
    auto body =
        DecodeBody(c, {"error_msg", "email", "password", "confirm_password", "first_name", "last_name", "lang"});
    if (!body) return fail(c, body.error());
    model::RegisterRequest request;
    request.ErrorMsg = field(*body, "error_msg");
    request.Email = field(*body, "email");
    request.Password = field(*body, "password");
    request.ConfirmPassword = field(*body, "confirm_password");
    request.FirstName = field(*body, "first_name");
    request.LastName = field(*body, "last_name");
    request.Lang = field(*body, "lang");
    // Names are checked first, so a wholly empty form is answered with the name error. The
    // confirmation password is not compared here but passed on to the service.
    if (request.FirstName.empty() || request.LastName.empty()) return fail(c, rerr::ErrFirstLastNameRequired);
    if (request.Email.empty() || request.Password.empty()) return fail(c, rerr::ErrEmailPasswordRequired);
    if (auto st = service_->Register(request); !st) {
        logging::Plain("Register error: ", st.error().Message());
        return fail(c, st.error());
    }
    // No tokens are issued and no cookies set; the user is signed in only when
    // CompleteRegistration receives a valid token.
    return message(c, 201, "auth.auth_registration_successful");
}

errors::Status AuthHandler::CompleteRegistration(http::Ctx& c) const {
    auto body = DecodeBody(c, {"token"});
    if (!body) return fail(c, body.error());
    model::CompleteRegistrationRequest request{field(*body, "token")};
    if (request.Token.empty()) return fail(c, rerr::ErrTokenRequired);
    auto result = service_->CompleteRegistration(request);
    if (!result) return fail(c, result.error());
    noteClient(c, result->RefreshToken);
    setAuthCookies(c, result->Response.AccessToken, result->RefreshToken);
    c.Status(201);
    return c.JSON(result->Response.ToJSON());
}

errors::Status AuthHandler::ForgotPassword(http::Ctx& c) const {
    auto body = DecodeBody(c, {"email"});
    if (!body) return fail(c, body.error());
    std::string email = field(*body, "email");
    if (email.empty()) return fail(c, rerr::ErrEmailRequired);
    // The error is logged and then dropped, so the client cannot tell a failed request from a
    // successful one.
    if (auto st = service_->RequestPasswordReset(email); !st) {
        logging::Plain("Password reset request error: ", st.error().Message());
    }
    // The same reply whether or not the address exists or a mail went out.
    return message(c, 200, "auth.auth_if_account_exists");
}

errors::Status AuthHandler::ResetPassword(http::Ctx& c) const {
    auto body = DecodeBody(c, {"token", "password"});
    if (!body) return fail(c, body.error());
    model::ResetPasswordRequest request{field(*body, "token"), field(*body, "password")};
    if (request.Token.empty() || request.Password.empty()) return fail(c, rerr::ErrTokenPasswordRequired);
    // A reset does not sign the user in: no cookies are set, and the new password is used at the
    // next Login.
    if (auto st = service_->ResetPassword(request.Token, request.Password); !st) return fail(c, st.error());
    return message(c, 200, "auth.auth_password_reset_successfully");
}

errors::Status AuthHandler::Logout(http::Ctx& c) const {
    std::string refreshToken = c.Cookie("refresh_token");
    if (!refreshToken.empty()) service_->RevokeRefreshToken(refreshToken);
    // Cleared with or without a token to revoke, so signing out twice gives the same reply.
    clearAuthCookies(c);
    return message(c, 200, "auth.auth_logged_out_successfully");
}

errors::Status AuthHandler::RefreshToken(http::Ctx& c) const {
    std::string token = c.Cookie("refresh_token");
    if (token.empty()) {
        // The cookie wins; the body serves clients that keep the token themselves. A body that
        // cannot be decoded is not reported as such but ends in the "token required" error below.
        if (auto body = DecodeBody(c, {"refresh_token"})) token = field(*body, "refresh_token");
    }
    if (token.empty()) return fail(c, rerr::ErrRefreshTokenRequired);
    auto result = service_->RefreshToken(token);
    if (!result) {
        // After any failed renewal the cookies are removed, so the browser does not go on
        // presenting a token that was turned down.
        clearAuthCookies(c);
        return fail(c, result.error());
    }
    noteClient(c, result->RefreshToken);
    // The cookies are replaced with the pair just issued, so the next renewal presents the new
    // refresh token.
    setAuthCookies(c, result->Response.AccessToken, result->RefreshToken);
    c.Status(200);
    return c.JSON(result->Response.ToJSON());
}

errors::Status AuthHandler::Me(http::Ctx& c) const {
    const std::any* value = c.Local("user");
    const auto* user = value ? std::any_cast<std::shared_ptr<const model::UserSession>>(value) : nullptr;
    // Two cases mean not signed in: no value of this exact type was stored, or the stored pointer
    // is itself null. Testing only the first would dereference a null session below.
    if (user == nullptr || *user == nullptr) return fail(c, rerr::ErrNotAuthenticated);
    boost::json::object body;
    body["user"] = (*user)->ToJSON();
    c.Status(200);
    return c.JSON(body);
}

}  // namespace publicapi
