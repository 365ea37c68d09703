/*
 * Builds the scrape handler and, on its first construction, hooks the process's gauges into the
 * shared registry. Each permitted request then serializes that registry.
 */
#include <mutex>

#include "app/db/db.hpp"
#include "app/delivery/web/ops/ops.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/i18n/store.hpp"
#include "app/utils/version/version.hpp"
#include "platform/crypto/crypto.hpp"

namespace ops {

namespace {

// Counts per language: a key present in two languages adds 2. Without a loaded table the count is
// 0.
size_t countTexts() {
    auto table = i18n::TransStore().Snapshot();
    if (!table) return 0;
    size_t texts = 0;
    for (const auto& [language, scopes] : *table)
        for (const auto& [scope, components] : *scopes)
            for (const auto& [component, keys] : *components) texts += keys->size();
    return texts;
}

}  // namespace

http::Handler Metrics(http::App& app, const config::Config& cfg) {
    // The registry is process-wide while this function may run once per app, so the flag keeps the
    // sources from being registered twice.
    static std::once_flag watching;
    std::call_once(watching, [&app] {
        app_metrics::WatchDatabase([] { return db::DB(); });
        app_metrics::WatchTranslations(countTexts);
        version::Info info = version::GetInfo();
        app_metrics::Registry()
            .Gauge("kelt_build_info", "The running build: always 1, with its version and commit as labels.")
            .Add({{"version", info.Version}, {"commit", info.Commit}})
            .Set(1);
        app_metrics::WatchBodyBudget(app.BodyBudget());
    });
    // Token and openness are copied here, so later configuration changes don't reach the route. An
    // empty token skips the comparison entirely.
    return
        [expected = "Bearer " + cfg.Metrics.Token, open = cfg.Metrics.Token.empty()](http::Ctx& ctx) -> errors::Status {
            // The whole header must match, prefix included; constant time keeps the duration from
            // revealing how much of a guess was right.
            if (!open && !crypto::ConstantTimeEqual(ctx.Header("Authorization"), expected)) {
                ctx.SetHeader("WWW-Authenticate", "Bearer");
                return http::NewError(401, std::string(http::StatusText(401)));
            }
            ctx.SetHeader("Content-Type", metrics::kContentType);
            return ctx.Send(app_metrics::Registry().Serialize());
        };
}

}  // namespace ops
