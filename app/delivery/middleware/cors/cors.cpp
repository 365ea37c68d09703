#include "app/delivery/middleware/cors/cors.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/text/text.hpp"

namespace middleware {
namespace {

constexpr std::string_view kAllowedMethods = "GET, POST, PUT, DELETE, OPTIONS";

void allowMethodsAndHeaders(http::Ctx& ctx) {
    ctx.SetHeader("Access-Control-Allow-Methods", kAllowedMethods);
    ctx.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

// A listed front end may also pass its own request id, and read the id back and how long to wait after a 429.
void allowListedOrigin(http::Ctx& ctx) {
    ctx.SetHeader("Access-Control-Allow-Methods", kAllowedMethods);
    ctx.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Request-ID");
    ctx.SetHeader("Access-Control-Expose-Headers", "Retry-After, X-Request-ID");
}

// Preflight: nothing behind this middleware runs, whatever the path.
errors::Status preflightOrNext(http::Ctx& ctx) {
    if (ctx.Method() != "OPTIONS") return ctx.Next();
    ctx.Status(200);
    return ctx.Send("OK");
}

bool isOrigin(std::string_view origin) {
    std::string_view rest;
    if (origin.rfind("http://", 0) == 0) {
        rest = origin.substr(7);
    } else if (origin.rfind("https://", 0) == 0) {
        rest = origin.substr(8);
    } else {
        return false;
    }
    return !rest.empty() && rest.find_first_of("/?#@ *") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> AllowedOrigins(const std::vector<std::string>& list, std::vector<std::string>* invalid) {
    std::vector<std::string> origins;
    for (const auto& entry : list) {
        std::string origin = text::AsciiLower(text::TrimBlanks(entry));
        if (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (isOrigin(origin)) {
            origins.push_back(std::move(origin));
        } else if (invalid != nullptr) {
            invalid->push_back(entry);
        }
    }
    return origins;
}

http::Handler CORSMiddleware(const std::vector<std::string>& allowedOrigins) {
    if (allowedOrigins.empty()) {
        return [](http::Ctx& ctx) -> errors::Status {
            ctx.SetHeader("Access-Control-Allow-Origin", "*");
            allowMethodsAndHeaders(ctx);
            return preflightOrNext(ctx);
        };
    }
    auto origins = std::make_shared<const std::vector<std::string>>(AllowedOrigins(allowedOrigins));
    return [origins](http::Ctx& ctx) -> errors::Status {
        // The reply differs by Origin, so caches must keep them apart, also for origins that get nothing.
        ctx.SetHeader("Vary", "Origin");
        std::string_view origin = ctx.Header("Origin");
        // Browsers send the origin in its serialised form, so an exact comparison suffices.
        if (!origin.empty() && std::find(origins->begin(), origins->end(), origin) != origins->end()) {
            ctx.SetHeader("Access-Control-Allow-Origin", origin);
            ctx.SetHeader("Access-Control-Allow-Credentials", "true");
            allowListedOrigin(ctx);
        }
        return preflightOrNext(ctx);
    };
}

}  // namespace middleware
