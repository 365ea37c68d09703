// The connection engine: Asio event loops (one per I/O thread, each with its own acceptor on the shared
// port) and Beast's parser per connection. Handlers run on the worker pool, never on an I/O thread.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <array>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "platform/http/internal.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace http {
namespace internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxWorkers = 4096;
constexpr std::chrono::seconds kWorkerIdleTimeout{30};

// Parse failures that still deserve an answer; 0 for a connection that simply went away.
int RefusalStatus(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
    return 0;
}

// Drops the empty lines (CRLF) a client may send ahead of a request line, for example after a body;
// true when nothing else is buffered yet (a lone CR may be the start of one more).
bool SkipEmptyLines(beast::flat_buffer& buffer) {
    const char* data = static_cast<const char*>(buffer.data().data());
    size_t n = 0;
    while (n + 1 < buffer.size() && data[n] == '\r' && data[n + 1] == '\n') n += 2;
    buffer.consume(n);
    return buffer.size() == 0 || (buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) == '\r');
}

// The status for the transfer codings a request names, 0 when its body is simply chunked. Unless chunked
// comes last, and only there, the body's end cannot be known (400); another coding before it is one we
// do not decode (501).
int TransferCodingStatus(std::string_view codings) {
    std::vector<std::string_view> names;
    while (!codings.empty()) {
        size_t comma = codings.find(',');
        std::string_view name = text::TrimBlanks(codings.substr(0, comma));
        if (!name.empty()) names.push_back(name);
        codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
    }
    if (names.empty() || !text::EqualFold(names.back(), "chunked")) return 400;
    names.pop_back();
    for (std::string_view name : names)
        if (text::EqualFold(text::TrimBlanks(name.substr(0, name.find(';'))), "chunked")) return 400;
    return names.empty() ? 0 : 501;
}

bool ValidHost(std::string_view value) {
    auto authority = boost::urls::parse_authority(value);
    return authority && !authority->has_userinfo();
}

// The request target in origin form ("/path?query", or "*" for OPTIONS); nullopt for any other form.
// An absolute-form target ("http://host/path?query") is served by its path and query.
std::optional<std::string> OriginForm(std::string_view method, std::string_view target) {
    if (target.starts_with('/')) return std::string(target);
    if (target == "*") return method == "OPTIONS" ? std::optional<std::string>("*") : std::nullopt;
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri || (uri->scheme_id() != boost::urls::scheme::http && uri->scheme_id() != boost::urls::scheme::https) ||
        uri->encoded_host().empty() || uri->has_userinfo())
        return std::nullopt;
    std::string origin = uri->encoded_path().empty() ? "/" : std::string(uri->encoded_path());
    if (uri->has_query()) origin.append("?").append(uri->encoded_query());
    return origin;
}

// The checks on a parsed head that the parser leaves to us, made before any of the body is read. Returns
// the status of the refusal, or 0 with `target` in origin form; `close_after` when the request may be
// served but nothing after it on the connection can be trusted to be a request of its own.
int CheckHead(const bhttp::request<bhttp::string_body>& message, std::string& target, bool& close_after) {
    std::string codings;
    size_t coding_fields = 0, length_fields = 0, host_fields = 0;
    std::string_view host;
    for (const auto& field : message) {
        switch (field.name()) {
            case bhttp::field::transfer_encoding:
                codings.append(coding_fields++ == 0 ? "" : ",").append(field.value());
                break;
            case bhttp::field::content_length:
                // The parser has refused differing lengths; a repeated one is refused as well.
                if (++length_fields > 1 || field.value().find(',') != std::string_view::npos) return 400;
                break;
            case bhttp::field::host:
                host = field.value();
                ++host_fields;
                break;
            default:
                break;
        }
    }
    // Transfer-Encoding outranks Content-Length (the parser refuses the two with chunked together).
    if (coding_fields > 0) {
        if (int status = TransferCodingStatus(codings); status != 0) return status;
        // An HTTP/1.0 recipient may not have framed the message the same way.
        if (message.version() < 11) close_after = true;
    }
    if (host_fields > 1 || (host_fields == 0 && message.version() >= 11) || (host_fields == 1 && !ValidHost(host)))
        return 400;
    auto origin = OriginForm(message.method_string(), message.target());
    if (!origin) return 400;
    target = std::move(*origin);
    return 0;
}

bool SafeHeaderText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

const std::string& DateText() {
    thread_local std::string text;
    thread_local std::chrono::seconds stamp{-1};
    auto now = timefmt::Clock::now();
    auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    if (second != stamp) {
        stamp = second;
        text = timefmt::HTTPDate(now);
    }
    return text;
}

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

std::string SerializeHead(const Response& response, bool keep_alive, unsigned version) {
    int status = response.status == 0 ? 200 : response.status;
    std::string_view reason = StatusText(status);
    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head.append(reason.empty() ? std::string_view("Unknown Status Code") : reason).append("\r\n");
    bool has_type = false, has_date = false;
    for (const auto& [name, value] : response.headers) {
        // Header text with line breaks would let a value forge further headers: such lines are dropped.
        if (name.empty() || !SafeHeaderText(name) || !SafeHeaderText(value)) continue;
        if (text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Connection") ||
            text::EqualFold(name, "Transfer-Encoding"))
            continue;
        has_type |= text::EqualFold(name, "Content-Type");
        has_date |= text::EqualFold(name, "Date");
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (BodyAllowed(status)) {
        if (!has_type) head.append("Content-Type: text/plain; charset=utf-8\r\n");
        head.append("Content-Length: ").append(std::to_string(response.Body().size())).append("\r\n");
    }
    if (!has_date) head.append("Date: ").append(DateText()).append("\r\n");
    if (!keep_alive)
        head.append("Connection: close\r\n");
    else if (version < 11)
        head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    return head;
}

Response NotImplemented(const Request& request) {
    Response response;
    response.status = 501;
    response.body = std::string(StatusText(501));
    response.head = request.method == "HEAD";
    return response;
}

// A reply ready for the wire, and how much of it the worker already wrote.
struct Reply {
    Response response;
    std::string head;
    bool keep_alive = false;
    size_t sent = 0;               // bytes of head and body already on the socket
    bool failed = false;           // the socket refused the write: the connection is done
    bool wait_next = false;        // all written and nothing buffered: wait for the next request at once
    bool waited = false;           // the wait for the next request is over
    beast::error_code wait_error;  // and how it ended
    std::array<asio::const_buffer, 2> Buffers() const {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
        if (!response.head && BodyAllowed(response.status)) buffers[1] = asio::buffer(response.Body());
        return buffers;
    }
};

// Writes what the socket takes at once without blocking; the rest is left to the event loop.
void SendNow(int fd, Reply& reply) {
    auto buffers = reply.Buffers();
    size_t total = buffers[0].size() + buffers[1].size();
    while (reply.sent < total) {
        iovec parts[2];
        int count = 0;
        size_t skip = reply.sent;
        for (const auto& buffer : buffers) {
            if (skip >= buffer.size()) {
                skip -= buffer.size();
                continue;
            }
            parts[count].iov_base = const_cast<char*>(static_cast<const char*>(buffer.data())) + skip;
            parts[count].iov_len = buffer.size() - skip;
            skip = 0;
            ++count;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) reply.failed = true;
            return;
        }
        reply.sent += static_cast<size_t>(n);
    }
}

}  // namespace

class Session;

struct Loop {
    asio::io_context context{1};
    // Each loop hands its requests to its own pool: one shared queue is a point of contention.
    std::unique_ptr<WorkerPool> workers;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
};

class Engine {
  public:
    explicit Engine(App& app) : app_(app), config_(app.Config()) {}
    ~Engine();

    errors::Result<uint16_t> Listen(std::string_view host, uint16_t port);
    errors::Status Shutdown(std::chrono::milliseconds limit);

    App& app() { return app_; }
    const AppConfig& config() const { return config_; }
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

    void Register(Session* session, const std::shared_ptr<Session>& shared);
    void Unregister(Session* session);

  private:
    asio::awaitable<void> Accept(Loop& loop);

    App& app_;
    const AppConfig& config_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<size_t> connections_{0};
    std::mutex sessions_mutex_;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
    std::atomic<size_t> worker_count_{0};       // workers of all loops, against kMaxWorkers
    std::vector<std::unique_ptr<Loop>> loops_;  // last: destroyed first, with the sessions they hold
    bool listening_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Engine& engine, WorkerPool& workers, tcp::socket socket)
        : engine_(engine), workers_(workers), socket_(std::move(socket)) {
        beast::error_code ec;
        auto endpoint = socket_.remote_endpoint(ec);
        if (!ec) ip_ = endpoint.address().to_string();
        socket_.non_blocking(true, ec);
    }
    ~Session() { engine_.Unregister(this); }

    static asio::awaitable<void> Start(std::shared_ptr<Session> self) { co_await self->Run(); }

    bool idle() const { return idle_.load(std::memory_order_acquire); }
    // On the session's own thread: closes the connection if it is still waiting for a request.
    void CloseIfIdle() {
        std::lock_guard lock(wait_mutex_);
        if (!idle()) return;
        beast::error_code ec;
        socket_.close(ec);
    }
    asio::any_io_executor executor() { return socket_.get_executor(); }

  private:
    asio::awaitable<void> Run();
    asio::awaitable<Reply> OnWorker(std::function<Reply()>* work);
    asio::awaitable<void> LingeringClose();

    Engine& engine_;
    WorkerPool& workers_;
    tcp::socket socket_;
    std::string ip_;
    std::atomic<bool> idle_{false};
    std::mutex wait_mutex_;  // a worker starting the wait for the next request against CloseIfIdle
};

// Not a coroutine itself, and takes the work by pointer: values with destructors inside a co_await
// expression are destroyed twice by g++ 12.
asio::awaitable<Reply> Session::OnWorker(std::function<Reply()>* work) {
    auto initiation = [this, executor = socket_.get_executor(), work = std::move(*work)](auto handler) mutable {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        workers_.Submit([this, resume = std::move(resume), executor, work = std::move(work)] {
            Reply reply = work();
            if (reply.wait_next) {
                // The worker also starts the wait for the next request: the loop wakes once the client
                // sends it, not once more in between just to start the wait.
                reply.response = Response();
                std::lock_guard lock(wait_mutex_);
                idle_.store(true, std::memory_order_release);
                socket_.async_wait(tcp::socket::wait_read,
                                   [resume, reply = std::move(reply)](const beast::error_code& ec) mutable {
                                       reply.waited = true;
                                       reply.wait_error = ec;
                                       (*resume)(std::move(reply));
                                   });
                return;
            }
            asio::post(executor, [resume, reply = std::move(reply)]() mutable { (*resume)(std::move(reply)); });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(std::move(initiation),
                                                                             asio::use_awaitable);
}

asio::awaitable<void> Session::LingeringClose() {
    // The client may still be sending the refused request; reading it for a moment lets our reply reach
    // it instead of being destroyed by a reset.
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer timer(socket_.get_executor(), std::chrono::seconds(2));
    timer.async_wait([self = shared_from_this()](const beast::error_code& error) {
        if (!error) {
            beast::error_code ignored;
            self->socket_.cancel(ignored);
        }
    });
    std::array<char, 16384> discard;
    size_t total = 0;
    while (total < 2 * engine_.config().body_limit + (1 << 20)) {
        size_t n =
            co_await socket_.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    timer.cancel();
}

asio::awaitable<void> Session::Run() {
    const AppConfig& config = engine_.config();
    beast::flat_buffer buffer;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    bool readable = false;  // the next request's first bytes are known to have arrived
    for (;;) {
        if (SkipEmptyLines(buffer)) {
            if (!readable) {
                // Idle until the first byte of the next request: shutdown may close us here.
                idle_.store(true, std::memory_order_release);
                if (engine_.shutting_down()) break;
                co_await socket_.async_wait(tcp::socket::wait_read, token);
                idle_.store(false, std::memory_order_release);
                if (ec) break;
            }
            readable = false;
            // Take what arrived into the buffer, so that empty lines can be skipped before the parser sees it.
            size_t n = socket_.read_some(buffer.prepare(config.read_buffer_size), ec);
            if (ec == asio::error::would_block) continue;
            if (ec) break;
            buffer.commit(n);
            continue;
        }

        readable = false;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(config.read_buffer_size));
        parser.body_limit(config.body_limit);
        int refused = 0;
        // The parser's own limit leaves out the request line and is applied to one read at a time, so the
        // whole head (request line, fields, blank line) is measured here as well.
        // The socket is non-blocking: read what is there at once, and wait only when it has no more.
        size_t head_bytes = 0;
        for (;;) {
            head_bytes += bhttp::read_header(socket_, buffer, parser, ec);
            if (ec != asio::error::would_block) break;
            co_await socket_.async_wait(tcp::socket::wait_read, token);
            if (ec) break;
        }
        if (!ec && head_bytes > config.read_buffer_size) ec = bhttp::error::header_limit;
        std::string target;        // in origin form, once the head passed its checks
        bool close_after = false;  // served, but the last request on this connection
        if (ec) {
            refused = RefusalStatus(ec);
            if (refused == 0) break;
        } else if ((refused = CheckHead(parser.get(), target, close_after)) == 0) {
            if (!parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(socket_, asio::buffer(kContinue), token);
                if (ec) break;
            }
            for (;;) {
                bhttp::read(socket_, buffer, parser, ec);
                if (ec != asio::error::would_block) break;
                co_await socket_.async_wait(tcp::socket::wait_read, token);
                if (ec) break;
            }
            if (ec) {
                refused = RefusalStatus(ec);
                if (refused == 0) break;
            }
        }

        auto& message = parser.get();
        auto request = std::make_shared<Request>();
        request->method = std::string(message.method_string());
        request->target = target.empty() ? std::string(message.target()) : std::move(target);
        size_t question = request->target.find('?');
        request->path = request->target.substr(0, question);
        if (question != std::string::npos) request->query = request->target.substr(question + 1);
        for (const auto& field : message)
            request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (!refused) request->body = std::move(message.body());
        request->ip = ip_;
        unsigned version = message.version();
        bool keep_alive = !refused && !close_after && message.keep_alive();

        // The worker writes the reply itself as far as the socket takes it: the client need not wait
        // for this loop to come round again.
        Reply reply;
        Engine* engine = &engine_;
        int fd = socket_.native_handle();
        std::function<Reply()> work;
        if (refused || IsKnownMethod(request->method)) {
            bool buffered = buffer.size() > 0;
            work = [engine, request, refused, keep_alive, version, fd, buffered] {
                Reply reply;
                reply.response = refused ? RefusedReply(engine->app(), std::move(*request), refused)
                                         : Dispatch(engine->app(), std::move(*request));
                reply.keep_alive = keep_alive && !engine->shutting_down();
                reply.head = SerializeHead(reply.response, reply.keep_alive, version);
                SendNow(fd, reply);
                reply.wait_next = reply.keep_alive && !refused && !reply.failed && !buffered &&
                                  reply.sent == reply.head.size() + reply.Buffers()[1].size();
                return reply;
            };
            reply = co_await OnWorker(&work);
        } else {
            reply.response = NotImplemented(*request);
            reply.keep_alive = keep_alive && !engine_.shutting_down();
            reply.head = SerializeHead(reply.response, reply.keep_alive, version);
        }
        keep_alive = reply.keep_alive;
        if (reply.failed) break;
        if (reply.waited) {
            idle_.store(false, std::memory_order_release);
            if (reply.wait_error) break;
            readable = true;
            continue;
        }
        auto buffers = reply.Buffers();
        if (reply.sent < buffers[0].size() + buffers[1].size()) {
            beast::buffers_suffix<decltype(buffers)> rest(buffers);
            rest.consume(reply.sent);
            co_await asio::async_write(socket_, rest, token);
            if (ec) break;
        }
        if (refused || close_after) {
            co_await LingeringClose();
            break;
        }
        if (!keep_alive) break;
    }
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

void Engine::Register(Session* session, const std::shared_ptr<Session>& shared) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.emplace(session, shared);
}

void Engine::Unregister(Session* session) {
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.erase(session);
    }
    connections_.fetch_sub(1, std::memory_order_acq_rel);
}

asio::awaitable<void> Engine::Accept(Loop& loop) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
        tcp::socket socket = co_await loop.acceptor->async_accept(token);
        if (ec == asio::error::operation_aborted || !loop.acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors or a similar passing trouble: breathe, then go on accepting.
            asio::steady_timer pause(loop.context, std::chrono::milliseconds(50));
            co_await pause.async_wait(token);
            continue;
        }
        if (connections_.fetch_add(1, std::memory_order_acq_rel) >= config_.max_connections) {
            connections_.fetch_sub(1, std::memory_order_acq_rel);
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto session = std::make_shared<Session>(*this, *loop.workers, std::move(socket));
        Register(session.get(), session);
        asio::co_spawn(loop.context, Session::Start(std::move(session)), asio::detached);
    }
}

errors::Result<uint16_t> Engine::Listen(std::string_view host, uint16_t port) {
    if (listening_) return errors::Error::New("already listening");
    beast::error_code ec;
    asio::ip::address_v4 address = asio::ip::address_v4::any();
    if (!host.empty()) {
        address = asio::ip::make_address_v4(std::string(host), ec);
        if (ec) {
            asio::io_context resolver_context;
            tcp::resolver resolver(resolver_context);
            auto results = resolver.resolve(tcp::v4(), std::string(host), "", ec);
            if (ec || results.empty())
                return errors::Error::New("listen tcp4: lookup " + std::string(host) + ": " +
                                          (ec ? ec.message() : "no address"));
            address = results.begin()->endpoint().address().to_v4();
        }
    }

    // Every connection is a descriptor: allow as many as the connection cap.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlim_t wanted = static_cast<rlim_t>(config_.max_connections) + 1024;
        limit.rlim_cur = std::min(limit.rlim_max, wanted);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    size_t threads = config_.io_threads != 0 ? config_.io_threads : std::max(1u, std::thread::hardware_concurrency());
    auto listen_error = [&](uint16_t p) {
        return errors::Error::New("listen tcp4 " + address.to_string() + ":" + std::to_string(p) + ": " + ec.message());
    };
    // The loops' acceptors share the port through SO_REUSEPORT, which would also let another process of
    // the same user join in silently. A plain bind first makes a port that is already taken an error
    // (and picks a port that nobody uses when 0 is asked for).
    uint16_t bound = port;
    {
        asio::io_context probe_context;
        tcp::acceptor probe(probe_context);
        probe.open(tcp::v4(), ec);
        if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) probe.bind(tcp::endpoint(address, port), ec);
        if (ec) return listen_error(port);
        bound = probe.local_endpoint().port();
    }

    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    std::vector<std::unique_ptr<Loop>> loops;
    for (size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->workers = std::make_unique<WorkerPool>(worker_count_, kMaxWorkers, kWorkerIdleTimeout);
        tcp::acceptor acceptor(loop->context);
        tcp::endpoint endpoint(address, bound);
        acceptor.open(tcp::v4(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.set_option(reuse_port(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return listen_error(bound);
        bound = acceptor.local_endpoint().port();
        loop->acceptor.emplace(std::move(acceptor));
        loops.push_back(std::move(loop));
    }
    listening_ = true;
    loops_ = std::move(loops);
    for (auto& loop : loops_) {
        loop->work.emplace(loop->context.get_executor());
        asio::co_spawn(loop->context, Accept(*loop), asio::detached);
        loop->thread = std::thread([context = &loop->context] { context->run(); });
    }
    return bound;
}

errors::Status Engine::Shutdown(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    shutting_down_.store(true, std::memory_order_release);
    if (!listening_) return errors::Ok();
    for (auto& loop : loops_) {
        std::promise<void> closed;
        asio::post(loop->context, [&loop, &closed] {
            beast::error_code ec;
            if (loop->acceptor) loop->acceptor->close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    for (;;) {
        std::vector<std::shared_ptr<Session>> idle;
        {
            std::lock_guard lock(sessions_mutex_);
            for (auto& [raw, weak] : sessions_) {
                auto session = weak.lock();
                if (session && session->idle()) idle.push_back(std::move(session));
            }
        }
        // Outside the lock: dropping the last reference to a session unregisters it.
        for (auto& session : idle) asio::post(session->executor(), [session] { session->CloseIfIdle(); });
        idle.clear();
        if (connections_.load(std::memory_order_acquire) == 0) return errors::Ok();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return errors::Error::New("context deadline exceeded");
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
    }
}

Engine::~Engine() {
    shutting_down_.store(true, std::memory_order_release);
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
    // Handlers still running finish here; their replies go to stopped loops and are dropped with them.
    for (auto& loop : loops_) loop->workers.reset();
    loops_.clear();
}

}  // namespace internal

App::Impl::~Impl() = default;

App::App(AppConfig config) : Router(this, ""), impl_(std::make_unique<Impl>()) {
    if (!config.error_handler) {
        config.error_handler = [](Ctx& ctx, const errors::Error& error) -> errors::Status {
            ctx.Status(error.Code().value_or(500));
            ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
            return ctx.Send(error.Message());
        };
    }
    impl_->config = std::move(config);
}

App::~App() { impl_->engine.reset(); }

errors::Result<uint16_t> App::Listen(std::string_view host, uint16_t port) {
    if (!impl_->engine) impl_->engine = std::make_unique<internal::Engine>(*this);
    return impl_->engine->Listen(host, port);
}

errors::Status App::Shutdown(std::chrono::milliseconds limit) {
    if (!impl_->engine) return errors::Ok();
    return impl_->engine->Shutdown(limit);
}

}  // namespace http
