#pragma once
// The schema migrations as the command line and a start see them: kelt-server -migrate [-status], the
// DB_MIGRATE step of a start, and the schema line of -check.

#include <string>

#include "platform/sql/sql.hpp"

namespace migrate {

// -migrate: applies what is pending and prints each step; with status_only lists the migrations instead.
// Exit status 0 when the schema is (now) up to date, 1 otherwise.
int Run(bool status_only);

// Before the services are built: with DB_MIGRATE=auto applies what is pending; otherwise a database behind
// is logged at warn level (and a refused history at error level). The server starts either way.
void AtStart();

// The schema line of -check.
struct Verdict {
    bool ok = false;
    std::string detail;
};
Verdict Check(sql::DB& database);

}  // namespace migrate
