#include <filesystem>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "app/delivery/web/general/general.hpp"
#include "platform/log/log.hpp"

namespace general {

namespace {

// The viewer release the page loads; scripts/lib.sh fetches the same one into assets/swagger-ui/<release>.
constexpr std::string_view kViewerRelease = "5.11.0";
constexpr std::string_view kCdnBase = "https://cdnjs.cloudflare.com/ajax/libs/swagger-ui/";
constexpr std::string_view kLocalBase = "/swagger-ui/";
constexpr const char* kViewerFiles[] = {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"};
constexpr int kViewerMaxAgeSeconds = 30 * 24 * 60 * 60;

// The documentation page reading /openapi.json, with the viewer's three files loaded from base.
std::string swaggerHTML(std::string_view base) {
    const std::string dir = std::string(base) + std::string(kViewerRelease);
    return R"html(
<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>API Documentation</title>
    <link rel="stylesheet" href=")html" +
           dir + R"html(/swagger-ui.css">
</head>
<body>
    <div id="swagger-ui"></div>
    <script src=")html" +
           dir + R"html(/swagger-ui-bundle.js" charset="UTF-8"></script>
    <script src=")html" +
           dir + R"html(/swagger-ui-standalone-preset.js" charset="UTF-8"></script>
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
}

// Whether every file the page needs is on disk. Looked up per request, so files fetched or removed while
// the server runs take effect without a restart.
bool viewerFilesPresent(const std::string& dir) {
    std::error_code ec;
    for (const char* file : kViewerFiles) {
        if (!std::filesystem::is_regular_file(dir + "/" + file, ec)) return false;
    }
    return true;
}

// The published document unless the settings ask for the one that describes this server's routes.
std::string_view apiDocument(const config::Config& cfg) {
    if (cfg.App.APIDocument == "server") return api::ServerOpenAPIJson();
    if (cfg.App.APIDocument != "original") {
        logging::Error("unknown API_DOCUMENT, using original", {{"value", cfg.App.APIDocument}});
    }
    return api::ApenapiJson();
}

}  // namespace

http::Handler OpenAPIDocument(const config::Config& cfg) {
    return [document = std::string(apiDocument(cfg))](http::Ctx& ctx) {
        ctx.SetHeader("Content-Type", "application/json");
        return ctx.Send(document);
    };
}

http::Handler SwaggerRedirect() {
    return [](http::Ctx& ctx) { return ctx.Redirect("/swagger/index.html", 302); };
}

// The viewer from this server when its files are there, so the page works without internet access;
// otherwise from the public CDN.
http::Handler SwaggerPage(const config::Config& cfg) {
    return [viewer = AssetPath(cfg, "assets/swagger-ui/" + std::string(kViewerRelease)),
            local = swaggerHTML(kLocalBase), cdn = swaggerHTML(kCdnBase)](http::Ctx& ctx) {
        ctx.SetHeader("Content-Type", "text/html");
        return ctx.Send(viewerFilesPresent(viewer) ? local : cdn);
    };
}

// For an exact route: only "/swagger/assets" itself reaches it (that directory's index.html).
http::Handler SwaggerAssets(const config::Config& cfg) {
    return http::Static(AssetPath(cfg, "app/api/swagger/assets"));
}

// The release is part of the path, so the files may be cached for long; a missing file passes on to the
// front end like any other unknown path.
http::Handler SwaggerViewerFiles(const config::Config& cfg) {
    http::StaticConfig viewer;
    viewer.max_age_seconds = kViewerMaxAgeSeconds;
    return http::Static(AssetPath(cfg, "assets/swagger-ui"), viewer);
}

}  // namespace general
