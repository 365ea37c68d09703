// kelt-server -migrate [-status] on the real binary, and what a start does with a database behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

using Outcome = testserver::RunOutcome;

// Starts a new process for each call and waits until it ends, so it suits only command lines that
// finish by themselves. A server that is to keep running is started with Process::Start instead.
Outcome runWith(const Env& env, std::vector<std::string> args) {
    testserver::Options options;
    options.env = env;
    options.args = std::move(args);
    return testserver::RunToExit(std::move(options));
}

// Returns a copy that callers can extend; the second test appends DB_MIGRATE to it for its second
// start only.
Env envFor(const sql::Options& db) {
    Env env = testserver::DatabaseEnv(db);
    env.insert(env.end(), {{"AUTH_JWT_SECRET", "migrate-secret-of-at-least-32-bytes!"},
                           {"AUTH_JWT_EXPIRATION", "900"},
                           {"AUTH_REFRESH_EXPIRATION", "86400"}});
    return env;
}

// Matches anywhere in the text. Expected strings that end in a line break therefore also fix the
// end of the line.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Migrate, StatusListsAndMigrateApplies) {
    // A database without tables, so the count starts at version 0. The steps below build on one
    // another: the status has to be asked before -migrate changes it.
    auto db = testdb::CreateEmpty("e2e_migrate_cmd");
    ASSERT_TRUE(db) << db.error().Message();
    const Env env = envFor(*db);

    Outcome before = runWith(env, {"-migrate", "-status"});
    // The exit status tells a script whether anything is pending: 1 here, and 0 once -migrate has
    // run.
    EXPECT_EQ(before.status, 1) << before.out << before.err;
    EXPECT_TRUE(has(before.out, "0001_initial.sql                 pending\n")) << before.out;
    EXPECT_TRUE(has(before.out, "0003_translation_generation.sql  pending\n")) << before.out;
    EXPECT_TRUE(has(before.out, "0006_portal_texts.sql            pending\n")) << before.out;
    EXPECT_TRUE(has(before.out, "schema version 0 of 10: 10 pending; no history table yet\n")) << before.out;

    // The history table is still reported as absent, so the -status run before it did not create
    // one.
    Outcome check = runWith(env, {"-check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(has(check.out,
                    "FAIL schema: schema version 0 of 10: 10 pending; no history table yet (0001_initial.sql, "
                    "0002_refresh_tokens.sql, 0003_translation_generation.sql, 0004_email_canonical.sql, "
                    "0005_session_generation.sql, 0006_portal_texts.sql, 0007_account_sessions.sql, "
                    "0008_account_self_service.sql, 0009_portal_account_texts.sql, 0010_portal_session_texts.sql); run "
                    "kelt-server -migrate\n"))
        << check.out;

    Outcome migrated = runWith(env, {"-migrate"});
    EXPECT_EQ(migrated.status, 0) << migrated.out << migrated.err;
    // The order, the file names and the number of statements are all part of the expectation. A
    // new migration, or a new statement in one of these, has to be entered here and in the totals
    // of 10.
    EXPECT_TRUE(
        has(migrated.out,
            "applied 0001_initial.sql (7 statements)\napplied 0002_refresh_tokens.sql (2 "
            "statements)\napplied 0003_translation_generation.sql (3 statements)\napplied "
            "0004_email_canonical.sql (2 statements)\napplied 0005_session_generation.sql (3 statements)\n"
            "applied 0006_portal_texts.sql (5 statements)\napplied 0007_account_sessions.sql (3 "
            "statements)\napplied 0008_account_self_service.sql (3 statements)\napplied "
            "0009_portal_account_texts.sql (3 statements)\napplied 0010_portal_session_texts.sql (3 statements)\n"))
        << migrated.out;
    EXPECT_TRUE(has(migrated.out, "schema version 10 of 10: up to date\n")) << migrated.out;

    Outcome after = runWith(env, {"-migrate", "-status"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    // Stops after the first digits that follow "applied", so the rest of the line may vary from
    // run to run.
    EXPECT_TRUE(has(after.out, "0002_refresh_tokens.sql          applied 20")) << after.out;
    Outcome checked = runWith(env, {"-check"});
    EXPECT_TRUE(has(checked.out, "ok   schema: schema version 10 of 10: up to date\n")) << checked.out;
    // An empty customer table passes the check, with a count of 0.
    EXPECT_TRUE(has(checked.out, "ok   customer addresses: 0 customers, each with its own canonical address\n"))
        << checked.out;

    Outcome alone = runWith(env, {"-status"});
    // Wrong usage has its own exit status, 2, apart from the 1 that stands for pending migrations.
    EXPECT_EQ(alone.status, 2);
    EXPECT_TRUE(has(alone.err, "-status needs -migrate\n")) << alone.err;
}

// A database of the release before the generation table, without a history.
TEST(Migrate, AStartReportsADatabaseBehindAndMigratesItWithAuto) {
    auto db = testdb::Create("e2e_migrate_start");
    ASSERT_TRUE(db) << db.error().Message();
    // With this table gone, 0003 is the first migration whose result is missing. The version is
    // therefore given as 2, even though some later migrations are not listed as pending.
    ASSERT_TRUE(testdb::Run(*db, "DROP TABLE kelt_translation_generation"));
    Env env = envFor(*db);
    {
        // The block ends this server before the next one starts on the same database, so the
        // second start alone does the migrating.
        testserver::Options options;
        options.env = env;
        auto p = testserver::Process::Start(options);
        ASSERT_TRUE(p) << p.error().Message();
        // It still serves; the log says why it should not be left so.
        EXPECT_TRUE(has((*p)->Stderr(),
                        " WARN database schema is behind this server: run kelt-server -migrate, or set "
                        "DB_MIGRATE=auto version=2 latest=10 pending=\"0003_translation_generation.sql, "
                        "0006_portal_texts.sql, 0009_portal_account_texts.sql, 0010_portal_session_texts.sql\"\n"))
            << (*p)->Stderr();
        EXPECT_EQ((*p)->Stop(), 0);
    }
    // Added only now, as the first start had to leave the database as it was and just warn.
    env.emplace_back("DB_MIGRATE", "auto");
    testserver::Options options;
    options.env = env;
    auto p = testserver::Process::Start(options);
    ASSERT_TRUE(p) << p.error().Message();
    // Read as soon as Start has returned, with the server still running, so the migrations must
    // have been logged by then.
    const std::string err = (*p)->Stderr();
    // 0002 is entered in the history without being run, whereas 0003, whose table was dropped, is
    // really applied.
    EXPECT_TRUE(has(err, " Schema migration: recorded 0002_refresh_tokens.sql (its tables were there already)\n"))
        << err;
    EXPECT_TRUE(has(err, " Schema migration: applied 0003_translation_generation.sql (3 statements)\n")) << err;
    // No warning of any kind may appear, which includes the one about a schema that is behind.
    EXPECT_FALSE(has(err, "WARN")) << err;
    EXPECT_EQ((*p)->Stop(), 0);
    // A separate process confirms from the database itself that nothing is pending any more.
    EXPECT_EQ(runWith(env, {"-migrate", "-status"}).status, 0);
}

// Rows written by other means get their canonical addresses from -migrate; a shared mailbox, or an address
// without a canonical form, is reported by -migrate and -check alike, and the rows are left as they are.
TEST(Migrate, RowsWrittenByOtherMeansAreKeyedOrReported) {
    auto db = testdb::Create("e2e_migrate_keys");
    ASSERT_TRUE(db) << db.error().Message();
    // Written with SQL, past the server, so no row has a key. Customers 1 and 3 differ only in
    // case and share a mailbox, 2 stands alone, and 4 holds a tab: C++ turns the double backslash
    // into one, and the database reads \t as the tab.
    ASSERT_TRUE(testdb::Run(*db,
                            "INSERT INTO kelt_customers (id, email) VALUES (1, 'Dup@example.test'), "
                            "(2, 'single@example.test'), (3, 'dup@EXAMPLE.test'), (4, 'tab\\t@example.test')"));
    const Env env = envFor(*db);
    Outcome before = runWith(env, {"-check"});
    EXPECT_EQ(before.status, 1);
    // Kept in variables because the same words are expected from -check before, from -migrate, and
    // from -check after. A change of wording in one command but not the other fails the test.
    const std::string shared =
        "customers 1, 3: their addresses have one canonical form, so one mailbox has several accounts (left as "
        "they are: change an address or merge the accounts by hand)";
    const std::string noForm =
        "customer 4: the address has no canonical form (holds a control, invisible or space character); it is "
        "found only by its exact address";
    // Before the migration all three kinds of finding appear in one line, and customer 2 is the
    // only one that -migrate can settle.
    EXPECT_TRUE(has(before.out, "FAIL customer addresses: " + shared +
                                    "; customer 2: no key yet; kelt-server "
                                    "-migrate gives it one; " +
                                    noForm + "\n"))
        << before.out;

    Outcome migrated = runWith(env, {"-migrate"});
    // Rows that need a decision by hand do not make the migration fail; they are reported and the
    // exit status is still 0.
    EXPECT_EQ(migrated.status, 0) << migrated.out << migrated.err;
    // One of four: customers 1 and 3 share a canonical form and 4 has none, which leaves customer
    // 2.
    EXPECT_TRUE(has(migrated.out,
                    "0004_email_canonical.sql: gave 1 of 4 customers without a canonical address "
                    "theirs\n0004_email_canonical.sql: " +
                        shared + "\n0004_email_canonical.sql: " + noForm + "\n"))
        << migrated.out;
    Outcome after = runWith(env, {"-check"});
    // Unlike -migrate, -check still fails while such rows remain. Only the part about customer 2
    // has gone from its line.
    EXPECT_EQ(after.status, 1);
    EXPECT_TRUE(has(after.out, "FAIL customer addresses: " + shared + "; " + noForm + "\n")) << after.out;

    // An address changed by other means no longer matches its key.
    ASSERT_TRUE(testdb::Run(*db, "UPDATE kelt_customers SET email = 'changed@example.test' WHERE id = 2"));
    EXPECT_TRUE(has(runWith(env, {"-check"}).out,
                    "customer 2: the key is not its address's canonical form (was the address changed by other "
                    "means?)"));
}

}  // namespace
