#pragma once
// The authentication endpoints under /api/v1/public/auth: sign-in, registration and its confirmation,
// password reset, sign-out, token refresh, Google sign-in and the current user; and the cookies they set.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/delivery/middleware/ratelimit/ratelimit.hpp"
#include "app/service/authService/authService.hpp"
#include "platform/http/http.hpp"

namespace config {
struct Config;
}

namespace publicapi {

// One Set-Cookie value: "name=value; expires=<IMF-fixdate>; path=/[; HttpOnly][; secure]; SameSite=Lax".
struct Cookie {
    std::string name;
    std::string value;
    std::chrono::system_clock::time_point expires;
    bool httpOnly = true;
    bool secure = false;
};
std::string CookieText(const Cookie& cookie);

// The fields of a request body, by listed key; body keys match without regard to case. JSON bodies
// ("application/json") give string members, the last non-null one per key (null changes nothing, any other
// type refuses the body); form bodies ("application/x-www-form-urlencoded", "multipart/form-data") give the
// last value per key. Any other or missing content type, or a body that does not decode, is ErrInvalidBody.
using BodyFields = std::map<std::string, std::string, std::less<>>;
errors::Result<BodyFields> DecodeBody(const http::Ctx& c, const std::vector<std::string_view>& keys);

class AuthHandler {
  public:
    // Without limits, nothing is throttled.
    AuthHandler(std::shared_ptr<const authService::AuthService> service, const config::Config& cfg,
                std::shared_ptr<const middleware::RateLimits> limits = nullptr)
        : service_(std::move(service)), cfg_(&cfg), limits_(std::move(limits)) {}

    errors::Status Login(http::Ctx& c) const;
    errors::Status Register(http::Ctx& c) const;
    errors::Status CompleteRegistration(http::Ctx& c) const;
    errors::Status ForgotPassword(http::Ctx& c) const;
    errors::Status ResetPassword(http::Ctx& c) const;
    errors::Status Logout(http::Ctx& c) const;
    errors::Status RefreshToken(http::Ctx& c) const;
    errors::Status Me(http::Ctx& c) const;

    // --- the signed-in user's own account (account.cpp); behind the guard but for ConfirmEmail and
    // ResendConfirmation ---
    // {current_password, new_password, confirm_password}: counted like a sign-in of the account.
    errors::Status ChangePassword(http::Ctx& c) const;
    errors::Status Sessions(http::Ctx& c) const;
    // The session id is the last segment of the path.
    errors::Status EndSession(http::Ctx& c) const;
    // Optional {"include_current": true}.
    errors::Status LogoutAll(http::Ctx& c) const;
    errors::Status ResendConfirmation(http::Ctx& c) const;
    // Mails a confirmation link to the new address.
    errors::Status ChangeEmail(http::Ctx& c) const;
    // Spends the link's token and switches the address; the caller's own session, if any, gets new cookies.
    errors::Status ConfirmEmail(http::Ctx& c) const;
    // Deletes the account and clears the sign-in cookies.
    errors::Status DeleteAccount(http::Ctx& c) const;

    // --- Google sign-in (google.cpp) ---
    // 303 to Google's authorization endpoint with a fresh state, which also goes into the "oauth_state" cookie.
    errors::Status GoogleLogin(http::Ctx& c) const;
    // Checks the state against the cookie and spends it, signs the user in with the code, then 303 to the
    // front end in the customer's language.
    errors::Status GoogleCallback(http::Ctx& c) const;

    // "access_token", then "refresh_token" (only when refreshToken is non-empty), then "is_authenticated".
    void setAuthCookies(http::Ctx& c, std::string_view accessToken, std::string_view refreshToken) const;
    // The same three names with empty values and an expiry one hour back.
    void clearAuthCookies(http::Ctx& c) const;

  private:
    bool production() const;
    // Stores the request's user agent and client address with the refresh token just handed out.
    void noteClient(const http::Ctx& c, std::string_view refreshToken) const;
    // {"error": translated message} with the error's status.
    errors::Status fail(http::Ctx& c, const errors::Error& err) const;
    // {"message": translated key} with the status.
    errors::Status message(http::Ctx& c, int status, std::string_view key) const;

    std::shared_ptr<const authService::AuthService> service_;
    const config::Config* cfg_;
    std::shared_ptr<const middleware::RateLimits> limits_;
};

}  // namespace publicapi
