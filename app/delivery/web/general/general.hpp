#pragma once
// The endpoints outside the JSON API: health check, site icon, API documentation and the front end's
// files with the fallback to its index page. Paths on disk are relative to ASSETS_DIR, by default the
// working directory.

#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "platform/http/http.hpp"

namespace general {

// GET /health: {"app", "status", "version"} from the application settings; never touches the database itself,
// but every request passes the language selection first, which may.
void InitHealth(http::Router& app, const config::Config& cfg);
// GET /health/live: the same reply, for liveness probes; registered before the language selection, so that nothing
// on its way touches the database.
void InitLiveness(http::Router& app, const config::Config& cfg);
// GET /favicon.ico from assets/public/img/favicon.ico.
void Favicon(http::Router& app, const config::Config& cfg);
// GET /openapi.json, /swagger, /swagger/index.html and /swagger/assets, in this order, then the
// documentation viewer's own files under /swagger-ui/ (from assets/swagger-ui).
void InitSwagger(http::Router& app, const config::Config& cfg);
// GET /*: files of assets/public, then of assets/public/dist (30-day caching), then dist/index.html.
// Register last: it answers every GET path that nothing earlier answered.
void InitBo(http::Router& app, const config::Config& cfg);

// A path below the assets directory: "./" + relative when ASSETS_DIR is empty.
std::string AssetPath(const config::Config& cfg, std::string_view relative);

}  // namespace general
