#pragma once
// Permissive CORS for the browser front end; preflight requests are answered here and go no further.

#include "platform/http/http.hpp"

namespace middleware {

// Sets the three Access-Control-Allow-* headers on every reply; an OPTIONS request gets 200 "OK" at once.
http::Handler CORSMiddleware();

}  // namespace middleware
