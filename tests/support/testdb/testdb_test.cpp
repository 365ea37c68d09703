/*
 * Exercises testdb against a live MySQL server, so the KELT_TEST_DB_* settings and KELT_SOURCE_DIR
 * must be in place. The first two tests use differently named databases, so neither drops the
 * other's tables. Both treat a failed setup step as fatal, because the later checks rest on it.
 */
#include "tests/support/testdb/testdb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// The schema and seed load, and the constraints the application relies on hold.
TEST(TestDB, SchemaAndSeedLoad) {
    auto db = testdb::Create("testdb", true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    EXPECT_EQ(db->database, "kelt_t_testdb");

    // Loading twice drops the old database first.
    auto again = testdb::Create("testdb", true);
    ASSERT_TRUE(again.ok()) << again.error().Message();

    // Gives the cases below something to collide with: the first repeats this e-mail, and the last
    // repeats 2, 1, 99, 'k' with another text.
    auto s = testdb::Run(*db,
                         "INSERT INTO kelt_customers (email) VALUES ('a@example.com');"
                         "INSERT INTO kelt_components (id, name) VALUES (99, 'fixture');"
                         "INSERT INTO kelt_translations VALUES (2, 1, 99, 'k', 'tekst')");
    EXPECT_TRUE(s.ok()) << s.error().Message();

    struct Case {
        const char* name;
        const char* statement;
    } failing[] = {
        {"unique e-mail", "INSERT INTO kelt_customers (email) VALUES ('a@example.com')"},
        {"unknown language", "INSERT INTO kelt_translations VALUES (9, 1, 99, 'k', 'x')"},
        {"language in use", "DELETE FROM kelt_language WHERE id = 2"},
        {"scope renumbered", "UPDATE kelt_scopes SET id = 5 WHERE id = 1"},
        {"duplicate address", "INSERT INTO kelt_translations VALUES (2, 1, 99, 'k', 'again')"},
    };
    // Each statement runs on its own connection, and a failed expectation names its case and lets
    // the rest run.
    for (const auto& c : failing) EXPECT_FALSE(testdb::Run(*db, c.statement).ok()) << c.name;
}

// The schema loads again onto a database in use and keeps what it holds, the one generation row included.
TEST(TestDB, SchemaLoadsAgainOntoADatabaseInUse) {
    auto db = testdb::Create("testdb_again");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // 5 is a marker: a reload that reset the row would change the maximum read below, and one that
    // added a row would change the count.
    ASSERT_TRUE(testdb::Run(*db, "UPDATE kelt_translation_generation SET generation = 5").ok());
    const char* source = std::getenv("KELT_SOURCE_DIR");
    std::ifstream file(std::string(source ? source : ".") + "/db/schema.sql");
    std::stringstream schema;
    schema << file.rdbuf();
    // A file that could not be opened leaves the stream empty, so this stops the test before it
    // loads nothing.
    ASSERT_FALSE(schema.str().empty());
    auto again = testdb::Run(*db, schema.str());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    auto pool = sql::DB::Open(*db);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    auto row = (*pool)->First("SELECT COUNT(*), MAX(generation) FROM kelt_translation_generation");
    ASSERT_TRUE(row.ok()) << row.error().Message();
    EXPECT_EQ(row->Int(0), 1);
    EXPECT_EQ(row->Int(1), 5);
}

// The ';' is refused before the environment is read or a connection is opened.
TEST(TestDB, RejectsOddSuiteNames) { EXPECT_FALSE(testdb::Create("a;b").ok()); }
