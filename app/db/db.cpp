/*
 * Keeps the process's shared connection pool in an atomic pointer and opens it from the
 * configuration. Init makes one attempt on the calling thread, and StartConnectRetry goes on
 * trying on a detached one. Both connect through openNoticed, which logs warnings while newMySQLDB
 * blocks, and both publish the pool by storing it in the handle. DB() hands out a shared copy, so
 * a pool that is replaced lives on until its last user lets go.
 */
#include "app/db/db.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace db {

namespace {

// Written at start-up and, with a background connect, once later while requests read it.
std::atomic<std::shared_ptr<sql::DB>>& handle() {
    // Allocated once and not freed, so a detached retry thread can still reach it while static
    // objects are being destroyed at exit.
    static std::atomic<std::shared_ptr<sql::DB>>* db = new std::atomic<std::shared_ptr<sql::DB>>();
    return *db;
}

// While it lives, says every few seconds that the process is still waiting for the database, and where: a
// server that accepts and never answers holds a connect without DB_TIMEOUT for ever, and nothing else is
// written meanwhile.
class WaitingNotice {
  public:
    explicit WaitingNotice(const config::DatabaseConfig& cfg)
        : address_(cfg.Host + ":" + std::to_string(cfg.Port)), database_(cfg.Name) {
        try {
            // Started in the constructor's body, when the mutex, the condition and the flag that
            // run() uses already exist.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No notices then; the wait itself goes on as before.
        }
    }
    ~WaitingNotice() {
        {
            // The flag changes under the mutex; otherwise the notification could fall between
            // run()'s test of it and its sleep, and the destructor would wait out the full
            // interval.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_one();
        // Joined before the members go away, since run() uses them. The thread is not joinable
        // when it could not be started.
        if (thread_.joinable()) thread_.join();
    }
    // The thread holds this object's address, so the object must stay where it is.
    WaitingNotice(const WaitingNotice&) = delete;
    WaitingNotice& operator=(const WaitingNotice&) = delete;

  private:
    static constexpr std::chrono::seconds kEvery{5};

    void run() {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        // wait_for returns false when the interval passes with done_ still unset, which logs a
        // warning, and true once done_ is set, which ends the loop. A connect that takes less than
        // five seconds logs nothing here.
        while (!changed_.wait_for(lock, kEvery, [this] { return done_; })) {
            auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            logging::Warn(
                "still waiting for the database",
                {{"address", address_}, {"database", database_}, {"waited", timefmt::FormatDuration(waited)}});
        }
    }

    const std::string address_;
    const std::string database_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// newMySQLDB for a start, which may wait long on a database that does not answer: it says so meanwhile.
errors::Result<std::shared_ptr<sql::DB>> openNoticed(const config::DatabaseConfig& cfg) {
    // Lives until newMySQLDB has returned, on success and failure alike; its destructor then stops
    // the notices.
    WaitingNotice notice(cfg);
    return newMySQLDB(cfg);
}

}  // namespace

errors::Result<std::shared_ptr<sql::DB>> newMySQLDB(const config::DatabaseConfig& cfg) {
    // The address, login and schema of GetDSN(); TCP, utf8mb4 and local time are the pool's own settings.
    sql::Options options;
    options.host = cfg.Host;
    options.port = cfg.Port;
    options.user = cfg.User;
    options.password = cfg.Password;
    options.database = cfg.Name;
    options.timeout = cfg.Timeout;
    options.wsrep_sync_wait = cfg.WsrepSyncWait;

    auto opened = sql::DB::Open(options);
    if (!opened) {
        sql::LogError("failed to initialize database, got error " + opened.error().Message());
        return errors::Error::Wrap("failed to connect to database: %w", opened.error());
    }
    std::shared_ptr<sql::DB> pool = *opened;
    if (!pool) {
        return errors::Error::Wrap("failed to get database instance: %w",
                                   errors::Error::New("the connection pool is missing"));
    }
    pool->SetMaxIdleConns(cfg.MaxIdleConns);
    pool->SetMaxOpenConns(cfg.MaxOpenConns);
    pool->SetConnMaxLifetime(cfg.ConnMaxLifetime);

    logging::Plain("✓ Database connection established successfully");
    return pool;
}

void Init() {
    if (handle().load()) return;
    auto opened = openNoticed(config::Cfg().Database);
    if (!opened) {
        logging::Error("⚠️ No connection to database was possible to establish",
                       {{"error", opened.error().Message()}});
        // The handle stays null and the caller goes on without a database.
        return;
    }
    handle().store(*opened);
}

std::shared_ptr<sql::DB> DB() { return handle().load(); }

void SetDB(std::shared_ptr<sql::DB> db) { handle().store(std::move(db)); }

void StartConnectRetry(std::chrono::nanoseconds limit, std::function<void()> on_connected) {
    if (limit.count() <= 0 || handle().load()) return;
    // Fixed at the call, so the time spent inside attempts counts against limit too.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Captures by value, because the detached thread outlives this call.
    auto retry = [deadline, on_connected = std::move(on_connected)] {
        std::chrono::milliseconds pause{250};
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // Sleeps before each attempt, but no longer than the time left. With a limit of one
            // second and attempts that fail at once, the sleeps are 250, 500 and 250 ms, which
            // makes three attempts. An attempt under way is not cut short by the deadline.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(5000));
            auto opened = openNoticed(config::Cfg().Database);
            if (!opened) continue;
            handle().store(*opened);
            if (on_connected) on_connected();
            return;
        }
        logging::Error("⚠️ No connection to database was possible to establish",
                       {{"error", "gave up retrying after DB_CONNECT_RETRY"}});
    };
    try {
        std::thread(std::move(retry)).detach();
    } catch (const std::system_error& e) {
        logging::Error("database connect retry could not start", {{"error", e.what()}});
    }
}

errors::Result<TableColumns> ReadTableColumns(sql::DB& database) {
    auto rows = database.Query(
        "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = DATABASE()");
    if (!rows) return rows.error();
    TableColumns columns;
    // The first column of a table creates its entry. Lower case on both sides makes lookups
    // independent of the case the server reports.
    for (const auto& row : *rows) columns[text::AsciiLower(row.String(0))].insert(text::AsciiLower(row.String(1)));
    return columns;
}

const errors::Error& ErrNoDatabase() {
    // One instance, built on the first call, so the returned reference stays valid between calls.
    static const errors::Error e = errors::Error::Named("no connection to the database");
    return e;
}

}  // namespace db
