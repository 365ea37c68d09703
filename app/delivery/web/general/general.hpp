#pragma once
// The endpoints outside the JSON API: health check, site icon, API documentation and the front end's
// files with the fallback to its index page. Paths on disk are relative to ASSETS_DIR, by default the
// working directory.

#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "platform/http/http.hpp"

namespace general {

// The handlers; the route table (Server::Setup) says where each is mounted.

// {"app", "status", "version"} from the application settings; touches no database itself. Mounted on
// /health (behind the language selection, which may) and on /health/live (before it, for liveness probes).
http::Handler Health(const config::Config& cfg);
// assets/public/img/favicon.ico.
http::Handler Favicon(const config::Config& cfg);

// The API documentation: the document, the redirect from /swagger, the viewer's page, the index of
// app/api/swagger/assets, and the viewer's own files (from assets/swagger-ui, for a "/*" route).
http::Handler OpenAPIDocument(const config::Config& cfg);
http::Handler SwaggerRedirect();
http::Handler SwaggerPage(const config::Config& cfg);
http::Handler SwaggerAssets(const config::Config& cfg);
http::Handler SwaggerViewerFiles(const config::Config& cfg);

// The front end, for "/*" registered last: files of assets/public, then of assets/public/dist (30-day
// caching), then dist/index.html for every GET path that nothing earlier answered.
std::vector<http::Handler> FrontEnd(const config::Config& cfg);

// A path below the assets directory: "./" + relative when ASSETS_DIR is empty.
std::string AssetPath(const config::Config& cfg, std::string_view relative);

}  // namespace general
