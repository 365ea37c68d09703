#include <boost/json.hpp>

#include "app/delivery/web/general/general.hpp"
#include "platform/json/json.hpp"

namespace general {

namespace {

// The reply never changes while the process runs: written once per route.
void registerHealth(http::Router& app, std::string_view path, const config::Config& cfg) {
    std::string body = json::Serialize(boost::json::object{
        {"app", cfg.App.Name},
        {"status", "ok"},
        {"version", cfg.App.Version},
    });
    app.Get(path, [body = std::move(body)](http::Ctx& ctx) -> errors::Status { return ctx.JSONText(body); });
}

}  // namespace

void InitHealth(http::Router& app, const config::Config& cfg) { registerHealth(app, "/health", cfg); }

void InitLiveness(http::Router& app, const config::Config& cfg) { registerHealth(app, "/health/live", cfg); }

}  // namespace general
