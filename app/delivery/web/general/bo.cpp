#include "app/delivery/web/general/general.hpp"

namespace general {

namespace {
constexpr int kMaxAgeSeconds = 30 * 24 * 60 * 60;
constexpr const char* kIndexPage = "./assets/public/dist/index.html";
}  // namespace

void InitBo(http::Router& app) {
    http::StaticConfig cached;
    cached.max_age_seconds = kMaxAgeSeconds;
    // A missing file passes on to the next handler, so the order is: public files, built files, index page.
    app.Get("/*", http::Static("assets/public", cached));
    app.Get("/*", http::Static("assets/public/dist", cached));
    // Client-side routes of the single-page application all end in its index page, uncached.
    app.Get("/*", [](http::Ctx& ctx) { return ctx.SendFile(kIndexPage); });
}

}  // namespace general
