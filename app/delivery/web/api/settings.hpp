#pragma once
// GET /api/v1/settings: what the browser front end needs from the server, in the reply envelope.

#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

#include "app/config/config.hpp"
#include "app/utils/version/version.hpp"
#include "platform/http/http.hpp"

namespace api {

// The password rule of the sign-up forms; the server enforces the same pattern.
inline constexpr std::string_view kPasswordRegex = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

struct AppSettings {
    std::string Name;
    std::string Environment;
    std::string BaseURL;
    std::string PasswordRegex;
};

struct ServerSettings {
    int64_t Port = 0;
    std::string Host;
};

struct AuthSettings {
    int64_t JWTExpiration = 0;      // seconds
    int64_t RefreshExpiration = 0;  // seconds
};

struct FeatureFlags {
    bool EmailEnabled = false;
    bool OAuthGoogle = false;
};

struct SettingsResponse {
    AppSettings App;
    ServerSettings Server;
    AuthSettings Auth;
    FeatureFlags Features;
    version::Info Version;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const SettingsResponse& settings);

// The settings as they stand in cfg, with the version of this build computed now.
SettingsResponse makeSettings(const config::Config& cfg);

class SettingsHandler {
  public:
    // The request handler; it keeps a reference to cfg and reads it on every request.
    http::Handler GetSettings(const config::Config& cfg) const;
};

}  // namespace api
