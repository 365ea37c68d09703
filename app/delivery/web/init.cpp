#include "app/delivery/web/init.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/service/authService/authService.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/response/response.hpp"
#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "platform/memory/memory.hpp"

namespace web {

namespace {

constexpr std::chrono::seconds kShutdownLimit{10};
// Often enough that a burst's memory is back within seconds, rarely enough that under a steady load the pages
// a trim gives back and the load takes again cost next to nothing.
constexpr std::chrono::seconds kTrimInterval{5};

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Hands the first stop signal either to the default action (before Run) or to Run's shutdown. One lock
// decides which, so a signal that comes while Run begins is neither lost nor taken twice.
struct StopSignals {
    std::mutex mutex;
    std::condition_variable arrived;
    bool serving = false;
    bool stop = false;
};

// Never destroyed: the watcher thread may still wait on it while the process exits.
StopSignals& stopSignalState() {
    static StopSignals* state = new StopSignals();
    return *state;
}

[[noreturn]] void endBySignal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
    std::_Exit(128 + signal_number);  // not reached: the default action of SIGINT and SIGTERM ends the process
}

void watchStopSignals() {
    sigset_t set = stopSignals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    StopSignals& state = stopSignalState();
    std::lock_guard lock(state.mutex);
    if (!state.serving) endBySignal(signal_number);
    // Later stop signals stay blocked and pending: they have no further effect.
    state.stop = true;
    state.arrived.notify_all();
}

// From here on a stop signal shuts the server down instead of ending the process.
void acceptStopSignals() {
    StopSignals& state = stopSignalState();
    std::lock_guard lock(state.mutex);
    state.serving = true;
}

void waitForStopSignal() {
    StopSignals& state = stopSignalState();
    std::unique_lock lock(state.mutex);
    state.arrived.wait(lock, [&] { return state.stop; });
}

}  // namespace

void WatchStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(watchStopSignals).detach();
    } catch (const std::system_error&) {
        // No watcher: the signals keep their default action for the whole run rather than go unheard.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

std::unique_ptr<Server> New() {
    std::unique_ptr<Server> server(new Server());
    http::AppConfig app_config;
    app_config.error_handler = customErrorHandler;
    const config::Config& cfg = config::Cfg();
    app_config.request_ids = cfg.Log.Format == "json";
    if (cfg.Metrics.Enabled) {
        app_config.on_request_begin = app_metrics::RequestBegan;
        app_config.on_request_end = app_metrics::RequestEnded;
        app_config.on_idle_closed = app_metrics::CountIdleConnectionClosed;
    }
    const config::ServerConfig& limits = cfg.Server;
    auto millis = [](std::chrono::nanoseconds d) { return std::chrono::ceil<std::chrono::milliseconds>(d); };
    app_config.idle_timeout = millis(limits.IdleTimeout);
    app_config.read_timeout = millis(limits.ReadTimeout);
    app_config.write_timeout = millis(limits.WriteTimeout);
    app_config.body_budget = static_cast<size_t>(std::max<int64_t>(0, limits.BodyBudget));
    app_config.max_form_fields = static_cast<size_t>(std::max<int64_t>(0, limits.MaxFormFields));
    app_config.compression = limits.Compression;
    langsService::LangSrv().EnableLanguageCache(config::Cfg().I18n.LangCacheTTL);
    if (cfg.I18n.ReloadPoll.count() > 0) langsService::LangSrv().ShareReloads();
    server->app_ = std::make_unique<http::App>(std::move(app_config));
    server->cfg_ = &config::Cfg();
    return server;
}

errors::Status customErrorHandler(http::Ctx& ctx, const errors::Error& err) {
    int status = err.Code().value_or(500);
    if (status < 100 || status > 999) status = 500;
    return response::WriteError(ctx, status, err.Message());
}

errors::Status Server::Run() {
    acceptStopSignals();
    const std::string address = cfg_->Server.Host + ":" + std::to_string(cfg_->Server.Port);
    logging::Plain("Starting server on " + address);
    logging::Plain("Swagger UI available at http://" + address + "/swagger/index.html");
    logging::Plain("OpenAPI JSON available at http://" + address + "/openapi.json");
    // From here on no thread waits for a log reader; everything buffered is written before Run returns.
    logging::BufferedOutput buffered_output(static_cast<size_t>(std::max<int64_t>(cfg_->Log.BufferSize, 0)));

    // Reloads made through other instances on the same database; a failed check is tried again at the next.
    if (cfg_->I18n.ReloadPoll.count() > 0) {
        app_->Every(std::chrono::ceil<std::chrono::milliseconds>(cfg_->I18n.ReloadPoll), [] {
            auto checked = langsService::LangSrv().CheckForReload();
            if (!checked) {
                logging::Warn("translation reload check failed", {{"error", checked.error().Message()}});
            } else if (*checked) {
                logging::Info("translations reloaded after a reload through another instance");
            }
        });
    }

    // Expired refresh tokens, spent ones kept for reuse detection among them, are deleted some time after
    // their expiry; looked for as often as that time, at least hourly.
    if (const auto after = cfg_->Auth.RefreshPurgeAfter; after.count() > 0) {
        const auto interval = std::clamp<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(after),
                                                                    std::chrono::seconds(1), std::chrono::hours(1));
        app_->Every(interval, [service = authService::NewAuthService(), after] {
            auto purged = service->PurgeExpiredRefreshTokens(std::chrono::system_clock::now() - after);
            if (!purged) {
                logging::Warn("refresh token purge failed", {{"error", purged.error().Message()}});
            } else if (*purged > 0) {
                logging::Info("expired refresh tokens purged", {{"rows", std::to_string(*purged)}});
            }
        });
    }

    // What a burst of connections or a very large reply left free in the C library's arenas goes back to the
    // system; looked at every few seconds, on the blocking pool rather than a loop.
    if (cfg_->Server.MemoryTrim > 0) {
        auto trimmer = std::make_shared<memory::Trimmer>(static_cast<size_t>(cfg_->Server.MemoryTrim));
        app_->Every(kTrimInterval, [trimmer] { (void)async::Blocking([&] { return trimmer->Check(); }); });
    }

    // A listener that cannot be opened leaves the process idle until the stop signal. So does a server
    // section that failed to convert: its port and host are zero and empty then, which would listen on a
    // random port of every interface.
    bool listening = false;
    if (!cfg_->ServerLoadError.empty()) {
        logging::Plain("Server stopped: no listener, the server settings did not load: " + cfg_->ServerLoadError);
    } else if (cfg_->Server.Port < 0 || cfg_->Server.Port > 65535) {
        logging::Plain("Server stopped: listen tcp: address " + address + ": invalid port");
    } else if (auto bound = app_->Listen(cfg_->Server.Host, static_cast<uint16_t>(cfg_->Server.Port)); !bound) {
        logging::Plain("Server stopped: " + bound.error().Message());
    } else {
        listening = true;
    }

    waitForStopSignal();
    logging::Plain("Shutting down server...");

    if (listening) {
        if (auto stopped = app_->Shutdown(kShutdownLimit); !stopped) {
            logging::Plain("Shutdown error:" + stopped.error().Message());
            std::fflush(stdout);
            logging::Flush();
            // Requests still running hold process-wide objects; leave without tearing them down.
            std::_Exit(1);
        }
    }
    logging::Plain("Server exited cleanly");
    return errors::Ok();
}

}  // namespace web
