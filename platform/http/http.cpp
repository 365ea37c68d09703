// The framework without the engine: routing table, the request context, errors and Recover().

#include "platform/http/http.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>

#include <boost/json/value.hpp>
#include <boost/url/parse_query.hpp>

#include "platform/async/async.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/internal.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace http {
namespace internal {

// "/Users/" becomes "/users", while "/" and an empty path both give "/". Route paths and request
// paths go through the same steps, which is why matching can be a plain string comparison that
// ignores ASCII case and trailing slashes.
std::string NormalizePath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    return text::AsciiLower(path);
}

bool IsKnownMethod(std::string_view method) {
    return std::find(std::begin(kKnownMethods), std::end(kKnownMethods), method) != std::end(kKnownMethods);
}

namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Lenient form decoding for texts the URL grammar refuses: a malformed escape stays as it is.
std::string LenientDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && text::HexDigitValue(s[i + 1]) >= 0 &&
                   text::HexDigitValue(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are then passed over, and
            // the loop's own step passes the percent sign.
            out += static_cast<char>(text::HexDigitValue(s[i + 1]) * 16 + text::HexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Calls visit(key, value) for each field of an urlencoded text, decoded, in order.
template <typename Visit>
void ParseUrlEncoded(std::string_view text, Visit&& visit) {
    if (text.empty()) return;
    // The strict parser goes first; only a text it refuses reaches the hand-written loop below, so
    // one bad escape doesn't lose the other fields. On both ways visit returns false to stop
    // early.
    auto parsed = boost::urls::parse_query(text);
    if (parsed) {
        boost::urls::encoding_opts opts;
        opts.space_as_plus = true;
        for (auto param : *parsed) {
            if (!visit(param.key.decode(opts), param.has_value ? param.value.decode(opts) : std::string())) return;
        }
        return;
    }
    size_t pos = 0;
    // The bound is inclusive because pos equals the size after a trailing "&"; that last field is
    // empty and skipped, as is the one between the two signs in "a=1&&b=2". Then end + 1 passes
    // the size and ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view field = text.substr(pos, end - pos);
        if (!field.empty()) {
            size_t eq = field.find('=');
            std::string key = LenientDecode(field.substr(0, eq));
            // A field without "=" is a key with an empty value, the same result as the strict
            // parser's branch gives.
            std::string value = eq == std::string_view::npos ? std::string() : LenientDecode(field.substr(eq + 1));
            if (!visit(std::move(key), std::move(value))) return;
        }
        pos = end + 1;
    }
}

// The value of a parameter (`name=value` or `name="value"`) in a header value after its first ";".
std::optional<std::string> HeaderParameter(std::string_view header, std::string_view name) {
    // The search begins at the first ";", so the main value is never taken for a parameter, and a
    // header without ";" gives nullopt.
    size_t pos = header.find(';');
    while (pos != std::string_view::npos) {
        size_t next = header.find(';', pos + 1);
        std::string_view part = text::TrimBlanks(
            header.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && text::EqualFold(text::TrimBlanks(part.substr(0, eq)), name)) {
            std::string_view value = text::TrimBlanks(part.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                // A quoted string may hold ";": take it up to the closing quote.
                value = value.substr(1, value.size() - 2);
            } else if (!value.empty() && value.front() == '"') {
                // Splitting at ";" has cut the quoted value short: for name="a;b" the part is only
                // name="a. The whole header is searched again from this parameter on, which gives
                // a;b. Without a closing quote there is no value.
                size_t close = header.find('"', header.find('"', pos) + 1);
                if (close == std::string_view::npos) return std::nullopt;
                size_t open = header.find('"', pos);
                return std::string(header.substr(open + 1, close - open - 1));
            }
            return std::string(value);
        }
        pos = next;
    }
    return std::nullopt;
}

// Parts beyond `max_parts` (files included) refuse the body.
errors::Result<FormValues> ParseMultipart(std::string_view body, std::string_view boundary, size_t max_parts) {
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next_delimiter = "\r\n" + delimiter;
    FormValues values;
    // Whatever stands before the first delimiter is ignored. From here on, pos is at the start of
    // a delimiter at the top of each turn of the loop.
    size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return errors::Error::New("multipart: boundary not found");
    for (size_t parts = 0;; ++parts) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--") return values;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return errors::Error::New("multipart: malformed delimiter line");
        // Tested after the closing delimiter, so a body with exactly max_parts parts passes. With
        // a limit of 2, the delimiter that opens a third part is what refuses the body.
        if (parts == max_parts) return errors::Error::New("multipart: too many parts");
        pos += 2;
        size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return errors::Error::New("multipart: part without header end");
        std::string_view head = body.substr(pos, head_end - pos);
        size_t content_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter and not to the content, so it
        // is part of the search text. The content keeps its own bytes unchanged, line breaks
        // included.
        size_t next = body.find(next_delimiter, content_start);
        if (next == std::string_view::npos) return errors::Error::New("multipart: unterminated part");
        std::string_view content = body.substr(content_start, next - content_start);

        std::optional<std::string> name;
        bool is_file = false;
        size_t line_start = 0;
        // The last header line has no line break after it inside head. Its end is set to
        // head.size(), and adding 2 then takes line_start past the bound and ends the loop.
        while (line_start <= head.size()) {
            size_t line_end = head.find("\r\n", line_start);
            if (line_end == std::string_view::npos) line_end = head.size();
            std::string_view line = head.substr(line_start, line_end - line_start);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                text::EqualFold(text::TrimBlanks(line.substr(0, colon)), "Content-Disposition")) {
                std::string_view value = line.substr(colon + 1);
                name = HeaderParameter(value, "name");
                is_file = HeaderParameter(value, "filename").has_value();
            }
            line_start = line_end + 2;
        }
        if (!name) return errors::Error::New("multipart: part without a name");
        // Uploaded files are not form values.
        if (!is_file) values.emplace(std::move(*name), std::string(content));
        // Steps over the line break only, leaving pos on the "--" of the next delimiter, where the
        // loop expects it.
        pos = next + 2;
    }
}

}  // namespace

// --- the request context ---

class RequestCtx final : public Ctx {
  public:
    static constexpr size_t kUsualHeaders = 12;

    // The context keeps references to the app and the request, so both must outlive it. The path
    // is normalized once here, since each table entry is compared with it. The request id comes
    // last because it reads the request's headers and writes to the response and the log fields.
    RequestCtx(App& app, Request& request) : app_(app), impl_(*AppImpl(app)), request_(request) {
        match_path_ = NormalizePath(request_.path);
        // Room for the headers of a usual reply (CORS, type, cookies) at once, rather than a list regrown as
        // each comes.
        response_.headers.reserve(kUsualHeaders);
        if (impl_.config.request_ids) AssignRequestID();
    }

    // The fields every JSON log line of this request carries; nullptr without a request id.
    const boost::json::object* LogFields() const { return log_fields_.empty() ? nullptr : &log_fields_; }
    // The path, as registered, of the last route entered, middleware not counted; empty if no
    // route matched. It is a view into the table entry and not a copy.
    std::string_view AnsweredRoute() const { return answered_route_; }

    static App::Impl* AppImpl(App& app);

    std::string_view Method() const override { return request_.method; }
    std::string_view Path() const override { return request_.path; }
    std::string_view OriginalURL() const override { return request_.target; }
    std::string_view RoutePath() const override { return route_path_; }

    // The first field with the key wins: for "a=1&a=2" the value is "1". A key present without a
    // value gives an empty string, an absent key nullopt. The query is parsed anew on each call.
    std::optional<std::string> QueryValue(std::string_view key) const override {
        std::optional<std::string> found;
        ParseUrlEncoded(request_.query, [&](std::string k, std::string v) {
            if (k != key) return true;
            found = std::move(v);
            return false;
        });
        return found;
    }

    // The header's name is compared without regard to case, the cookie's name exactly. The first
    // match over all Cookie headers wins and loses one pair of surrounding quotes; escapes are not
    // decoded. A missing cookie and an empty one both give an empty string.
    std::string Cookie(std::string_view name) const override {
        for (const auto& [header, value] : request_.headers) {
            if (!text::EqualFold(header, "Cookie")) continue;
            std::string_view rest = value;
            while (!rest.empty()) {
                size_t semi = rest.find(';');
                std::string_view pair = text::TrimBlanks(rest.substr(0, semi));
                rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
                size_t eq = pair.find('=');
                if (eq == std::string_view::npos) continue;
                if (text::TrimBlanks(pair.substr(0, eq)) != name) continue;
                std::string_view v = text::TrimBlanks(pair.substr(eq + 1));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                return std::string(v);
            }
        }
        return {};
    }

    // Takes the first header of that name. A missing header and one with an empty value look the
    // same to the caller; HeaderValues tells them apart by its count.
    std::string_view Header(std::string_view name) const override {
        for (const auto& [header, value] : request_.headers)
            if (text::EqualFold(header, name)) return value;
        return {};
    }

    std::vector<std::string_view> HeaderValues(std::string_view name) const override {
        std::vector<std::string_view> values;
        for (const auto& [header, value] : request_.headers)
            if (text::EqualFold(header, name)) values.push_back(value);
        return values;
    }

    std::string_view Body() const override { return request_.body; }

    errors::Result<FormValues> Form() const override {
        // Parsing a large body on the event loop would hold up the other requests there, so it
        // goes through async::Blocking. Smaller bodies are parsed in place and spared that detour.
        if (request_.body.size() > kOffLoopBodySize) return async::Blocking([this] { return ParseForm(); });
        return ParseForm();
    }

    std::string_view IP() const override { return request_.ip; }

    // An existing value is assigned in place, because emplace would leave the old one standing.
    void SetLocal(std::string key, std::any value) override {
        auto it = locals_.find(key);
        if (it != locals_.end())
            it->second = std::move(value);
        else
            locals_.emplace(std::move(key), std::move(value));
    }
    // The pointer leads to the value inside its map node, so adding other keys doesn't invalidate
    // it, but a later SetLocal with the same key changes what it shows.
    const std::any* Local(std::string_view key) const override {
        auto it = locals_.find(key);
        return it == locals_.end() ? nullptr : &it->second;
    }

    Ctx& Status(int status) override {
        response_.status = status;
        return *this;
    }
    int ResponseStatus() const override { return response_.status; }

    // Replaces every header of that name, whatever its case. The name and value must not be views
    // into the response's own headers, since the old strings are freed before the new ones are
    // copied. AddHeader is the one for names that may repeat, such as Set-Cookie.
    void SetHeader(std::string_view name, std::string_view value) override {
        RemoveHeader(name);
        response_.headers.emplace_back(std::string(name), std::string(value));
    }
    void AddHeader(std::string_view name, std::string_view value) override {
        response_.headers.emplace_back(std::string(name), std::string(value));
    }
    void RemoveHeader(std::string_view name) override {
        std::erase_if(response_.headers, [&](const auto& h) { return text::EqualFold(h.first, name); });
    }
    std::string ResponseHeader(std::string_view name) const override {
        for (const auto& [header, value] : response_.headers)
            if (text::EqualFold(header, name)) return value;
        return {};
    }
    const std::string& ResponseBody() const override { return response_.Body(); }

    // Drops the shared body as SetSharedBody clears the owned one, so a reply holds one of the two
    // at a time. Status and headers stay as they are, including a Content-Type set earlier.
    errors::Status Send(std::string body) override {
        response_.shared_body.reset();
        response_.body = std::move(body);
        return errors::Ok();
    }
    errors::Status JSON(const boost::json::value& value) override {
        SetHeader("Content-Type", kJSONContentType);
        return Send(json::Serialize(value));
    }
    errors::Status SendShared(std::shared_ptr<const std::string> body) override {
        SetSharedBody(std::move(body));
        return errors::Ok();
    }
    errors::Status Redirect(std::string_view location, int status) override {
        response_.status = status;
        SetHeader("Location", location);
        return Send({});
    }
    errors::Status SendFile(std::string_view path) override;

    // Only the status and the body go back to their start; headers already set, such as
    // X-Request-ID, remain.
    void ResetResponse() override {
        response_.status = 200;
        response_.body.clear();
        response_.shared_body.reset();
    }

    errors::Status Next() override;

    App& Application() override { return app_; }

    void SetSharedBody(std::shared_ptr<const std::string> body) {
        response_.body.clear();
        response_.shared_body = std::move(body);
    }

    // Moves the response out, so this comes last: what the context reports about its response
    // afterwards can't be relied on.
    Response TakeResponse() { return std::move(response_); }
    void RunErrorHandler(const errors::Error& error);

  private:
    // Each field costs a node and its strings, so their number is bounded, not only the body's size.
    errors::Result<FormValues> ParseForm() const {
        // A limit of 0 means no limit.
        const size_t max_fields = impl_.config.max_form_fields != 0 ? impl_.config.max_form_fields : SIZE_MAX;
        std::string_view content_type = Header("Content-Type");
        // Cuts off the parameters: "multipart/form-data; boundary=x" leaves "multipart/form-data".
        // Without a ";" the find gives npos and the whole text is kept.
        std::string_view type = text::TrimBlanks(content_type.substr(0, content_type.find(';')));
        if (text::EqualFold(type, "application/x-www-form-urlencoded")) {
            FormValues values;
            bool too_many = false;
            ParseUrlEncoded(request_.body, [&](std::string k, std::string v) {
                // Tested before the insert, so exactly max_fields fields pass and the next one
                // stops the parse. The visitor can only say stop, hence the flag that tells a
                // refusal from a normal end.
                if (values.size() == max_fields) {
                    too_many = true;
                    return false;
                }
                values.emplace(std::move(k), std::move(v));
                return true;
            });
            if (too_many) return errors::Error::New("form: too many fields");
            return values;
        }
        if (text::EqualFold(type, "multipart/form-data")) {
            auto boundary = HeaderParameter(content_type, "boundary");
            if (!boundary || boundary->empty()) return errors::Error::New("multipart: missing boundary");
            return ParseMultipart(request_.body, *boundary, max_fields);
        }
        return errors::Error::New("request has no form content type");
    }

    // A caller's own id is kept if it passes AcceptableRequestID, so one id can follow a request
    // across services; otherwise a random one is made. Either way it goes back in the reply's
    // header.
    void AssignRequestID() {
        std::string id(Header("X-Request-ID"));
        if (!AcceptableRequestID(id)) {
            // Stands in when no random id can be had. The counter only has to give distinct
            // numbers within this process, which relaxed ordering is enough for.
            static std::atomic<uint64_t> fallback{0};
            auto random = crypto::RandomHex(16);
            id = random ? *random : "local-" + std::to_string(fallback.fetch_add(1, std::memory_order_relaxed));
        }
        SetHeader("X-Request-ID", id);
        // In other formats the fields stay empty, and LogFields() then returns nullptr even though
        // the request has an id.
        if (logging::CurrentFormat() != logging::Format::JSON) return;
        log_fields_["request_id"] = id;
        log_fields_["method"] = request_.method;
        log_fields_["path"] = logging::Bounded(request_.path);
        log_fields_["ip"] = request_.ip;
    }

    bool Matches(const TableEntry& entry) const;
    bool PathMatches(const TableEntry& entry) const;

    App& app_;
    App::Impl& impl_;
    Request& request_;
    std::string match_path_;
    Response response_;
    std::map<std::string, std::any, std::less<>> locals_;
    // The path of the entry whose handler is running, middleware included, unlike answered_route_,
    // which only routes set.
    std::string_view route_path_;
    std::string_view answered_route_;
    boost::json::object log_fields_;
    // The position in the table, shared by all nested Next() calls of this request. It only moves
    // forward, so no entry runs twice.
    size_t next_index_ = 0;
    bool route_matched_ = false;
};

// Compares paths only; the method is left to Matches(), which lets Next() reuse this when it
// collects the methods for a 405.
bool RequestCtx::PathMatches(const TableEntry& entry) const {
    const std::string& p = match_path_;
    const std::string& m = entry.match;
    if (entry.IsUse()) {
        // "/" needs its own case: in "/users" the character after the prefix is "u" and not "/",
        // so the test below would refuse it.
        if (m == "/") return true;
        // A prefix has to end at a segment border: "/api" matches "/api" and "/api/users" but not
        // "/apis".
        return p.size() >= m.size() && p.compare(0, m.size(), m) == 0 && (p.size() == m.size() || p[m.size()] == '/');
    }
    if (entry.wildcard) {
        // m is the part before "/*": "/*" matches everything, "/a/*" matches "/a" and below.
        if (m.empty()) return true;
        return p.size() >= m.size() && p.compare(0, m.size(), m) == 0 && (p.size() == m.size() || p[m.size()] == '/');
    }
    return p == m;
}

// Middleware runs for any method. The route's method is compared exactly, which is why Router::Add
// stores it in upper case.
bool RequestCtx::Matches(const TableEntry& entry) const {
    if (entry.IsUse()) return PathMatches(entry);
    const std::string& method = request_.method;
    if (entry.method == method) return PathMatches(entry);
    // A GET route answers HEAD unless the path has a HEAD route of its own.
    if (method == "HEAD" && entry.method == "GET" && !impl_.head_routes.contains(entry.match))
        return PathMatches(entry);
    return false;
}

// Runs at most one handler per call. That handler goes on down the table by calling Next() itself,
// and one that returns without doing so ends the walk, so the code after its Next() runs once the
// later entries are done.
errors::Status RequestCtx::Next() {
    const auto& table = impl_.table;
    while (next_index_ < table.size()) {
        // The index moves on before the handler runs; otherwise a handler calling Next() would
        // find itself again and recurse without end.
        const TableEntry& entry = table[next_index_++];
        if (!Matches(entry)) continue;
        if (!entry.IsUse()) {
            route_matched_ = true;
            answered_route_ = entry.path;
        }
        // Put back after the handler returns, so that middleware reading RoutePath() after its own
        // Next() sees its own path and not that of the route below it.
        std::string_view saved = route_path_;
        route_path_ = entry.path;
        errors::Status status = entry.handler ? entry.handler(*this) : errors::Ok();
        route_path_ = saved;
        return status;
    }
    // A route did take this method and passed the request on, so a 405 would be wrong.
    if (route_matched_) return NewError(404, std::string(StatusText(404)));
    // Which other methods would have answered this path.
    bool allowed[std::size(kKnownMethods)] = {};
    bool any = false;
    // Goes through the whole table again, this time without regard to the request's method.
    // Middleware is left out because it matches any method and says nothing about what the path
    // supports.
    for (const TableEntry& entry : table) {
        if (entry.IsUse() || !PathMatches(entry)) continue;
        for (size_t i = 0; i < std::size(kKnownMethods); ++i) {
            if (entry.method == kKnownMethods[i] ||
                (kKnownMethods[i] == "HEAD" && entry.method == "GET" && !impl_.head_routes.contains(entry.match))) {
                allowed[i] = true;
                any = true;
            }
        }
    }
    if (!any) return NewError(404, std::string(StatusText(404)));
    std::string allow;
    // The list follows the order of kKnownMethods, and the flags keep a method with several
    // handlers from appearing twice. If "/items" has only a GET route, a POST there gets 405 with
    // GET and HEAD in Allow.
    for (size_t i = 0; i < std::size(kKnownMethods); ++i) {
        if (!allowed[i]) continue;
        if (!allow.empty()) allow += ", ";
        allow += kKnownMethods[i];
    }
    SetHeader("Allow", allow);
    return NewError(405, std::string(StatusText(405)));
}

// Turns an error into a reply through the configured handler. The outcome starts as a failure, so
// a missing handler ends in the plain 500 below just as a failing or throwing one does.
void RequestCtx::RunErrorHandler(const errors::Error& error) {
    errors::Status handled = errors::Error::New("no error handler");
    try {
        if (impl_.config.error_handler) handled = impl_.config.error_handler(*this, error);
    } catch (...) {
        async::RethrowIfUnwinding();
        handled = errors::Error::New("error handler failed");
    }
    if (!handled) {
        response_.status = 500;
        // A body that is already there is kept; only an empty one gets the standard text.
        if (response_.Body().empty()) (void)Send(std::string(StatusText(500)));
    }
}

App::Impl* RequestCtx::AppImpl(App& app) { return &app.Internals(); }

errors::Status RequestCtx::SendFile(std::string_view path) {
    // The two shared pointers keep the cache entries alive while the raw pointer file refers to
    // one of them, so both must stay in scope until ServeFile returns.
    auto entry = impl_.send_file_cache.Get(std::string(path));
    const FileEntry* file = entry.get();
    std::shared_ptr<const FileEntry> index;
    std::string name(path);
    if (file->exists && file->is_directory) {
        // A directory is answered by its index.html, with or without a final slash in the path.
        // The name changes too, because ServeFile derives the content type from it.
        name = std::string(path) + (path.ends_with('/') ? "" : "/") + "index.html";
        index = impl_.send_file_cache.Get(name);
        file = index.get();
    }
    // Covers a missing file, a directory without an index, and an index.html that is itself a
    // directory.
    if (!file->exists || file->is_directory) return NewError(404, "sendfile: file " + std::string(path) + " not found");
    ServeFile(*this, *file, name);
    return errors::Ok();
}

void ServeFile(Ctx& ctx, const FileEntry& file, std::string_view name) {
    ctx.SetHeader("Content-Type", ContentTypeOf(name));
    if (file.modified) ctx.SetHeader("Last-Modified", file.last_modified);
    auto since_time = timefmt::ParseHTTPDate(ctx.Header("If-Modified-Since"));
    // HTTP dates have whole seconds, so the file's time is cut to seconds first. A file changed at
    // 12:00:00.7 was announced as 12:00:00; without the cut it would look newer than the client's
    // copy each time, and no 304 would be sent.
    if (file.modified && since_time && std::chrono::floor<std::chrono::seconds>(*file.modified) <= *since_time) {
        ctx.Status(304);
        (void)ctx.Send({});
        return;
    }
    ctx.Status(200);
    // The cast requires ctx to be a RequestCtx. The cached content is shared with the reply
    // instead of copied.
    static_cast<RequestCtx&>(ctx).SetSharedBody(file.content);
}

namespace {

// Reports the start of a request at once and its end when it goes out of scope.
class RequestReport {
  public:
    RequestReport(const AppConfig& config, const RequestCtx& ctx) : config_(config), ctx_(ctx) {
        if (config_.on_request_begin) config_.on_request_begin();
    }
    // As a destructor it reports however the scope is left, by an exception too. It reads the
    // context, so it has to run before the response is taken out of it.
    ~RequestReport() {
        if (!config_.on_request_end) return;
        RequestSummary summary;
        summary.method = ctx_.Method();
        summary.route = ctx_.AnsweredRoute();
        // An unset status counts as 200, the same reading SerializeHead uses for the status line.
        summary.status = ctx_.ResponseStatus() == 0 ? 200 : ctx_.ResponseStatus();
        summary.elapsed = std::chrono::steady_clock::now() - start_;
        config_.on_request_end(summary);
    }
    RequestReport(const RequestReport&) = delete;
    RequestReport& operator=(const RequestReport&) = delete;

  private:
    const AppConfig& config_;
    const RequestCtx& ctx_;
    // Initialized before the constructor's body runs, so the elapsed time includes
    // on_request_begin. The steady clock keeps changes to the system time out of it.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

// Takes the request by value because the context refers to it throughout. An error returned by the
// table and an exception thrown in it both end in RunErrorHandler, so the caller gets a complete
// reply.
Response Dispatch(App& app, Request request) {
    RequestCtx ctx(app, request);
    // Declared after ctx and so destroyed before it, which keeps the log fields it points to alive
    // for the whole scope.
    logging::RequestScope log_scope(ctx.LogFields());
    bool head = request.method == "HEAD";
    Response response;
    {
        // The inner scope ends the report after the error handler, so it has the final status, and
        // before TakeResponse() empties the context.
        RequestReport report(app.Config(), ctx);
        try {
            errors::Status status = ctx.Next();
            if (!status) ctx.RunErrorHandler(status.error());
        } catch (const std::exception& e) {
            // Nothing above caught it (no Recover() in the table): still an answer, never a dead connection.
            ctx.RunErrorHandler(errors::Error::New(e.what()));
        } catch (...) {
            async::RethrowIfUnwinding();
            ctx.RunErrorHandler(errors::Error::New("unknown error"));
        }
    }
    response = ctx.TakeResponse();
    // Works on the finished response, after the report, so compression is not part of the elapsed
    // time.
    if (app.Config().compression) app.Internals().compressor.Apply(request.headers, response);
    response.head = head;
    return response;
}

// Answers without walking the table: neither middleware nor routes run, only the error handler.
// The reply still gets a request id and is reported like any other, with an empty route.
Response RefusedReply(App& app, Request request, int status) {
    RequestCtx ctx(app, request);
    logging::RequestScope log_scope(ctx.LogFields());
    {
        RequestReport report(app.Config(), ctx);
        ctx.RunErrorHandler(NewError(status, std::string(StatusText(status))));
    }
    Response response = ctx.TakeResponse();
    response.head = request.method == "HEAD";
    return response;
}

}  // namespace internal

// Accepts 1 to 64 characters from letters, digits and a few signs. Blanks, quotes and line breaks
// are refused, since the id is copied into a reply header and into log lines. The parameter is
// unsigned because isalnum is undefined for negative values.
bool AcceptableRequestID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("-_.:/+=@").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Weak comparison: a leading W/ is ignored on both sides, so the list "a", W/"b" matches the tag
// "b". A "*" matches whatever the tag is, and an empty list matches nothing.
bool MatchesETag(std::string_view if_none_match, std::string_view etag) {
    auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
    std::string_view wanted = opaque(etag);
    std::string_view rest = if_none_match;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view tag = text::TrimBlanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (tag == "*" || (!tag.empty() && opaque(tag) == wanted)) return true;
    }
    return false;
}

errors::Status Ctx::JSONText(std::string text) {
    SetHeader("Content-Type", internal::kJSONContentType);
    return Send(json::WebSafe(std::move(text)));
}

// The text goes out as it stands, without the WebSafe step of JSONText, because a shared constant
// string can't be rewritten. A caller who needs that step has to apply it before sharing.
errors::Status Ctx::JSONShared(std::shared_ptr<const std::string> text) {
    SetHeader("Content-Type", internal::kJSONContentType);
    return SendShared(std::move(text));
}

// --- errors ---

errors::Error NewError(int status, std::string message) { return errors::Error::WithCode(status, std::move(message)); }

namespace {

struct ReasonPhrase {
    int status;
    std::string_view text;
};

// Sorted by status, for the binary search.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
// Stops the build if an entry is added out of order, which would otherwise make the binary search
// miss codes silently.
static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &ReasonPhrase::status));

}  // namespace

std::string_view StatusText(int status) {
    // Finds the first entry not below the status, which need not be equal: 419 lands on 421, hence
    // the second test. An unknown code gives an empty text, for which SerializeHead puts its own
    // phrase.
    const auto* found = std::ranges::lower_bound(kReasonPhrases, status, {}, &ReasonPhrase::status);
    if (found == std::end(kReasonPhrases) || found->status != status) return "";
    return found->text;
}

// --- router ---

namespace {

// Gives exactly one slash at the seam: "/api/" and "users" make "/api/users". Joining "/" to
// "/api" gives "/api" itself, and two empty parts give "/".
std::string JoinPath(std::string_view prefix, std::string_view path) {
    std::string p(path);
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty()) return p;
    if (p == "/") return std::string(prefix);
    return std::string(prefix) + p;
}

}  // namespace

// Appends to the table, whose order is the order in which Next() tries entries. Entries have to be
// in place before requests run, since Next() refers to an entry while its handler runs and
// push_back may move them all.
void AddEntry(App::Impl& impl, std::string method, std::string path, Handler handler) {
    internal::TableEntry entry;
    entry.method = std::move(method);
    entry.path = std::move(path);
    std::string_view match = entry.path;
    if (!entry.IsUse() && (match == "*" || match.ends_with("/*"))) {
        entry.wildcard = true;
        match.remove_suffix(match == "*" ? 1 : 2);
        entry.match = text::AsciiLower(match);
        while (!entry.match.empty() && entry.match.back() == '/') entry.match.pop_back();
    } else {
        entry.match = internal::NormalizePath(match);
    }
    // Looked up when a request comes in, so a HEAD route takes precedence over the GET route of
    // the same path even if it was added later.
    if (entry.method == "HEAD") impl.head_routes.insert(entry.match);
    impl.longest_path = std::max(impl.longest_path, entry.path.size());
    entry.handler = std::move(handler);
    impl.table.push_back(std::move(entry));
}

Router& Router::Use(Handler handler) { return Use("/", std::move(handler)); }

Router& Router::Use(std::string_view prefix, Handler handler) {
    // The empty method marks the entry as middleware, which matches by prefix and for any method.
    AddEntry(*app_->impl_, "", JoinPath(prefix_, prefix), std::move(handler));
    return *this;
}

Router& Router::Get(std::string_view path, std::vector<Handler> handlers) {
    return Add("GET", path, std::move(handlers));
}

Router& Router::Post(std::string_view path, std::vector<Handler> handlers) {
    return Add("POST", path, std::move(handlers));
}

Router& Router::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
    std::string full = JoinPath(prefix_, path);
    // Each handler of a chain is its own entry with the same method and path, so Next() walks the chain.
    std::string upper = text::AsciiUpper(method);
    // The handlers run in the order given, each reaching the next through Next(); one that doesn't
    // call it ends the chain there.
    for (auto& handler : handlers) AddEntry(*app_->impl_, upper, full, std::move(handler));
    return *this;
}

// The group writes to the same app and table, and prefixes add up: Group("/api") and then
// Group("/v1") put "/x" at "/api/v1/x".
Router Router::Group(std::string_view prefix) const { return Router(app_, JoinPath(prefix_, prefix)); }

// --- app (the engine part lives in engine.cpp) ---

const AppConfig& App::Config() const { return impl_->config; }

const ErrorHandler& App::GetErrorHandler() const { return impl_->config.error_handler; }

size_t App::LongestRoutePath() const { return impl_->longest_path; }

// A chain of handlers has one entry per handler, so equal method and path pairs are listed once,
// in order of registration. Middleware is left out.
std::vector<App::Route> App::Routes() const {
    std::vector<Route> routes;
    for (const auto& entry : impl_->table) {
        if (entry.IsUse()) continue;
        Route route{entry.method, entry.path};
        if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(std::move(route));
    }
    return routes;
}

// --- middleware ---

Handler Recover() {
    // Covers only what runs inside its Next(), so it has to stand before the handlers it guards.
    // The exception becomes an ordinary error, which middleware placed earlier sees as a returned
    // status.
    return [](Ctx& ctx) -> errors::Status {
        try {
            return ctx.Next();
        } catch (const std::exception& e) {
            return errors::Error::New(e.what());
        } catch (...) {
            // async gets the first look at the exception, before it is turned into an ordinary
            // error.
            async::RethrowIfUnwinding();
            return errors::Error::New("unknown error");
        }
    };
}

}  // namespace http
