#pragma once
// A small web framework over the HTTP engine: an App with an ordered table of entries (USE middleware on
// path prefixes and routes on exact paths), route groups, a per-request Ctx with Next(), framework errors
// that carry an HTTP status, and an error handler. The engine (Beast/Asio) stays inside the .cpp files.
//
// Matching: entries are tried in registration order; paths compare case-insensitively and a trailing "/"
// is ignored; a USE entry applies to its prefix and to every path that continues it after a "/"; "/*"
// matches every path. Every GET route also answers HEAD (body dropped). Unknown methods get 501 with
// "Not Implemented" before any entry runs. When entries run out: 404 if a route of this method matched
// the path, else 405 with "Allow" if a route of another method did, else 404.
//
// Refused by the engine through the error handler, before any entry runs, and the connection then closes:
// a head over the read buffer (431), a body over the limit (413), a head the parser rejects, a
// Transfer-Encoding that does not end in one "chunked" or Transfer-Encoding with Content-Length, a
// repeated Content-Length, no Host in HTTP/1.1 or more than one Host, an invalid Host, a target that is
// not "/...", "http(s)://host..." or "*" for OPTIONS (400), a transfer coding other than chunked (501).
// An absolute target is served by its path and query. An HTTP/1.0 request with Transfer-Encoding is the
// last one on its connection.
//
// Handlers run on the connection's coroutine on its event loop: they must not block the thread. What they
// wait for goes through platform/async (suspending the coroutine), or through clients built on it.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace boost::json {
class value;
}

namespace http {

class Ctx;
class App;

using Handler = std::function<errors::Status(Ctx&)>;
using ErrorHandler = std::function<errors::Status(Ctx&, const errors::Error&)>;

// Framework errors: an errors::Error whose Code() is the HTTP status.
errors::Error NewError(int status, std::string message);
// The standard reason phrase of a status ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// The nine methods the engine knows, in this order (also the order of "Allow").
inline constexpr std::string_view kKnownMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                     "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Form fields of an "application/x-www-form-urlencoded" or "multipart/form-data" body.
using FormValues = std::multimap<std::string, std::string, std::less<>>;

// A body larger than this is decoded on the CPU pool (async::Blocking), so that decoding it never holds the
// connection's loop, and with it the other connections, for long.
inline constexpr size_t kOffLoopBodySize = 64 * 1024;

class Ctx {
  public:
    virtual ~Ctx() = default;

    // --- request ---
    virtual std::string_view Method() const = 0;
    // The path as received, without the query, not decoded.
    virtual std::string_view Path() const = 0;
    // The request target as received (path and query).
    virtual std::string_view OriginalURL() const = 0;
    // The path of the route or USE entry now running (for example "/*" or "/api/v1/restricted").
    virtual std::string_view RoutePath() const = 0;
    // First value of a query parameter, percent-decoded ("+" is a blank); nullopt when absent.
    virtual std::optional<std::string> QueryValue(std::string_view key) const = 0;
    std::string Query(std::string_view key) const { return QueryValue(key).value_or(std::string()); }
    // Value of a request cookie; "" when absent.
    virtual std::string Cookie(std::string_view name) const = 0;
    // A request header (case-insensitive name); "" when absent.
    virtual std::string_view Header(std::string_view name) const = 0;
    // Every value of a request header, one per header line in the order received; by default Header's.
    virtual std::vector<std::string_view> HeaderValues(std::string_view name) const {
        std::string_view value = Header(name);
        if (value.empty()) return {};
        return {value};
    }
    virtual std::string_view Body() const = 0;
    // Parses the body as a form by its content type; an error when it is neither form type, malformed, or has
    // more fields (multipart: parts) than AppConfig::max_form_fields. A large body is parsed on the CPU pool.
    virtual errors::Result<FormValues> Form() const = 0;
    // Remote address of the connection (forwarding headers are not trusted).
    virtual std::string_view IP() const = 0;

    // --- per-request values, stored with their exact type ---
    virtual void SetLocal(std::string key, std::any value) = 0;
    // nullptr when absent.
    virtual const std::any* Local(std::string_view key) const = 0;

    // --- response ---
    virtual Ctx& Status(int status) = 0;
    virtual int ResponseStatus() const = 0;
    // Replaces a response header.
    virtual void SetHeader(std::string_view name, std::string_view value) = 0;
    // Adds one more header line with this name (for Set-Cookie).
    virtual void AddHeader(std::string_view name, std::string_view value) = 0;
    virtual void RemoveHeader(std::string_view name) = 0;
    // "" when not set.
    virtual std::string ResponseHeader(std::string_view name) const = 0;
    virtual const std::string& ResponseBody() const = 0;
    // Replaces the body; the content type stays as set (default "text/plain; charset=utf-8").
    virtual errors::Status Send(std::string body) = 0;
    // Content type "application/json; charset=utf-8", the value serialised by json::Serialize.
    virtual errors::Status JSON(const boost::json::value& value) = 0;
    // JSON for text already written as JSON (strings as json::AppendString writes them): the same content
    // type and web-safe escaping, without a value to build first.
    errors::Status JSONText(std::string text);
    // JSON whose text JSONText has already made web-safe, shared rather than copied.
    errors::Status JSONShared(std::shared_ptr<const std::string> text);
    // Replaces the body with bytes that are shared, not copied (a reply computed once and served many times);
    // the content type stays as set. By default a copy of them is sent.
    virtual errors::Status SendShared(std::shared_ptr<const std::string> body) { return Send(*body); }
    // Status (default 302) and "Location"; empty body.
    virtual errors::Status Redirect(std::string_view location, int status = 302) = 0;
    // Sends a file (content type by extension, Last-Modified, 304 on If-Modified-Since); a missing file
    // is the 404 error "sendfile: file <path> not found".
    virtual errors::Status SendFile(std::string_view path) = 0;
    // Status back to 200 and an empty body (headers stay); used when a reply is discarded.
    virtual void ResetResponse() = 0;

    // Runs the next applicable entry of the table; its result (or the 404/405 error when none is left).
    virtual errors::Status Next() = 0;

    // The application serving this request.
    virtual App& Application() = 0;
};

// A view on the App's table with a path prefix. Copies share the same table.
class Router {
  public:
    // USE on this router's own prefix.
    Router& Use(Handler handler);
    // USE on prefix (joined to this router's prefix).
    Router& Use(std::string_view prefix, Handler handler);
    // Routes on exact paths (joined to this router's prefix). Several handlers form a chain via Next().
    Router& Get(std::string_view path, std::vector<Handler> handlers);
    Router& Post(std::string_view path, std::vector<Handler> handlers);
    Router& Add(std::string_view method, std::string_view path, std::vector<Handler> handlers);
    Router& Get(std::string_view path, Handler handler) { return Get(path, std::vector<Handler>{std::move(handler)}); }
    Router& Post(std::string_view path, Handler handler) {
        return Post(path, std::vector<Handler>{std::move(handler)});
    }
    // A sub-group; creating it registers nothing.
    Router Group(std::string_view prefix) const;
    const std::string& Prefix() const { return prefix_; }

  protected:
    Router(App* app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
    App* app_;
    std::string prefix_;
    friend class App;
};

// What the app reports of each request it dispatched, for metrics.
struct RequestSummary {
    std::string_view method;
    // The registered path of the last route that ran ("/api/v1/langs", "/*"); "" when no route ran (a
    // middleware answered, or 404/405 because nothing matched). Never the raw request path.
    std::string_view route;
    int status = 200;
    std::chrono::nanoseconds elapsed{0};
};

// The bodies being read at once (AppConfig::body_budget).
struct BodyBudgetStats {
    size_t limit = 0;    // bytes; 0 is none
    size_t held = 0;     // bytes held now by the bodies being read
    size_t peak = 0;     // the most bytes held at once so far
    uint64_t waits = 0;  // bodies that waited for room
};

struct AppConfig {
    ErrorHandler error_handler;  // default: status of the error's Code() (else 500), body = message, text/plain
    size_t body_limit = 4 * 1024 * 1024;
    // Bytes of the bodies being read at once, across the loops (0 is none). Each body holds room for its
    // Content-Length (a chunked one for body_limit) from its head until its request ends; one that does not
    // fit waits, reading nothing, within read_timeout. A body larger than the budget goes ahead alone.
    size_t body_budget = 256 * 1024 * 1024;
    // Most fields of a form body (urlencoded fields, multipart parts); Form() refuses a body with more. 0 is none.
    size_t max_form_fields = 1000;
    // Replies of 1 KB and more of a type that compresses say "Vary: Accept-Encoding" and go gzip-compressed to
    // a client that accepts it (a weak ETag then); shared bodies (cached files, prepared replies) are
    // compressed once. Off: every reply as the handlers made it.
    bool compression = false;
    size_t read_buffer_size = 4096;
    size_t write_buffer_size = 4096;
    size_t max_connections = 262144;
    size_t io_threads = 0;  // event-loop threads; 0 means one per core
    // Each request gets an id: its "X-Request-ID" when that is a short printable token, else a new random
    // one; it is sent back in "X-Request-ID" and is a field of every JSON log line of the request.
    bool request_ids = false;
    // Called when dispatch of a request begins and when its reply is ready (on the request's coroutine).
    std::function<void()> on_request_begin;
    std::function<void(const RequestSummary&)> on_request_end;
    // Called (on an event loop) for each connection that waited for a request and was closed to make room
    // for a new one, the connection table or the descriptors being full.
    std::function<void()> on_idle_closed;
    // Time limits; 0 is none. Past one, the connection is closed without a reply.
    std::chrono::milliseconds idle_timeout{0};   // waiting for a request on a kept-alive (or new) connection
    std::chrono::milliseconds read_timeout{0};   // from a request's first byte to the end of its body
    std::chrono::milliseconds write_timeout{0};  // a reply the client does not take
};

// Whether an If-None-Match value names etag (weak comparison: a "W/" prefix does not count; "*" names every
// tag). etag is a quoted entity tag.
bool MatchesETag(std::string_view if_none_match, std::string_view etag);

// Whether an incoming request id is used as it is: 1 to 64 characters of letters, digits and "-_.:/+=@".
bool AcceptableRequestID(std::string_view id);

class App : public Router {
  public:
    explicit App(AppConfig config = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppConfig& Config() const;
    // The configured error handler, for middleware that must turn an error into the reply at once.
    const ErrorHandler& GetErrorHandler() const;
    // Length of the longest path among all registered entries (USE entries included).
    size_t LongestRoutePath() const;
    // The body budget's figures, read through a function that may outlive the App (it then reads zeros).
    std::function<BodyBudgetStats()> BodyBudget() const;
    // Each method and path with a route, once, in the order first registered; USE entries and the HEAD
    // that every GET route answers are not listed.
    struct Route {
        std::string method;
        std::string path;  // as registered
        bool operator==(const Route&) const = default;
    };
    std::vector<Route> Routes() const;

    // Binds an IPv4 listener on host:port and serves in the background; returns the bound port
    // (useful with port 0). An error when the address cannot be bound.
    errors::Result<uint16_t> Listen(std::string_view host, uint16_t port);
    // Stops accepting, closes the listener, then every 100 ms closes idle connections until none is
    // open; then the event loops end. Error "context deadline exceeded" when connections are still open at
    // the limit (the loops run on then).
    errors::Status Shutdown(std::chrono::milliseconds limit);

    // Runs task on a coroutine of an event loop every interval (> 0), the first time one interval after
    // Listen, or after this call once listening; one run ends before the next interval begins. The task
    // must not block: what it waits for goes through platform/async. Shutdown ends the runs and waits,
    // within its limit, for one in progress.
    void Every(std::chrono::milliseconds interval, std::function<void()> task);

    struct Impl;
    // For the framework's own source files.
    Impl& Internals() { return *impl_; }

  private:
    friend class Router;
    std::unique_ptr<Impl> impl_;
};

// Binds host:port the way Listen does before it starts serving, without SO_REUSEPORT (so a port that any
// socket holds is an error, even one shared among the loops of another server), and lets go at once. For a
// check ahead of a start; the error reads as Listen's would.
errors::Status CanListen(std::string_view host, uint16_t port);

// Middleware of the framework.
// Catches an exception thrown further down and returns it as an error whose text is its description.
Handler Recover();

// The request log on standard output, one line per request. An error coming back from the rest of the
// chain is written into the reply at once with the app's error handler and reported upward as success.
// An exception passing through writes no line.
Handler RequestLog(App& app);

// Static files under root. The part of the route path before its "*" (or the whole route path when it
// has none) is removed from the request path; the rest is cleaned so that it can never leave root.
// 404 and 403 pass the request on to the next entry.
struct StaticConfig {
    std::string index = "index.html";
    std::optional<int> max_age_seconds;  // "Cache-Control: public, max-age=N" on success when set
    std::chrono::seconds cache_duration{10};
};
Handler Static(std::string root, StaticConfig config = {});

}  // namespace http
