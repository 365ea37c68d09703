#pragma once
// The OpenAPI documents of the HTTP API, compiled in from app/api/openapi.json and app/api/openapi.server.json.

#include <string_view>

namespace api {

// The published document's bytes exactly as in the file.
std::string_view ApenapiJson();

// The document of the routes this server registers, with the replies each really gives: served instead
// of the published one with API_DOCUMENT=server.
std::string_view ServerOpenAPIJson();

}  // namespace api
