#pragma once
// The endpoints outside the JSON API: health check, site icon, API documentation and the front end's
// files with the fallback to its index page. Paths on disk are relative to the working directory.

#include "app/config/config.hpp"
#include "platform/http/http.hpp"

namespace general {

// GET /health: {"app", "status", "version"} from the application settings; never touches the database.
void InitHealth(http::Router& app, const config::Config& cfg);
// GET /favicon.ico from assets/public/img/favicon.ico.
void Favicon(http::Router& app, const config::Config& cfg);
// GET /openapi.json, /swagger, /swagger/index.html and /swagger/assets, in this order.
void InitSwagger(http::Router& app);
// GET /*: files of assets/public, then of assets/public/dist (30-day caching), then dist/index.html.
// Register last: it answers every GET path that nothing earlier answered.
void InitBo(http::Router& app);

}  // namespace general
