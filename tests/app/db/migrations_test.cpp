/*
 * Tests the schema migrations against scratch databases: loading the numbered files, judging what
 * a database already has, applying the rest and recording it in a history table. Most tests create
 * a database, bring it to some older or damaged state, then check the states from Inspect, the
 * lines reported by Apply and the tables that result. The tables are compared with those of
 * fresh(), which is built once and shared. ScratchMigrations gives a test its own copy of the
 * files to edit. File counts, names and statement counts are written out, so a new migration means
 * new expectations here.
 */
#include "app/db/migrations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

namespace fs = std::filesystem;
namespace migrations = db::migrations;
using migrations::State;

// Reads the checkout's own files. A failed load is recorded as a test failure and gives an empty
// list, so the caller carries on without dereferencing an error.
std::vector<migrations::Migration> sourceMigrations() {
    auto loaded = migrations::Load(fs::path(testserver::SourceDir()) / "db" / "migrations");
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().Message());
    return loaded ? *loaded : std::vector<migrations::Migration>{};
}

// One connection, as -migrate and a start run them.
std::shared_ptr<sql::DB> open(sql::Options options) {
    // The options were passed by value, so the limit does not reach the caller's copy.
    options.max_open = 1;
    auto pool = sql::DB::Open(options);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().Message());
    return pool ? *pool : nullptr;
}

// SHOW CREATE TABLE of every table but the history, without the counter of the next id.
std::map<std::string, std::string> schemaOf(sql::DB& database) {
    std::map<std::string, std::string> tables;
    auto names = database.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
    EXPECT_TRUE(names);
    if (!names) return tables;
    for (const auto& row : *names) {
        std::string name = row.String(0);
        // A database made by testdb::Create has no history table, so leaving it in would make each
        // comparison with fresh() fail.
        if (name == migrations::kHistoryTable) continue;
        auto shown = database.First("SHOW CREATE TABLE `" + name + "`");
        EXPECT_TRUE(shown) << name;
        // The counter follows from the rows inserted, not from the schema, so a table with rows
        // must still equal an empty one. The pattern needs the equals sign and digits, which
        // leaves the AUTO_INCREMENT attribute of a column in the text.
        if (shown) tables[name] = std::regex_replace(shown->String(1), std::regex(" AUTO_INCREMENT=[0-9]+"), "");
    }
    return tables;
}

// The tables schema.sql makes: the schema every migrated database must end with.
const std::map<std::string, std::string>& fresh() {
    // The initialiser of a function-local static runs once, on the first call, so all comparisons
    // share one database and one reading of it. The map is held by a pointer that is not deleted,
    // so no destructor runs for it at exit.
    static const auto* schema = [] {
        auto created = testdb::Create("migrations_fresh");
        EXPECT_TRUE(created) << (created ? "" : created.error().Message());
        auto database = open(*created);
        // The operand of decltype is not evaluated, so a null database is not dereferenced there:
        // it only names the map type. The empty map that results makes the later comparisons fail.
        return new std::map<std::string, std::string>(database ? schemaOf(*database) : decltype(schemaOf(*database)){});
    }();
    return *schema;
}

// Gives the states in the order of the status entries, so that a test can compare a whole database
// with one list. A failed inspection fails the test and gives an empty list.
std::vector<State> states(sql::DB& database, const std::vector<migrations::Migration>& files) {
    auto status = migrations::Inspect(database, files);
    EXPECT_TRUE(status) << (status ? "" : status.error().Message());
    std::vector<State> out;
    if (status) {
        for (const auto& entry : status->entries) out.push_back(entry.state);
    }
    return out;
}

// Applies the files and returns the lines reported on the way. Without result, a failed run counts
// as a test failure here; with it, the caller gets the status and judges the error itself, as the
// refusal tests do. Lines reported before a failure are returned in both cases.
std::vector<std::string> run(sql::DB& database, const std::vector<migrations::Migration>& files,
                             errors::Status* result = nullptr) {
    std::vector<std::string> lines;
    errors::Status applied =
        migrations::Apply(database, files, [&](std::string_view line) { lines.emplace_back(line); });
    if (result) {
        *result = applied;
    } else {
        EXPECT_TRUE(applied) << applied.error().Message();
    }
    return lines;
}

// Reads the first column of the first row as a number. A failed query returns 0, which could match
// an expected 0, but the EXPECT_TRUE has then already failed the test.
uint64_t count(sql::DB& database, const std::string& statement) {
    auto row = database.First(statement);
    EXPECT_TRUE(row) << statement;
    return row ? row->Uint(0) : 0;
}

// A copy of the checkout's migrations in a scratch directory, to be changed by a test.
class ScratchMigrations {
  public:
    ScratchMigrations() {
        // mkdtemp replaces the six X characters in this buffer with a unique ending, so the buffer
        // has to be writable and holds the real path only after the call.
        std::string pattern = (fs::temp_directory_path() / "kelt-migrations-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Without the recursive option this copies the files directly inside the directory and
        // goes no deeper.
        fs::copy(fs::path(testserver::SourceDir()) / "db" / "migrations", dir_);
    }
    ~ScratchMigrations() {
        // With an error_code a failed removal is ignored instead of thrown; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Two objects with the same path would both remove it, the first while the other still uses
    // it.
    ScratchMigrations(const ScratchMigrations&) = delete;
    ScratchMigrations& operator=(const ScratchMigrations&) = delete;

    // Replaces the file by default, while std::ios::app adds to its end. The stream is a
    // temporary, so it is flushed and closed by the end of the statement and a following Load sees
    // the whole text. Binary mode writes the bytes as given.
    void Write(const std::string& name, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::out | mode) << text;
    }
    // Reads the directory anew on each call, so a list loaded earlier does not show later writes.
    // A test that expects loading to fail has to call migrations::Load itself, because a failure
    // here fails the test.
    std::vector<migrations::Migration> Load() const {
        auto loaded = migrations::Load(dir_);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().Message());
        return loaded ? *loaded : std::vector<migrations::Migration>{};
    }
    const fs::path& Dir() const { return dir_; }

  private:
    fs::path dir_;
};

TEST(Migrations, AnEmptyDatabaseGetsTheFreshSchemaAndItsHistory) {
    auto files = sourceMigrations();
    // The expectations below list ten files by name, so a different count stops the test here.
    ASSERT_EQ(files.size(), 10u);
    auto created = testdb::CreateEmpty("migrations_empty");
    ASSERT_TRUE(created) << created.error().Message();
    auto database = open(*created);
    ASSERT_TRUE(database);
    // Inspect also has to cope with a database that has no tables and no history yet.
    EXPECT_EQ(states(*database, files), (std::vector<State>(files.size(), State::Pending)));

    auto lines = run(*database, files);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "applied 0001_initial.sql (7 statements)", "applied 0002_refresh_tokens.sql (2 statements)",
            "applied 0003_translation_generation.sql (3 statements)", "applied 0004_email_canonical.sql (2 statements)",
            "applied 0005_session_generation.sql (3 statements)", "applied 0006_portal_texts.sql (5 statements)",
            "applied 0007_account_sessions.sql (3 statements)", "applied 0008_account_self_service.sql (3 statements)",
            "applied 0009_portal_account_texts.sql (3 statements)",
            "applied 0010_portal_session_texts.sql (3 statements)"}));
    // The migrations in sequence and the schema file are two ways to the same tables. This
    // comparison notices a change made to only one of them.
    EXPECT_EQ(schemaOf(*database), fresh());
    auto history =
        database->Query("SELECT version, name, checksum, baseline FROM kelt_schema_migrations ORDER BY version");
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), files.size());
    // The history is read by version and the files are in the same order, so row i belongs to file
    // i. All of them were run here, not recorded as already there, and baseline is expected to be
    // false for such rows.
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ((*history)[i].Int(0), files[i].version);
        EXPECT_EQ((*history)[i].String(1), files[i].name);
        EXPECT_EQ((*history)[i].String(2), files[i].checksum);
        EXPECT_FALSE((*history)[i].Bool(3));
    }
    EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM kelt_translation_generation WHERE id = 1"), 1u);
    // The demo data loads after the migrations, as the README has it: they added no rows of their own.
    std::ifstream seed(fs::path(testserver::SourceDir()) / "db" / "seed.sql", std::ios::binary);
    std::ostringstream seedText;
    seedText << seed.rdbuf();
    // A file that could not be read would give an empty text, and running that would show nothing.
    ASSERT_FALSE(seedText.str().empty());
    EXPECT_TRUE(testdb::Run(*created, seedText.str()));

    // A second run finds nothing to do.
    EXPECT_TRUE(run(*database, files).empty());
    auto status = migrations::Inspect(*database, files);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Version(), 10);
    EXPECT_EQ(migrations::Describe(*status).back(), "schema version 10 of 10: up to date");
}

TEST(Migrations, ADatabaseAtEachEarlierVersionCatchesUp) {
    auto files = sourceMigrations();
    // Starts at 1 because the empty database has its own test, and stops before the full count,
    // where nothing would be left to apply. With at = 3, three files run first, seven are pending,
    // and the second run reports eight lines: seven files and the canonical address.
    for (size_t at = 1; at < files.size(); ++at) {
        auto created = testdb::CreateEmpty("migrations_at_" + std::to_string(at));
        ASSERT_TRUE(created) << created.error().Message();
        auto database = open(*created);
        ASSERT_TRUE(database);
        (void)run(*database, std::vector<migrations::Migration>(files.begin(), files.begin() + static_cast<long>(at)));
        // Added between the two runs, so that the later files meet a row already there. Only email
        // is given, so the row lacks its canonical address even from version 4 on, where the
        // column exists; that is why the extra line is expected for each value of at.
        ASSERT_TRUE(testdb::Run(*created, "INSERT INTO kelt_customers (email) VALUES ('kept@example.com')"));

        auto status = migrations::Inspect(*database, files);
        ASSERT_TRUE(status);
        // Versions may skip a number, so the version is the last applied file's, not its position.
        EXPECT_EQ(status->Version(), files[at - 1].version) << at;
        EXPECT_EQ(status->Pending(), static_cast<int>(files.size() - at)) << at;
        // And one line for the canonical address the kept row is given.
        EXPECT_EQ(run(*database, files).size(), files.size() - at + 1) << at;
        // Whatever the starting point, the end must be the same schema.
        EXPECT_EQ(schemaOf(*database), fresh()) << "from version " << at;
        EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM kelt_customers WHERE email_canonical = 'kept@example.com'"),
                  1u);
    }
}

// The customers table before the canonical addresses.
constexpr const char* kBeforeKeys =
    "ALTER TABLE kelt_customers DROP KEY idx_kelt_customers_email_canonical, DROP COLUMN email_canonical, "
    "MODIFY COLUMN email VARCHAR(255) NOT NULL";
// Reported straight after the line of file 4, whether that file was recorded or applied. The count
// is 1 of 1 because the test inserts a single customer, so the seed must not bring customers that
// lack a canonical address.
constexpr const char* kKeyed = "0004_email_canonical.sql: gave 1 of 1 customers without a canonical address theirs";

// Databases made before the history existed: by today's schema file, by the releases before the sessions
// generation, before the canonical addresses and before the translation generation, and as the first release
// left them (the server made the refresh-token table itself, on its start).
TEST(Migrations, ADatabaseWithoutHistoryIsRecognisedAndKeepsItsRows) {
    // A case turns a current database into an older one and gives the state expected for each
    // file, in file order, and then the exact lines of the run that brings it up to date.
    struct Case {
        const char* name;
        std::string made_older;  // run on a database made from schema.sql
        std::vector<State> before;
        std::vector<std::string> steps;
    };
    // The fragments build on each other from the newest change back to the oldest, so an older
    // case undoes all that this chain has undone so far and one thing more. Within a case the
    // order counts: columns are dropped from kelt_refresh_tokens before the last case drops the
    // table, since an ALTER after that would fail.
    const std::string before_account_sessions =
        "ALTER TABLE kelt_refresh_tokens DROP KEY idx_kelt_refresh_tokens_family_id, DROP KEY "
        "idx_kelt_refresh_tokens_expires_at, DROP COLUMN family_id, DROP COLUMN signed_in_at, DROP COLUMN rotated_at, "
        "DROP COLUMN user_agent, DROP COLUMN client_address";
    const std::string before_sessions_generation = before_account_sessions +
                                                   "; ALTER TABLE kelt_customers DROP COLUMN sessions_generation; "
                                                   "ALTER TABLE kelt_refresh_tokens DROP COLUMN sessions_generation";
    // Files are judged one by one, not by a single version. The self-service columns are dropped
    // only in their own case, so 0008 is Present in the other six, even where files before it are
    // Pending. 0006, 0009 and 0010 are Pending in each case, today's schema included, so they run
    // over a database that already has the seed's texts.
    const Case cases[] = {
        {"today's schema",
         "",
         {State::Present, State::Present, State::Present, State::Present, State::Present, State::Pending,
          State::Present, State::Present, State::Pending, State::Pending},
         {"recorded 0001_initial.sql (its tables were there already)",
          "recorded 0002_refresh_tokens.sql (its tables were there already)",
          "recorded 0003_translation_generation.sql (its tables were there already)",
          "recorded 0004_email_canonical.sql (its tables were there already)", kKeyed,
          "recorded 0005_session_generation.sql (its tables were there already)",
          "applied 0006_portal_texts.sql (5 statements)",
          "recorded 0007_account_sessions.sql (its tables were there already)",
          "recorded 0008_account_self_service.sql (its tables were there already)",
          "applied 0009_portal_account_texts.sql (3 statements)",
          "applied 0010_portal_session_texts.sql (3 statements)"}},
        {"before the account self-service",
         "ALTER TABLE kelt_customers DROP COLUMN pending_email, DROP COLUMN email_change_token_hash, "
         "DROP COLUMN email_change_expires, DROP COLUMN deleted_email",
         {State::Present, State::Present, State::Present, State::Present, State::Present, State::Pending,
          State::Present, State::Pending, State::Pending, State::Pending},
         {"recorded 0001_initial.sql (its tables were there already)",
          "recorded 0002_refresh_tokens.sql (its tables were there already)",
          "recorded 0003_translation_generation.sql (its tables were there already)",
          "recorded 0004_email_canonical.sql (its tables were there already)", kKeyed,
          "recorded 0005_session_generation.sql (its tables were there already)",
          "applied 0006_portal_texts.sql (5 statements)",
          "recorded 0007_account_sessions.sql (its tables were there already)",
          "applied 0008_account_self_service.sql (3 statements)",
          "applied 0009_portal_account_texts.sql (3 statements)",
          "applied 0010_portal_session_texts.sql (3 statements)"}},
        {"before the account sessions",
         before_account_sessions,
         {State::Present, State::Present, State::Present, State::Present, State::Present, State::Pending,
          State::Pending, State::Present, State::Pending, State::Pending},
         {"recorded 0001_initial.sql (its tables were there already)",
          "recorded 0002_refresh_tokens.sql (its tables were there already)",
          "recorded 0003_translation_generation.sql (its tables were there already)",
          "recorded 0004_email_canonical.sql (its tables were there already)", kKeyed,
          "recorded 0005_session_generation.sql (its tables were there already)",
          "applied 0006_portal_texts.sql (5 statements)", "applied 0007_account_sessions.sql (3 statements)",
          "recorded 0008_account_self_service.sql (its tables were there already)",
          "applied 0009_portal_account_texts.sql (3 statements)",
          "applied 0010_portal_session_texts.sql (3 statements)"}},
        {"before the sessions generation",
         before_sessions_generation,
         {State::Present, State::Present, State::Present, State::Present, State::Pending, State::Pending,
          State::Pending, State::Present, State::Pending, State::Pending},
         {"recorded 0001_initial.sql (its tables were there already)",
          "recorded 0002_refresh_tokens.sql (its tables were there already)",
          "recorded 0003_translation_generation.sql (its tables were there already)",
          "recorded 0004_email_canonical.sql (its tables were there already)", kKeyed,
          "applied 0005_session_generation.sql (3 statements)", "applied 0006_portal_texts.sql (5 statements)",
          "applied 0007_account_sessions.sql (3 statements)",
          "recorded 0008_account_self_service.sql (its tables were there already)",
          "applied 0009_portal_account_texts.sql (3 statements)",
          "applied 0010_portal_session_texts.sql (3 statements)"}},
        {"before the canonical addresses",
         before_sessions_generation + "; " + kBeforeKeys,
         {State::Present, State::Present, State::Present, State::Pending, State::Pending, State::Pending,
          State::Pending, State::Present, State::Pending, State::Pending},
         {"recorded 0001_initial.sql (its tables were there already)",
          "recorded 0002_refresh_tokens.sql (its tables were there already)",
          "recorded 0003_translation_generation.sql (its tables were there already)",
          "applied 0004_email_canonical.sql (2 statements)", kKeyed,
          "applied 0005_session_generation.sql (3 statements)", "applied 0006_portal_texts.sql (5 statements)",
          "applied 0007_account_sessions.sql (3 statements)",
          "recorded 0008_account_self_service.sql (its tables were there already)",
          "applied 0009_portal_account_texts.sql (3 statements)",
          "applied 0010_portal_session_texts.sql (3 statements)"}},
        {"before the generation table",
         before_sessions_generation + "; " + kBeforeKeys + "; DROP TABLE kelt_translation_generation",
         {State::Present, State::Present, State::Pending, State::Pending, State::Pending, State::Pending,
          State::Pending, State::Present, State::Pending, State::Pending},
         {"recorded 0001_initial.sql (its tables were there already)",
          "recorded 0002_refresh_tokens.sql (its tables were there already)",
          "applied 0003_translation_generation.sql (3 statements)", "applied 0004_email_canonical.sql (2 statements)",
          kKeyed, "applied 0005_session_generation.sql (3 statements)", "applied 0006_portal_texts.sql (5 statements)",
          "applied 0007_account_sessions.sql (3 statements)",
          "recorded 0008_account_self_service.sql (its tables were there already)",
          "applied 0009_portal_account_texts.sql (3 statements)",
          "applied 0010_portal_session_texts.sql (3 statements)"}},
        {"no refresh-token table yet",
         before_sessions_generation + "; " + kBeforeKeys +
             "; DROP TABLE kelt_translation_generation; DROP TABLE kelt_refresh_tokens",
         {State::Present, State::Pending, State::Pending, State::Pending, State::Pending, State::Pending,
          State::Pending, State::Present, State::Pending, State::Pending},
         {"recorded 0001_initial.sql (its tables were there already)", "applied 0002_refresh_tokens.sql (2 statements)",
          "applied 0003_translation_generation.sql (3 statements)", "applied 0004_email_canonical.sql (2 statements)",
          kKeyed, "applied 0005_session_generation.sql (3 statements)", "applied 0006_portal_texts.sql (5 statements)",
          "applied 0007_account_sessions.sql (3 statements)",
          "recorded 0008_account_self_service.sql (its tables were there already)",
          "applied 0009_portal_account_texts.sql (3 statements)",
          "applied 0010_portal_session_texts.sql (3 statements)"}},
    };
    auto files = sourceMigrations();
    int n = 0;
    for (const auto& c : cases) {
        // The number gives each case its own database, and the seed provides the rows that have to
        // survive.
        auto created = testdb::Create("migrations_before_" + std::to_string(n++), /*with_seed=*/true);
        ASSERT_TRUE(created) << created.error().Message();
        // The first case has no statements, as it tests the schema just as it was made.
        if (!c.made_older.empty()) {
            ASSERT_TRUE(testdb::Run(*created, c.made_older)) << c.name;
        }
        // Inserted after the schema was made older, so the row exists only in the older form when
        // the migrations meet it.
        ASSERT_TRUE(testdb::Run(*created, "INSERT INTO kelt_customers (email) VALUES ('kept@example.com')"));
        auto database = open(*created);
        ASSERT_TRUE(database);
        uint64_t texts = count(*database, "SELECT COUNT(*) FROM kelt_translations");
        // If there were no texts to begin with, the later check that their number is unchanged
        // would prove nothing.
        ASSERT_GT(texts, 0u);

        // Has to come before the run, which records each file and so turns its state into Applied.
        EXPECT_EQ(states(*database, files), c.before) << c.name;
        EXPECT_EQ(run(*database, files), c.steps) << c.name;
        EXPECT_EQ(schemaOf(*database), fresh()) << c.name;
        // The pending text migrations have run by now, so an equal count means they added no
        // second copy of what the seed had already put there.
        EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM kelt_translations"), texts) << c.name;
        EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM kelt_customers WHERE email = 'kept@example.com'"), 1u);
        // Files recorded as already there get a history row just like those that were run, so each
        // file has one.
        EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM kelt_schema_migrations"), files.size()) << c.name;
        EXPECT_EQ(states(*database, files), (std::vector<State>(files.size(), State::Applied))) << c.name;
    }
}

// The portal's texts reach a database made before them, and are the seed's texts exactly.
TEST(Migrations, ADatabaseBeforeThePortalTextsGetsTheSeedsTexts) {
    // Joins to names and language codes instead of reading ids, because ids may differ between two
    // databases with the same texts. The fixed order lets the lists be compared element by
    // element, and key needs its backquotes as a reserved word in MySQL.
    const std::string portalTexts =
        "SELECT l.iso_code, c.name, t.`key`, t.data FROM kelt_translations t JOIN kelt_scopes s ON s.id = t.scope_id "
        "JOIN kelt_components c ON c.id = t.component_id JOIN kelt_language l ON l.id = t.lang_id "
        "WHERE s.name = 'Portal' ORDER BY l.iso_code, c.name, t.`key`";
    // Flattens a row to one string of the form "language component.key = data", so that a
    // difference is readable in the failure output.
    auto texts = [&](sql::DB& database) {
        std::vector<std::string> out;
        auto rows = database.Query(portalTexts);
        EXPECT_TRUE(rows);
        if (rows) {
            for (const auto& row : *rows) {
                out.push_back(row.String(0) + " " + row.String(1) + "." + row.String(2) + " = " + row.String(3));
            }
        }
        return out;
    };
    auto seeded = testdb::Create("migrations_portal_seeded", /*with_seed=*/true);
    ASSERT_TRUE(seeded) << seeded.error().Message();
    auto seededDB = open(*seeded);
    ASSERT_TRUE(seededDB);
    const auto expected = texts(*seededDB);
    // Two empty lists would be equal, so the seed must have portal texts for the comparison at the
    // end to mean something.
    ASSERT_FALSE(expected.empty());

    auto older = testdb::Create("migrations_portal_older", /*with_seed=*/true);
    ASSERT_TRUE(older) << older.error().Message();
    // The translations go first because they are found through the scope's name; once the scope
    // row is gone the join matches nothing.
    ASSERT_TRUE(testdb::Run(*older,
                            "DELETE t FROM kelt_translations t JOIN kelt_scopes s ON s.id = t.scope_id "
                            "WHERE s.name = 'Portal'; DELETE FROM kelt_scopes WHERE name = 'Portal'; "
                            "DELETE FROM kelt_components WHERE name IN ('account', 'product')"));
    auto database = open(*older);
    ASSERT_TRUE(database);
    // Shows that the deletion worked, so whatever is found after the run was put there by the
    // migrations.
    ASSERT_TRUE(texts(*database).empty());
    (void)run(*database, sourceMigrations());
    EXPECT_EQ(texts(*database), expected);
    // Each migration that adds texts counts the generation once.
    EXPECT_EQ(count(*database, "SELECT generation FROM kelt_translation_generation WHERE id = 1"), 3u);
}

// A file whose tables or columns are only partly there is Mismatched, neither Present nor Pending,
// and one such file keeps the whole run from starting.
TEST(Migrations, APartlyPresentSchemaIsRefusedAndNothingRuns) {
    auto created = testdb::Create("migrations_partial");
    ASSERT_TRUE(created) << created.error().Message();
    // Three separate gaps, each belonging to another file: a column of 0002, a table of 0001 and
    // one of the two columns of 0005. Files 0003 and 0004 stay whole and must still be judged
    // Present.
    ASSERT_TRUE(testdb::Run(*created,
                            "ALTER TABLE kelt_refresh_tokens DROP COLUMN created_at; DROP TABLE ps_product_lang; "
                            "ALTER TABLE kelt_refresh_tokens DROP COLUMN sessions_generation"));
    auto database = open(*created);
    ASSERT_TRUE(database);
    auto files = sourceMigrations();
    auto status = migrations::Inspect(*database, files);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->entries.size(), 10u);
    EXPECT_EQ(status->entries[0].state, State::Mismatched);
    EXPECT_EQ(status->entries[0].detail, "ps_product_lang is missing");
    EXPECT_EQ(status->entries[1].state, State::Mismatched);
    EXPECT_EQ(status->entries[1].detail, "kelt_refresh_tokens lacks the columns created_at");
    EXPECT_EQ(status->entries[2].state, State::Present);
    EXPECT_EQ(status->entries[3].state, State::Present);
    // Columns added to earlier tables: one of the two is there.
    EXPECT_EQ(status->entries[4].state, State::Mismatched);
    // kelt_customers still has its sessions_generation column, so file 5 is half there. With both
    // columns gone it would be Pending, as in the case "before the sessions generation" above.
    EXPECT_EQ(status->entries[4].detail, "kelt_refresh_tokens lacks the column sessions_generation");

    errors::Status result;
    // No reported line means that nothing was applied and nothing recorded, not even for the files
    // that are Present.
    EXPECT_TRUE(run(*database, files, &result).empty());
    ASSERT_FALSE(result);
    // All three mismatches are named in one message, in file order and joined by semicolons, so
    // that one attempt shows everything that stands in the way.
    EXPECT_NE(
        result.error().Message().find("refusing to migrate: 0001_initial.sql: ps_product_lang is missing; "
                                      "0002_refresh_tokens.sql: kelt_refresh_tokens lacks the columns created_at; "
                                      "0005_session_generation.sql: kelt_refresh_tokens lacks the column "
                                      "sessions_generation"),
        std::string::npos)
        << result.error().Message();
    // Two checks, because the call can fail and its value is the answer: the query must succeed
    // and say no. The refusal thus comes before the history table is made.
    auto history = migrations::HasHistory(*database);
    ASSERT_TRUE(history);
    EXPECT_FALSE(*history);
}

TEST(Migrations, AFileChangedAfterItRanOrARecordWithoutFileIsRefused) {
    // A case changes the files, the history or neither of its two optional parts: a null file
    // leaves the copies alone and an empty record adds no row.
    struct Case {
        const char* name;
        const char* file;  // appended to, or written when new
        const char* text;
        const char* record;  // extra history rows
        const char* refusal;
        const char* summary;
    };
    // The summaries show how the version is counted. With 0002 edited it stops at 1, the last
    // version before the changed file, although ten are recorded. With the extra record it is 10,
    // not 89, which has no file. In both cases 90 is the target, the number of the file added
    // below.
    const Case cases[] = {
        {"edited file", "0002_refresh_tokens.sql", "-- edited\n", "",
         "refusing to migrate: 0002_refresh_tokens.sql: the file's checksum ",
         "schema version 1 of 90: refused (see above)"},
        {"newer database", nullptr, nullptr,
         "INSERT INTO kelt_schema_migrations (version, name, checksum, applied_at) VALUES (89, 'later', 'x', NOW())",
         "refusing to migrate: 0089: no file of this version here", "schema version 10 of 90: refused (see above)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto created = testdb::CreateEmpty("migrations_changed_" + std::to_string(n++));
        ASSERT_TRUE(created) << created.error().Message();
        auto database = open(*created);
        ASSERT_TRUE(database);
        ScratchMigrations scratch;
        (void)run(*database, scratch.Load());
        // Can only be inserted after the first run, which creates the history table.
        if (*c.record) {
            ASSERT_TRUE(testdb::Run(*created, c.record));
        }
        // Appended after the file has run, so the history holds the checksum of the old text. Even
        // a comment line is enough to make the two differ.
        if (c.file) scratch.Write(c.file, c.text, std::ios::app);
        // Gives each case a file that is still pending. Its table is the sign of whether anything
        // ran in spite of the refusal.
        scratch.Write("0090_more.sql", "CREATE TABLE kelt_more (id INT NOT NULL);\n");

        errors::Status result;
        // Loaded again, because the list used for the first run knows neither the edit nor the
        // added file.
        EXPECT_TRUE(run(*database, scratch.Load(), &result).empty()) << c.name;
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().Message().find(c.refusal), std::string::npos)
            << c.name << ": " << result.error().Message();
        EXPECT_EQ(count(*database,
                        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                        "AND table_name = 'kelt_more'"),
                  0u)
            << c.name << ": nothing runs after a refusal";
        auto status = migrations::Inspect(*database, scratch.Load());
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Refused());
        EXPECT_EQ(migrations::Describe(*status).back(), c.summary) << c.name;
    }
}

TEST(Migrations, AFailedStatementStopsTheRunAndIsNamed) {
    auto created = testdb::CreateEmpty("migrations_failing");
    ASSERT_TRUE(created) << created.error().Message();
    auto database = open(*created);
    ASSERT_TRUE(database);
    ScratchMigrations scratch;
    scratch.Write("0090_broken.sql",
                  "-- Two statements; the second names a table that is not there.\n"
                  "CREATE TABLE kelt_first_half (id INT NOT NULL);\n\n"
                  "INSERT INTO kelt_no_such_table\n    VALUES (1);\n");
    // Comes after the broken file and is valid by itself, so only the stop at 0090 can keep its
    // table from being made.
    scratch.Write("0091_later.sql", "CREATE TABLE kelt_later (id INT NOT NULL);\n");

    errors::Status result;
    auto lines = run(*database, scratch.Load(), &result);
    ASSERT_FALSE(result);
    // Ten lines for the ten files that were completed before the failure; the broken file reports
    // none.
    EXPECT_EQ(lines.size(), 10u) << "the checkout's migrations ran";
    EXPECT_EQ(
        result.error().Message().rfind("0090_broken.sql, statement 2 (line 4): INSERT INTO kelt_no_such_table: ", 0),
        0u)
        << result.error().Message();
    // The server writes the database name before the table name inside the quotes, so the match
    // starts at the table name.
    EXPECT_NE(result.error().Message().find("kelt_no_such_table' doesn't exist"), std::string::npos)
        << result.error().Message();
    // The broken file is not recorded, although its first statement ran. MySQL commits a CREATE
    // TABLE at once, so the failure of the second statement does not take kelt_first_half away
    // again.
    EXPECT_EQ(count(*database, "SELECT MAX(version) FROM kelt_schema_migrations"), 10u);
    EXPECT_EQ(count(*database,
                    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                    "table_name = 'kelt_later'"),
              0u);
    auto status = migrations::Inspect(*database, scratch.Load());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Version(), 10);
    // The two are 0090, which failed, and 0091, which was not reached.
    EXPECT_EQ(status->Pending(), 2);
}

TEST(Migrations, TwoRunsAtOnceApplyEachMigrationOnce) {
    auto created = testdb::CreateEmpty("migrations_twice");
    ASSERT_TRUE(created) << created.error().Message();
    auto files = sourceMigrations();
    // Each pool has a single connection of its own, so the two runs meet only in the database, as
    // two separate processes would.
    auto first = open(*created);
    auto second = open(*created);
    ASSERT_TRUE(first && second);
    errors::Status results[2];
    std::vector<std::string> lines[2];
    {
        // Each thread writes only its own elements of lines and results. A jthread joins when it
        // is destroyed, so the end of this block waits for both runs, and the arrays are read only
        // after that.
        std::jthread a([&] { lines[0] = run(*first, files, &results[0]); });
        std::jthread b([&] { lines[1] = run(*second, files, &results[1]); });
    }
    // The run that finds the work already done has to succeed as well, not just the one that did
    // it.
    for (const auto& result : results) EXPECT_TRUE(result) << result.error().Message();
    // How the files are shared out depends on timing: one run may apply all ten and the other
    // none. Only the sum is fixed, and a file applied by both would raise it above ten.
    EXPECT_EQ(lines[0].size() + lines[1].size(), files.size());
    EXPECT_EQ(count(*first, "SELECT COUNT(*) FROM kelt_schema_migrations"), files.size());
    EXPECT_EQ(schemaOf(*first), fresh());
}

TEST(Migrations, LoadTakesNumberedFilesInOrderAndRefusesOthers) {
    {
        ScratchMigrations scratch;
        scratch.Write("0011_eleventh.sql", "SELECT 11;\n");
        // A file of this kind is passed over, not refused: the count below is the ten copied files
        // and the new one.
        scratch.Write("README", "not a migration\n");
        auto files = scratch.Load();
        ASSERT_EQ(files.size(), 11u);
        EXPECT_EQ(files.back().version, 11);
        EXPECT_EQ(files.back().name, "eleventh");
        // Pins the checksum for a fixed text. If it came out differently for unchanged files,
        // databases with recorded checksums would be refused as if their files had been edited.
        EXPECT_EQ(files.back().checksum, "4c8aee2803a741199d1dff86024b703feb792b49a1e557db2b23e9e7b2694d8a");
    }
    // Each name breaks one rule: a version already taken, a letter in the number, no name after
    // the number, and a dash in the name. Each gets a new directory, so that one bad file cannot
    // be the reason for the next refusal.
    for (const char* bad : {"0002_again.sql", "00x_name.sql", "0004.sql", "0004_with-dash.sql"}) {
        ScratchMigrations scratch;
        scratch.Write(bad, "SELECT 1;\n");
        // Calls migrations::Load directly, since the Load of ScratchMigrations would report the
        // expected failure as a failed test.
        EXPECT_FALSE(migrations::Load(scratch.Dir())) << bad;
    }
    // A missing directory has to be an error. Taken as an empty list, it would look like a
    // checkout with nothing to apply.
    EXPECT_FALSE(migrations::Load(fs::path(testserver::SourceDir()) / "no-such-dir"));
}

}  // namespace
