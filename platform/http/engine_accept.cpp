// Listening and accepting: the loops with their acceptors on the shared port, the limit on descriptors and
// connections, and what a full table or a process out of descriptors does with a new connection.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "platform/http/engine.hpp"

namespace http::internal {

namespace {

// Descriptors kept back from connections: the database pool, file reads and outbound calls need their
// own, so a flood of connections cannot starve the requests already being served. The more connections
// a limit allows, the more of those can be under way at once: a sixteenth of the limit, at least 256.
constexpr rlim_t kDescriptorReserveFloor = 256;
rlim_t DescriptorReserve(rlim_t limit) { return std::max(kDescriptorReserveFloor, limit / 16); }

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

// A loop with its acceptor listening on `endpoint`, whose port the loops before it share; `endpoint` gets the
// port bound.
errors::Result<std::unique_ptr<Loop>> OpenLoop(tcp::endpoint& endpoint) {
    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    beast::error_code ec;
    auto loop = std::make_unique<Loop>();
    tcp::acceptor acceptor(loop->context);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.set_option(reuse_port(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        return errors::Error::New("listen tcp4 " + endpoint.address().to_string() + ":" +
                                  std::to_string(endpoint.port()) + ": " + ec.message());
    }
    endpoint.port(acceptor.local_endpoint().port());
    loop->acceptor.emplace(std::move(acceptor));
    loop->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return loop;
}

}  // namespace

errors::Result<uint16_t> Engine::Listen(std::string_view host, uint16_t port) {
    if (listening_) return errors::Error::New("already listening");
    auto probed = bindPlainly(host, port);
    if (!probed) return probed.error();
    SetDescriptorLimits();
    size_t threads = config_.io_threads != 0 ? config_.io_threads : async::UsableCores();
    tcp::endpoint endpoint(probed->address().to_v4(), probed->port());
    std::vector<std::unique_ptr<Loop>> loops;
    for (size_t i = 0; i < threads; ++i) {
        auto loop = OpenLoop(endpoint);
        if (!loop) return loop.error();
        loops.push_back(std::move(*loop));
    }
    listening_ = true;
    loops_ = std::move(loops);
    for (auto& loop : loops_) RunLoop(*loop);
    for (auto& periodic : app_.Internals().periodic) StartPeriodic(std::move(periodic));
    app_.Internals().periodic.clear();
    return endpoint.port();
}

// Every connection is a descriptor: allow as many as the connection cap, and keep a reserve.
void Engine::SetDescriptorLimits() {
    rlimit limit{};
    connection_limit_ = config_.max_connections;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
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

void Engine::RunLoop(Loop& loop) {
    loop.work.emplace(loop.context.get_executor());
    Spawn(loop.context, [this, loop = &loop](asio::yield_context yield) { Accept(*loop, yield); });
    loop.thread = std::thread([context = &loop.context] { context->run(); });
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
    Spawn(loop.context, [session = std::move(session)](asio::yield_context yield) { session->Run(yield); });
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

}  // namespace http::internal

namespace http {

errors::Status CanListen(std::string_view host, uint16_t port) {
    auto bound = internal::bindPlainly(host, port);
    if (!bound) return bound.error();
    return errors::Ok();
}

}  // namespace http
