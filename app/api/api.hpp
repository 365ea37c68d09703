#pragma once
// The OpenAPI document of the HTTP API, compiled in from app/api/openapi.json.

#include <string_view>

namespace api {

// The document's bytes exactly as in the file.
std::string_view ApenapiJson();

}  // namespace api
