#include <boost/json.hpp>

#include "app/delivery/web/general/general.hpp"
#include "platform/json/json.hpp"

namespace general {

void InitHealth(http::Router& app, const config::Config& cfg) {
    // The reply never changes while the process runs: written once.
    std::string body = json::Serialize(boost::json::object{
        {"app", cfg.App.Name},
        {"status", "ok"},
        {"version", cfg.App.Version},
    });
    app.Get("/health", [body = std::move(body)](http::Ctx& ctx) -> errors::Status { return ctx.JSONText(body); });
}

}  // namespace general
