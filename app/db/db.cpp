#include "app/db/db.hpp"

#include <source_location>

#include "platform/log/log.hpp"

namespace db {

namespace {

std::shared_ptr<sql::DB>& handle() {
    static std::shared_ptr<sql::DB> db;
    return db;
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
    if (handle()) return;
    auto opened = newMySQLDB(config::Cfg().Database);
    if (!opened) {
        logging::Error("⚠️ No connection to database was possible to establish",
                       {{"error", opened.error().Message()}});
        return;
    }
    handle() = *opened;
}

const std::shared_ptr<sql::DB>& DB() { return handle(); }

void SetDB(std::shared_ptr<sql::DB> db) { handle() = std::move(db); }

const errors::Error& ErrNoDatabase() {
    static const errors::Error e = errors::Error::Named("no connection to the database");
    return e;
}

}  // namespace db
