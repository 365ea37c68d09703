#include <string>

#include "app/api/api.hpp"
#include "app/delivery/web/general/general.hpp"

namespace general {

namespace {

// The documentation page: Swagger UI from a public CDN, reading /openapi.json.
constexpr const char* kSwaggerHTML = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>API Documentation</title>
    <link rel="stylesheet" href="https://cdnjs.cloudflare.com/ajax/libs/swagger-ui/5.11.0/swagger-ui.css">
</head>
<body>
    <div id="swagger-ui"></div>
    <script src="https://cdnjs.cloudflare.com/ajax/libs/swagger-ui/5.11.0/swagger-ui-bundle.js" charset="UTF-8"></script>
    <script src="https://cdnjs.cloudflare.com/ajax/libs/swagger-ui/5.11.0/swagger-ui-standalone-preset.js" charset="UTF-8"></script>
    <script>
        window.onload = function () {
            window.ui = SwaggerUIBundle({
                url: "/openapi.json",
                dom_id: "#swagger-ui",
                deepLinking: true,
                presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
                layout: "StandaloneLayout"
            });
        };
    </script>
</body>
</html>
)html";

}  // namespace

void InitSwagger(http::Router& app) {
    app.Get("/openapi.json", [](http::Ctx& ctx) {
        ctx.SetHeader("Content-Type", "application/json");
        return ctx.Send(std::string(api::ApenapiJson()));
    });
    app.Get("/swagger", [](http::Ctx& ctx) { return ctx.Redirect("/swagger/index.html", 302); });
    app.Get("/swagger/index.html", [](http::Ctx& ctx) {
        ctx.SetHeader("Content-Type", "text/html");
        return ctx.Send(kSwaggerHTML);
    });
    // An exact route: only "/swagger/assets" itself reaches it (that directory's index.html).
    app.Get("/swagger/assets", http::Static("app/api/swagger/assets"));
}

}  // namespace general
