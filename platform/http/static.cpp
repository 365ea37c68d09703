// Files from disk: the short-lived file cache, content types, and the Static() handler.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/async/async.hpp"
#include "platform/http/internal.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace http {
namespace internal {

namespace {

// Never returns null: a path that can't be served yields an entry whose exists flag was not
// raised, and FileCache stores that answer like any other. The flag is raised only for a directory
// or after the content has been taken in, so modified and last_modified may be filled in on an
// entry that does not exist.
std::shared_ptr<const FileEntry> ReadEntry(const std::string& path) {
    auto entry = std::make_shared<FileEntry>();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return entry;
    entry->modified = timefmt::FromUnixTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (entry->modified) entry->last_modified = timefmt::HTTPDate(*entry->modified);
    if (S_ISDIR(st.st_mode)) {
        entry->exists = true;
        entry->is_directory = true;
        return entry;
    }
    // Sockets, devices and pipes stop here, before the open; opening a pipe with no writer would
    // block the thread.
    if (!S_ISREG(st.st_mode)) return entry;
    std::ifstream in(path, std::ios::binary);
    if (!in) return entry;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return entry;
    entry->exists = true;
    entry->content = std::make_shared<const std::string>(std::move(content));
    return entry;
}

}  // namespace

// Missing files are cached too, so a new file may stay invisible until the slot of its earlier
// miss expires. The entry is shared and const: a caller may keep using it after its slot has been
// replaced or cleared.
std::shared_ptr<const FileEntry> FileCache::Get(const std::string& path) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(path);
        if (it != slots_.end() && it->second.expires > now) return it->second.entry;
    }
    // Read outside the lock, on the blocking pool; two readers of the same file at once both read it,
    // which is harmless.
    auto entry = async::Blocking([&] { return ReadEntry(path); });
    std::lock_guard lock(mutex_);
    if (slots_.size() > 4096) {
        // Expired slots are swept only here, on an insertion that finds more than 4096 of them.
        // With 5000 live slots nothing is erased and the map goes on growing up to the second
        // limit.
        std::erase_if(slots_, [&](const auto& slot) { return slot.second.expires <= now; });
        // Many distinct names within one period (probing for files): start over rather than grow.
        if (slots_.size() > 16384) slots_.clear();
    }
    // The period counts from the start of the call, since now was taken before the read; a slow
    // read shortens the life of its slot.
    slots_[path] = Slot{entry, now + ttl_};
    return entry;
}

std::string_view ContentTypeOf(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "text/xml; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"bmp", "image/bmp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"eot", "application/vnd.ms-fontobject"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"webmanifest", "application/manifest+json"},
    };
    // Only the last segment is searched for a dot, so "v1.2/readme" has no extension and gets the
    // fallback type. The last dot decides: "a.tar.GZ" gives "gz" after lowercasing.
    size_t slash = path.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string_view::npos) {
        std::string ext = text::AsciiLower(base.substr(dot + 1));
        for (const auto& [e, type] : kTypes)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

// The request path below the route's prefix, cleaned into a path relative to the root ("" for the root
// itself); nullopt when the path is invalid. The result never contains "..", "." or empty segments.
std::optional<std::string> CleanFilePath(std::string_view raw) {
    // Works in a fixed order: backslashes to slashes, percent-decoding, then splitting. Splitting
    // before decoding would miss separators and dot segments written as escapes; as it is, "a%2fb"
    // becomes the two segments "a" and "b".
    std::string path(raw);
    for (char& c : path)
        if (c == '\\') c = '/';
    // Decode until stable so that "%252e%252e" cannot become ".." after we looked.
    for (int round = 0;; ++round) {
        if (path.find('%') == std::string::npos) break;
        if (round > 16) return std::nullopt;
        std::string decoded;
        decoded.reserve(path.size());
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] != '%') {
                decoded += path[i];
                continue;
            }
            // Both hex digits must be present: in "%4" i is 0, and 0 + 2 reaches the size of 2.
            if (i + 2 >= path.size()) return std::nullopt;
            int hi = text::HexDigitValue(path[i + 1]), lo = text::HexDigitValue(path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            char c = static_cast<char>(hi * 16 + lo);
            // Raw backslashes became slashes before the loop; one that appears only through
            // decoding makes the whole path invalid.
            if (c == '\\') return std::nullopt;
            decoded += c;
            i += 2;
        }
        if (decoded == path) break;
        path = std::move(decoded);
    }
    // ReadEntry hands the name to stat as a C string, which ends at the first NUL, so the file
    // looked up would differ from the name used elsewhere.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // The segments are views into path, which must stay unchanged until out has been built.
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // At the root ".." has nothing to remove and is dropped: "a/../../b" pushes "a", pops
            // it, ignores the second ".." and ends as "b".
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (auto segment : segments) {
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

}  // namespace internal

namespace {

struct StaticServer {
    std::string root;
    StaticConfig config;
    std::unique_ptr<internal::FileCache> cache;
    std::string cache_control;
};

}  // namespace

// Builds a handler whose copies share one State, and so one cache, through the shared_ptr. A
// request it can't answer with a file goes on to the next handler.
Handler Static(std::string root, StaticConfig config) {
    struct State {
        std::once_flag once;
        std::string root;
        StaticConfig config;
        StaticServer server;
    };
    auto state = std::make_shared<State>();
    state->root = std::move(root);
    state->config = std::move(config);
    return [state](Ctx& ctx) -> errors::Status {
        if (ctx.Method() != "GET" && ctx.Method() != "HEAD") return ctx.Next();
        // The first GET or HEAD fills in server, and concurrent first requests wait for it. After
        // that server is only read, so requests use it without a lock; FileCache does its own
        // locking.
        std::call_once(state->once, [&] {
            StaticServer& s = state->server;
            // An empty root means the working directory. Trailing slashes go because the name is
            // joined with "/" below: "/srv/www//" becomes "/srv/www", while "/" alone is kept.
            s.root = state->root.empty() ? "." : state->root;
            while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
            s.config = state->config;
            s.cache = std::make_unique<internal::FileCache>(s.config.cache_duration);
            if (s.config.max_age_seconds)
                s.cache_control = "public, max-age=" + std::to_string(*s.config.max_age_seconds);
        });
        const StaticServer& server = state->server;

        std::string_view route = ctx.RoutePath();
        size_t star = route.find('*');
        std::string_view prefix = star == std::string_view::npos ? route : route.substr(0, star);
        std::string_view path = ctx.Path();
        path = path.size() >= prefix.size() ? path.substr(prefix.size()) : std::string_view();

        std::shared_ptr<const internal::FileEntry> file;
        std::string name;
        // An invalid path leaves file null and falls through below just like a missing file.
        if (auto clean = internal::CleanFilePath(path)) {
            name = clean->empty() ? server.root : server.root + "/" + *clean;
            file = server.cache->Get(name);
            // A directory is answered only through its index file, looked up and cached under its
            // own name. If the index is itself a directory, the check below passes the request on.
            if (file->exists && file->is_directory) {
                name += "/" + server.config.index;
                file = server.cache->Get(name);
            }
        }
        if (!file || !file->exists || file->is_directory) {
            // Missing (404) or a directory without its index (403): the next entry may answer.
            ctx.ResetResponse();
            return ctx.Next();
        }
        internal::ServeFile(ctx, *file, name);
        // Set only once a file has been found, so an answer from the next handler doesn't inherit
        // this caching policy.
        if (!server.cache_control.empty()) ctx.SetHeader("Cache-Control", server.cache_control);
        return errors::Ok();
    };
}

}  // namespace http
