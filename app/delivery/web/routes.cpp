// The route table: every middleware and route of the server, in the order of matching (first registered,
// first matched), each route with its method, its path, who may reach it, and its handler chain.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/delivery/middleware/auth/auth.hpp"
#include "app/delivery/middleware/cors/cors.hpp"
#include "app/delivery/middleware/language/language.hpp"
#include "app/delivery/middleware/origin/origin.hpp"
#include "app/delivery/middleware/ratelimit/ratelimit.hpp"
#include "app/delivery/web/api/languages.hpp"
#include "app/delivery/web/api/public/auth.hpp"
#include "app/delivery/web/api/restricted/productDescription.hpp"
#include "app/delivery/web/api/settings.hpp"
#include "app/delivery/web/general/general.hpp"
#include "app/delivery/web/init.hpp"
#include "app/delivery/web/ops/ops.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/service/productDescriptionService/productDescriptionService.hpp"

namespace web {
namespace {

// Who reaches a route of a guarded group: anyone, or only a signed-in user (the guard answers the rest).
enum class Access { Anyone, SignedIn };

struct Route {
    std::string_view method;
    std::string_view path;
    Access access;
    std::vector<http::Handler> middleware;  // the route's own, before its handler
    http::Handler handler;
};

// The routes for anyone first, then the guard on the group's prefix, then the routes for signed-in users:
// so every other request under the prefix, to an unknown path or with another method, meets the guard too.
void guarded(http::Router group, http::Handler guard, std::vector<Route> routes) {
    auto add = [&group](Route& route) {
        route.middleware.push_back(std::move(route.handler));
        group.Add(route.method, route.path, std::move(route.middleware));
    };
    for (Route& route : routes) {
        if (route.access == Access::Anyone) add(route);
    }
    group.Use(std::move(guard));
    for (Route& route : routes) {
        if (route.access == Access::SignedIn) add(route);
    }
}

// A method of a shared handler object as a request handler; the object lives as long as the route.
template <typename Object>
http::Handler call(std::shared_ptr<const Object> object, errors::Status (Object::*method)(http::Ctx&) const) {
    return [object = std::move(object), method](http::Ctx& c) { return ((*object).*method)(c); };
}

}  // namespace

errors::Status Server::Setup() {
    http::App& app = *app_;
    const config::Config& cfg = *cfg_;
    using publicapi::AuthHandler;
    using Allowance = middleware::RateLimits::Allowance;
    constexpr Access Anyone = Access::Anyone;
    constexpr Access SignedIn = Access::SignedIn;

    app.Use(http::Recover());
    app.Use(http::RequestLog(app));
    app.Use(middleware::CORSMiddleware(cfg.Http.CORSAllowedOrigins));
    // Before the language selection, whose lookups wait on the database: a hanging database must not
    // hold the operators' endpoints too.
    app.Get("/health/live", general::Health(cfg));
    app.Get("/health/ready", ops::Readiness(ops::ProcessChecks()));
    if (cfg.Metrics.Enabled) app.Get("/metrics", ops::Metrics(app, cfg));
    app.Use(middleware::LanguageMiddleware(langsService::LangSrv()));

    app.Get("/health", general::Health(cfg));
    app.Get("/favicon.ico", general::Favicon(cfg));
    app.Get("/openapi.json", general::OpenAPIDocument(cfg));
    app.Get("/swagger", general::SwaggerRedirect());
    app.Get("/swagger/index.html", general::SwaggerPage(cfg));
    app.Get("/swagger/assets", general::SwaggerAssets(cfg));
    app.Get("/swagger-ui/*", general::SwaggerViewerFiles(cfg));

    api_ = app.Group("/api/v1");
    public_ = api_->Group("/public");
    restricted_ = api_->Group("/restricted");

    const api::LangHandler langs = api::NewLangHandler(langsService::LangSrv());
    api_->Get("/langs", langs.GetLanguages());
    api_->Get("/translations", langs.GetTranslations());
    api_->Get("/translations/reload", langs.ReloadTranslations());
    api_->Get("/settings", api::SettingsHandler{}.GetSettings(cfg));

    // The routes that set or read the sign-in cookies refuse forms from other origins, before the limits so
    // that forged requests do not spend the visitor's allowance; those that mail or spend a token are
    // limited per address. Each guard has its own service.
    const std::shared_ptr<const middleware::RateLimits> limits = middleware::RateLimits::New(cfg);
    const auto auth = std::make_shared<const AuthHandler>(authService::NewAuthService(), cfg, limits);
    const http::Handler ownOrigin = middleware::SameOriginForms(cfg.App.BaseURL, cfg.Http.CORSAllowedOrigins);
    auto on = [&auth](errors::Status (AuthHandler::*method)(http::Ctx&) const) { return call(auth, method); };
    // A route's per-address limit; the limits live as long as the routes that hold them.
    auto limited = [&limits](std::string route, Allowance allowance) -> http::Handler {
        return [limits, limit = limits->PerAddress(std::move(route), allowance)](http::Ctx& c) { return limit(c); };
    };
    constexpr Allowance Account = Allowance::Account;
    constexpr Allowance Refresh = Allowance::Refresh;
    // clang-format off
    guarded(public_->Group("/auth"), middleware::AuthMiddleware(authService::NewAuthService()), {
        // method, path, who may reach it, the route's own middleware, its handler
        {"POST", "/login", Anyone, {ownOrigin}, on(&AuthHandler::Login)},
        {"POST", "/register", Anyone, {limited("register", Account)}, on(&AuthHandler::Register)},
        {"POST", "/complete-registration", Anyone, {ownOrigin, limited("complete-registration", Account)},
            on(&AuthHandler::CompleteRegistration)},
        {"POST", "/forgot-password", Anyone, {limited("forgot-password", Account)}, on(&AuthHandler::ForgotPassword)},
        {"POST", "/reset-password", Anyone, {limited("reset-password", Account)}, on(&AuthHandler::ResetPassword)},
        {"POST", "/resend-confirmation", Anyone, {limited("resend-confirmation", Account)},
            on(&AuthHandler::ResendConfirmation)},
        {"POST", "/logout", Anyone, {ownOrigin}, on(&AuthHandler::Logout)},
        {"POST", "/refresh", Anyone, {ownOrigin, limited("refresh", Refresh)}, on(&AuthHandler::RefreshToken)},
        {"POST", "/confirm-email", Anyone, {ownOrigin, limited("confirm-email", Account)},
            on(&AuthHandler::ConfirmEmail)},
        {"GET", "/google", Anyone, {}, on(&AuthHandler::GoogleLogin)},
        {"GET", "/google/callback", Anyone, {}, on(&AuthHandler::GoogleCallback)},
        {"GET", "/me", SignedIn, {}, on(&AuthHandler::Me)},
    });

    const std::shared_ptr<const restricted::ProductDescriptionHandler> products =
        restricted::NewProductDescriptionHandler(productDescriptionService::New(), cfg);
    guarded(*restricted_, middleware::AuthMiddleware(authService::NewAuthService()), {
        // The account's own settings: a password guess counts like a sign-in (in the handler) and mails.
        {"POST", "/auth/change-password", SignedIn, {ownOrigin, limited("change-password", Account)},
            on(&AuthHandler::ChangePassword)},
        {"GET", "/auth/sessions", SignedIn, {}, on(&AuthHandler::Sessions)},
        {"DELETE", "/auth/sessions/*", SignedIn, {ownOrigin}, on(&AuthHandler::EndSession)},
        {"POST", "/auth/logout-all", SignedIn, {ownOrigin}, on(&AuthHandler::LogoutAll)},
        {"GET", "/product-description/get-product-description", SignedIn, {},
            call(products, &restricted::ProductDescriptionHandler::GetProductDescription)},
        {"POST", "/auth/change-email", SignedIn, {ownOrigin, limited("change-email", Account)},
            on(&AuthHandler::ChangeEmail)},
        {"POST", "/auth/delete-account", SignedIn, {ownOrigin, limited("delete-account", Account)},
            on(&AuthHandler::DeleteAccount)},
    });
    // clang-format on

    // Every GET path that nothing above answered, paths under /api/v1 included.
    app.Get("/*", general::FrontEnd(cfg));
    return errors::Ok();
}

}  // namespace web
