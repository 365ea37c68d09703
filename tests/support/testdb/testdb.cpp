/*
 * Builds a fresh MySQL database and runs SQL text on it. Create and CreateEmpty both go through
 * create(), which checks the suite name, reads the server settings from the environment, recreates
 * the database and loads the listed files in order over one connection. The options it returns are
 * what Run takes to open a connection of its own, so session settings made in one call are gone in
 * the next. Failures come back as errors, with the server's own text where a MySQL call on an open
 * handle failed.
 */
#include "tests/support/testdb/testdb.hpp"

#include <mysql.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace testdb {

namespace {

struct CloseMysql {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
using Connection = std::unique_ptr<MYSQL, CloseMysql>;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

errors::Error mysqlError(std::string_view what, MYSQL* m) {
    return errors::Error::New(std::string(what) + ": " + mysql_error(m));
}

// A plain client connection that accepts several statements in one query text.
errors::Result<Connection> connect(const sql::Options& o, bool with_database) {
    Connection m(mysql_init(nullptr));
    if (!m) return errors::Error::New("mysql_init failed");
    // Without this, the client library on Unix takes the host "localhost" to mean the local socket
    // and ignores the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            with_database ? o.database.c_str() : nullptr, static_cast<unsigned>(o.port), nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
        return mysqlError("connect to the test database server", m.get());
    }
    return m;
}

errors::Status runAll(MYSQL* m, std::string_view statements, std::string_view what) {
    if (mysql_real_query(m, statements.data(), static_cast<unsigned long>(statements.size())) != 0) {
        return mysqlError(what, m);
    }
    // One query text yields one result per statement, and each must be taken before the next is
    // asked for. mysql_next_result returns 0 when another follows, -1 at the end and a positive
    // value on an error. If the second of three statements is bad, mysql_real_query still
    // succeeds, the error surfaces here and the third does not run.
    for (;;) {
        if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
        int next = mysql_next_result(m);
        if (next < 0) break;
        if (next > 0) return mysqlError(what, m);
    }
    return errors::Ok();
}

errors::Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errors::Error::New("cannot read " + path + " (is KELT_SOURCE_DIR set?)");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

errors::Result<sql::Options> create(std::string_view suite, std::vector<std::string> files) {
    // The name is pasted into the DROP and CREATE statements below, where a backquote would end
    // the quoted identifier.
    for (char c : suite) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return errors::Error::New("suite name must hold only letters, digits and '_'");
    }
    sql::Options o;
    o.host = env("KELT_TEST_DB_HOST");
    // An unset or non-numeric port becomes 0, which the check below refuses.
    o.port = std::atoll(env("KELT_TEST_DB_PORT").c_str());
    o.user = env("KELT_TEST_DB_USER");
    o.password = env("KELT_TEST_DB_PASSWORD");
    o.database = "kelt_t_" + std::string(suite);
    if (o.host.empty() || o.port == 0) {
        return errors::Error::New("KELT_TEST_DB_HOST and KELT_TEST_DB_PORT are not set (run through scripts/test.sh)");
    }

    // Connects without a default database, since this one may not exist yet.
    auto m = connect(o, false);
    if (!m) return m.error();
    std::string create = "DROP DATABASE IF EXISTS `" + o.database + "`; CREATE DATABASE `" + o.database +
                         "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";
    if (auto s = runAll(m->get(), create, "create " + o.database); !s) return s.error();
    // Unqualified table names in the files resolve to the new database only after this.
    if (mysql_select_db(m->get(), o.database.c_str()) != 0) return mysqlError("select " + o.database, m->get());

    std::string source = env("KELT_SOURCE_DIR");
    for (const auto& file : files) {
        auto text = readFile(source + "/" + file);
        if (!text) return text.error();
        if (auto s = runAll(m->get(), *text, "load " + file); !s) return s.error();
    }
    return o;
}

}  // namespace

errors::Result<sql::Options> Create(std::string_view suite, bool with_seed) {
    std::vector<std::string> files{"db/schema.sql"};
    if (with_seed) files.emplace_back("db/seed.sql");
    return create(suite, std::move(files));
}

errors::Result<sql::Options> CreateEmpty(std::string_view suite) { return create(suite, {}); }

errors::Status Run(const sql::Options& db, std::string_view statements) {
    auto m = connect(db, true);
    if (!m) return m.error();
    return runAll(m->get(), statements, "run fixture statements");
}

}  // namespace testdb
