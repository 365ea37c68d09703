#include "platform/sql/sql.hpp"

#include <mysql.h>
#include <poll.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/sql/connection.hpp"
#include "platform/sql/sqllog.hpp"
#include "platform/text/text.hpp"

namespace sql {

namespace {

using detail::Clock;
using detail::Connection;
using detail::Failure;
using detail::failureOf;
using detail::Outcome;
using detail::ResultPtr;

// A connection given back while the idle limit is full is closed once it has stayed unused this long. Under a
// steady load it is taken again within moments; closing it at once would open and close a connection for
// several percent of the statements, which costs the database more than the statements themselves.
constexpr std::chrono::milliseconds kSurplusLinger{100};

// Runs of a statement that the server refuses with a deadlock, the first included. A replicated cluster
// refuses the loser of two conflicting writes this way (after its own one retry); the pause before each
// run again, random around kDeadlockPause and doubled each time, lets the winner's write land first.
constexpr int kDeadlockRuns = 4;
constexpr std::chrono::milliseconds kDeadlockPause{2};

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

    Clock::time_point deadline() const { return detail::DeadlineAfter(options.timeout); }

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
            if (fresh) {
                closeIdleForRoom();
            } else if (std::unique_ptr<Connection> c = reuseIdle(here, lock)) {
                return c;
            }
            if (roomToOpen()) break;
            auto waited_from = Clock::now();
            freed.Wait(lock);
            ++waits;
            wait_time += Clock::now() - waited_from;
        }
        ++open;
        lock.unlock();
        auto c = detail::Connect(options);
        if (!c) {
            lock.lock();
            --open;
            freed.NotifyOne();
        }
        return c;
    }

    // Under mu.
    bool roomToOpen() const { return options.max_open <= 0 || open < options.max_open; }

    // Gives up idle connections, the one unused longest first, until the limit leaves room for a new one; under mu.
    void closeIdleForRoom() {
        while (!idle.empty() && !roomToOpen()) {
            --open;
            giveUp(std::move(idle.front().c));
            idle.erase(idle.begin());
        }
    }

    // An idle connection that is still usable, with `lock` given up; nullptr with `lock` held once none is left.
    // The expired ones and those the server closed are given up on the way.
    std::unique_ptr<Connection> reuseIdle(const void* here, std::unique_lock<std::mutex>& lock) {
        while (!idle.empty()) {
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
        return nullptr;
    }

    void release(std::unique_ptr<Connection> c) {
        assert(c);
        const Clock::time_point now = Clock::now();
        // Before it is in the pool, where its holder no longer may touch it. A connection that never had to wait
        // is registered with the loop here.
        if (!c->broken) {
            if (!c->watch && async::OnCoroutine()) c->watch.emplace(static_cast<int>(mysql_get_socket(c->mysql.get())));
            if (c->watch) c->watch->Rest();
        }
        const void* home = c->watch ? c->watch->Home() : nullptr;
        std::unique_lock lock(mu);
        // Counted in open while it was out of the pool, beside every idle one.
        assert(open > static_cast<int64_t>(idle.size()));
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
            if (!conn) return failed(conn.error(), where, start, statement, params);
            auto out = detail::Run(**conn, statement, params, want_rows, each ? &counting : nullptr, until);
            const Connection::Lost lost = (*conn)->lost;
            release(std::move(*conn));
            if (out) return out;
            // Once, and only when it cannot have taken effect: a write that may have reached the server is never
            // run again, since it may have been applied.
            if (!fresh && !handed_over && mayRunAgain(lost, statement, until)) {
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
            return failed(redacted(out.error(), params), where, start, statement, params);
        }
    }

    // A statement whose connection was lost in a way that tells it cannot have taken effect, with time left.
    static bool mayRunAgain(Connection::Lost lost, std::string_view statement, Clock::time_point until) {
        return (lost == Connection::Lost::kUnsent || (lost == Connection::Lost::kAtOnce && readsOnly(statement))) &&
               (until == Clock::time_point::max() || Clock::now() < until);
    }

    // Server messages quote values ("Duplicate entry '...'"); secret ones must not travel further.
    static errors::Error redacted(const errors::Error& error, const std::vector<Param>& params) {
        std::string text = detail::Redact(error.Message(), params);
        errors::Error e = errors::Error::New(text);
        for (const errors::Error* named : {&ErrDuplicateKey(), &ErrDeadlock()}) {
            if (error.Is(*named)) e = errors::Error::Wrap(text, *named);
        }
        return e;
    }

    // A statement that failed for good: counted, logged, and its error returned.
    errors::Error failed(const errors::Error& error, std::source_location where, Clock::time_point start,
                         std::string_view statement, const std::vector<Param>& params) {
        statement_errors.fetch_add(1, std::memory_order_relaxed);
        detail::LogStatement(where, error.Message(), Clock::now() - start, std::nullopt, statement, params);
        return error;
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
        auto out = detail::Run(**conn, statement, {}, true, nullptr, impl_->deadline());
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
