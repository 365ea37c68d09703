#pragma once
// CORS for the browser front end; preflight requests are answered here and go no further.

#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace middleware {

// With no allowed origins: "Access-Control-Allow-Origin: *" and the methods and headers on every reply.
// With a list: only a request whose Origin is listed gets CORS headers, with its origin echoed, credentials
// allowed, "X-Request-ID" allowed as a request header and "Retry-After" and "X-Request-ID" exposed; every
// reply then carries "Vary: Origin". Either way an OPTIONS request gets 200 "OK"
// at once.
http::Handler CORSMiddleware(const std::vector<std::string>& allowedOrigins = {});

// The origins of the list as they are compared ("scheme://host[:port]", lower case); the entries that
// are no such origin go to invalid and are left out.
std::vector<std::string> AllowedOrigins(const std::vector<std::string>& list,
                                        std::vector<std::string>* invalid = nullptr);

}  // namespace middleware
