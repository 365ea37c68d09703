// One connection: it waits for a request, reads its head and then its body, and responds, each wait under a
// deadline that a watchdog timer enforces.

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cassert>
#include <exception>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/engine.hpp"

namespace http::internal {

namespace {

// Most bytes of a reply's head whose storage a connection keeps for the next reply.
constexpr size_t kKeptHeadStorage = 1024;

// Most bytes of a body taken in one read, as Beast's own reads take.
constexpr size_t kBodyReadSize = 65536;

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

Session::Session(Engine& engine, Loop& loop, tcp::socket socket)
    : engine_(engine),
      loop_(loop),
      socket_(std::move(socket)),
      watchdog_(socket_.get_executor()),
      hung_up_([fd = socket_.native_handle()] { return HungUp(fd); }) {
    beast::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) ip_ = endpoint.address().to_string();
    socket_.non_blocking(true, ec);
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
    beast::flat_buffer buffer;
    // A new connection waits for its first request as long as a kept-alive one for its next.
    auto request_deadline = DeadlineAfter(engine_.config().read_timeout);
    for (;;) {
        if (SkipEmptyLines(buffer)) {
            if (!AwaitRequest(yield, buffer, request_deadline)) return;
            continue;
        }
        BodyBudget::Reservation body_room;  // outlives the parser and the request, which hold the body
        RequestParser parser;
        LimitParser(parser, engine_.config());
        Incoming incoming;
        if (!ReadHead(yield, buffer, parser, request_deadline, incoming)) return;
        if (incoming.refused == 0 && !ReadBody(yield, buffer, parser, request_deadline, body_room, incoming)) return;
        if (!Respond(yield, parser.get(), incoming, body_room)) return;
        // Whatever of the next request is buffered already counts against its time from now on.
        request_deadline = DeadlineAfter(engine_.config().read_timeout);
    }
}

bool Session::AwaitRequest(asio::yield_context& yield, beast::flat_buffer& buffer,
                           Clock::time_point& request_deadline) {
    const AppConfig& config = engine_.config();
    // Idle until the first byte of the next request: shutdown may close us here, and so may a new
    // connection that finds the table full. What arrives goes into the buffer, so that empty lines
    // can be skipped before the parser sees it.
    idle_.store(true, std::memory_order_release);
    if (engine_.shutting_down()) return false;
    IdleConnections::Listed listed(loop_.idle_connections, idle_entry_);
    auto deadline = buffer.size() > 0 ? request_deadline : DeadlineAfter(config.idle_timeout);
    // A connection that has sent nothing yet holds no buffer while it waits.
    bool more = buffer.capacity() > 0 || WaitReadable(yield, deadline);
    size_t n = more ? ReadSome(yield, buffer.prepare(config.read_buffer_size), deadline) : 0;
    idle_.store(false, std::memory_order_release);
    if (n == 0) return false;
    buffer.commit(n);
    // The time for one request starts with its first byte.
    request_deadline = DeadlineAfter(config.read_timeout);
    return true;
}

bool Session::ReadHead(asio::yield_context& yield, beast::flat_buffer& buffer, RequestParser& parser,
                       Clock::time_point deadline, Incoming& incoming) {
    const AppConfig& config = engine_.config();
    beast::error_code ec;
    // The parser's own limit leaves out the request line and is applied to one read at a time, so the
    // whole head (request line, fields, blank line) is measured here as well.
    // The socket is non-blocking: read what is there at once, and wait only when it has no more.
    size_t head_bytes = 0;
    for (;;) {
        head_bytes += bhttp::read_header(socket_, buffer, parser, ec);
        if (ec != asio::error::would_block) break;
        size_t n = ReadSome(yield, buffer.prepare(config.read_buffer_size), deadline);
        buffer.commit(n);
        if (n == 0) {
            if (!timed_out_) return false;
            // A head begun but not completed in time gets 408 before the connection closes; a body past
            // its time and an idle connection close without a reply.
            timed_out_ = false;
            incoming.refused = 408;
            break;
        }
    }
    if (!ec && head_bytes > config.read_buffer_size) ec = bhttp::error::header_limit;
    incoming.head = HeadFields(parser.get());
    if (incoming.refused != 0) return true;  // the head timed out
    if (ec) {
        incoming.refused = RefusalStatus(ec);
        return incoming.refused != 0;
    }
    incoming.refused = CheckHead(parser.get(), incoming.target, incoming.close_after);
    return true;
}

bool Session::ReadBody(asio::yield_context& yield, beast::flat_buffer& buffer, RequestParser& parser,
                       Clock::time_point deadline, BodyBudget::Reservation& room, Incoming& incoming) {
    if (!ReserveBody(yield, parser, deadline, room)) return false;
    if (!parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!Write(yield, asio::buffer(kContinue), DeadlineAfter(engine_.config().write_timeout))) return false;
    }
    beast::error_code ec;
    for (;;) {
        bhttp::read(socket_, buffer, parser, ec);
        if (ec != asio::error::would_block) break;
        size_t n = ReadSome(yield, buffer.prepare(beast::read_size(buffer, kBodyReadSize)), deadline);
        if (n == 0) return false;
        buffer.commit(n);
    }
    if (ec) {
        incoming.refused = RefusalStatus(ec);
        return incoming.refused != 0;
    }
    return true;
}

bool Session::Respond(asio::yield_context& yield, RequestMessage& message, Incoming& incoming,
                      BodyBudget::Reservation& room) {
    Request request;
    FillRequest(message, std::move(incoming.target), incoming.refused != 0, std::move(incoming.head), request);
    request.ip = ip_;
    unsigned version = message.version();
    bool keep_alive = !incoming.refused && !incoming.close_after && message.keep_alive();

    Reply reply;
    reply.response = Answer(yield, std::move(request), incoming.refused);
    room.Release();  // the body went with the request
    reply.keep_alive = keep_alive && !engine_.shutting_down();
    reply.head = std::move(head_storage_);
    SerializeHead(reply.response, reply.keep_alive, version, reply.head);
    if (!Send(yield, reply)) return false;
    // A head of many cookies is not kept for the rest of the connection's life.
    if (reply.head.capacity() <= kKeptHeadStorage) head_storage_ = std::move(reply.head);
    if (incoming.refused || incoming.close_after) {
        LingeringClose(yield);
        return false;
    }
    return reply.keep_alive;
}

Response Session::Answer(asio::yield_context& yield, Request request, int refused) {
    if (!refused && !IsKnownMethod(request.method)) return NotImplemented(request);
    async::CoroutineScope scope(yield, &hung_up_);
    return refused ? RefusedReply(engine_.app(), std::move(request), refused)
                   : Dispatch(engine_.app(), std::move(request));
}

bool Session::Send(asio::yield_context& yield, Reply& reply) {
    SendNow(socket_.native_handle(), reply);
    if (reply.failed) return false;
    assert(reply.sent <= reply.Size());
    if (reply.sent >= reply.Size()) return true;
    auto buffers = reply.Buffers();
    beast::buffers_suffix<decltype(buffers)> rest(buffers);
    rest.consume(reply.sent);
    if (Write(yield, rest, DeadlineAfter(engine_.config().write_timeout))) return true;
    // What the client did not take is dropped at once rather than kept for it by the kernel.
    beast::error_code ec;
    if (timed_out_) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    return false;
}

// The whole Content-Length, which the body's reader reserves at once, or the whole limit for a chunked body,
// whose length is not known: one reservation per body, so that no connection holds room while it waits for
// more. Meanwhile the connection reads nothing, so the client's sending stalls in the socket's buffers.
bool Session::ReserveBody(asio::yield_context& yield, const RequestParser& parser, Clock::time_point deadline,
                          BodyBudget::Reservation& room) {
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

// A read, not a wait for readability: Asio tries the read at once and, when nothing has arrived, queues it
// on the edge-triggered descriptor as it stands, while a wait re-arms the descriptor with an epoll_ctl
// every time.
size_t Session::ReadSome(asio::yield_context& yield, asio::mutable_buffer into, Clock::time_point deadline) {
    if (deadline <= Clock::now()) return 0;
    Arm(deadline);
    beast::error_code ec;
    assert(!waiting_);  // one wait at a time: the watchdog cancels the one under way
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
    assert(!waiting_);
    waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, yield[ec]);
    waiting_ = false;
    return !ec && !timed_out_;
}

template <typename Buffers>
bool Session::Write(asio::yield_context& yield, const Buffers& buffers, Clock::time_point deadline) {
    Arm(deadline);
    beast::error_code ec;
    assert(!waiting_);
    waiting_ = true;
    asio::async_write(socket_, buffers, yield[ec]);
    waiting_ = false;
    return !ec && !timed_out_;
}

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

bool Session::GiveWay() {
    beast::error_code ec;
    // A request that has arrived while the loop was busy elsewhere is served, not dropped.
    if (socket_.available(ec) > 0) return false;
    slot_passed_on_ = true;
    socket_.close(ec);
    return true;
}

}  // namespace http::internal
