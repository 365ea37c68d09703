/*
 * Checks how a request's language is chosen: first the reduction of an Accept-Language header to a
 * code, then the whole middleware against a seeded database. The fixture opens one handle for the
 * suite and installs it with db::SetDB around each test, so the service built in choose() finds
 * the rows through that global. choose() puts query, cookie and header into a fake request and
 * returns the id the middleware stored.
 */
#include "app/delivery/middleware/language/language.hpp"

#include <gtest/gtest.h>

#include "app/db/db.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

TEST(ParseAcceptLanguage, FirstEntryWithoutParametersAndRegion) {
    // Only the text before the first comma counts, whatever its weight: "fr;q=0.5, de" gives "fr".
    // An empty first entry gives an empty code and the next one is not tried. The code is not
    // matched against known languages, so "*" and "deu" come through.
    const std::pair<std::string, std::string> cases[] = {
        {"en-US,en;q=0.9", "en"},
        {"PL", "pl"},
        {"fr;q=0.5, de", "fr"},
        {"  de-AT ; q=1 ", "de"},
        {", en", ""},
        {"", ""},
        {"   ", ""},
        {"*", "*"},
        {"deu", "deu"},
        {"zh-Hant-TW", "zh"},
        {";q=0.5", ""},
    };
    for (const auto& [header, code] : cases) EXPECT_EQ(middleware::parseAcceptLanguage(header), code) << header;
}

// Languages: 1 en (default), 2 pl, 3 de (inactive), 4 fr (deleted).
class LanguageMiddleware : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto options = testdb::Create("language_middleware");
        ASSERT_TRUE(options) << options.error().Message();
        ASSERT_TRUE(testdb::Run(*options, R"sql(
INSERT INTO kelt_language (id, created_at, deleted_at, name, iso_code, lang_code, date_format, date_format_short,
                           is_default, active, flag) VALUES
  (1, NOW(), NULL, 'English', 'en', 'en-US', 'm/d/Y', 'm/d', 1, 1, 'gb'),
  (2, NOW(), NULL, 'Polski', 'pl', 'pl-PL', 'd.m.Y', 'd.m', 0, 1, 'pl'),
  (3, NOW(), NULL, 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m', 0, 0, 'de'),
  (4, NOW(), NOW(), 'Francais', 'fr', 'fr-FR', 'd/m/Y', 'd/m', 0, 1, 'fr'))sql"));
        auto handle = sql::DB::Open(*options);
        ASSERT_TRUE(handle) << handle.error().Message();
        // A failed ASSERT above returns early and leaves handle_ null, which the tests would then
        // see as having no database.
        handle_ = *handle;
    }
    static void TearDownTestSuite() { handle_.reset(); }
    void SetUp() override { db::SetDB(handle_); }
    // The handle is global, so it is taken back for tests outside this fixture.
    void TearDown() override { db::SetDB(nullptr); }

    // The langID the middleware stores for these inputs (0: none), checking "lang" agrees and Next() ran.
    static uint64_t choose(std::optional<std::string> query, std::optional<std::string> cookie,
                           std::optional<std::string> header) {
        testctx::FakeCtx c;
        if (query) c.query["lang_id"] = *query;
        if (cookie) c.cookies["lang_id"] = *cookie;
        if (header) c.headers["accept-language"] = *header;
        // An error with its own text can be told from a success and from an error made by the
        // middleware.
        c.next = [](http::Ctx&) { return errors::Status(errors::Error::New("from the handler")); };
        langsService::LangService service;
        auto result = middleware::LanguageMiddleware(service)(c);
        EXPECT_FALSE(result);  // the handler's result comes back unchanged
        if (!result) {
            EXPECT_EQ(result.error().Message(), "from the handler");
        }
        EXPECT_EQ(c.nextCalls, 1);
        const std::any* id = c.Local("langID");
        const std::any* lang = c.Local("lang");
        EXPECT_EQ(id == nullptr, lang == nullptr);
        if (!id || !lang) return 0;
        // any_cast needs the exact stored type: an id stored as another integer type would throw
        // here.
        EXPECT_EQ(std::any_cast<uint64_t>(*id), std::any_cast<view::Language>(*lang).ID);
        return std::any_cast<uint64_t>(*id);
    }

    static inline std::shared_ptr<sql::DB> handle_;
};

TEST_F(LanguageMiddleware, FirstSourceThatNamesALanguageWins) {
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        O query, cookie, header;
        uint64_t want;
    };
    // Language 1 is the default, so a want of 1 mostly means that the given sources failed.
    // 4294967298 is 2^32 + 2 and would select language 2 if it were cut to 32 bits. An inactive
    // language is accepted, while a deleted one passes the choice on to the next source.
    const Case cases[] = {
        {"query wins", "2", "1", "en", 2},
        {"query names an inactive language", "3", O{}, O{}, 3},
        {"cookie wins over the header", O{}, "2", "en", 2},
        {"query 0", "0", "2", O{}, 2},
        {"query text", "pl", O{}, "pl", 2},
        {"query negative", "-2", O{}, O{}, 1},
        {"query plus sign", "+2", O{}, O{}, 1},
        {"query past 32 bits", "4294967298", O{}, O{}, 1},
        {"query with blanks", " 2", O{}, O{}, 1},
        {"query empty", "", "2", O{}, 2},
        {"query deleted", "4", O{}, "pl", 2},
        {"query unknown", "99", "bad", "PL", 2},
        {"header in capitals", O{}, O{}, "PL", 2},
        {"header: only the first entry is tried", O{}, O{}, "fr;q=0.5, pl", 1},
        {"header beginning with a comma", O{}, O{}, ",pl", 1},
        {"header with region", O{}, O{}, "pl-PL,en;q=0.8", 2},
        {"default", O{}, O{}, O{}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(choose(c.query, c.cookie, c.header), c.want) << c.name;
}

TEST_F(LanguageMiddleware, NothingIsStoredWithoutADefault) {
    db::SetDB(nullptr);  // no database: every source fails, the request still goes on
    EXPECT_EQ(choose("2", "2", "pl"), 0u);
}

}  // namespace
