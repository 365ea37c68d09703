/*
 * Builds the settings reply afresh on each request. The handler has makeSettings copy selected
 * configuration values into a SettingsResponse and puts that in the envelope; tag_invoke is the
 * hook by which Boost.JSON turns the struct into nested objects. A new setting must be added in
 * both functions to reach the client.
 */
#include "app/delivery/web/api/settings.hpp"

#include <boost/json.hpp>

#include "app/utils/i18n/i18n.hpp"
#include "app/utils/nullable/nullable.hpp"
#include "app/utils/response/response.hpp"

namespace api {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const SettingsResponse& s) {
    out = boost::json::object{
        {"app",
         {{"name", s.App.Name},
          {"environment", s.App.Environment},
          {"base_url", s.App.BaseURL},
          {"password_regex", s.App.PasswordRegex}}},
        {"server", {{"port", s.Server.Port}, {"host", s.Server.Host}}},
        {"auth", {{"jwt_expiration", s.Auth.JWTExpiration}, {"refresh_expiration", s.Auth.RefreshExpiration}}},
        {"features", {{"email_enabled", s.Features.EmailEnabled}, {"oauth_google", s.Features.OAuthGoogle}}},
        {"version", boost::json::value_from(s.Version)},
    };
}

SettingsResponse makeSettings(const config::Config& cfg) {
    SettingsResponse s;
    s.App = {cfg.App.Name, cfg.App.Environment, cfg.App.BaseURL, std::string(kPasswordRegex)};
    s.Server = {cfg.Server.Port, cfg.Server.Host};
    s.Auth = {cfg.Auth.JWTExpiration, cfg.Auth.RefreshExpiration};
    // Google sign-in is reported as on when a client ID is configured; the ID itself is not sent.
    s.Features = {cfg.Email.Enabled, !cfg.OAuth.Google.ClientID.empty()};
    s.Version = version::GetInfo();
    return s;
}

http::Handler SettingsHandler::GetSettings(const config::Config& cfg) const {
    // Captured by reference, so cfg must outlive the returned handler and its copies.
    return [&cfg](http::Ctx& c) {
        auto envelope = response::Make(c, 200, nullable::GetNil(makeSettings(cfg)), nullable::GetNil(int64_t{0}),
                                       i18n::T_(c, response::MessageOK));
        return response::Write(c, envelope);
    };
}

}  // namespace api
