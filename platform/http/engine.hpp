#pragma once
// The connection engine's parts, shared between its source files only; nothing outside platform/http includes
// this. Asio event loops (one per I/O thread, each with its own acceptor on the shared port) and Beast's parser
// per connection. Each connection is a stackful coroutine on its loop, and the handler chain runs on it: what
// the handlers wait for suspends the coroutine (platform/async).
//   engine_read.cpp     a request's head: the checks the parser leaves to us, and ReadRequest
//   engine_write.cpp    a reply's head and the writer that puts it on the socket
//   engine_session.cpp  one connection: waits for a request, reads its head and body, responds
//   engine_accept.cpp   listening, accepting, and the limits on connections and descriptors
//   engine.cpp          the engine's periodic tasks and shutdown, and App's side of it

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/intrusive/list.hpp>

#include "platform/async/async.hpp"
#include "platform/async/loop.hpp"
#include "platform/http/body_budget.hpp"
#include "platform/http/internal.hpp"

namespace http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using RequestMessage = bhttp::request<bhttp::string_body>;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

// --- reading a request (engine_read.cpp) ---

// Parse failures that still deserve an answer; 0 for a connection that simply went away.
int RefusalStatus(const beast::error_code& ec);

// Drops the empty lines (CRLF) a client may send ahead of a request line, for example after a body;
// true when nothing else is buffered yet (a lone CR may be the start of one more).
bool SkipEmptyLines(beast::flat_buffer& buffer);

// The app's limits on a request's head and body.
void LimitParser(RequestParser& parser, const AppConfig& config);

// The checks on a parsed head that the parser leaves to us, made before any of the body is read. Returns
// the status of the refusal, or 0 with `target` in origin form; `close_after` when the request may be
// served but nothing after it on the connection can be trusted to be a request of its own.
int CheckHead(const RequestMessage& message, std::string& target, bool& close_after);

// The fields of a head as read, before any body: the parser adds a chunked body's trailer fields to the
// same message, where no check has seen them (a trailer could add a second Host or a Content-Length).
HeaderList HeadFields(const RequestMessage& message);

// The request the handlers see; `target` is the one CheckHead gave, "" for a refused head.
void FillRequest(RequestMessage& message, std::string target, bool refused, HeaderList head, Request& request);

// --- writing a reply (engine_write.cpp) ---

// The reply's head, written into head (which is cleared first, keeping its storage).
void SerializeHead(const Response& response, bool keep_alive, unsigned version, std::string& head);

Response NotImplemented(const Request& request);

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
void SendNow(int fd, Reply& reply);

// --- the loops and their connections ---

// Runs `body` as a coroutine of its own on `context`.
template <typename Body>
void Spawn(asio::io_context& context, Body&& body) {
    asio::spawn(context, std::allocator_arg, boost::context::protected_fixedsize_stack(async::kStackSize),
                std::forward<Body>(body), asio::detached);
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
    // engine_accept.cpp
    // Raises the descriptor limit for the connection cap, and lowers the cap to what the limit allows.
    void SetDescriptorLimits();
    void RunLoop(Loop& loop);
    void Accept(Loop& loop, asio::yield_context yield);
    void Start(Loop& loop, tcp::socket socket);
    void TurnAway(Loop& loop);
    void MakeRoomFor(Loop& here, tcp::socket socket);
    bool FreeDescriptor(Loop& here);
    Loop* LongestIdleLoop(Loop& here);
    bool CloseLongestIdle(Loop& loop);
    // engine.cpp
    void RunPeriodic(asio::yield_context yield, asio::steady_timer& timer, const internal::Periodic& periodic);
    void CloseAcceptors(std::chrono::steady_clock::time_point deadline);
    void CloseIdleSessions();
    void StopLoops();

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

// What reading one request found out, beside the message in the parser.
struct Incoming {
    int refused = 0;           // the status the request is refused with; 0: it is served
    std::string target;        // in origin form, once the head passed its checks
    bool close_after = false;  // served, but the last request on this connection
    HeaderList head;           // the fields as read, before any body
};

// One connection, served by one coroutine on its loop: reading, the handler chain and writing all run
// there. A watchdog timer holds the deadline of whatever the connection is waiting for.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Engine& engine, Loop& loop, tcp::socket socket);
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
    // Each step returns false when the connection is done.
    void Serve(asio::yield_context& yield);
    // Idle until the first bytes of the next request arrive in `buffer`; from then on `request_deadline`
    // holds the request's time.
    bool AwaitRequest(asio::yield_context& yield, beast::flat_buffer& buffer, Clock::time_point& request_deadline);
    bool ReadHead(asio::yield_context& yield, beast::flat_buffer& buffer, RequestParser& parser,
                  Clock::time_point deadline, Incoming& incoming);
    // For a head that passed its checks; `room` holds the body's place in the budget.
    bool ReadBody(asio::yield_context& yield, beast::flat_buffer& buffer, RequestParser& parser,
                  Clock::time_point deadline, BodyBudget::Reservation& room, Incoming& incoming);
    // Runs the handler chain (or refuses the request) and sends the reply.
    bool Respond(asio::yield_context& yield, RequestMessage& message, Incoming& incoming,
                 BodyBudget::Reservation& room);
    Response Answer(asio::yield_context& yield, Request request, int refused);
    bool Send(asio::yield_context& yield, Reply& reply);
    // Holds room in the body budget for the body a head announces, before any of it is read; false when the
    // request's time ran out waiting for it.
    bool ReserveBody(asio::yield_context& yield, const RequestParser& parser, Clock::time_point deadline,
                     BodyBudget::Reservation& room);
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
    std::string head_storage_;  // the last reply's head, whose storage the next one reuses
    std::atomic<bool> idle_{false};
    // Asked by the pools, on their threads, before they start work for this connection's request.
    const std::function<bool()> hung_up_;
};

}  // namespace http::internal
