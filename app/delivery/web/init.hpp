#pragma once
// The HTTP server of the process: the framework application with the server-wide error handler, the
// route table in its fixed order, and the serve-until-signal loop with an orderly shutdown.

#include <memory>
#include <optional>

#include "app/config/config.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace web {

class Server {
  public:
    http::App& App() { return *app_; }
    const config::Config& Cfg() const { return *cfg_; }

    // Installs the middleware chain and every route (the table in routes.cpp); the order of registration is
    // the order of matching.
    errors::Status Setup();
    // Serves until SIGINT or SIGTERM, then shuts down within 10 seconds. The stop signals come through
    // WatchStopSignals, which main calls before anything else.
    errors::Status Run();

  private:
    friend std::unique_ptr<Server> New();
    Server() = default;

    std::unique_ptr<http::App> app_;
    const config::Config* cfg_ = nullptr;
    std::optional<http::Router> api_;         // /api/v1
    std::optional<http::Router> public_;      // /api/v1/public
    std::optional<http::Router> restricted_;  // /api/v1/restricted
};

// A server over the process-wide configuration, with customErrorHandler as its error handler.
std::unique_ptr<Server> New();

// Writes {"error": message} with the error's HTTP status (500 when it carries none); headers already set
// on the reply stay.
errors::Status customErrorHandler(http::Ctx& ctx, const errors::Error& err);

// Blocks SIGINT and SIGTERM in the calling thread and starts the one thread that waits for them; threads
// started afterwards inherit the mask. Until Run begins, a stop signal ends the process with the signal's
// default action (start-up may wait without limit, on a database that never greets for one); from then
// on it starts Run's shutdown. Call first thing in main, before any other thread exists.
void WatchStopSignals();

}  // namespace web
