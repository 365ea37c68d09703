#include "app/delivery/web/general/general.hpp"

namespace general {

namespace {
constexpr int kMaxAgeSeconds = 30 * 24 * 60 * 60;
constexpr const char* kIndexPage = "assets/public/dist/index.html";
}  // namespace

std::vector<http::Handler> FrontEnd(const config::Config& cfg) {
    http::StaticConfig cached;
    cached.max_age_seconds = kMaxAgeSeconds;
    // A missing file passes on to the next handler, so the order is: public files, built files, index page.
    return {
        http::Static(AssetPath(cfg, "assets/public"), cached),
        http::Static(AssetPath(cfg, "assets/public/dist"), cached),
        // Client-side routes of the single-page application all end in its index page, uncached.
        // The error names the page as seen from the assets directory, never where that directory lies.
        [index = AssetPath(cfg, kIndexPage)](http::Ctx& ctx) -> errors::Status {
            if (auto sent = ctx.SendFile(index); !sent) {
                return http::NewError(404, std::string("sendfile: file ./") + kIndexPage + " not found");
            }
            return errors::Ok();
        },
    };
}

}  // namespace general
