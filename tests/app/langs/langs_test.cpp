/*
 * Runs the language repository and its cache against a real test database. One database is filled
 * once for the suite and reached through the process-wide handle that db::SetDB installs, so a
 * test can point the same repository at an empty, a damaged or no database by swapping that
 * handle. The cache test compares cached answers with direct queries and then changes a row to see
 * when the change shows. Tests share the rows, so one that changes them has to put them back.
 */
#include "app/langs/langs.hpp"
#include "app/langs/language_cache.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <boost/json.hpp>

#include <thread>

#include "app/db/db.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

// Languages: 1 en active; 2 de inactive and default; 3 fr deleted and default; 4 pl active and default;
// 5 en again (same ISO code, larger id).
constexpr std::string_view kFixture = R"sql(
INSERT INTO kelt_language (id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format,
                           date_format_short, rtl, is_default, active, flag) VALUES
  (1, '2024-01-02 03:04:05.5', NULL, NULL, 'English', 'en', 'en-US', 'm/d/Y', 'm/d', 0, 0, 1, 'gb'),
  (2, '2024-01-02 03:04:05', '2024-02-03 04:05:06', NULL, 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m', 0, 1, 0, 'de'),
  (3, '2024-01-02 03:04:05', NULL, '2024-03-01 00:00:00', 'Francais', 'fr', 'fr-FR', 'd/m/Y', 'd/m', 0, 1, 1, 'fr'),
  (4, '2024-01-02 03:04:05', NULL, NULL, 'Polski', 'pl', 'pl-PL', 'd.m.Y', 'd.m', 1, 1, 1, 'pl'),
  (5, '2024-01-02 03:04:05', NULL, NULL, 'English (second)', 'en', 'en-GB', 'd/m/Y', 'd/m', 0, 0, 1, 'gb');
INSERT INTO kelt_scopes (id, name) VALUES (1, 'Backend'), (2, 'Frontend');
INSERT INTO kelt_components (id, name) VALUES (1, 'be'), (2, 'menu');
INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
  (1, 1, 1, 'message_ok', 'OK'),
  (3, 1, 1, 'message_ok', 'Bien'),
  (4, 2, 2, 'home', NULL);
)sql";

// Holds one database for the whole suite. The repository object is made anew for each test but
// takes no handle: it works on whatever db::SetDB installed last.
class LangsRepo : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto options = testdb::Create("langs_repo");
        ASSERT_TRUE(options) << options.error().Message();
        auto fixture = testdb::Run(*options, kFixture);
        ASSERT_TRUE(fixture) << fixture.error().Message();
        // Kept only after the fixture rows are in. A failed assertion here ends the setup early
        // and leaves handle_ null.
        options_ = *options;
        auto handle = sql::DB::Open(*options);
        ASSERT_TRUE(handle) << handle.error().Message();
        handle_ = *handle;
    }
    static void TearDownTestSuite() { handle_.reset(); }
    // Installs the suite's handle before each test, so a test that swapped in another database
    // does not affect the next one.
    void SetUp() override { db::SetDB(handle_); }
    void TearDown() override { db::SetDB(nullptr); }

    // Sorted, so the tests compare which languages came back and not the order the query gave
    // them.
    static std::vector<uint64_t> ids(const std::vector<view::Language>& languages) {
        std::vector<uint64_t> out;
        for (const auto& l : languages) out.push_back(l.ID);
        std::sort(out.begin(), out.end());
        return out;
    }

    langs_repo::LangsRepo repo;
    static inline sql::Options options_;
    static inline std::shared_ptr<sql::DB> handle_;
};

// The fixture gives each rule a row that would break it: 2 is inactive, 3 is deleted and 5 repeats
// the ISO code of 1. GetActive must drop 2 and 3, whereas the single-row lookups drop only 3.
TEST_F(LangsRepo, LanguageQueriesSkipDeletedRowsAndOnlyGetActiveLooksAtActive) {
    auto active = repo.GetActive();
    ASSERT_TRUE(active) << active.error().Message();
    EXPECT_EQ(ids(*active), (std::vector<uint64_t>{1, 4, 5}));

    struct Case {
        const char* name;
        errors::Result<view::Language> got;
        uint64_t id;  // 0: not found
    };
    // The queries run while this array is built, before the first check. For the default, rows 2,
    // 3 and 4 carry the flag; 3 is deleted, and 2 is the smaller of the ids left.
    Case cases[] = {
        {"default: the smallest id of two, though inactive", repo.GetDefault(), 2},
        {"iso en: the smaller of two ids", repo.GetByISOCode("en"), 1},
        {"iso de: inactive", repo.GetByISOCode("de"), 2},
        {"iso fr: deleted", repo.GetByISOCode("fr"), 0},
        {"iso xx", repo.GetByISOCode("xx"), 0},
        {"id 2: inactive", repo.GetById(2), 2},
        {"id 3: deleted", repo.GetById(3), 0},
        {"id 99", repo.GetById(99), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.id == 0) {
            ASSERT_FALSE(c.got);
            // A missing row is an error of its own kind, not an empty language, so callers can
            // tell it from a failed query.
            EXPECT_TRUE(c.got.error().Is(sql::ErrRecordNotFound()));
        } else {
            ASSERT_TRUE(c.got) << c.got.error().Message();
            EXPECT_EQ(c.got->ID, c.id);
        }
    }
}

TEST_F(LangsRepo, ViewCarriesEveryColumn) {
    auto pl = repo.GetById(4);
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->Name, "Polski");
    EXPECT_EQ(pl->ISOCode, "pl");
    EXPECT_EQ(pl->LangCode, "pl-PL");
    EXPECT_EQ(pl->DateFormat, "d.m.Y");
    EXPECT_EQ(pl->DateFormatShort, "d.m");
    EXPECT_TRUE(pl->RTL);
    EXPECT_TRUE(pl->IsDefault);
    EXPECT_TRUE(pl->Active);
    EXPECT_EQ(pl->Flag, "pl");

    // JSON: members in order, no "updated_at" for NULL, never "deleted_at"; fractions only as far as set.
    auto en = repo.GetById(1);
    ASSERT_TRUE(en);
    // Only the two ends of the text are compared. What follows the fraction up to the closing
    // quote is left open, so the check does not depend on how the zone is written.
    std::string text = json::Serialize(boost::json::value_from(*en));
    EXPECT_TRUE(text.starts_with(R"({"id":1,"created_at":"2024-01-02T03:04:05.5)")) << text;
    EXPECT_TRUE(
        text.ends_with(R"(","name":"English","iso_code":"en","lang_code":"en-US","date_format":"m/d/Y",)"
                       R"("date_format_short":"m/d","rtl":false,"is_default":false,"active":true,"flag":"gb"})"))
        << text;
    auto de = repo.GetById(2);
    ASSERT_TRUE(de);
    std::string withUpdate = json::Serialize(boost::json::value_from(*de));
    // Language 2 is the fixture row with an update time. The leading comma in the pattern shows
    // that the member follows another one.
    EXPECT_NE(withUpdate.find(R"(,"updated_at":"2024-02-03T04:05:06)"), std::string::npos) << withUpdate;
    EXPECT_EQ(withUpdate.find("deleted_at"), std::string::npos);
}

TEST_F(LangsRepo, AllTranslationsWithTheirRelatedRecords) {
    auto rows = repo.GetAllTranslations();
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 3u);
    // Keying by language loses no row, because the three fixture translations belong to languages
    // 1, 3 and 4. The size is checked first, since operator[] would quietly make an empty record
    // for a missing key.
    std::map<uint64_t, model::Translation> byLang;
    for (auto& t : *rows) byLang[t.LangID] = t;

    EXPECT_EQ(byLang[1].Scope.Name, "Backend");
    EXPECT_EQ(byLang[1].Component.Name, "be");
    EXPECT_EQ(byLang[1].Data, "OK");
    EXPECT_EQ(byLang[1].Language.ISOCode, "en");
    // The deleted language's translation is still returned, with an empty Language.
    EXPECT_EQ(byLang[3].Data, "Bien");
    // Id 0 marks the empty record: the language is joined only when it is not deleted, while scope
    // and component are still filled in.
    EXPECT_EQ(byLang[3].Language.ID, 0u);
    EXPECT_EQ(byLang[3].Scope.Name, "Backend");
    // NULL data is absent.
    EXPECT_EQ(byLang[4].Key, "home");
    EXPECT_FALSE(byLang[4].Data.has_value());
    EXPECT_EQ(byLang[4].Component.Name, "menu");
    EXPECT_EQ(byLang[4].Scope.Name, "Frontend");
}

// The streaming read gives the same rows (the deleted language's too), with the scope's and the
// component's names and no language record.
TEST_F(LangsRepo, EachTranslationGivesEveryRowWithItsNames) {
    auto all = repo.GetAllTranslations();
    ASSERT_TRUE(all) << all.error().Message();
    using Fields =
        std::tuple<uint64_t, uint64_t, uint64_t, std::string, std::optional<std::string>, std::string, std::string>;
    // Picks the fields both reads must agree on. The language record is left out, as only
    // GetAllTranslations fills it.
    auto fields = [](const model::Translation& t) {
        return Fields{t.LangID, t.ScopeID, t.ComponentID, t.Key, t.Data, t.Scope.Name, t.Component.Name};
    };
    // Sets make the comparison independent of the order in which the two reads deliver their rows.
    std::set<Fields> expected, seen;
    for (const auto& t : *all) expected.insert(fields(t));
    auto read = repo.EachTranslation([&](model::Translation& t) {
        // The fields are copied inside the callback, so nothing refers to the record once the
        // callback returns.
        seen.insert(fields(t));
        EXPECT_EQ(t.Language.ID, 0u);
    });
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(seen, expected);
    // Equal sets could both be empty; the count rules that out.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(LangsRepo, EmptyTablesAreNoError) {
    auto empty = testdb::Create("langs_repo_empty");
    ASSERT_TRUE(empty) << empty.error().Message();
    auto handle = sql::DB::Open(*empty);
    ASSERT_TRUE(handle);
    // Replaces the suite's handle for this test only. The repository follows at its next call
    // because it looks the handle up each time.
    db::SetDB(*handle);
    auto rows = repo.GetAllTranslations();
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_TRUE(rows->empty());
    auto active = repo.GetActive();
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->empty());
    // Lists may be empty without an error, but a lookup of one record has to report that there is
    // none.
    EXPECT_TRUE(repo.GetDefault().error().Is(sql::ErrRecordNotFound()));
}

TEST_F(LangsRepo, DatabaseErrorsAndNoDatabase) {
    auto broken = testdb::Create("langs_repo_broken");
    ASSERT_TRUE(broken);
    // Dropping the tables makes the statements themselves fail, so the test sees real database
    // errors and not empty results.
    ASSERT_TRUE(testdb::Run(*broken, "DROP TABLE kelt_translations; DROP TABLE kelt_language"));
    auto handle = sql::DB::Open(*broken);
    ASSERT_TRUE(handle);
    db::SetDB(*handle);
    EXPECT_FALSE(repo.GetAllTranslations());
    EXPECT_FALSE(repo.EachTranslation([](model::Translation&) {}));
    EXPECT_FALSE(repo.GetActive());
    auto failed = repo.GetById(1);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().Is(sql::ErrRecordNotFound()));  // a failure, not a missing row

    // With no handle installed each call must give the error for a missing database, distinct from
    // both a failed query and a missing row.
    db::SetDB(nullptr);
    EXPECT_TRUE(repo.GetActive().error().Is(db::ErrNoDatabase()));
    EXPECT_TRUE(repo.GetAllTranslations().error().Is(db::ErrNoDatabase()));
    EXPECT_TRUE(repo.EachTranslation([](model::Translation&) {}).error().Is(db::ErrNoDatabase()));
    EXPECT_TRUE(repo.GetDefault().error().Is(db::ErrNoDatabase()));
    EXPECT_TRUE(repo.GetByISOCode("en").error().Is(db::ErrNoDatabase()));
    EXPECT_TRUE(repo.GetById(1).error().Is(db::ErrNoDatabase()));
}

TEST_F(LangsRepo, CacheAnswersLikeTheQueriesUntilItsTimeIsUp) {
    // An hour is far longer than the test runs, so this cache changes its answers only through
    // Invalidate.
    langs_repo::LanguageCache cache(repo, std::chrono::hours(1));
    struct Case {
        const char* name;
        errors::Result<view::Language> cached;
        errors::Result<view::Language> queried;
    };
    // Each row asks the cache and the database the same question while the table is unchanged. The
    // last ISO code is the two UTF-8 bytes of a letter outside ASCII.
    Case cases[] = {
        {"default", cache.GetDefault(), repo.GetDefault()},
        {"iso en", cache.GetByISOCode("en"), repo.GetByISOCode("en")},
        {"iso EN: the collation ignores case", cache.GetByISOCode("EN"), repo.GetByISOCode("EN")},
        {"iso de", cache.GetByISOCode("de"), repo.GetByISOCode("de")},
        {"iso fr: deleted", cache.GetByISOCode("fr"), repo.GetByISOCode("fr")},
        {"iso é: left to the database", cache.GetByISOCode("\xc3\xa9"), repo.GetByISOCode("\xc3\xa9")},
        {"id 2", cache.GetById(2), repo.GetById(2)},
        {"id 3: deleted", cache.GetById(3), repo.GetById(3)},
        {"id 99", cache.GetById(99), repo.GetById(99)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both must agree on found or not found before either value is read.
        ASSERT_EQ(bool(c.cached), bool(c.queried));
        if (c.queried) {
            // Comparing the JSON text covers all members that are serialized, not just the id.
            EXPECT_EQ(json::Serialize(boost::json::value_from(*c.cached)),
                      json::Serialize(boost::json::value_from(*c.queried)));
        } else {
            EXPECT_TRUE(c.cached.error().Is(sql::ErrRecordNotFound()));
        }
    }

    // A change in the table shows only once the snapshot is read again.
    ASSERT_TRUE(handle_->Exec("UPDATE kelt_language SET is_default = 0 WHERE id = 2").ok());
    // The snapshot was taken before the update, so language 2 is still the default. After
    // Invalidate the table is read again, and 4 is the only default that is not deleted.
    EXPECT_EQ(cache.GetDefault()->ID, 2u);
    cache.Invalidate();
    EXPECT_EQ(cache.GetDefault()->ID, 4u);

    // The sleep below lasts twice this lifetime, so the second read has to load the table again.
    langs_repo::LanguageCache brief(repo, std::chrono::milliseconds(50));
    EXPECT_EQ(brief.GetDefault()->ID, 4u);
    // Also puts the shared fixture row back to its first state for other tests.
    ASSERT_TRUE(handle_->Exec("UPDATE kelt_language SET is_default = 1 WHERE id = 2").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(brief.GetDefault()->ID, 2u);
    // The long-lived cache still holds the snapshot it took after Invalidate, so one cache's
    // expiry does not refresh another.
    EXPECT_EQ(cache.GetDefault()->ID, 4u);
}

}  // namespace
