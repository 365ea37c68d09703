/*
 * Opens connections through the driver's non-blocking calls, waits for their sockets and turns
 * driver errors into a Failure. Connect checks and sets the options, then lets drive alternate
 * between the driver's start and cont calls and awaitSocket. When the deadline passes, awaitSocket
 * sets timed_out and shuts the socket down, so the driver's own call ends with an error, whose
 * text timedOut then marks.
 */
#include "platform/sql/connection.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

#include <sys/socket.h>

namespace sql::detail {

namespace {

// Code 1213 with state 40001 gives a text that begins "Error 1213 (40001): "; a null or empty
// state leaves out the parentheses. The code is also kept as a number for breaksConnection and
// lostConnection.
Failure failure(unsigned code, const char* sqlstate, const char* message) {
    std::string text = "Error " + std::to_string(code);
    if (sqlstate && *sqlstate) text += std::string(" (") + sqlstate + ")";
    text += ": ";
    text += message;
    return {code, std::move(text)};
}

// The settings a connection is opened with.
void setOptions(MYSQL* m, const Options& options) {
    // Without this, the client would take the host name localhost to mean the Unix socket.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    my_bool off = 0;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    // A silent reconnect would start a new session, without the prepared statements and session
    // settings of the old one.
    mysql_options(m, MYSQL_OPT_RECONNECT, &off);
    // Must be set before the first _start call; the null argument selects the default stack size.
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    // Part of the connect: the setting holds before the connection's first statement, also on a
    // server without replication, where it exists and does nothing. A server that refuses it fails
    // the connect, rather than serving reads that may miss other nodes' writes.
    if (options.wsrep_sync_wait != 0) {
        const std::string sync_wait = "SET SESSION wsrep_sync_wait = " + std::to_string(options.wsrep_sync_wait);
        mysql_options(m, MYSQL_INIT_COMMAND, sync_wait.c_str());
    }
}

}  // namespace

Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
    return timeout.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)
                               : Clock::time_point::max();
}

Failure failureOf(MYSQL* m) { return failure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Failure failureOf(MYSQL_STMT* s) { return failure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }

// Other server errors leave the session usable: a deadlock, 1213, is neither in the client range
// nor one of the two server codes.
bool breaksConnection(unsigned code) {
    return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

bool lostConnection(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
           code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

errors::Result<std::unique_ptr<Connection>> Connect(const Options& options) {
    // Checked before the cast to unsigned below; the driver would take port 0 as its default port.
    if (options.port <= 0 || options.port > 65535) {
        return errors::Error::New("Error 2002 (HY000): Can't connect to server on '" + options.host + ":" +
                                  std::to_string(options.port) + "' (invalid port)");
    }
    if (options.wsrep_sync_wait < 0 || options.wsrep_sync_wait > 15) {
        return errors::Error::New("wsrep_sync_wait must be 0 to 15, not " + std::to_string(options.wsrep_sync_wait));
    }
    auto c = std::make_unique<Connection>();
    c->mysql.reset(mysql_init(nullptr));
    if (!c->mysql) return errors::Error::New("Error 2008 (HY000): MySQL client ran out of memory");
    MYSQL* m = c->mysql.get();
    setOptions(m, options);
    // Stays null unless the connect succeeds. It is then the same handle that c->mysql already
    // owns, so it must not be closed separately.
    MYSQL* connected = nullptr;
    drive(
        *c, DeadlineAfter(options.timeout),
        [&] {
            return mysql_real_connect_start(&connected, m, options.host.c_str(), options.user.c_str(),
                                            options.password.c_str(), options.database.c_str(),
                                            static_cast<unsigned>(options.port), nullptr, 0);
        },
        [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); });
    if (!connected) return errors::Error::New(timedOut(*c, failureOf(m).text));
    c->created = Clock::now();
    return c;
}

std::string timedOut(const Connection& c, std::string text) { return c.timed_out ? text + " (timed out)" : text; }

int awaitSocket(Connection& c, int status, Clock::time_point deadline) {
    MYSQL* m = c.mysql.get();
    int fd = static_cast<int>(mysql_get_socket(m));
    // When the driver would accept either direction, the wait is for reading.
    bool write = (status & MYSQL_WAIT_WRITE) != 0 && (status & MYSQL_WAIT_READ) == 0;
    int wanted = write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
    auto timeout = std::chrono::milliseconds(-1);
    bool driver_timeout = (status & MYSQL_WAIT_TIMEOUT) != 0;
    if (driver_timeout) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    if (deadline != Clock::time_point::max()) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as no time at all.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        // The shorter limit wins and decides what running out means: with 5000 ms from the driver
        // and 300 ms left, the deadline is the one that ends the wait.
        if (timeout.count() < 0 || left < timeout) {
            timeout = left;
            driver_timeout = false;
        }
    }
    // After a timeout the driver may still ask to wait; it is told at once that the socket is
    // ready, so that it runs into the shut socket and finishes.
    if (fd < 0 || c.timed_out) return wanted;
    ++c.waits;
    // A connect can move on to another socket, so the registration is renewed when the descriptor
    // changes.
    if (!c.watch || c.watch->fd() != fd) c.watch.emplace(fd);
    if (c.watch->Wait(write, timeout) == async::Ready::kReady) return wanted;
    // The driver's own limit ran out, so it is told so and decides what follows; the socket stays
    // open.
    if (driver_timeout) return MYSQL_WAIT_TIMEOUT;
    // Shut down but not closed: the descriptor still belongs to the driver, which closes it with
    // the connection.
    c.timed_out = true;
    ::shutdown(fd, SHUT_RDWR);
    return wanted;
}

}  // namespace sql::detail
