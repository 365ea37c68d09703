#include <boost/json.hpp>

#include "app/delivery/web/general/general.hpp"
#include "platform/json/json.hpp"

namespace general {

// The reply never changes while the process runs: written once per route.
http::Handler Health(const config::Config& cfg) {
    std::string body = json::Serialize(boost::json::object{
        {"app", cfg.App.Name},
        {"status", "ok"},
        {"version", cfg.App.Version},
    });
    return [body = std::move(body)](http::Ctx& ctx) -> errors::Status { return ctx.JSONText(body); };
}

}  // namespace general
