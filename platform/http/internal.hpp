#pragma once
// Shared between the framework's source files only; nothing outside platform/http includes this.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http/body_budget.hpp"
#include "platform/http/http.hpp"

namespace http::internal {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Lower case without trailing "/" (but "/" stays "/"): the form paths are compared in.
std::string NormalizePath(std::string_view path);
bool IsKnownMethod(std::string_view method);

// One request as the engine read it.
struct Request {
    std::string method;
    std::string target;
    std::string path;   // target up to "?"
    std::string query;  // after "?", without it
    HeaderList headers;
    std::string body;
    std::string ip;
};

// One reply as the chain left it.
struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::shared_ptr<const std::string> shared_body;  // file contents, shared with the file cache
    bool head = false;                               // HEAD request: body dropped, length kept
    const std::string& Body() const { return shared_body ? *shared_body : body; }
};

// One request read from `bytes` as a connection reads it: Beast's parser with the app's limits, then the
// engine's own checks of the head. The status the engine would refuse it with (431, 413, 400, 501), 0 for
// a request it would serve, -1 when it would close the connection without a reply.
int ReadRequest(std::string_view bytes, const AppConfig& config, Request& request);

// Runs the table for one request and applies the error handler to an error that leaves the chain.
Response Dispatch(App& app, Request request);
// A reply for a request the engine refused (431, 413, 400), made by the app's error handler.
Response RefusedReply(App& app, Request request, int status);

// A file read from disk with what is needed to serve it, cached for a while.
struct FileEntry {
    bool exists = false;
    bool is_directory = false;
    std::shared_ptr<const std::string> content;
    std::optional<std::chrono::system_clock::time_point> modified;  // nullopt: outside what a time point holds
    std::string last_modified;  // `modified` as an HTTP date, formatted once; "" without it
};

// Files and their metadata, kept for `ttl` after they were read.
class FileCache {
  public:
    explicit FileCache(std::chrono::steady_clock::duration ttl) : ttl_(ttl) {}
    std::shared_ptr<const FileEntry> Get(const std::string& path);

  private:
    std::chrono::steady_clock::duration ttl_;
    std::mutex mutex_;
    struct Slot {
        std::shared_ptr<const FileEntry> entry;
        std::chrono::steady_clock::time_point expires;
    };
    std::unordered_map<std::string, Slot> slots_;
};

std::string_view ContentTypeOf(std::string_view path);

// A request path (below the route's prefix) as a path relative to a root: backslashes are slashes,
// escapes are decoded until stable, "." and ".." are resolved lexically; nullopt when invalid.
std::optional<std::string> CleanFilePath(std::string_view raw);

// Writes a found file into the reply (content type, Last-Modified, 304 on If-Modified-Since).
void ServeFile(Ctx& ctx, const FileEntry& file, std::string_view name);

// Whether the request's Accept-Encoding takes gzip (with a q-value above 0, by name or as "*").
bool AcceptsGzip(const HeaderList& request_headers);
// data in gzip's format at a zlib level; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view data, int level);

bool BodyAllowed(int status);

// Compression of replies (AppConfig::compression): a reply of 1 KB or more of a type that compresses gets
// "Vary: Accept-Encoding", and for a client that accepts gzip the compressed body with "Content-Encoding: gzip"
// (when it is smaller), its ETag made weak. A shared body (a prepared reply, a cached file) is compressed once
// for as long as it lives; the others for each reply. Large bodies are compressed on the CPU pool.
class Compressor {
  public:
    void Apply(const HeaderList& request_headers, Response& response);

  private:
    std::shared_ptr<const std::string> SharedGzip(const std::shared_ptr<const std::string>& body);
    struct Entry {
        std::weak_ptr<const std::string> source;
        std::shared_ptr<const std::string> gzip;  // the source itself when compressing does not make it smaller
    };
    std::mutex mutex_;  // never held while compressing
    std::unordered_map<const std::string*, Entry> bodies_;
    size_t live_ = 16;  // entries after the last sweep of the gone ones
};

class Engine;

// A task of App::Every.
struct Periodic {
    std::chrono::milliseconds interval;
    std::function<void()> task;
};

struct TableEntry {
    std::string method;     // "" for USE
    std::string path;       // as registered (joined to the group prefix)
    std::string match;      // NormalizePath(path)
    bool wildcard = false;  // ends in "/*": matches match-prefix and below
    Handler handler;
    bool IsUse() const { return method.empty(); }
};

}  // namespace http::internal

namespace http {

struct App::Impl {
    AppConfig config;
    std::vector<internal::Periodic> periodic;  // given to the engine when it starts listening
    std::vector<internal::TableEntry> table;
    std::unordered_set<std::string> head_routes;  // match paths that have their own HEAD route
    size_t longest_path = 0;
    internal::FileCache send_file_cache{std::chrono::seconds(10)};
    internal::Compressor compressor;
    // Shared with the readers of its figures, which may outlive the App; the engine holds it while serving.
    std::shared_ptr<internal::BodyBudget> body_budget;
    std::unique_ptr<internal::Engine> engine;
    ~Impl();
};

}  // namespace http
