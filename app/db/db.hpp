#pragma once
// The process-wide database handle: opened once at start-up, absent (null) when the connection failed.

#include <memory>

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
// ErrNoDatabase() instead of reaching for a connection.
const std::shared_ptr<sql::DB>& DB();

// For tests and tools: replaces the process-wide handle.
void SetDB(std::shared_ptr<sql::DB> handle);

// The error returned by database operations while DB is absent.
const errors::Error& ErrNoDatabase();

}  // namespace db
