#pragma once
// The process-wide database handle: opened once at start-up, absent (null) when the connection failed.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/config/config.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"

namespace db {

// Opens the pool for cfg: version query and ping, then the pool settings; logs the success line.
errors::Result<std::shared_ptr<sql::DB>> newMySQLDB(const config::DatabaseConfig& cfg);

// Opens DB from the process-wide configuration unless it is set; on failure logs the error line and
// leaves it absent.
void Init();

// The handle, or null when absent. Every database operation must check for null and fail with
// ErrNoDatabase() instead of reaching for a connection. Safe to read from any thread, also while a
// background connect (StartConnectRetry) sets it.
std::shared_ptr<sql::DB> DB();

// For tests and tools: replaces the process-wide handle.
void SetDB(std::shared_ptr<sql::DB> handle);

// When DB is absent: keeps trying to open it in the background, with a growing pause between attempts
// (a quarter second doubling up to five seconds), until limit has passed since the call. On success DB is
// set and then on_connected runs on that background thread. Does nothing when DB is present or limit <= 0.
void StartConnectRetry(std::chrono::nanoseconds limit, std::function<void()> on_connected);

// The columns of every table of the connected database, table and column names in lower case: what the checks
// of a schema compare with the tables they expect.
using TableColumns = std::map<std::string, std::set<std::string>, std::less<>>;
errors::Result<TableColumns> ReadTableColumns(sql::DB& database);

// The error returned by database operations while DB is absent.
const errors::Error& ErrNoDatabase();

}  // namespace db
