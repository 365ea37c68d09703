#include "platform/sql/sql.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "tests/support/capture/capture.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using namespace std::chrono_literals;
using testcapture::Capture;
using testcapture::StripColours;

class SqlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A zone away from UTC with summer time, so local conversions show.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        auto created = testdb::Create("platform_sql");
        ASSERT_TRUE(created.ok()) << created.error().Message();
        options_ = *created;
    }

    std::shared_ptr<sql::DB> open(sql::Options o) {
        auto db = sql::DB::Open(o);
        EXPECT_TRUE(db.ok()) << db.error().Message();
        return db.ok() ? *db : nullptr;
    }
    std::shared_ptr<sql::DB> open() { return open(options_); }

    static uint64_t connectionID(sql::DB& db) {
        auto row = db.First("SELECT CONNECTION_ID()");
        EXPECT_TRUE(row.ok());
        return row.ok() ? row->Uint(0) : 0;
    }

    // Waits until the server no longer lists the connection (its end is asynchronous to the client).
    static bool gone(sql::DB& control, uint64_t id) {
        for (int i = 0; i < 3000; ++i) {
            auto row = control.First("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
            if (row.ok() && row->Int(0) == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static sql::Time localTime(int year, int month, int day, int hour, int minute, int second) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        return sql::Time(std::chrono::seconds(std::mktime(&tm)));
    }

    static inline sql::Options options_;
};

TEST_F(SqlTest, EveryParamKindRoundTrips) {
    ASSERT_TRUE(
        testdb::Run(options_,
                    "CREATE TABLE rt (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED,"
                    " d DOUBLE, b TINYINT(1), s TEXT, t DATETIME(3), n VARCHAR(10), small INT)")
            .ok());
    auto db = open();
    ASSERT_TRUE(db);

    const std::string text =
        "zażółć gęślą jaźń 🦊 'quoted' \\ \"double\" and enough text to pass the first buffer";
    const sql::Time summer = localTime(2024, 7, 15, 13, 45, 30) + 678ms + 401us;  // kept to the millisecond
    auto inserted = db->Exec("INSERT INTO rt (i, u, d, b, s, t, n, small) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                             {int64_t{-9000000000}, UINT64_MAX, 2.5, true, text, summer, nullptr, 7});
    ASSERT_TRUE(inserted.ok()) << inserted.error().Message();
    EXPECT_EQ(inserted->affected_rows, 1u);
    EXPECT_EQ(inserted->last_insert_id, 1u);
    auto empty = db->Exec("INSERT INTO rt (b, t, s) VALUES (?, ?, ?)",
                          {false, std::optional<sql::Time>{}, std::string_view("")});
    ASSERT_TRUE(empty.ok()) << empty.error().Message();
    EXPECT_EQ(empty->last_insert_id, 2u);

    auto rows = db->Query("SELECT i, u, d, b, s, t, n, small, id FROM rt ORDER BY id");
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    ASSERT_EQ(rows->size(), 2u);
    const sql::Row& r = (*rows)[0];
    EXPECT_EQ(r.Int("i"), -9000000000);
    EXPECT_EQ(r.Uint("u"), UINT64_MAX);
    EXPECT_EQ(r.String("d"), "2.5");
    EXPECT_TRUE(r.Bool("b"));
    EXPECT_EQ(r.String("s"), text);
    EXPECT_EQ(r.String("t"), "2024-07-15 13:45:30.678");  // stored as local wall-clock time
    EXPECT_EQ(r.TimeOpt("t"), localTime(2024, 7, 15, 13, 45, 30) + 678ms);
    EXPECT_TRUE(r.IsNull("n"));
    EXPECT_FALSE(r.TimeOpt("n").has_value());
    EXPECT_EQ(r.Int(7), 7);
    EXPECT_EQ(r.Uint(8), 1u);

    const sql::Row& z = (*rows)[1];
    EXPECT_FALSE(z.Bool("b"));
    EXPECT_FALSE(z.IsNull("s"));
    EXPECT_EQ(z.String("s"), "");
    EXPECT_FALSE(z.TimeOpt("t").has_value());
    EXPECT_EQ(z.Int("i"), 0);
    EXPECT_EQ(z.String("missing column"), "");

    // Values sent as parameters come back as they went.
    auto echo = db->First("SELECT ? AS s, ? AS u, ? AS n", {text, uint64_t{42}, nullptr});
    ASSERT_TRUE(echo.ok()) << echo.error().Message();
    EXPECT_EQ(echo->String("s"), text);
    EXPECT_EQ(echo->Uint("u"), 42u);
    EXPECT_TRUE(echo->IsNull("n"));

    auto updated = db->Exec("UPDATE rt SET n = ? WHERE id > ?", {"x", 0});
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated->affected_rows, 2u);
}

// Integers and date-times come over in binary and are written as text by us: the text must be the one the
// server itself gives the value (CAST to CHAR), for each column type and at the edges of the ranges.
TEST_F(SqlTest, ValuesReadInBinaryHaveTheServersTextForm) {
    ASSERT_TRUE(testdb::Run(options_,
                            "CREATE TABLE typed (id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, sm SMALLINT, "
                            "md MEDIUMINT UNSIGNED, i INT, bi BIGINT, bu BIGINT UNSIGNED, z INT(6) ZEROFILL, y YEAR, "
                            "bo BOOLEAN, da DATE, dt DATETIME, d3 DATETIME(3), d6 DATETIME(6), ts TIMESTAMP(2) NULL);"
                            "INSERT INTO typed VALUES "
                            "(1, -128, 255, -32768, 16777215, -2147483648, -9223372036854775808, "
                            "18446744073709551615, 42, 2024, TRUE, '1000-01-01', '9999-12-31 23:59:59', "
                            "'2024-07-15 13:45:30.007', '2024-02-29 00:00:00.000001', '2024-07-15 13:45:30.5'), "
                            "(2, 0, 0, 0, 0, 0, 0, 0, 0, 1901, FALSE, '2024-01-02', '2024-01-02 03:04:05', "
                            "'2024-01-02 03:04:05', '2024-01-02 03:04:05.120000', '2024-01-02 03:04:05'), "
                            "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                            "NULL, NULL)")
                    .ok());
    auto db = open();
    ASSERT_TRUE(db);
    const std::vector<std::string> columns = {"ti", "tu", "sm", "md", "i",  "bi", "bu", "z",
                                              "y",  "bo", "da", "dt", "d3", "d6", "ts"};
    std::string statement = "SELECT id";
    for (const auto& c : columns) statement += ", " + c + ", CAST(" + c + " AS CHAR)";
    statement += " FROM typed ORDER BY id";
    auto rows = db->Query(statement);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    ASSERT_EQ(rows->size(), 3u);
    for (const sql::Row& row : *rows) {
        for (size_t c = 0; c < columns.size(); ++c) {
            const size_t value = 1 + 2 * c, server = value + 1;
            EXPECT_EQ(row.IsNull(value), row.IsNull(server)) << columns[c] << " of row " << row.Uint(0);
            EXPECT_EQ(row.Text(value), row.Text(server)) << columns[c] << " of row " << row.Uint(0);
        }
    }
    EXPECT_EQ((*rows)[0].Int(size_t{11}), INT64_MIN);
    EXPECT_EQ((*rows)[0].Uint(size_t{13}), UINT64_MAX);
}

TEST_F(SqlTest, QueryEachHandsOverEveryRowAsItIsRead) {
    ASSERT_TRUE(testdb::Run(options_,
                            "CREATE TABLE each_rows (id INT PRIMARY KEY, s TEXT NULL);"
                            "INSERT INTO each_rows VALUES (1, 'short'), (2, REPEAT('żółw 🐢 ', 40)), (3, NULL)")
                    .ok());
    sql::Options o = options_;
    o.max_open = 1;  // the next statement needs the connection the rows came on
    auto db = open(o);
    ASSERT_TRUE(db);

    std::vector<std::pair<uint64_t, std::optional<std::string>>> seen;
    auto read = db->QueryEach("SELECT id, s FROM each_rows WHERE id > ? ORDER BY id", {0}, [&](sql::Row& row) {
        EXPECT_TRUE(row.Text(5).empty());
        // The one row is refilled for each: a NULL after a long text must not show the old bytes.
        seen.emplace_back(row.Uint(0), row.IsNull(1) ? std::nullopt : std::optional<std::string>(row.Text(1)));
    });
    ASSERT_TRUE(read.ok()) << read.error().Message();
    std::string turtles;
    for (int i = 0; i < 40; ++i) turtles += "żółw 🐢 ";
    const std::vector<std::pair<uint64_t, std::optional<std::string>>> expected = {
        {1, "short"}, {2, turtles}, {3, std::nullopt}};
    EXPECT_EQ(seen, expected);
    EXPECT_NE(connectionID(*db), 0u);  // the connection is back in the pool and usable

    bool called = false;
    auto failed = db->QueryEach("SELECT id FROM no_such_table", {}, [&](sql::Row&) { called = true; });
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(called);
}

TEST_F(SqlTest, TimesAreStoredRoundedToTheMillisecond) {
    ASSERT_TRUE(testdb::Run(options_, "CREATE TABLE rounding (id INT PRIMARY KEY, t DATETIME(3))").ok());
    auto db = open();
    ASSERT_TRUE(db);
    const sql::Time base = localTime(2024, 7, 15, 13, 45, 30);
    const struct {
        const char* name;
        sql::Time bound;
        const char* stored;
    } rows[] = {
        {"below a half", base + 123400us, "2024-07-15 13:45:30.123"},
        {"just below a half", base + 123499999ns, "2024-07-15 13:45:30.123"},
        {"a half rounds up", base + 123500us, "2024-07-15 13:45:30.124"},
        {"above a half", base + 678901us, "2024-07-15 13:45:30.679"},
        {"into the next second", base + 999600us, "2024-07-15 13:45:31.000"},
        {"into the next year", localTime(2024, 12, 31, 23, 59, 59) + 999500us, "2025-01-01 00:00:00.000"},
    };
    int id = 0;
    for (const auto& row : rows) {
        auto inserted = db->Exec("INSERT INTO rounding (id, t) VALUES (?, ?)", {++id, row.bound});
        ASSERT_TRUE(inserted.ok()) << row.name << ": " << inserted.error().Message();
        auto read = db->First("SELECT DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s.%f') FROM rounding WHERE id = ?", {id});
        ASSERT_TRUE(read.ok()) << row.name << ": " << read.error().Message();
        // %f prints microseconds; a DATETIME(3) column holds only their first three digits.
        EXPECT_EQ(read->String(0), std::string(row.stored) + "000") << row.name;
    }
}

TEST_F(SqlTest, FirstWithoutRowIsNotFoundAndLogged) {
    auto db = open();
    ASSERT_TRUE(db);
    Capture out(STDOUT_FILENO);
    auto row = db->First("SELECT id FROM kelt_customers WHERE email = ?", {"nobody@example.com"});
    std::string log = StripColours(out.Finish());
    ASSERT_FALSE(row.ok());
    EXPECT_TRUE(row.error().Is(sql::ErrRecordNotFound()));
    EXPECT_EQ(row.error().Message(), "record not found");
    EXPECT_NE(log.find(" record not found\n["), std::string::npos) << log;
    EXPECT_NE(log.find("[rows:0] SELECT id FROM kelt_customers WHERE email = 'nobody@example.com'\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\r\n", 2), std::string::npos) << "one entry only: " << log;
}

// A value from outside shows its start and its length, never all of it, and no control character reaches the
// log raw: the lookup of a 1 MB e-mail address writes one short entry, and an address of terminal escapes
// cannot clear or retitle the console that shows the log.
TEST_F(SqlTest, LoggedValuesAreCutAndTheirControlCharactersEscaped) {
    auto db = open();
    ASSERT_TRUE(db);
    const std::string huge = std::string(1 << 20, 'a') + "@example.com";
    // 255 ASCII bytes and a two-byte character across the cut: the character is left out whole.
    const std::string straddling = std::string(255, 'b') + "\xC3\xA9" + std::string(1000, 'b');
    const struct {
        const char* name;
        std::string value;
        std::string shown;  // in the text entry, between "email = " and the line's end
    } rows[] = {
        {"long e-mail", huge, "'" + std::string(256, 'a') + "'... (1048588 bytes)"},
        {"cut at a character", straddling, "'" + std::string(255, 'b') + "'... (1257 bytes)"},
        {"ESC and BEL", "\x1b[2J\x1b]0;owned\x07x@example.com", "'\\x1b[2J\\x1b]0;owned\\x07x@example.com'"},
        {"C1 and stray bytes",
         "\xC2\x9B"
         "2J\x9b\xff@example.com\t",
         "'\\u009b2J\\x9b\\xff@example.com\\t'"},
        {"ordinary", "Zo\xC3\xAB.O'Neil@example.com", "'Zo\xC3\xAB.O\\'Neil@example.com'"},
    };
    for (const auto& row : rows) {
        Capture out(STDOUT_FILENO);
        auto found = db->First("SELECT id FROM kelt_customers WHERE email = ?", {row.value});
        std::string log = out.Finish();
        EXPECT_FALSE(found) << row.name;
        // The entry's own colours are its only escape sequences.
        std::string plain = std::regex_replace(log, std::regex("\x1b\\[[0-9;]*m"), "");
        EXPECT_EQ(plain.find_first_of("\x1b\x07"), std::string::npos) << row.name << ": " << plain;
        EXPECT_NE(plain.find("email = " + row.shown + "\n"), std::string::npos) << row.name << ": " << plain;
        EXPECT_LT(log.size(), 1024u) << row.name;
    }

    logging::Configure(logging::Format::JSON, logging::Level::Info);
    Capture out(STDOUT_FILENO);
    (void)db->First("SELECT id FROM kelt_customers WHERE email = ?", {huge});
    std::string line = out.Finish();
    logging::Configure(logging::Format::Text, logging::Level::Info);
    EXPECT_LT(line.size(), 1024u);
    EXPECT_NE(line.find("email = '" + std::string(256, 'a') + "'... (1048588 bytes)\""), std::string::npos) << line;
}

TEST_F(SqlTest, FailedStatementEntryLayout) {
    auto db = open();
    ASSERT_TRUE(db);
    const sql::Time t = localTime(2024, 1, 2, 3, 4, 5) + 60ms;
    Capture out(STDOUT_FILENO);
    const auto here = std::source_location::current();
    auto r = db->Exec("SELECT * FROM nope WHERE a = ? AND q = 'x?' AND b = ? AND c = ? AND d = ? AND e = ? AND f = ?",
                      {"it's", sql::Secret("hunter2"), nullptr, 42, t, true}, here);
    std::string raw = out.Finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Error 1146 (42S02): Table 'kelt_t_platform_sql.nope' doesn't exist");
    EXPECT_NE(raw.find("\033["), std::string::npos) << "coloured even when not a terminal";
    EXPECT_EQ(raw.find("hunter2"), std::string::npos);

    std::string expected =
        std::string("^\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} tests/platform/sql/sql_test\\.cpp:") +
        std::to_string(here.line()) +
        " Error 1146 \\(42S02\\): Table 'kelt_t_platform_sql\\.nope' doesn't exist\n"
        "\\[\\d+\\.\\d{3}ms\\] \\[rows:-\\] SELECT \\* FROM nope WHERE a = 'it\\\\'s' AND q = 'x\\?' "
        "AND b = \\*\\*\\* AND c = NULL AND d = 42 AND e = '2024-01-02 03:04:05\\.06' AND f = true\n$";
    std::string log = StripColours(raw);
    EXPECT_TRUE(std::regex_search(log, std::regex(expected))) << log;
}

TEST_F(SqlTest, SecretsQuotedByTheServerAreHidden) {
    ASSERT_TRUE(testdb::Run(options_, "CREATE TABLE tokens (hash VARCHAR(64) NOT NULL UNIQUE)").ok());
    auto db = open();
    ASSERT_TRUE(db);
    const std::string hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    ASSERT_TRUE(db->Exec("INSERT INTO tokens (hash) VALUES (?)", {sql::Secret(hash)}).ok());
    Capture out(STDOUT_FILENO);
    auto again = db->Exec("INSERT INTO tokens (hash) VALUES (?)", {sql::Secret(hash)});
    std::string log = out.Finish();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "Error 1062 (23000): Duplicate entry '***' for key 'hash'");
    EXPECT_EQ(log.find(hash), std::string::npos) << log;
    EXPECT_NE(log.find("VALUES (***)"), std::string::npos) << log;
}

TEST_F(SqlTest, ErrorEntryLayout) {
    Capture out(STDOUT_FILENO);
    const auto here = std::source_location::current();
    sql::LogError("failed to initialize database, got error boom", here);
    std::string log = StripColours(out.Finish());
    std::string expected = "^\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} tests/platform/sql/sql_test\\.cpp:" +
                           std::to_string(here.line()) +
                           "\n\\[error\\] failed to initialize database, got error boom\n$";
    EXPECT_TRUE(std::regex_search(log, std::regex(expected))) << log;
}

TEST_F(SqlTest, OneOpenConnectionServesConcurrentStatementsInTurn) {
    sql::Options o = options_;
    o.max_open = 1;
    auto db = open(o);
    ASSERT_TRUE(db);
    constexpr int kThreads = 6;
    std::vector<uint64_t> ids(kThreads);
    std::vector<std::string> failures(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto row = db->First("SELECT CONNECTION_ID(), SLEEP(0.05)");
            if (row.ok())
                ids[i] = row->Uint(0);
            else
                failures[i] = row.error().Message();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(ids[i], ids[0]) << "every statement ran on the one connection";
    }
    EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(SqlTest, IdleConnectionsBeyondMaxIdleAreClosed) {
    sql::Options o = options_;
    o.max_open = 4;
    o.max_idle = 1;
    auto db = open(o);
    ASSERT_TRUE(db);
    std::barrier start(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(db->Exec("SELECT SLEEP(0.1)").ok());
        });
    }
    for (auto& t : threads) t.join();
    // The ones beyond the limit linger a moment, to be taken again under a steady load, and then close.
    for (int i = 0; i < 500 && db->Stats().open > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(db->Stats().open, 1);
    EXPECT_EQ(db->Stats().idle, 1);
}

TEST_F(SqlTest, ConnectionOlderThanMaxLifetimeIsReplaced) {
    auto control = open();
    sql::Options o = options_;
    o.max_lifetime = 200ms;
    auto db = open(o);
    ASSERT_TRUE(db && control);
    uint64_t first = connectionID(*db);
    EXPECT_EQ(connectionID(*db), first) << "a young connection is reused";
    std::this_thread::sleep_for(300ms);
    uint64_t second = connectionID(*db);
    EXPECT_NE(second, first);
    EXPECT_TRUE(gone(*control, first)) << "the old connection is closed";
    EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(SqlTest, BrokenConnectionsAreDroppedServerErrorsAreNot) {
    auto control = open();
    sql::Options o = options_;
    o.max_open = 1;
    auto db = open(o);
    ASSERT_TRUE(db && control);

    // A server-side error keeps the connection.
    uint64_t id = connectionID(*db);
    {
        Capture out(STDOUT_FILENO);
        EXPECT_FALSE(db->Exec("SELEC 1").ok());
    }
    EXPECT_EQ(connectionID(*db), id);

    // Killed while idle: the next statement gets a fresh connection.
    Capture err(STDERR_FILENO);
    ASSERT_TRUE(control->Exec("KILL ?", {id}).ok());
    ASSERT_TRUE(gone(*control, id));
    uint64_t fresh = connectionID(*db);
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(fresh, id);

    // Killed while running a statement: that statement fails, the connection is dropped, the next one works.
    std::string failure;
    std::thread sleeper([&] {
        Capture out(STDOUT_FILENO);
        auto r = db->Query("SELECT SLEEP(30)");
        failure = r.ok() ? "" : r.error().Message();
    });
    // Sleeping, not still being prepared: a connection lost before its statement ran is replaced and the
    // statement run again, which would then sleep its 30 s out and succeed.
    bool running = false;
    for (int i = 0; i < 3000 && !running; ++i) {
        auto row = control->First(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE 'SELECT SLEEP%' "
            "AND STATE = 'User sleep'",
            {fresh});
        running = row.ok() && row->Int(0) == 1;
        if (!running) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(running);
    ASSERT_TRUE(control->Exec("KILL ?", {fresh}).ok());
    sleeper.join();
    std::string driver = err.Finish();
    EXPECT_NE(failure, "");
    EXPECT_EQ(db->Stats().open, 0);
    uint64_t third = connectionID(*db);
    EXPECT_NE(third, 0u);
    EXPECT_NE(third, fresh);
    EXPECT_NE(driver.find("[mysql] "), std::string::npos) << driver;
}

// The pool is filled, every one of its connections is killed from another session while idle, and statements
// follow at once: on threads one after another and all at once, and on the coroutines of a server with two
// loops, as in production. Every connection has both statements prepared, so that a dead one handed out would
// fail the execution, where a write is not run again: the dead ones must be replaced before use.
TEST_F(SqlTest, ConnectionsKilledWhileIdleFailNoStatement) {
    constexpr int kPool = 6;
    constexpr int kRounds = 3;
    ASSERT_TRUE(testdb::Run(options_,
                            "CREATE TABLE killed_rows (id INT AUTO_INCREMENT PRIMARY KEY, tag VARCHAR(40) NOT NULL,"
                            " conn BIGINT UNSIGNED NOT NULL)")
                    .ok());
    auto control = open();
    sql::Options o = options_;
    o.max_open = kPool;
    o.max_idle = kPool;
    auto db = open(o);
    ASSERT_TRUE(control && db);

    // A write and a read, each holding its connection for `hold` seconds: the read's connection, or the failure.
    auto both = [&](const std::string& tag, double hold) -> std::string {
        auto written = db->Exec(
            "INSERT INTO killed_rows (tag, conn) SELECT ?, CONNECTION_ID() FROM DUAL WHERE SLEEP(?) = 0", {tag, hold});
        if (!written.ok()) return "failed: " + written.error().Message();
        auto read = db->First("SELECT CONNECTION_ID(), SLEEP(?)", {hold});
        if (!read.ok()) return "failed: " + read.error().Message();
        return read->String(0);
    };
    http::AppConfig config;
    config.io_threads = 2;
    http::App app(config);
    app.Get("/both", [&](http::Ctx& ctx) { return ctx.Send(both(ctx.Query("tag"), std::stod(ctx.Query("hold")))); });
    auto port = app.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());

    enum class On { kThreadsInTurn, kThreadsAtOnce, kCoroutines };
    auto calls = [&](On on, int n, const std::string& tag, double hold) {
        std::vector<std::string> out(static_cast<size_t>(n));
        if (on == On::kThreadsInTurn) {
            for (auto& one : out) one = both(tag, hold);
            return out;
        }
        std::barrier start(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                if (on == On::kThreadsAtOnce) {
                    out[static_cast<size_t>(i)] = both(tag, hold);
                    return;
                }
                auto reply = testhttp::Request(*port, "GET", "/both?tag=" + tag + "&hold=" + std::to_string(hold));
                out[static_cast<size_t>(i)] = reply.ok() ? reply->body : "failed: " + reply.error().Message();
            });
        }
        for (auto& t : threads) t.join();
        return out;
    };
    auto rows = [&](const std::string& tag, bool distinct_connections) {
        auto row = control->First(distinct_connections ? "SELECT COUNT(DISTINCT conn) FROM killed_rows WHERE tag = ?"
                                                       : "SELECT COUNT(*) FROM killed_rows WHERE tag = ?",
                                  {tag});
        return row.ok() ? row->Int(0) : -1;
    };

    struct Case {
        const char* name;
        On fill;
        On burst;
    } cases[] = {
        {"threads in turn", On::kThreadsAtOnce, On::kThreadsInTurn},
        {"threads at once", On::kThreadsAtOnce, On::kThreadsAtOnce},
        {"coroutines", On::kCoroutines, On::kCoroutines},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string tag = std::to_string(static_cast<int>(c.burst)) + "-" + std::to_string(round);
            // Every connection of the pool runs both statements once they overlap, which their holding makes
            // all but certain; filled again if not.
            std::set<std::string> pool;
            for (int fill = 0; fill < 20 && pool.size() != kPool; ++fill) {
                const std::string fill_tag = "fill-" + tag + "-" + std::to_string(fill);
                pool.clear();
                for (const std::string& id : calls(c.fill, kPool, fill_tag, 0.1)) {
                    ASSERT_EQ(id.find("failed"), std::string::npos) << id;
                    pool.insert(id);
                }
                if (rows(fill_tag, true) != kPool) pool.clear();
            }
            ASSERT_EQ(pool.size(), static_cast<size_t>(kPool));
            ASSERT_EQ(db->Stats().idle, kPool);

            for (const std::string& id : pool) ASSERT_TRUE(control->Exec("KILL ?", {uint64_t{std::stoull(id)}}).ok());
            for (const std::string& id : pool) ASSERT_TRUE(gone(*control, uint64_t{std::stoull(id)}));
            const sql::PoolStats before = db->Stats();
            std::vector<std::string> replies;
            {
                Capture err(STDERR_FILENO);
                replies = calls(c.burst, 2 * kPool, tag, 0);
            }
            for (const std::string& reply : replies) EXPECT_EQ(reply.find("failed"), std::string::npos) << reply;
            EXPECT_EQ(rows(tag, false), 2 * kPool) << "each write applied once";
            const sql::PoolStats after = db->Stats();
            EXPECT_EQ(after.statement_errors, before.statement_errors);
            EXPECT_EQ(after.closed_idle - before.closed_idle, kPool) << "replaced before use";
            EXPECT_EQ(after.lost_reruns, before.lost_reruns);
        }
    }
    EXPECT_TRUE(app.Shutdown(std::chrono::seconds(5)).ok());
    (void)control->Exec("DROP TABLE killed_rows");
}

// The server ends the one pooled connection while its loop is held in a handler, so the loop cannot see the end
// before the next statement goes out on it: what it may be run again for depends on how far it got.
TEST_F(SqlTest, AStatementOnALostConnectionRunsAgainOnlyWhenItCannotHaveTakenEffect) {
    ASSERT_TRUE(
        testdb::Run(options_, "CREATE TABLE lost_rows (id INT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL)").ok());
    auto control = open();
    sql::Options one = options_;
    one.max_open = 1;
    auto db = open(one);
    ASSERT_TRUE(control && db);
    constexpr const char* kRead = "SELECT COUNT(*) FROM lost_rows";
    constexpr const char* kWrite = "INSERT INTO lost_rows (v) VALUES (?)";
    auto count = [&] {
        auto row = control->First(kRead);
        return row.ok() ? row->Int(0) : -1;
    };

    struct Case {
        const char* name;
        const char* statement;
        bool prepared;       // run on the connection before, so that only its execution is left to fail
        bool ok;             // run again on a fresh connection, and so answered
        int64_t rows_added;  // by the statement alone, besides the run that prepared it
    } cases[] = {
        {"a read", kRead, true, true, 0},
        {"a write whose prepare is lost", kWrite, false, true, 1},
        {"a write whose execution is lost", kWrite, true, false, 0},
    };
    const Case* current = nullptr;
    http::AppConfig config;
    config.io_threads = 1;
    http::App app(config);
    app.Get("/lost", [&](http::Ctx& ctx) {
        auto id = db->First("SELECT CONNECTION_ID()");
        if (!id.ok()) return ctx.Send("failed: " + id.error().Message());
        if (current->prepared && current->statement == kRead) (void)db->First(kRead);
        if (current->prepared && current->statement == kWrite) (void)db->Exec(kWrite, {0});
        // Blocks the loop (only a test may) until the server has closed the connection.
        std::thread([&] {
            (void)control->Exec("KILL ?", {id->Uint(0)});
            (void)gone(*control, id->Uint(0));
        }).join();
        if (current->statement == kRead) {
            auto read = db->First(kRead);
            return ctx.Send(read.ok() ? "ok" : "failed: " + read.error().Message());
        }
        auto written = db->Exec(kWrite, {1});
        return ctx.Send(written.ok() ? "ok" : "failed: " + written.error().Message());
    });
    auto port = app.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        const sql::PoolStats before = db->Stats();
        const int64_t rows_before = count();
        Capture out(STDOUT_FILENO);
        Capture err(STDERR_FILENO);
        auto reply = testhttp::Request(*port, "GET", "/lost");
        out.Finish();
        err.Finish();
        ASSERT_TRUE(reply.ok()) << reply.error().Message();
        const sql::PoolStats after = db->Stats();
        if (c.ok) {
            EXPECT_EQ(reply->body, "ok");
            EXPECT_EQ(after.lost_reruns - before.lost_reruns, 1);
        } else {
            EXPECT_EQ(reply->body, "failed: Error 2013 (HY000): Lost connection to server during query");
            EXPECT_EQ(after.lost_reruns, before.lost_reruns);
        }
        EXPECT_EQ(count() - rows_before, c.rows_added + (c.prepared && c.statement == kWrite ? 1 : 0));
    }
    EXPECT_TRUE(app.Shutdown(std::chrono::seconds(5)).ok());
    (void)control->Exec("DROP TABLE lost_rows");
}

// The driver closes a broken connection's socket itself, before the pool drops the connection and with it the
// socket's watch; the next connection's socket may get the same number meanwhile. Dropping the old watch must
// leave the new socket on the loop (socket pairs stand in for the connections).
TEST_F(SqlTest, AWatchOfASocketItsOwnerClosedLeavesTheNextOneOnTheLoop) {
    http::AppConfig config;
    config.io_threads = 1;
    http::App app(config);
    app.Get("/watch", [](http::Ctx& ctx) {
        int old_pair[2];
        int new_pair[2];
        char byte = 'x';
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, old_pair) != 0)
            return ctx.Send("no socket");
        auto old_watch = std::make_unique<async::Watch>(old_pair[0]);
        (void)::write(old_pair[1], &byte, 1);
        if (old_watch->Wait(false, std::chrono::milliseconds(5000)) != async::Ready::kReady)
            return ctx.Send("old not ready");
        const int number = old_pair[0];
        ::close(old_pair[0]);  // as the driver does
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, new_pair) != 0)
            return ctx.Send("no socket");
        std::string outcome = new_pair[0] == number ? "" : "number not taken again; ";
        async::Watch new_watch(new_pair[0]);
        (void)new_watch.Wait(false, std::chrono::milliseconds(0));  // registered with the loop
        old_watch.reset();
        (void)::write(new_pair[1], &byte, 1);
        outcome += new_watch.Wait(false, std::chrono::milliseconds(5000)) == async::Ready::kReady ? "ready" : "lost";
        ::close(old_pair[1]);
        ::close(new_pair[0]);
        ::close(new_pair[1]);
        return ctx.Send(outcome);
    });
    auto port = app.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    auto reply = testhttp::Request(*port, "GET", "/watch");
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->body, "ready");
    EXPECT_TRUE(app.Shutdown(std::chrono::seconds(5)).ok());
}

TEST_F(SqlTest, OpenFailuresNameTheCause) {
    sql::Options closed = options_;
    closed.port = testserver::FreePort();  // free a moment ago: nothing listens there
    sql::Options no_port = options_;
    no_port.port = 0;
    sql::Options bad_password = options_;
    bad_password.password = "wrong";
    sql::Options no_database = options_;
    no_database.database = "kelt_t_does_not_exist";
    struct Case {
        const char* name;
        sql::Options options;
        const char* cause;
    } cases[] = {
        {"closed port", closed, "Can't connect"},
        {"port 0", no_port, "Can't connect"},
        {"wrong password", bad_password, "Access denied"},
        {"unknown database", no_database, "Unknown database"},
    };
    for (const auto& c : cases) {
        auto db = sql::DB::Open(c.options);
        ASSERT_FALSE(db.ok()) << c.name;
        EXPECT_NE(db.error().Message().find(c.cause), std::string::npos) << c.name << ": " << db.error().Message();
        EXPECT_EQ(db.error().Message().find("wrong"), std::string::npos) << "no password in " << c.name;
    }
}

// A TCP forwarder to the test server that can be paused: while paused it moves no bytes, like a
// database that stopped answering. Only this suite's connections go through it.
class PausableProxy {
  public:
    PausableProxy(const std::string& host, int64_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        upstream_.sin_family = AF_INET;
        upstream_.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &upstream_.sin_addr);
        threads_.emplace_back([this] { AcceptLoop(); });
    }
    ~PausableProxy() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    void Pause(bool paused) { paused_ = paused; }

  private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(server, reinterpret_cast<sockaddr*>(&upstream_), sizeof upstream_) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            threads_.emplace_back([this, client, server] { Pump(client, server); });
        }
    }
    void Pump(int a, int b) {
        char buffer[16384];
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
            }
            if (done) break;
        }
        ::close(a);
        ::close(b);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    sockaddr_in upstream_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::vector<std::thread> threads_;  // the accept loop adds to it; joined only after it stopped
};

TEST_F(SqlTest, TimeoutFailsAStatementOnAStalledServer) {
    PausableProxy proxy(options_.host, options_.port);
    sql::Options o = options_;
    o.host = "127.0.0.1";
    o.port = proxy.port();
    o.timeout = 500ms;
    auto db = open(o);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->First("SELECT 1").ok());
    proxy.Pause(true);
    {
        Capture out(STDOUT_FILENO);
        Capture err(STDERR_FILENO);
        auto stalled = db->First("SELECT 2");
        ASSERT_FALSE(stalled.ok());
        EXPECT_NE(stalled.error().Message().find("timed out"), std::string::npos) << stalled.error().Message();
        // Connecting anew hits the same stall, and the same limit.
        auto again = db->First("SELECT 3");
        ASSERT_FALSE(again.ok());
        EXPECT_NE(again.error().Message().find("timed out"), std::string::npos) << again.error().Message();
    }
    EXPECT_EQ(db->Stats().open, 0);
    proxy.Pause(false);
    auto row = db->First("SELECT 4");
    ASSERT_TRUE(row.ok()) << row.error().Message();
    EXPECT_EQ(row->Int(0), 4);
}

TEST_F(SqlTest, WaitsOnACoroutineSuspendIt) {
    // One loop thread and one database connection, held up by a lock that the test owns: every request
    // waits, in the database or for the connection, while the same thread still answers /ping.
    constexpr int kRequests = 50;
    sql::Options one = options_;
    one.max_open = 1;
    auto control = open(one);
    auto db = open(one);
    ASSERT_TRUE(control && db);
    ASSERT_EQ(control->First("SELECT GET_LOCK('kelt_sql_hold', 0)")->Int(0), 1);

    http::AppConfig config;
    config.io_threads = 1;
    http::App app(config);
    std::atomic<int> entered{0};
    app.Get("/db", [&](http::Ctx& ctx) {
        ++entered;
        auto row = db->First("SELECT GET_LOCK('kelt_sql_hold', 60) + RELEASE_LOCK('kelt_sql_hold')");
        return ctx.Send(row.ok() ? row->String(0) : row.error().Message());
    });
    app.Get("/ping", [](http::Ctx& ctx) { return ctx.Send("pong"); });
    auto port = app.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    std::vector<std::future<errors::Result<testhttp::Response>>> replies;
    for (int i = 0; i < kRequests; ++i)
        replies.push_back(std::async(std::launch::async, [&] { return testhttp::Request(*port, "GET", "/db"); }));
    for (int i = 0; i < 3000 && entered < kRequests; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(entered, kRequests);
    auto ping = testhttp::Request(*port, "GET", "/ping");
    ASSERT_TRUE(ping.ok()) << ping.error().Message();
    EXPECT_EQ(ping->body, "pong");
    ASSERT_EQ(control->First("SELECT RELEASE_LOCK('kelt_sql_hold')")->Int(0), 1);
    for (auto& reply : replies) {
        auto r = reply.get();
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->body, "2");
    }
    EXPECT_EQ(db->Stats().open, 1);
    EXPECT_TRUE(app.Shutdown(std::chrono::seconds(5)).ok());
}

// A real deadlock whose victim is the pool's statement: a side transaction holds rows 2 to 100 and then
// asks for row 1, which the statement (locking rows 1 and 2 in that order) holds while it waits for row 2.
// The side has changed far more rows, so the server rolls the statement back; the statement pauses on its
// coroutine, runs again, waits for the side's locks and goes through once the side commits.
TEST_F(SqlTest, AStatementRefusedWithADeadlockRunsAgain) {
    sql::Options one = options_;
    one.max_open = 1;  // one connection: the side's statements form one transaction
    auto side = open(one);
    auto control = open();
    auto db = open();
    ASSERT_TRUE(side && control && db);
    ASSERT_TRUE(control->Exec("CREATE TABLE deadlock_rows (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB"));
    ASSERT_TRUE(control->Exec("INSERT INTO deadlock_rows (id, v) SELECT seq, 0 FROM seq_1_to_100"));
    // The engine's own report lists a transaction that waits for a lock; information_schema.innodb_trx does
    // not show an autocommit statement that waits for its first lock. The report covers the whole server,
    // where other suites run too: only a wait for a lock of this table counts.
    auto waitingForALock = [&] {
        for (int i = 0; i < 3000; ++i) {
            auto status = control->First("SHOW ENGINE INNODB STATUS");
            std::string report = status.ok() ? status->String(2) : "";
            for (size_t at = report.find("TRX HAS BEEN WAITING"); at != std::string::npos;
                 at = report.find("TRX HAS BEEN WAITING", at + 1)) {
                if (report.substr(at, 400).find("`deadlock_rows`") != std::string::npos) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    http::AppConfig config;
    config.io_threads = 1;
    http::App app(config);
    app.Get("/update", [&](http::Ctx& ctx) {
        auto updated = db->Exec("UPDATE deadlock_rows SET v = v + 10 WHERE id <= 2");
        return ctx.Send(updated.ok() ? std::to_string(updated->affected_rows) : updated.error().Message());
    });
    auto port = app.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());

    ASSERT_TRUE(side->Exec("SET SESSION autocommit = 0"));
    ASSERT_TRUE(side->Exec("UPDATE deadlock_rows SET v = v + 1 WHERE id >= 2"));
    auto reply = std::async(std::launch::async, [&] { return testhttp::Request(*port, "GET", "/update"); });
    ASSERT_TRUE(waitingForALock());
    ASSERT_TRUE(side->Exec("UPDATE deadlock_rows SET v = v + 1 WHERE id = 1"));  // the deadlock
    for (int i = 0; i < 3000 && db->Stats().deadlock_reruns == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(db->Stats().deadlock_reruns, 1);
    EXPECT_TRUE(waitingForALock());  // the run again waits for the side
    ASSERT_TRUE(side->Exec("COMMIT"));

    auto r = reply.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "2");
    EXPECT_EQ(db->Stats().deadlock_reruns, 1);
    EXPECT_EQ(db->Stats().statement_errors, 0);
    auto rows = control->Query("SELECT v FROM deadlock_rows WHERE id <= 3 ORDER BY id");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].Int(0), 11);
    EXPECT_EQ((*rows)[1].Int(0), 11);
    EXPECT_EQ((*rows)[2].Int(0), 1);
    EXPECT_TRUE(app.Shutdown(std::chrono::seconds(5)).ok());
    (void)control->Exec("DROP TABLE deadlock_rows");
}

// A trigger makes the server refuse every run with the deadlock error: the last refusal is the statement's
// error, logged once.
TEST_F(SqlTest, AStatementRefusedOnEveryRunFailsWithTheDeadlock) {
    ASSERT_TRUE(testdb::Run(options_,
                            "CREATE TABLE refused_rows (id INT PRIMARY KEY); INSERT INTO refused_rows VALUES (1); "
                            "CREATE TRIGGER refuse_delete BEFORE DELETE ON refused_rows FOR EACH ROW SIGNAL SQLSTATE "
                            "'40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get lock'")
                    .ok());
    auto db = open();
    ASSERT_TRUE(db);
    Capture out(STDOUT_FILENO);
    auto deleted = db->Exec("DELETE FROM refused_rows WHERE id = ?", {1});
    std::string log = StripColours(out.Finish());
    ASSERT_FALSE(deleted.ok());
    EXPECT_TRUE(deleted.error().Is(sql::ErrDeadlock()));
    EXPECT_EQ(deleted.error().Message(), "Error 1213 (40001): Deadlock found when trying to get lock");
    EXPECT_EQ(db->Stats().deadlock_reruns, 3);
    EXPECT_EQ(db->Stats().statement_errors, 1);
    EXPECT_NE(log.find("[rows:-] DELETE FROM refused_rows WHERE id = 1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\r\n", 2), std::string::npos) << "one entry only: " << log;
    ASSERT_TRUE(testdb::Run(options_, "DROP TABLE refused_rows").ok());
}

TEST_F(SqlTest, WsrepSyncWaitIsSetOnEveryNewConnection) {
    sql::Options o = options_;
    o.wsrep_sync_wait = 7;
    o.max_idle = 0;  // every statement on a connection of its own
    auto db = open(o);
    ASSERT_TRUE(db);
    std::set<uint64_t> connections;
    for (int i = 0; i < 3; ++i) {
        auto row = db->First("SELECT @@SESSION.wsrep_sync_wait, CONNECTION_ID()");
        ASSERT_TRUE(row.ok()) << row.error().Message();
        EXPECT_EQ(row->Int(0), 7);
        connections.insert(row->Uint(1));
    }
    EXPECT_EQ(connections.size(), 3u);

    auto plain = open();
    ASSERT_TRUE(plain);
    auto row = plain->First("SELECT @@SESSION.wsrep_sync_wait = @@GLOBAL.wsrep_sync_wait");
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Int(0), 1);

    o.wsrep_sync_wait = 16;
    auto refused = sql::DB::Open(o);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "wsrep_sync_wait must be 0 to 15, not 16");
}

TEST_F(SqlTest, AConnectionOutlivesTheLoopsItWaitedOn) {
    // The one connection waits on a server's loop, that server goes, and the connection serves the next
    // server's loop and then a plain thread.
    sql::Options one = options_;
    one.max_open = 1;
    auto db = open(one);
    ASSERT_TRUE(db);
    uint64_t id = connectionID(*db);
    for (int server = 0; server < 2; ++server) {
        SCOPED_TRACE(server);
        http::AppConfig config;
        config.io_threads = 1;
        http::App app(config);
        app.Get("/db", [&](http::Ctx& ctx) {
            auto row = db->First("SELECT CONNECTION_ID()");
            return ctx.Send(row.ok() ? row->String(0) : row.error().Message());
        });
        auto port = app.Listen("127.0.0.1", 0);
        ASSERT_TRUE(port.ok());
        for (int i = 0; i < 3; ++i) {
            auto reply = testhttp::Request(*port, "GET", "/db");
            ASSERT_TRUE(reply.ok()) << reply.error().Message();
            EXPECT_EQ(reply->body, std::to_string(id));
        }
        EXPECT_TRUE(app.Shutdown(std::chrono::seconds(5)).ok());
    }
    EXPECT_EQ(connectionID(*db), id);
}

}  // namespace
