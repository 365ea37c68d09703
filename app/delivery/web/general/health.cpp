#include <boost/json.hpp>

#include "app/delivery/web/general/general.hpp"

namespace general {

void InitHealth(http::Router& app, const config::Config& cfg) {
    app.Get("/health", [name = cfg.App.Name, version = cfg.App.Version](http::Ctx& ctx) -> errors::Status {
        boost::json::object body;
        body["app"] = name;
        body["status"] = "ok";
        body["version"] = version;
        return ctx.JSON(body);
    });
}

}  // namespace general
