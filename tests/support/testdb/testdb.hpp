#pragma once
// A private database per test suite on the test server named by KELT_TEST_DB_HOST, KELT_TEST_DB_PORT,
// KELT_TEST_DB_USER and KELT_TEST_DB_PASSWORD, built from the checkout's db/ files (KELT_SOURCE_DIR).

#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"

namespace testdb {

// Drops and creates database kelt_t_<suite>, loads db/schema.sql (and db/seed.sql when with_seed) and
// returns the options for it (pool settings at their defaults). suite: letters, digits and '_'.
errors::Result<sql::Options> Create(std::string_view suite, bool with_seed = false);

// The same database without any table.
errors::Result<sql::Options> CreateEmpty(std::string_view suite);

// Runs several ';'-separated statements (fixture data) on that database.
errors::Status Run(const sql::Options& db, std::string_view statements);

}  // namespace testdb
