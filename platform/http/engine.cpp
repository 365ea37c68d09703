// The connection engine: Asio event loops (one per I/O thread, each with its own acceptor on the shared
// port) and Beast's parser per connection. Each connection is a stackful coroutine on its loop, and the
// handler chain runs on it: what the handlers wait for suspends the coroutine (platform/async).

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "platform/async/async.hpp"
#include "platform/async/loop.hpp"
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

// A name or an IPv4 address of unreserved characters with an optional port, as nearly every Host is: an
// authority without user information as it stands.
bool PlainHost(std::string_view value) {
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    if (name.empty()) return false;
    if (!std::all_of(name.begin(), name.end(), text::Unreserved)) return false;
    if (colon == std::string_view::npos) return true;
    for (char c : value.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool ValidHost(std::string_view value) {
    if (PlainHost(value)) return true;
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
    // Only a path from the root names a resource here.
    if (!origin.starts_with('/')) return std::nullopt;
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

// The fields of a head as read, before any body: the parser adds a chunked body's trailer fields to the
// same message, where no check has seen them (a trailer could add a second Host or a Content-Length).
HeaderList HeadFields(const bhttp::request<bhttp::string_body>& message) {
    HeaderList fields;
    for (const auto& field : message) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return fields;
}

// The request the handlers see; `target` is the one CheckHead gave, "" for a refused head.
void FillRequest(bhttp::request<bhttp::string_body>& message, std::string target, bool refused, HeaderList head,
                 Request& request) {
    request.method = std::string(message.method_string());
    request.target = target.empty() ? std::string(message.target()) : std::move(target);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.headers = std::move(head);
    if (!refused) request.body = std::move(message.body());
}

// Bytes held in memory as a synchronous stream, handed out a few at a time as a network would.
class MemoryStream {
  public:
    explicit MemoryStream(std::string_view bytes) : rest_(bytes) {}
    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min<size_t>(rest_.size(), 61)));
        rest_.remove_prefix(n);
        return n;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

  private:
    std::string_view rest_;
};

// A plain loop: find_first_of calls memchr over its set for every character of every field.
bool SafeHeaderText(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; });
}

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

// A reply ready for the wire, and how much of it is already written.
struct Reply {
    Response response;
    std::string head;
    bool keep_alive = false;
    size_t sent = 0;      // bytes of head and body already on the socket
    bool failed = false;  // the socket refused the write: the connection is done
    std::array<asio::const_buffer, 2> Buffers() const {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
        if (!response.head && BodyAllowed(response.status)) buffers[1] = asio::buffer(response.Body());
        return buffers;
    }
    size_t Size() const {
        auto buffers = Buffers();
        return buffers[0].size() + buffers[1].size();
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

// Descriptors kept back from connections: the database pool, file reads and outbound calls need their
// own, so a flood of connections cannot starve the requests already being served. The more connections
// a limit allows, the more of those can be under way at once: a sixteenth of the limit, at least 256.
constexpr rlim_t kDescriptorReserveFloor = 256;
rlim_t DescriptorReserve(rlim_t limit) { return std::max(kDescriptorReserveFloor, limit / 16); }

// Most bytes of a body taken in one read, as Beast's own reads take.
constexpr size_t kBodyReadSize = 65536;

using Clock = std::chrono::steady_clock;

// The deadline `limit` from now; none (the far future) for a limit of 0.
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
    return limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
}

// Whether the client has closed its end, so that nobody reads a reply any more. Bytes not read yet (a
// pipelined request) count as a client that is still there; one that only shut its sending side counts
// as gone, since nothing tells the two apart.
bool HungUp(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

int ReadRequest(std::string_view bytes, const AppConfig& config, Request& request) {
    MemoryStream stream(bytes);
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (SkipEmptyLines(buffer)) {
        size_t n = stream.read_some(buffer.prepare(config.read_buffer_size), ec);
        if (ec) return -1;
        buffer.commit(n);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(config.read_buffer_size));
    parser.body_limit(config.body_limit);
    size_t head_bytes = bhttp::read_header(stream, buffer, parser, ec);
    if (!ec && head_bytes > config.read_buffer_size) ec = bhttp::error::header_limit;
    HeaderList head = HeadFields(parser.get());
    std::string target;
    bool close_after = false;
    int refused = 0;
    if (ec) {
        if ((refused = RefusalStatus(ec)) == 0) return -1;
    } else if ((refused = CheckHead(parser.get(), target, close_after)) == 0) {
        bhttp::read(stream, buffer, parser, ec);
        if (ec && (refused = RefusalStatus(ec)) == 0) return -1;
    }
    FillRequest(parser.get(), std::move(target), refused != 0, std::move(head), request);
    return refused;
}

class Session;

// A connection's place in its loop's list of those waiting for a request.
struct IdleEntry : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>> {
    explicit IdleEntry(Session& owner) : session(owner) {}
    Session& session;
    Clock::time_point since;
};

// The connections of one loop that wait for a request, the longest waiting first: those a full table closes
// to make room. Changed on the loop's thread only; the other loops read Oldest() to find the longest-idle
// connection of all.
class IdleConnections {
  public:
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();

    void Add(IdleEntry& entry) {
        entry.since = Clock::now();
        list_.push_back(entry);
        if (&list_.front() == &entry) Publish();
    }
    void Remove(IdleEntry& entry) {
        if (!entry.is_linked()) return;
        bool first = &list_.front() == &entry;
        list_.erase(list_.iterator_to(entry));
        if (first) Publish();
    }
    IdleEntry* First() { return list_.empty() ? nullptr : &list_.front(); }
    IdleEntry* After(IdleEntry& entry) {
        auto next = std::next(list_.iterator_to(entry));
        return next == list_.end() ? nullptr : &*next;
    }
    // When the longest-idle connection began to wait, kNone when none is idle.
    Clock::rep Oldest() const { return oldest_.load(std::memory_order_relaxed); }

    // On the list while alive.
    class Listed {
      public:
        Listed(IdleConnections& list, IdleEntry& entry) : list_(list), entry_(entry) { list_.Add(entry_); }
        ~Listed() { list_.Remove(entry_); }
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;

      private:
        IdleConnections& list_;
        IdleEntry& entry_;
    };

  private:
    void Publish() {
        oldest_.store(list_.empty() ? kNone : list_.front().since.time_since_epoch().count(),
                      std::memory_order_relaxed);
    }
    boost::intrusive::list<IdleEntry> list_;
    std::atomic<Clock::rep> oldest_{kNone};
};

struct Loop {
    // First, so that it outlives the coroutines the context destroys, which leave it as they unwind.
    IdleConnections idle_connections;
    asio::io_context context{1};
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    int spare_fd = -1;  // given up to accept and close a connection when the process is out of descriptors
    std::vector<std::shared_ptr<asio::steady_timer>> periodic_timers;  // used on this loop's thread only
    std::thread thread;
};

class Engine {
  public:
    explicit Engine(App& app) : app_(app), config_(app.Config()) {}
    ~Engine();

    errors::Result<uint16_t> Listen(std::string_view host, uint16_t port);
    errors::Status Shutdown(std::chrono::milliseconds limit);
    // Runs the task on one of the loops (in turn); only once listening.
    void StartPeriodic(internal::Periodic periodic);

    App& app() { return app_; }
    const AppConfig& config() const { return config_; }
    BodyBudget& body_budget() { return *app_.Internals().body_budget; }
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
    bool listening() const { return listening_; }

    void Register(Session* session, const std::shared_ptr<Session>& shared);
    // `release_slot` false: the session's slot in the table was passed on to a new connection.
    void Unregister(Session* session, bool release_slot);

  private:
    void StopLoops();
    void Accept(Loop& loop, asio::yield_context yield);
    void Start(Loop& loop, tcp::socket socket);
    void TurnAway(Loop& loop);
    void MakeRoomFor(Loop& here, tcp::socket socket);
    bool FreeDescriptor(Loop& here);
    Loop* LongestIdleLoop(Loop& here);
    bool CloseLongestIdle(Loop& loop);

    App& app_;
    const AppConfig& config_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> periodic_running_{0};  // coroutines of StartPeriodic not yet ended
    size_t next_periodic_loop_ = 0;
    size_t connection_limit_ = 0;  // the configured cap, lowered to what the descriptor limit allows
    std::mutex sessions_mutex_;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
    std::vector<std::unique_ptr<Loop>> loops_;  // last: destroyed first, with the sessions they hold
    bool listening_ = false;
};

// One connection, served by one coroutine on its loop: reading, the handler chain and writing all run
// there. A watchdog timer holds the deadline of whatever the connection is waiting for.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Engine& engine, Loop& loop, tcp::socket socket)
        : engine_(engine), loop_(loop), socket_(std::move(socket)), watchdog_(socket_.get_executor()) {
        beast::error_code ec;
        auto endpoint = socket_.remote_endpoint(ec);
        if (!ec) ip_ = endpoint.address().to_string();
        socket_.non_blocking(true, ec);
    }
    ~Session() { engine_.Unregister(this, !slot_passed_on_); }

    void Run(asio::yield_context yield);

    bool idle() const { return idle_.load(std::memory_order_acquire); }
    // On the session's own loop: closes the connection if it is still waiting for a request.
    void CloseIfIdle() {
        if (!idle()) return;
        beast::error_code ec;
        socket_.close(ec);
    }
    asio::any_io_executor executor() { return socket_.get_executor(); }
    // On the session's loop, while it is on the loop's idle list: closes the connection for a new one that
    // takes its slot in the table, unless its next request has begun to arrive.
    bool GiveWay();

  private:
    void Serve(asio::yield_context& yield);
    // Holds room in the body budget for the body a head announces, before any of it is read; false when the
    // request's time ran out waiting for it.
    bool ReserveBody(asio::yield_context& yield, const bhttp::request_parser<bhttp::string_body>& parser,
                     Clock::time_point deadline, BodyBudget::Reservation& room);
    void LingeringClose(asio::yield_context& yield);
    // Reads what has arrived into `into`, suspending until something has, at most until `deadline`: the
    // count, or 0 when the connection is done (an error, a close, or the deadline passed). Write sends the
    // whole of `buffers` under the same rule.
    size_t ReadSome(asio::yield_context& yield, asio::mutable_buffer into, Clock::time_point deadline);
    // Suspends until the socket is readable, under the same rule; false when the connection is done.
    bool WaitReadable(asio::yield_context& yield, Clock::time_point deadline);
    template <typename Buffers>
    bool Write(asio::yield_context& yield, const Buffers& buffers, Clock::time_point deadline);
    void Arm(Clock::time_point deadline);

    Engine& engine_;
    Loop& loop_;
    IdleEntry idle_entry_{*this};
    bool slot_passed_on_ = false;
    tcp::socket socket_;
    asio::steady_timer watchdog_;
    Clock::time_point armed_ = Clock::time_point::max();  // deadline the watchdog waits for
    bool waiting_ = false;                                // suspended on the socket
    bool timed_out_ = false;
    std::string ip_;
    std::atomic<bool> idle_{false};
    // Asked by the pools, on their threads, before they start work for this connection's request.
    const std::function<bool()> hung_up_ = [fd = socket_.native_handle()] { return HungUp(fd); };
};

void Session::Arm(Clock::time_point deadline) {
    if (deadline == armed_) return;
    armed_ = deadline;
    if (deadline == Clock::time_point::max()) {
        watchdog_.cancel();
        return;
    }
    watchdog_.expires_at(deadline);
    watchdog_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
        // A wait replaced by a later deadline may still report success once: the expiry tells.
        if (ec || self->watchdog_.expiry() > Clock::now()) return;
        self->armed_ = Clock::time_point::min();  // spent: a later wait for the same deadline ends at once
        if (!self->waiting_) return;
        self->timed_out_ = true;
        beast::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

// A read, not a wait for readability: Asio tries the read at once and, when nothing has arrived, queues it
// on the edge-triggered descriptor as it stands, while a wait re-arms the descriptor with an epoll_ctl
// every time.
size_t Session::ReadSome(asio::yield_context& yield, asio::mutable_buffer into, Clock::time_point deadline) {
    if (deadline <= Clock::now()) return 0;
    Arm(deadline);
    beast::error_code ec;
    waiting_ = true;
    size_t n = socket_.async_read_some(into, yield[ec]);
    waiting_ = false;
    // Closed meanwhile (shutdown and a full table close idle connections): what was read is not served.
    return ec || timed_out_ || !socket_.is_open() ? 0 : n;
}

bool Session::WaitReadable(asio::yield_context& yield, Clock::time_point deadline) {
    if (deadline <= Clock::now()) return false;
    Arm(deadline);
    beast::error_code ec;
    waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, yield[ec]);
    waiting_ = false;
    return !ec && !timed_out_;
}

template <typename Buffers>
bool Session::Write(asio::yield_context& yield, const Buffers& buffers, Clock::time_point deadline) {
    Arm(deadline);
    beast::error_code ec;
    waiting_ = true;
    asio::async_write(socket_, buffers, yield[ec]);
    waiting_ = false;
    return !ec && !timed_out_;
}

void Session::LingeringClose(asio::yield_context& yield) {
    // The client may still be sending the refused request; reading it for a moment lets our reply reach
    // it instead of being destroyed by a reset.
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    std::array<char, 16384> discard;
    size_t total = 0;
    while (total < 2 * engine_.config().body_limit + (1 << 20)) {
        size_t n = ReadSome(yield, asio::buffer(discard), deadline);
        if (n == 0) break;
        total += n;
    }
}

// The whole Content-Length, which the body's reader reserves at once, or the whole limit for a chunked body,
// whose length is not known: one reservation per body, so that no connection holds room while it waits for
// more. Meanwhile the connection reads nothing, so the client's sending stalls in the socket's buffers.
bool Session::ReserveBody(asio::yield_context& yield, const bhttp::request_parser<bhttp::string_body>& parser,
                          Clock::time_point deadline, BodyBudget::Reservation& room) {
    if (parser.is_done()) return true;
    size_t limit = engine_.config().body_limit;
    auto length = parser.content_length();
    size_t bytes = length ? static_cast<size_t>(std::min<std::uint64_t>(*length, limit)) : limit;
    if (bytes == 0) return true;
    async::CoroutineScope scope(yield);  // the wait suspends this coroutine, not the loop
    auto reserved = engine_.body_budget().Reserve(bytes, deadline);
    if (!reserved) return false;
    room = std::move(*reserved);
    return true;
}

void Session::Run(asio::yield_context yield) {
    try {
        Serve(yield);
    } catch (const std::exception&) {
        // Whatever escaped the handler chain (which answers errors itself) ends only this connection.
    }
    beast::error_code ec;
    armed_ = Clock::time_point::min();
    watchdog_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

void Session::Serve(asio::yield_context& yield) {
    const AppConfig& config = engine_.config();
    beast::flat_buffer buffer;
    beast::error_code ec;
    // A new connection waits for its first request as long as a kept-alive one for its next.
    auto request_deadline = DeadlineAfter(config.read_timeout);
    for (;;) {
        if (SkipEmptyLines(buffer)) {
            // Idle until the first byte of the next request: shutdown may close us here, and so may a new
            // connection that finds the table full. What arrives goes into the buffer, so that empty lines
            // can be skipped before the parser sees it.
            idle_.store(true, std::memory_order_release);
            if (engine_.shutting_down()) break;
            IdleConnections::Listed listed(loop_.idle_connections, idle_entry_);
            auto deadline = buffer.size() > 0 ? request_deadline : DeadlineAfter(config.idle_timeout);
            // A connection that has sent nothing yet holds no buffer while it waits.
            bool more = buffer.capacity() > 0 || WaitReadable(yield, deadline);
            size_t n = more ? ReadSome(yield, buffer.prepare(config.read_buffer_size), deadline) : 0;
            idle_.store(false, std::memory_order_release);
            if (n == 0) break;
            buffer.commit(n);
            // The time for one request starts with its first byte.
            request_deadline = DeadlineAfter(config.read_timeout);
            continue;
        }

        BodyBudget::Reservation body_room;  // outlives the parser and the request, which hold the body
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
            size_t n = ReadSome(yield, buffer.prepare(config.read_buffer_size), request_deadline);
            buffer.commit(n);
            if (n == 0) {
                if (!timed_out_) return;
                // A head begun but not completed in time gets 408 before the connection closes; a body past
                // its time and an idle connection close without a reply.
                timed_out_ = false;
                refused = 408;
                break;
            }
        }
        if (!ec && head_bytes > config.read_buffer_size) ec = bhttp::error::header_limit;
        HeaderList head = HeadFields(parser.get());
        std::string target;        // in origin form, once the head passed its checks
        bool close_after = false;  // served, but the last request on this connection
        if (refused != 0) {
            // The head timed out.
        } else if (ec) {
            refused = RefusalStatus(ec);
            if (refused == 0) break;
        } else if ((refused = CheckHead(parser.get(), target, close_after)) == 0) {
            if (!ReserveBody(yield, parser, request_deadline, body_room)) break;
            if (!parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!Write(yield, asio::buffer(kContinue), DeadlineAfter(config.write_timeout))) break;
            }
            for (;;) {
                bhttp::read(socket_, buffer, parser, ec);
                if (ec != asio::error::would_block) break;
                size_t n = ReadSome(yield, buffer.prepare(beast::read_size(buffer, kBodyReadSize)), request_deadline);
                if (n == 0) return;
                buffer.commit(n);
            }
            if (ec) {
                refused = RefusalStatus(ec);
                if (refused == 0) break;
            }
        }

        auto& message = parser.get();
        Request request;
        FillRequest(message, std::move(target), refused != 0, std::move(head), request);
        request.ip = ip_;
        unsigned version = message.version();
        bool keep_alive = !refused && !close_after && message.keep_alive();

        Reply reply;
        if (refused || IsKnownMethod(request.method)) {
            async::CoroutineScope scope(yield, &hung_up_);
            reply.response = refused ? RefusedReply(engine_.app(), std::move(request), refused)
                                     : Dispatch(engine_.app(), std::move(request));
        } else {
            reply.response = NotImplemented(request);
        }
        body_room.Release();  // the body went with the request
        reply.keep_alive = keep_alive && !engine_.shutting_down();
        reply.head = SerializeHead(reply.response, reply.keep_alive, version);
        SendNow(socket_.native_handle(), reply);
        if (reply.failed) break;
        if (reply.sent < reply.Size()) {
            auto buffers = reply.Buffers();
            beast::buffers_suffix<decltype(buffers)> rest(buffers);
            rest.consume(reply.sent);
            if (!Write(yield, rest, DeadlineAfter(config.write_timeout))) {
                // What the client did not take is dropped at once rather than kept for it by the kernel.
                if (timed_out_) socket_.set_option(asio::socket_base::linger(true, 0), ec);
                break;
            }
        }
        if (refused || close_after) {
            LingeringClose(yield);
            break;
        }
        if (!reply.keep_alive) break;
        // Whatever of the next request is buffered already counts against its time from now on.
        request_deadline = DeadlineAfter(config.read_timeout);
    }
}

void Engine::Register(Session* session, const std::shared_ptr<Session>& shared) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.emplace(session, shared);
}

void Engine::Unregister(Session* session, bool release_slot) {
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.erase(session);
    }
    if (release_slot) connections_.fetch_sub(1, std::memory_order_acq_rel);
}

bool Session::GiveWay() {
    beast::error_code ec;
    // A request that has arrived while the loop was busy elsewhere is served, not dropped.
    if (socket_.available(ec) > 0) return false;
    slot_passed_on_ = true;
    socket_.close(ec);
    return true;
}

// The loop whose idle connection has waited longest, `here` on a tie; nullptr when none is idle anywhere.
Loop* Engine::LongestIdleLoop(Loop& here) {
    Clock::rep oldest = here.idle_connections.Oldest();
    Loop* found = oldest != IdleConnections::kNone ? &here : nullptr;
    for (auto& loop : loops_) {
        if (Clock::rep since = loop->idle_connections.Oldest(); since < oldest) {
            found = loop.get();
            oldest = since;
        }
    }
    return found;
}

// On the loop's thread: closes its connection that has waited longest for a request (skipping a few whose
// request has just arrived); true when one was closed, its slot in the table passed to the caller.
bool Engine::CloseLongestIdle(Loop& loop) {
    constexpr int kLookedAt = 8;
    IdleEntry* entry = loop.idle_connections.First();
    for (int i = 0; entry != nullptr && i < kLookedAt; ++i) {
        IdleEntry* next = loop.idle_connections.After(*entry);
        if (entry->session.GiveWay()) {
            loop.idle_connections.Remove(*entry);
            if (config_.on_idle_closed) config_.on_idle_closed();
            return true;
        }
        entry = next;
    }
    return false;
}

// The table is full: the connection that has waited longest for a request gives way, and the new one is
// served in its place on that connection's loop. When every connection has a request under way, the new one
// is closed at once.
void Engine::MakeRoomFor(Loop& here, tcp::socket socket) {
    beast::error_code ec;
    Loop* loop = LongestIdleLoop(here);
    if (loop == &here) {
        if (CloseLongestIdle(here)) Start(here, std::move(socket));
        return;
    }
    if (loop == nullptr) return;
    // The other loop's reactor takes the descriptor over; when that loop has no idle connection any more by
    // the time it gets to it, the new one is closed there.
    tcp::socket moved(loop->context);
    int fd = socket.release(ec);
    if (ec) return;
    moved.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    asio::post(loop->context, [this, loop, socket = std::move(moved)]() mutable {
        if (CloseLongestIdle(*loop)) Start(*loop, std::move(socket));
    });
}

// Out of descriptors: the longest-idle connection gives its descriptor up for the client waiting to be
// accepted. True when that happened here (accept again at once); otherwise another loop closes one in a
// moment or, with none idle anywhere, the spare descriptor turns the waiting client away.
bool Engine::FreeDescriptor(Loop& here) {
    // Accept reports the lack whether or not a client waits; none may be closed for nobody.
    pollfd waiting{here.acceptor->native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) return false;
    Loop* loop = LongestIdleLoop(here);
    if (loop == &here && CloseLongestIdle(here)) {
        connections_.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }
    if (loop != nullptr && loop != &here) {
        asio::post(loop->context, [this, loop] {
            if (CloseLongestIdle(*loop)) connections_.fetch_sub(1, std::memory_order_acq_rel);
        });
    } else {
        TurnAway(here);
    }
    return false;
}

// Out of descriptors: the spare one makes room to take the oldest waiting connection and close it, so
// that clients are told at once instead of waiting in the backlog for good.
void Engine::TurnAway(Loop& loop) {
    if (loop.spare_fd < 0) return;
    ::close(loop.spare_fd);
    int fd = ::accept4(loop.acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    loop.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Engine::Accept(Loop& loop, asio::yield_context yield) {
    beast::error_code ec;
    for (;;) {
        tcp::socket socket = loop.acceptor->async_accept(yield[ec]);
        if (ec == asio::error::operation_aborted || !loop.acceptor->is_open()) return;
        if (ec) {
            if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && FreeDescriptor(loop)) continue;
            // Out of descriptors or a similar passing trouble: breathe, then go on accepting.
            asio::steady_timer pause(loop.context, std::chrono::milliseconds(10));
            pause.async_wait(yield[ec]);
            continue;
        }
        if (connections_.fetch_add(1, std::memory_order_acq_rel) >= connection_limit_) {
            connections_.fetch_sub(1, std::memory_order_acq_rel);
            MakeRoomFor(loop, std::move(socket));
            continue;
        }
        Start(loop, std::move(socket));
    }
}

void Engine::Start(Loop& loop, tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(*this, loop, std::move(socket));
    Register(session.get(), session);
    asio::spawn(
        loop.context, std::allocator_arg, boost::context::protected_fixedsize_stack(async::kStackSize),
        [session = std::move(session)](asio::yield_context yield) { session->Run(yield); }, asio::detached);
}

namespace {

// The IPv4 address host names (every address when empty), and the port a plain bind of it gets (the one
// asked for, or a free one for 0). The listener's loops share the port through SO_REUSEPORT, which would
// also let another process of the same user join in silently: this bind, without it, makes a port that is
// already taken an error.
errors::Result<tcp::endpoint> bindPlainly(std::string_view host, uint16_t port) {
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
    asio::io_context probe_context;
    tcp::acceptor probe(probe_context);
    probe.open(tcp::v4(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(tcp::endpoint(address, port), ec);
    if (ec) {
        return errors::Error::New("listen tcp4 " + address.to_string() + ":" + std::to_string(port) + ": " +
                                  ec.message());
    }
    return tcp::endpoint(address, probe.local_endpoint().port());
}

}  // namespace

errors::Result<uint16_t> Engine::Listen(std::string_view host, uint16_t port) {
    if (listening_) return errors::Error::New("already listening");
    auto probed = bindPlainly(host, port);
    if (!probed) return probed.error();
    const asio::ip::address_v4 address = probed->address().to_v4();
    beast::error_code ec;

    // Every connection is a descriptor: allow as many as the connection cap, and keep a reserve.
    rlimit limit{};
    connection_limit_ = config_.max_connections;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            // The connections are fifteen sixteenths of the limit asked for.
            auto connections = static_cast<rlim_t>(config_.max_connections);
            rlim_t wanted = connections + std::max(kDescriptorReserveFloor, connections / 15);
            limit.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, wanted));
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur != RLIM_INFINITY) {
            rlim_t usable = limit.rlim_cur > 2 * kDescriptorReserveFloor
                                ? limit.rlim_cur - DescriptorReserve(limit.rlim_cur)
                                : limit.rlim_cur / 2;
            connection_limit_ = std::min<size_t>(connection_limit_, static_cast<size_t>(usable));
        }
    }

    size_t threads = config_.io_threads != 0 ? config_.io_threads : async::UsableCores();
    auto listen_error = [&](uint16_t p) {
        return errors::Error::New("listen tcp4 " + address.to_string() + ":" + std::to_string(p) + ": " + ec.message());
    };
    uint16_t bound = probed->port();

    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    std::vector<std::unique_ptr<Loop>> loops;
    for (size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        tcp::acceptor acceptor(loop->context);
        tcp::endpoint endpoint(address, bound);
        acceptor.open(tcp::v4(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.set_option(reuse_port(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) acceptor.non_blocking(true, ec);
        if (ec) return listen_error(bound);
        bound = acceptor.local_endpoint().port();
        loop->acceptor.emplace(std::move(acceptor));
        loop->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        loops.push_back(std::move(loop));
    }
    listening_ = true;
    loops_ = std::move(loops);
    for (auto& loop : loops_) {
        loop->work.emplace(loop->context.get_executor());
        asio::spawn(
            loop->context, std::allocator_arg, boost::context::protected_fixedsize_stack(async::kStackSize),
            [this, loop = loop.get()](asio::yield_context yield) { Accept(*loop, yield); }, asio::detached);
        loop->thread = std::thread([context = &loop->context] { context->run(); });
    }
    for (auto& periodic : app_.Internals().periodic) StartPeriodic(std::move(periodic));
    app_.Internals().periodic.clear();
    return bound;
}

void Engine::StartPeriodic(internal::Periodic periodic) {
    Loop& loop = *loops_[next_periodic_loop_++ % loops_.size()];
    periodic_running_.fetch_add(1, std::memory_order_acq_rel);
    asio::post(loop.context, [this, &loop, periodic = std::move(periodic)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(loop.context);
        loop.periodic_timers.push_back(timer);
        asio::spawn(
            loop.context, std::allocator_arg, boost::context::protected_fixedsize_stack(async::kStackSize),
            [this, timer, periodic = std::move(periodic)](asio::yield_context yield) {
                struct Ended {
                    std::atomic<size_t>& running;
                    ~Ended() { running.fetch_sub(1, std::memory_order_acq_rel); }
                } ended{periodic_running_};
                // Shutdown cancels the timer on this loop after it set the flag, so a run that ends after the
                // cancel sees the flag here.
                while (!shutting_down()) {
                    beast::error_code ec;
                    timer->expires_after(periodic.interval);
                    timer->async_wait(yield[ec]);
                    if (shutting_down()) break;
                    async::CoroutineScope scope(yield);
                    try {
                        periodic.task();
                    } catch (...) {
                        async::RethrowIfUnwinding();  // errors are values; a stray exception ends this run only
                    }
                }
            },
            asio::detached);
    });
}

errors::Status Engine::Shutdown(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    shutting_down_.store(true, std::memory_order_release);
    if (!listening_) return errors::Ok();
    // A loop whose handler blocks its thread (against the rules) closes its acceptor once it gets to it:
    // the wait for that is bounded by the limit as well.
    std::vector<std::future<void>> closing;
    for (auto& loop : loops_) {
        auto closed = std::make_shared<std::promise<void>>();
        closing.push_back(closed->get_future());
        asio::post(loop->context, [loop = loop.get(), closed] {
            beast::error_code ec;
            if (loop->acceptor) loop->acceptor->close(ec);
            for (auto& timer : loop->periodic_timers) timer->cancel();
            closed->set_value();
        });
    }
    for (auto& closed : closing) closed.wait_until(deadline);
    for (;;) {
        // Every session is held here and let go outside the lock, busy ones too: the last reference to a
        // session that ends meanwhile may be this one, and dropping it unregisters the session.
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard lock(sessions_mutex_);
            for (auto& [raw, weak] : sessions_) {
                if (auto session = weak.lock()) sessions.push_back(std::move(session));
            }
        }
        for (auto& session : sessions) {
            if (session->idle()) asio::post(session->executor(), [session] { session->CloseIfIdle(); });
        }
        sessions.clear();
        if (connections_.load(std::memory_order_acquire) == 0 &&
            periodic_running_.load(std::memory_order_acquire) == 0) {
            StopLoops();
            return errors::Ok();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return errors::Error::New("context deadline exceeded");
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
    }
}

// With nothing left to serve, the loops' threads end: an exit then finds no thread running a coroutine's stack,
// where the leak checker would not see the memory its loop keeps for reuse.
void Engine::StopLoops() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

Engine::~Engine() {
    shutting_down_.store(true, std::memory_order_release);
    // Connections waiting for room end with their loops instead of waiting on.
    body_budget().Close();
    StopLoops();
    for (auto& loop : loops_)
        if (loop->spare_fd >= 0) ::close(loop->spare_fd);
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
    impl_->body_budget = std::make_shared<internal::BodyBudget>(config.body_budget);
    impl_->config = std::move(config);
}

App::~App() { impl_->engine.reset(); }

std::function<BodyBudgetStats()> App::BodyBudget() const {
    return [budget = std::weak_ptr<internal::BodyBudget>(impl_->body_budget)] {
        auto held = budget.lock();
        return held ? held->Stats() : BodyBudgetStats{};
    };
}

errors::Result<uint16_t> App::Listen(std::string_view host, uint16_t port) {
    if (!impl_->engine) impl_->engine = std::make_unique<internal::Engine>(*this);
    return impl_->engine->Listen(host, port);
}

errors::Status CanListen(std::string_view host, uint16_t port) {
    auto bound = internal::bindPlainly(host, port);
    if (!bound) return bound.error();
    return errors::Ok();
}

void App::Every(std::chrono::milliseconds interval, std::function<void()> task) {
    if (interval.count() <= 0 || !task) return;
    internal::Periodic periodic{interval, std::move(task)};
    if (impl_->engine && impl_->engine->listening()) {
        impl_->engine->StartPeriodic(std::move(periodic));
    } else {
        impl_->periodic.push_back(std::move(periodic));
    }
}

errors::Status App::Shutdown(std::chrono::milliseconds limit) {
    if (!impl_->engine) return errors::Ok();
    return impl_->engine->Shutdown(limit);
}

}  // namespace http
