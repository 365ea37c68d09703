/*
 * Tests how the application opens its MySQL pool and what it logs, against a scratch database made
 * once for the suite. SetUpTestSuite stores that database's options, and configFor turns them into
 * a configuration that a test then alters to force one connection, no idle ones or a port without
 * a server. Log text is gathered by capturing stdout or stderr around the call and finishing the
 * capture before the text is compared. The last test also changes process-wide state: the
 * environment and the shared database handle.
 */
#include "app/db/db.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>

#include "tests/support/capture/capture.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using testcapture::Capture;
using testcapture::StripColours;

config::DatabaseConfig configFor(const sql::Options& o) {
    config::DatabaseConfig c;
    c.Host = o.host;
    c.Port = o.port;
    c.User = o.user;
    c.Password = o.password;
    c.Name = o.database;
    c.MaxIdleConns = 10;
    c.MaxOpenConns = 100;
    c.ConnMaxLifetime = std::chrono::hours(1);
    return c;
}

class DbTest : public ::testing::Test {
  protected:
    // ASSERT_TRUE returns from this function on failure, so *created is dereferenced only when
    // there is a value.
    static void SetUpTestSuite() {
        auto created = testdb::Create("app_db");
        ASSERT_TRUE(created.ok()) << created.error().Message();
        options_ = *created;
    }
    static inline sql::Options options_;
};

TEST_F(DbTest, OpensAndAppliesPoolSettings) {
    config::DatabaseConfig cfg = configFor(options_);
    cfg.MaxOpenConns = 1;
    Capture err(STDERR_FILENO);
    auto db = db::newMySQLDB(cfg);
    std::string log = err.Finish();
    ASSERT_TRUE(db.ok()) << db.error().Message();
    EXPECT_NE(log.find(" ✓ Database connection established successfully\n"), std::string::npos) << log;

    // One open connection: concurrent statements share it.
    std::vector<uint64_t> ids(3);
    // Releases the three threads together so that their statements overlap; SLEEP(0.05) then holds
    // each for 50 ms, long enough to need further connections if the pool allowed them.
    std::barrier start(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto row = (*db)->First("SELECT CONNECTION_ID(), SLEEP(0.05)");
            // Each thread writes its own element, so no lock is needed. A failed query leaves 0,
            // which the checks below reject.
            if (row.ok()) ids[i] = row->Uint(0);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_NE(ids[0], 0u);
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);

    // No idle connections kept.
    cfg.MaxOpenConns = 100;
    cfg.MaxIdleConns = 0;
    {
        Capture quiet(STDERR_FILENO);
        auto other = db::newMySQLDB(cfg);
        ASSERT_TRUE(other.ok());
        EXPECT_TRUE((*other)->Exec("SELECT 1").ok());
        EXPECT_EQ((*other)->Stats().open, 0);
    }
}

TEST_F(DbTest, UnreachableServerFailsWithWrappedCauseAndOrmEntry) {
    for (int64_t port : {int64_t{testserver::FreePort()}, int64_t{0}}) {
        config::DatabaseConfig cfg = configFor(options_);
        cfg.Port = port;
        Capture out(STDOUT_FILENO);
        auto db = db::newMySQLDB(cfg);
        std::string log = StripColours(out.Finish());
        ASSERT_FALSE(db.ok()) << port;
        const std::string& message = db.error().Message();
        // rfind with position 0 tries only the start of the text, so a result of 0 means the
        // message has this prefix.
        EXPECT_EQ(message.rfind("failed to connect to database: Error 2002 (HY000): Can't connect", 0), 0u) << message;
        EXPECT_NE(log.find(" app/db/db.cpp:"), std::string::npos) << "the entry names the opening code: " << log;
        // Without the wrapper's prefix the rest must equal the cause in the log entry, word for
        // word.
        std::string cause = message.substr(std::string("failed to connect to database: ").size());
        EXPECT_NE(log.find("\n[error] failed to initialize database, got error " + cause + "\n"), std::string::npos)
            << log;
        EXPECT_EQ(log.rfind("\r\n", 0), 0u);
    }
}

// Init against a server that does not answer: the error line, and DB stays absent.
TEST_F(DbTest, InitWithoutServerLeavesDBAbsent) {
    setenv("DB_HOST", "127.0.0.1", 1);
    setenv("DB_PORT", "0", 1);
    setenv("DB_USER", "nobody", 1);
    setenv("DB_PASSWORD", "secret-password", 1);
    setenv("DB_NAME", "kelt", 1);
    // Init opens nothing while a handle is set, so one left by an earlier test has to go first.
    db::SetDB(nullptr);
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    config::Init();
    db::Init();
    std::string log = err.Finish();
    out.Finish();
    EXPECT_EQ(db::DB(), nullptr);
    EXPECT_NE(log.find(" ERROR ⚠️ No connection to database was possible to establish error=\"failed to connect to "
                       "database: Error 2002 (HY000): Can't connect"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret-password"), std::string::npos);

    // A handle set beforehand is kept: Init opens nothing then.
    auto real = sql::DB::Open(options_);
    ASSERT_TRUE(real.ok());
    db::SetDB(*real);
    db::Init();
    EXPECT_EQ(db::DB(), *real);
    // Leaves no handle behind for tests that run later in the same process.
    db::SetDB(nullptr);
}

}  // namespace
