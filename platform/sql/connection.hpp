#pragma once
// One connection to the server, the driver's non-blocking calls on it, and the statements run on it. Internal to
// platform/sql.
//   connection.cpp  connecting, driver failures, waiting for the socket
//   binding.cpp     the driver's buffers for a statement's values and a result's columns
//   statement.cpp   one statement on one connection: prepared, bound, executed, its rows fetched
//   sql.cpp         the pool: leases, idle connections and their reaper, a statement run again

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"
#include "platform/text/text.hpp"

namespace sql::detail {

using Clock = std::chrono::steady_clock;

struct CloseMysql {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
struct CloseStmt {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct FreeResult {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, CloseMysql>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, CloseStmt>;
using ResultPtr = std::unique_ptr<MYSQL_RES, FreeResult>;

// `timeout` from now; none (the far future) for a timeout of 0 or less.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout);

// A driver failure: its number tells a broken connection (client errors) from a failed statement.
struct Failure {
    unsigned code = 0;
    std::string text;
};

Failure failureOf(MYSQL* m);
Failure failureOf(MYSQL_STMT* s);

// Client-side errors (lost connection, server gone, protocol trouble) leave the connection unusable; so does
// a server that announces it is killing the session or shutting down.
bool breaksConnection(unsigned code);

// Of those, the ones that say the connection itself ended (a closed socket, a killed session, a server going
// down) rather than a fault of the client.
bool lostConnection(unsigned code);

// One pooled connection with its prepared statements (closed before the connection itself).
struct Connection {
    MysqlPtr mysql;
    Clock::time_point created;
    Clock::time_point idle_since;
    text::TextMap<StmtPtr> statements;  // searched with the statement's string_view, without a copy
    bool broken = false;
    bool timed_out = false;  // the running call passed its deadline; the socket is shut
    uint64_t waits = 0;      // for the socket, in all; tells whether a reply was waited for
    // Whether the failure that broke it lost the connection (not a time limit of ours), and what that tells of the
    // statement: kUnsent, it never reached the server (the failure was in its prepare, which changes nothing,
    // or in sending its execution); kAtOnce, the connection's end was there when the reply to its execution
    // was first read, without a wait, so the server had closed it before (as far as a read can tell: a write
    // may have been applied in the moment between); kLater, anything else.
    enum class Lost { kNo, kUnsent, kAtOnce, kLater } lost = Lost::kNo;
    // The socket's registration with the loop of its last wait; destroyed first, before the socket closes.
    std::optional<async::Watch> watch;
};

// A new connection as `options` describe it, within their time limit.
errors::Result<std::unique_ptr<Connection>> Connect(const Options& options);

// `text`, marked when the connection's running call passed its deadline.
std::string timedOut(const Connection& c, std::string text);

// Waits for what a non-blocking driver call asked for (MYSQL_WAIT_* bits), at most until deadline; the
// bits that came true. Past the deadline the socket is shut down, so the call ends at once with an error
// and the connection is dropped.
int awaitSocket(Connection& c, int status, Clock::time_point deadline);

// Runs one non-blocking driver call to its end: start() and resume(ready) return what it waits for
// next, 0 once it is done.
template <typename Start, typename Resume>
void drive(Connection& c, Clock::time_point deadline, Start&& start, Resume&& resume) {
    for (int status = start(); status != 0;) status = resume(awaitSocket(c, status, deadline));
}

// What a statement gave: its rows, or for one without a result the rows it changed.
struct Outcome {
    std::vector<Row> rows;
    ExecResult exec;
};

// A statement on one connection: the prepared handle from the cache, bound, executed, read. With each, every
// row goes to it as it is read instead of into the outcome.
errors::Result<Outcome> Run(Connection& c, std::string_view statement, const std::vector<Param>& params, bool want_rows,
                            const RowCallback* each, Clock::time_point deadline);

}  // namespace sql::detail
