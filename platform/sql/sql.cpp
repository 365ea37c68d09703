#include "platform/sql/sql.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/async/async.hpp"
#include "platform/sql/sqllog.hpp"
#include "platform/text/text.hpp"

namespace sql {

namespace {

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

// A connection given back while the idle limit is full is closed once it has stayed unused this long. Under a
// steady load it is taken again within moments; closing it at once would open and close a connection for
// several percent of the statements, which costs the database more than the statements themselves.
constexpr std::chrono::milliseconds kSurplusLinger{100};

// Runs of a statement that the server refuses with a deadlock, the first included. A replicated cluster
// refuses the loser of two conflicting writes this way (after its own one retry); the pause before each
// run again, random around kDeadlockPause and doubled each time, lets the winner's write land first.
constexpr int kDeadlockRuns = 4;
constexpr std::chrono::milliseconds kDeadlockPause{2};

// Prepared statements kept per connection; the statement texts are constants, so this bound is only a guard.
constexpr size_t kMaxCachedStatements = 512;

// A driver failure: its number tells a broken connection (client errors) from a failed statement.
struct Failure {
    unsigned code = 0;
    std::string text;
};

Failure failure(unsigned code, const char* sqlstate, const char* message) {
    std::string text = "Error " + std::to_string(code);
    if (sqlstate && *sqlstate) text += std::string(" (") + sqlstate + ")";
    text += ": ";
    text += message;
    return {code, std::move(text)};
}
Failure failureOf(MYSQL* m) { return failure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Failure failureOf(MYSQL_STMT* s) { return failure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }

// Client-side errors (lost connection, server gone, protocol trouble) leave the connection unusable; so does
// a server that announces it is killing the session or shutting down.
bool breaksConnection(unsigned code) {
    return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

// Of those, the ones that say the connection itself ended (a closed socket, a killed session, a server going
// down) rather than a fault of the client.
bool lostConnection(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
           code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

// A statement that only reads, so that running it twice changes nothing: a SELECT (this code base calls no
// function that writes from one).
bool readsOnly(std::string_view statement) {
    const size_t start = statement.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return false;
    std::string_view rest = statement.substr(start);
    return rest.size() > 6 && text::EqualFold(rest.substr(0, 6), "SELECT") &&
           (rest[6] == ' ' || rest[6] == '\t' || rest[6] == '\r' || rest[6] == '\n' || rest[6] == '(');
}

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Local DATETIME of t, rounded to the millisecond.
MYSQL_TIME toMysqlTime(Time t) {
    const auto [c, millis] = detail::ToLocalMillis(t);
    MYSQL_TIME out{};
    out.year = static_cast<unsigned>(c.year);
    out.month = static_cast<unsigned>(c.month);
    out.day = static_cast<unsigned>(c.day);
    out.hour = static_cast<unsigned>(c.hour);
    out.minute = static_cast<unsigned>(c.minute);
    out.second = static_cast<unsigned>(c.second);
    out.second_part = static_cast<unsigned long>(millis) * 1000;
    out.time_type = MYSQL_TIMESTAMP_DATETIME;
    return out;
}

// The storage behind the MYSQL_BIND array of one execution.
struct ParamBinding {
    std::vector<MYSQL_BIND> binds;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<signed char> bools;
    std::vector<unsigned long> lengths;
    std::vector<MYSQL_TIME> times;

    explicit ParamBinding(const std::vector<Param>& params)
        : binds(params.size()),
          ints(params.size()),
          doubles(params.size()),
          bools(params.size()),
          lengths(params.size()),
          times(params.size()) {
        for (size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::nullptr_t>) {
                        b.buffer_type = MYSQL_TYPE_NULL;
                    } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
                        ints[i] = static_cast<int64_t>(v);
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        b.buffer = &ints[i];
                        b.is_unsigned = std::is_same_v<V, uint64_t>;
                    } else if constexpr (std::is_same_v<V, double>) {
                        doubles[i] = v;
                        b.buffer_type = MYSQL_TYPE_DOUBLE;
                        b.buffer = &doubles[i];
                    } else if constexpr (std::is_same_v<V, bool>) {
                        bools[i] = v ? 1 : 0;
                        b.buffer_type = MYSQL_TYPE_TINY;
                        b.buffer = &bools[i];
                    } else if constexpr (std::is_same_v<V, std::string>) {
                        lengths[i] = static_cast<unsigned long>(v.size());
                        b.buffer_type = MYSQL_TYPE_STRING;
                        b.buffer = const_cast<char*>(v.data());
                        b.buffer_length = lengths[i];
                        b.length = &lengths[i];
                    } else {
                        times[i] = toMysqlTime(v);
                        b.buffer_type = MYSQL_TYPE_DATETIME;
                        b.buffer = &times[i];
                    }
                },
                params[i].value());
        }
    }
};

// The storage behind the MYSQL_BIND array of a result. Every value reaches the row in its text form;
// integers and date-times are taken in binary and written as text here, which costs far less than the
// driver's own formatting of them.
struct ResultBinding {
    enum class Kind { kText, kSigned, kUnsigned, kDateTime, kDate };
    static constexpr unsigned long kBuffer = 64;  // longer texts are fetched again at their size

    std::vector<MYSQL_BIND> binds;
    std::vector<Kind> kinds;
    std::vector<unsigned> decimals;  // of the date-times' fractional seconds
    std::vector<std::string> buffers;
    std::vector<int64_t> ints;
    std::vector<MYSQL_TIME> times;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls, truncated;

    ResultBinding(const MYSQL_FIELD* fields, unsigned n)
        : binds(n),
          kinds(n, Kind::kText),
          decimals(n),
          buffers(n),
          ints(n),
          times(n),
          lengths(n),
          nulls(n),
          truncated(n) {
        for (unsigned i = 0; i < n; ++i) {
            const MYSQL_FIELD& f = fields[i];
            MYSQL_BIND& b = binds[i];
            b.length = &lengths[i];
            b.is_null = &nulls[i];
            b.error = &truncated[i];
            switch (f.type) {
                case MYSQL_TYPE_TINY:
                case MYSQL_TYPE_SHORT:
                case MYSQL_TYPE_INT24:
                case MYSQL_TYPE_LONG:
                case MYSQL_TYPE_LONGLONG:
                case MYSQL_TYPE_YEAR:
                    // Zero-filled columns keep the driver's padded text.
                    if (f.flags & ZEROFILL_FLAG) break;
                    kinds[i] = (f.flags & UNSIGNED_FLAG) ? Kind::kUnsigned : Kind::kSigned;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
                    b.buffer = &ints[i];
                    continue;
                case MYSQL_TYPE_DATETIME:
                case MYSQL_TYPE_TIMESTAMP:
                case MYSQL_TYPE_DATE:
                    if (f.decimals > 6) break;
                    kinds[i] = f.type == MYSQL_TYPE_DATE ? Kind::kDate : Kind::kDateTime;
                    decimals[i] = f.decimals;
                    b.buffer_type = f.type;
                    b.buffer = &times[i];
                    continue;
                default:
                    break;
            }
            buffers[i].resize(kBuffer);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = buffers[i].data();
            b.buffer_length = kBuffer;
        }
    }

    // Appends column i of the fetched row to row; false when the driver fails.
    bool AppendTo(Row& row, MYSQL_STMT* s, unsigned i) {
        if (nulls[i]) {
            row.AppendNull();
            return true;
        }
        char text[32];
        switch (kinds[i]) {
            case Kind::kSigned:
                row.AppendValue(std::string_view(text, std::to_chars(text, text + sizeof text, ints[i]).ptr));
                return true;
            case Kind::kUnsigned:
                row.AppendValue(std::string_view(
                    text, std::to_chars(text, text + sizeof text, static_cast<uint64_t>(ints[i])).ptr));
                return true;
            case Kind::kDateTime:
            case Kind::kDate:
                row.AppendValue(
                    std::string_view(text, formatTime(times[i], kinds[i] == Kind::kDate, decimals[i], text)));
                return true;
            case Kind::kText:
                break;
        }
        if (lengths[i] <= kBuffer) {
            row.AppendValue(std::string_view(buffers[i].data(), lengths[i]));
            return true;
        }
        MYSQL_BIND b{};
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = row.AppendValue(lengths[i]);
        b.buffer_length = lengths[i];
        b.length = &len;
        return mysql_stmt_fetch_column(s, &b, i, 0) == 0;
    }

    // The bytes the values of the fetched row take as text, about.
    size_t TextSize() const {
        size_t bytes = 0;
        for (size_t i = 0; i < kinds.size(); ++i) {
            if (!nulls[i]) bytes += kinds[i] == Kind::kText ? lengths[i] : 26;
        }
        return bytes;
    }

    // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" with decimals digits of fractional seconds, as the driver
    // writes them; the length written.
    static size_t formatTime(const MYSQL_TIME& t, bool date, unsigned decimals, char* out) {
        auto put = [&out](unsigned value, int width) {
            for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
            out += width;
        };
        char* begin = out;
        put(t.year % 10000, 4);
        *out++ = '-';
        put(t.month % 100, 2);
        *out++ = '-';
        put(t.day % 100, 2);
        if (date) return static_cast<size_t>(out - begin);
        *out++ = ' ';
        put(t.hour % 100, 2);
        *out++ = ':';
        put(t.minute % 100, 2);
        *out++ = ':';
        put(t.second % 100, 2);
        if (decimals > 0) {
            *out++ = '.';
            unsigned long fraction = t.second_part % 1000000;
            for (unsigned d = decimals; d < 6; ++d) fraction /= 10;
            put(static_cast<unsigned>(fraction), static_cast<int>(decimals));
        }
        return static_cast<size_t>(out - begin);
    }
};

}  // namespace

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

namespace {

std::string timedOut(const Connection& c, std::string text) { return c.timed_out ? text + " (timed out)" : text; }

// Waits for what a non-blocking driver call asked for (MYSQL_WAIT_* bits), at most until deadline; the
// bits that came true. Past the deadline the socket is shut down, so the call ends at once with an error
// and the connection is dropped.
int awaitSocket(Connection& c, int status, Clock::time_point deadline) {
    MYSQL* m = c.mysql.get();
    int fd = static_cast<int>(mysql_get_socket(m));
    bool write = (status & MYSQL_WAIT_WRITE) != 0 && (status & MYSQL_WAIT_READ) == 0;
    int wanted = write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
    auto timeout = std::chrono::milliseconds(-1);
    bool driver_timeout = (status & MYSQL_WAIT_TIMEOUT) != 0;
    if (driver_timeout) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        if (timeout.count() < 0 || left < timeout) {
            timeout = left;
            driver_timeout = false;
        }
    }
    if (fd < 0 || c.timed_out) return wanted;
    ++c.waits;
    if (!c.watch || c.watch->fd() != fd) c.watch.emplace(fd);
    if (c.watch->Wait(write, timeout) == async::Ready::kReady) return wanted;
    if (driver_timeout) return MYSQL_WAIT_TIMEOUT;
    c.timed_out = true;
    ::shutdown(fd, SHUT_RDWR);
    return wanted;
}

// Runs one non-blocking driver call to its end: start() and resume(ready) return what it waits for
// next, 0 once it is done.
template <typename Start, typename Resume>
void drive(Connection& c, Clock::time_point deadline, Start&& start, Resume&& resume) {
    for (int status = start(); status != 0;) status = resume(awaitSocket(c, status, deadline));
}

}  // namespace

struct DB::Impl {
    Options options;
    mutable std::mutex mu;
    async::WaitList freed;  // a coroutine waiting here is suspended, not its thread
    // An idle connection with the loop its socket is registered with, kept beside it so that finding one at
    // home on the current loop reads one array instead of chasing pointers into every connection.
    struct Idle {
        const void* home;
        std::unique_ptr<Connection> c;
    };
    std::vector<Idle> idle;  // most recently used last
    int64_t open = 0;
    // Closes, off the event loops (the driver's close blocks): the connections given up (broken, expired,
    // closed by the server), and the idle ones beyond the idle limit that have lingered long enough.
    std::vector<std::unique_ptr<Connection>> closing;  // no longer counted in open
    std::condition_variable surplus_cv;
    bool stopping = false;
    std::thread reaper;
    int64_t waits = 0;             // under mu
    Clock::duration wait_time{0};  // under mu
    int64_t closed_idle = 0;       // under mu
    std::atomic<int64_t> statement_errors{0};
    std::atomic<int64_t> deadlock_reruns{0};
    std::atomic<int64_t> lost_reruns{0};

    explicit Impl(Options o) : options(std::move(o)) {
        reaper = std::thread([this] { reapSurplus(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        surplus_cv.notify_one();
        reaper.join();
    }

    void reapSurplus() {
        std::unique_lock lock(mu);
        while (!stopping) {
            if (!closing.empty()) {
                std::vector<std::unique_ptr<Connection>> done;
                done.swap(closing);
                lock.unlock();
                done.clear();
                lock.lock();
                continue;
            }
            if (static_cast<int64_t>(idle.size()) <= maxIdle()) {
                surplus_cv.wait(lock);
                continue;
            }
            // The front is the one unused longest.
            const Clock::time_point due = idle.front().c->idle_since + kSurplusLinger;
            if (Clock::now() < due) {
                surplus_cv.wait_until(lock, due);
                continue;
            }
            std::unique_ptr<Connection> c = std::move(idle.front().c);
            idle.erase(idle.begin());
            --open;
            lock.unlock();
            c.reset();
            lock.lock();
        }
    }

    bool expired(const Connection& c, Clock::time_point now) const {
        return options.max_lifetime.count() > 0 && now - c.created >= options.max_lifetime;
    }

    int64_t maxIdle() const {
        int64_t n = options.max_idle < 0 ? 0 : options.max_idle;
        if (options.max_open > 0 && n > options.max_open) n = options.max_open;
        return n;
    }

    // Moves idle connections beyond the limit to surplus, to be closed outside the lock.
    void trimIdle(std::vector<std::unique_ptr<Connection>>& surplus) {
        while (static_cast<int64_t>(idle.size()) > maxIdle()) {
            surplus.push_back(std::move(idle.front().c));
            idle.erase(idle.begin());
            --open;
        }
    }

    Clock::time_point deadline() const {
        return options.timeout.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(options.timeout)
                                           : Clock::time_point::max();
    }

    errors::Result<std::unique_ptr<Connection>> connect() const {
        if (options.port <= 0 || options.port > 65535) {
            return errors::Error::New("Error 2002 (HY000): Can't connect to server on '" + options.host + ":" +
                                      std::to_string(options.port) + "' (invalid port)");
        }
        if (options.wsrep_sync_wait < 0 || options.wsrep_sync_wait > 15) {
            return errors::Error::New("wsrep_sync_wait must be 0 to 15, not " +
                                      std::to_string(options.wsrep_sync_wait));
        }
        auto c = std::make_unique<Connection>();
        c->mysql.reset(mysql_init(nullptr));
        if (!c->mysql) return errors::Error::New("Error 2008 (HY000): MySQL client ran out of memory");
        MYSQL* m = c->mysql.get();
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        my_bool off = 0;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
        mysql_options(m, MYSQL_OPT_RECONNECT, &off);
        mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
        // Part of the connect: the setting holds before the connection's first statement, also on a
        // server without replication, where it exists and does nothing. A server that refuses it fails
        // the connect, rather than serving reads that may miss other nodes' writes.
        if (options.wsrep_sync_wait != 0) {
            const std::string sync_wait = "SET SESSION wsrep_sync_wait = " + std::to_string(options.wsrep_sync_wait);
            mysql_options(m, MYSQL_INIT_COMMAND, sync_wait.c_str());
        }
        MYSQL* connected = nullptr;
        drive(
            *c, deadline(),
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

    // A connection that was idle is usable unless the server closed it meanwhile: then its socket is
    // readable (an error packet or end of stream) although no command is outstanding. The loop its socket
    // rests on tells that without a system call; elsewhere, or once the loop saw something, a poll does.
    static bool stillAlive(Connection& c) {
        if (c.watch && c.watch->Quiet()) return true;
        int fd = static_cast<int>(mysql_get_socket(c.mysql.get()));
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Hands a connection no longer counted in open to the pool's thread to close; under mu.
    void giveUp(std::unique_ptr<Connection> c) {
        closing.push_back(std::move(c));
        if (closing.size() == 1) surplus_cv.notify_one();
    }

    // Waits while max_open connections are busy. A fresh one is newly connected, in place of the idle one
    // unused longest when the limit leaves no room.
    errors::Result<std::unique_ptr<Connection>> acquire(bool fresh = false) {
        const void* here = async::Here();
        std::unique_lock lock(mu);
        for (;;) {
            while (!idle.empty()) {
                if (fresh) {
                    if (options.max_open <= 0 || open < options.max_open) break;
                    --open;
                    giveUp(std::move(idle.front().c));
                    idle.erase(idle.begin());
                    continue;
                }
                // The most recently used one whose socket is registered with this loop already, else the most
                // recently used one.
                size_t pick = idle.size() - 1;
                if (here != nullptr) {
                    for (size_t i = idle.size(); i-- > 0;) {
                        if (idle[i].home == here) {
                            pick = i;
                            break;
                        }
                    }
                }
                std::unique_ptr<Connection> c = std::move(idle[pick].c);
                idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(pick));
                const Clock::time_point now = Clock::now();
                if (!expired(*c, now)) {
                    lock.unlock();
                    if (stillAlive(*c)) return c;
                    detail::LogDriver("closing bad idle connection: connection closed by the server");
                    lock.lock();
                    ++closed_idle;
                }
                --open;
                giveUp(std::move(c));
            }
            if (options.max_open <= 0 || open < options.max_open) break;
            auto waited_from = Clock::now();
            freed.Wait(lock);
            ++waits;
            wait_time += Clock::now() - waited_from;
        }
        ++open;
        lock.unlock();
        auto c = connect();
        if (!c) {
            lock.lock();
            --open;
            freed.NotifyOne();
        }
        return c;
    }

    void release(std::unique_ptr<Connection> c) {
        const Clock::time_point now = Clock::now();
        // Before it is in the pool, where its holder no longer may touch it. A connection that never had to wait
        // is registered with the loop here.
        if (!c->broken) {
            if (!c->watch && async::OnCoroutine()) c->watch.emplace(static_cast<int>(mysql_get_socket(c->mysql.get())));
            if (c->watch) c->watch->Rest();
        }
        const void* home = c->watch ? c->watch->Home() : nullptr;
        std::unique_lock lock(mu);
        if (!c->broken && !expired(*c, now) && maxIdle() > 0) {
            c->idle_since = now;
            idle.push_back({home, std::move(c)});
            // The first one beyond the limit starts the reaper's clock; later ones are due after it.
            if (static_cast<int64_t>(idle.size()) == maxIdle() + 1) surplus_cv.notify_one();
        } else {
            --open;
            giveUp(std::move(c));
        }
        freed.NotifyOne();
    }

    // A statement on one connection: the prepared handle from the cache, bound, executed, read.
    struct Outcome {
        std::vector<Row> rows;
        ExecResult exec;
    };

    // With each, every row goes to it as it is read instead of into the outcome.
    static errors::Result<Outcome> run(Connection& c, std::string_view statement, const std::vector<Param>& params,
                                       bool want_rows, const RowCallback* each, Clock::time_point deadline) {
        enum class Phase { kPrepare, kExecute, kResult } phase = Phase::kPrepare;
        uint64_t waits_before_execute = 0;
        c.lost = Connection::Lost::kNo;
        auto fail = [&](Failure f) -> errors::Error {
            f.text = timedOut(c, std::move(f.text));
            if (c.timed_out) c.broken = true;
            if (breaksConnection(f.code)) {
                c.broken = true;
                detail::LogDriver("connection dropped: " + f.text);
            }
            if (lostConnection(f.code) && !c.timed_out) {
                // The driver reports a failed send as "gone away", and a failed read as "lost".
                if (phase == Phase::kPrepare || (phase == Phase::kExecute && f.code == CR_SERVER_GONE_ERROR))
                    c.lost = Connection::Lost::kUnsent;
                else if (phase == Phase::kExecute && c.waits == waits_before_execute)
                    c.lost = Connection::Lost::kAtOnce;
                else
                    c.lost = Connection::Lost::kLater;
            }
            if (f.code == ER_DUP_ENTRY) return errors::Error::Wrap(f.text, ErrDuplicateKey());
            // Not 1205 (lock wait timeout): that statement has waited the server's whole limit already.
            if (f.code == ER_LOCK_DEADLOCK) return errors::Error::Wrap(f.text, ErrDeadlock());
            return errors::Error::New(std::move(f.text));
        };

        auto it = c.statements.find(statement);
        if (it == c.statements.end()) {
            if (c.statements.size() >= kMaxCachedStatements) c.statements.clear();
            StmtPtr s(mysql_stmt_init(c.mysql.get()));
            if (!s) return fail(failureOf(c.mysql.get()));
            int rc = 0;
            drive(
                c, deadline,
                [&] {
                    return mysql_stmt_prepare_start(&rc, s.get(), statement.data(),
                                                    static_cast<unsigned long>(statement.size()));
                },
                [&](int ready) { return mysql_stmt_prepare_cont(&rc, s.get(), ready); });
            if (rc != 0) return fail(failureOf(s.get()));
            it = c.statements.emplace(std::string(statement), std::move(s)).first;
        }
        MYSQL_STMT* s = it->second.get();

        unsigned long expected = mysql_stmt_param_count(s);
        if (expected != params.size()) {
            return errors::Error::New("sql: expected " + std::to_string(expected) + " arguments, got " +
                                      std::to_string(params.size()));
        }
        ParamBinding binding(params);
        if (!params.empty() && mysql_stmt_bind_param(s, binding.binds.data()) != 0) return fail(failureOf(s));
        int rc = 0;
        phase = Phase::kExecute;
        waits_before_execute = c.waits;
        drive(
            c, deadline, [&] { return mysql_stmt_execute_start(&rc, s); },
            [&](int ready) { return mysql_stmt_execute_cont(&rc, s, ready); });
        if (rc != 0) return fail(failureOf(s));
        phase = Phase::kResult;

        Outcome out;
        ResultPtr meta(mysql_stmt_result_metadata(s));
        if (!meta) {
            if (mysql_stmt_errno(s) != 0) return fail(failureOf(s));
            out.exec.affected_rows = mysql_stmt_affected_rows(s);
            out.exec.last_insert_id = mysql_stmt_insert_id(s);
            return out;
        }

        // Rows that go to each are read as they arrive, so their handling overlaps the server's sending
        // and the whole result is never held; others are stored first, to know their number.
        if (!each) {
            drive(
                c, deadline, [&] { return mysql_stmt_store_result_start(&rc, s); },
                [&](int ready) { return mysql_stmt_store_result_cont(&rc, s, ready); });
            if (rc != 0) return fail(failureOf(s));
        }
        // Rows a failure left unread are read and dropped here, which may wait on the socket: suspend then
        // too, except while an exception unwinds (a coroutine must not switch away in the middle of that).
        struct FreeStmtResult {
            Connection& c;
            MYSQL_STMT* s;
            Clock::time_point deadline;
            int unwinding = std::uncaught_exceptions();
            ~FreeStmtResult() {
                if (std::uncaught_exceptions() > unwinding) {
                    mysql_stmt_free_result(s);
                    return;
                }
                my_bool failed = 0;
                drive(
                    c, deadline, [&] { return mysql_stmt_free_result_start(&failed, s); },
                    [&](int ready) { return mysql_stmt_free_result_cont(&failed, s, ready); });
            }
        } free_result{c, s, deadline};

        unsigned n = mysql_num_fields(meta.get());
        MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
        auto names = std::make_shared<std::vector<std::string>>();
        for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);

        ResultBinding result(fields, n);
        if (n > 0 && mysql_stmt_bind_result(s, result.binds.data()) != 0) return fail(failureOf(s));

        if (want_rows && !each) out.rows.reserve(static_cast<size_t>(mysql_stmt_num_rows(s)));
        Row reused(names);  // the one row that each gets, refilled in place, so a row costs no allocation
        uint64_t count = 0;
        for (;;) {
            // Rows not stored come from the socket: fetching them may wait.
            drive(
                c, deadline, [&] { return mysql_stmt_fetch_start(&rc, s); },
                [&](int ready) { return mysql_stmt_fetch_cont(&rc, s, ready); });
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) return fail(failureOf(s));
            if (!want_rows) continue;
            Row& row = each ? reused : out.rows.emplace_back(names);
            row.Reset(n, result.TextSize());
            for (unsigned i = 0; i < n; ++i) {
                if (!result.AppendTo(row, s, i)) return fail(failureOf(s));
            }
            ++count;
            if (each) (*each)(reused);
        }
        out.exec.affected_rows = count;
        return out;
    }

    // The pause before run number `run` + 1 of a statement refused with a deadlock.
    static Clock::duration deadlockPause(int run, std::optional<std::minstd_rand>& random) {
        if (!random) random.emplace(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        auto base = std::chrono::duration_cast<Clock::duration>(kDeadlockPause) * (1 << (run - 1));
        std::uniform_int_distribution<Clock::rep> spread(base.count() / 2, base.count() * 3 / 2);
        return Clock::duration(spread(*random));
    }

    errors::Result<Outcome> execute(std::string_view statement, const std::vector<Param>& params, bool want_rows,
                                    std::source_location where, const RowCallback* each = nullptr) {
        auto start = Clock::now();
        const Clock::time_point until = deadline();  // one limit for all runs of the statement
        // Rows already handed to `each` cannot be taken back: a statement that handed over some is not run again.
        bool handed_over = false;
        RowCallback counting;
        if (each)
            counting = [&handed_over, each](Row& row) {
                handed_over = true;
                (*each)(row);
            };
        std::optional<std::minstd_rand> random;
        int deadlocks = 0;
        bool fresh = false;  // the run again of a statement whose connection was lost
        for (;;) {
            auto conn = acquire(fresh);
            if (!conn) {
                statement_errors.fetch_add(1, std::memory_order_relaxed);
                detail::LogStatement(where, conn.error().Message(), Clock::now() - start, std::nullopt, statement,
                                     params);
                return conn.error();
            }
            auto out = run(**conn, statement, params, want_rows, each ? &counting : nullptr, until);
            const Connection::Lost lost = (*conn)->lost;
            release(std::move(*conn));
            if (out) return out;
            // Once, and only when it cannot have taken effect: a write that may have reached the server is never
            // run again, since it may have been applied.
            if (!fresh && !handed_over &&
                (lost == Connection::Lost::kUnsent || (lost == Connection::Lost::kAtOnce && readsOnly(statement))) &&
                (until == Clock::time_point::max() || Clock::now() < until)) {
                fresh = true;
                lost_reruns.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (out.error().Is(ErrDeadlock()) && ++deadlocks < kDeadlockRuns && !handed_over) {
                Clock::duration pause = deadlockPause(deadlocks, random);
                if (until == Clock::time_point::max() || Clock::now() + pause < until) {
                    deadlock_reruns.fetch_add(1, std::memory_order_relaxed);
                    async::Sleep(pause);  // with the connection back in the pool
                    continue;
                }
            }
            statement_errors.fetch_add(1, std::memory_order_relaxed);
            // Server messages quote values ("Duplicate entry '...'"); secret ones must not travel further.
            std::string text = detail::Redact(out.error().Message(), params);
            errors::Error e = errors::Error::New(text);
            for (const errors::Error* named : {&ErrDuplicateKey(), &ErrDeadlock()}) {
                if (out.error().Is(*named)) e = errors::Error::Wrap(text, *named);
            }
            detail::LogStatement(where, e.Message(), Clock::now() - start, std::nullopt, statement, params);
            return e;
        }
    }
};

const errors::Error& ErrDuplicateKey() {
    static const errors::Error e = errors::Error::Named("duplicate key");
    return e;
}

const errors::Error& ErrDeadlock() {
    static const errors::Error e = errors::Error::Named("deadlock");
    return e;
}

const errors::Error& ErrRecordNotFound() {
    static const errors::Error e = errors::Error::Named("record not found");
    return e;
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() {
    std::vector<Impl::Idle> idle;
    {
        std::lock_guard lock(impl_->mu);
        idle.swap(impl_->idle);
    }
}

errors::Result<std::shared_ptr<DB>> DB::Open(const Options& options) {
    initLibrary();
    auto impl = std::make_unique<Impl>(options);
    auto conn = impl->acquire();
    if (!conn) return conn.error();
    MYSQL* m = (*conn)->mysql.get();
    if (mysql_query(m, "SELECT VERSION()") != 0) {
        Failure f = failureOf(m);  // before the connection is given up, which frees m
        (*conn)->broken = true;
        impl->release(std::move(*conn));
        return errors::Error::New(f.text);
    }
    ResultPtr version(mysql_store_result(m));
    if (!version || mysql_ping(m) != 0) {
        Failure f = failureOf(m);
        version.reset();
        (*conn)->broken = true;
        impl->release(std::move(*conn));
        return errors::Error::New(f.text);
    }
    version.reset();
    impl->release(std::move(*conn));
    return std::shared_ptr<DB>(new DB(std::move(impl)));
}

errors::Result<std::vector<Row>> DB::Query(std::string_view statement, std::vector<Param> params,
                                           std::source_location where) {
    auto out = impl_->execute(statement, params, true, where);
    if (!out) return out.error();
    return std::move(out->rows);
}

errors::Status DB::QueryEach(std::string_view statement, std::vector<Param> params, const RowCallback& each,
                             std::source_location where) {
    auto out = impl_->execute(statement, params, true, where, &each);
    if (!out) return out.error();
    return errors::Ok();
}

errors::Result<Row> DB::First(std::string_view statement, std::vector<Param> params, std::source_location where) {
    auto start = Clock::now();
    auto out = impl_->execute(statement, params, true, where);
    if (!out) return out.error();
    if (out->rows.empty()) {
        detail::LogStatement(where, ErrRecordNotFound().Message(), Clock::now() - start, 0, statement, params);
        return ErrRecordNotFound();
    }
    return std::move(out->rows.front());
}

errors::Result<ExecResult> DB::Exec(std::string_view statement, std::vector<Param> params, std::source_location where) {
    auto out = impl_->execute(statement, params, false, where);
    if (!out) return out.error();
    return out->exec;
}

void DB::SetMaxIdleConns(int64_t n) {
    std::vector<std::unique_ptr<Connection>> surplus;
    {
        std::lock_guard lock(impl_->mu);
        impl_->options.max_idle = n;
        impl_->trimIdle(surplus);
    }
    impl_->freed.NotifyAll();
}

void DB::SetMaxOpenConns(int64_t n) {
    std::vector<std::unique_ptr<Connection>> surplus;
    {
        std::lock_guard lock(impl_->mu);
        impl_->options.max_open = n;
        impl_->trimIdle(surplus);
    }
    impl_->freed.NotifyAll();
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
    std::lock_guard lock(impl_->mu);
    impl_->options.max_lifetime = d;
}

PoolStats DB::Stats() const {
    std::lock_guard lock(impl_->mu);
    PoolStats stats;
    stats.open = impl_->open;
    stats.idle = static_cast<int64_t>(impl_->idle.size());
    stats.waits = impl_->waits;
    stats.wait_time = std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->wait_time);
    stats.closed_idle = impl_->closed_idle;
    stats.statement_errors = impl_->statement_errors.load(std::memory_order_relaxed);
    stats.deadlock_reruns = impl_->deadlock_reruns.load(std::memory_order_relaxed);
    stats.lost_reruns = impl_->lost_reruns.load(std::memory_order_relaxed);
    return stats;
}

errors::Result<std::vector<Row>> DB::Probe(std::string_view statement) {
    bool broken = false;
    auto attempt = [&](bool fresh) -> errors::Result<std::vector<Row>> {
        auto conn = impl_->acquire(fresh);
        if (!conn) return conn.error();
        auto out = Impl::run(**conn, statement, {}, true, nullptr, impl_->deadline());
        broken = (*conn)->broken;
        impl_->release(std::move(*conn));
        if (!out) return out.error();
        return std::move(out->rows);
    };
    // A probe reads and changes nothing: one whose connection failed is tried once more, on a fresh connection.
    auto rows = attempt(false);
    if (!rows && broken) rows = attempt(true);
    return rows;
}

std::string ColumnList(std::span<const std::string_view> columns) {
    std::string list;
    for (std::string_view column : columns) {
        if (!list.empty()) list += ", ";
        list += column;
    }
    return list;
}

std::string_view Unquoted(std::string_view column) {
    if (column.size() >= 2 && column.front() == '`' && column.back() == '`') return column.substr(1, column.size() - 2);
    return column;
}

}  // namespace sql
