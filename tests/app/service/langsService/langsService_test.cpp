/*
 * Exercises LangService with no database, so that everything it returns comes from the
 * process-wide translation store. The fixture's tests check status codes, translated messages and
 * which envelope fields stay unset; the last test compares prepared response bodies with the
 * envelope written the ordinary way. Because the store is shared by the whole process, both the
 * fixture and the last test fill it first and empty it at the end.
 */
#include "app/service/langsService/langsService.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/db/db.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

// Builds a row at the fixed address language 1, Backend, be. A missing value stands for a NULL
// text. The row lambda further down starts from this and overwrites the address.
model::Translation text(std::string key, std::optional<std::string> data) {
    model::Translation t;
    t.LangID = 1;
    t.Scope.Name = "Backend";
    t.Component.Name = "be";
    t.Key = std::move(key);
    t.Data = std::move(data);
    return t;
}

// Without a database every repository call fails; the envelopes carry the translated failure messages.
class LangServiceWithoutDatabase : public testing::Test {
  protected:
    void SetUp() override {
        db::SetDB(nullptr);
        ASSERT_TRUE(store->LoadTranslations(
            {text("message_nok", "Could not list"), text("langs_not_loaded", "Reload failed"),
             text("translations_not_loaded", "No such translations"), text("translations_loaded", std::nullopt)}));
        // The language must be stored as uint64_t: translation does not accept other integer types
        // and would return the bare key.
        c.SetLocal("langID", uint64_t{1});
    }
    void TearDown() override { ASSERT_TRUE(store->LoadTranslations({})); }
    // Messages are translated through the process-wide store, so the service works on that one.
    i18n::TranslationsStore* store = &i18n::TransStore();
    langsService::LangService service;
    testctx::FakeCtx c;
};

TEST_F(LangServiceWithoutDatabase, FailuresAreTranslated) {
    // On failure the item list and the count are absent, not empty or zero, so a caller can tell a
    // failed listing from one without languages.
    auto active = service.GetActive(c);
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(active.Message, "Could not list");
    EXPECT_FALSE(active.Items.has_value());
    EXPECT_FALSE(active.Count.has_value());

    auto reload = service.ReloadTranslationsResponse(c);
    EXPECT_EQ(c.status, 500);
    EXPECT_EQ(reload.Message, "Reload failed");
    EXPECT_FALSE(reload.Items.has_value());
    // The failed read left the table as it was.
    EXPECT_EQ(store->Get(1, "Backend", "be", "message_nok").text, "Could not list");
    // Without a context there is no message to translate, so the caller gets the database error
    // itself.
    EXPECT_TRUE(service.LoadTranslations().error().Is(db::ErrNoDatabase()));

    // This failure does not depend on the database: language 7 is not in the store. It shares
    // status 400 with the failed listing above, whereas a failed reload gives 500.
    auto missing = service.GetTranslations(c, 7, "", {});
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(missing.Message, "No such translations");
    EXPECT_FALSE(missing.Items.has_value());
}

TEST_F(LangServiceWithoutDatabase, AnEmptyStoredMessageIsLeftOut) {
    // Selecting translations reads the store alone, so it succeeds without a database.
    auto found = service.GetTranslations(c, 1, "Backend", {"be"});
    EXPECT_EQ(c.status, 200);
    ASSERT_TRUE(response::Write(c, found));
    EXPECT_TRUE(c.responseBody.starts_with(R"({"items":{"1":{"Backend":{"be":{)")) << c.responseBody;
}

// The selections served as bytes (every language, one language, one scope of it) are the bytes the envelope
// writes, in each message language; their tag stays until the next load and differs between messages.
TEST(PreparedTranslations, AreTheWrittenEnvelopeUntilTheNextLoad) {
    db::SetDB(nullptr);
    i18n::TranslationsStore& store = i18n::TransStore();
    auto row = [](uint64_t lang, std::string scope, std::string component, std::string key, std::string data) {
        model::Translation t = text(std::move(key), std::move(data));
        t.LangID = lang;
        t.Scope.Name = std::move(scope);
        t.Component.Name = std::move(component);
        return t;
    };
    // The texts hold characters that a JSON writer may escape: angle brackets, an ampersand, the
    // line separator U+2028, quotes, a newline, a control character and non-ASCII letters. A
    // prepared body built with different escaping would differ here.
    const std::vector<model::Translation> rows = {
        row(1, "Backend", "be", "translations_loaded", "Loaded <1> & \xE2\x80\xA8"),
        row(2, "Backend", "be", "translations_loaded", "Wczytane \"2\""),
        row(10, "Frontend", "menu", "home", "Start\n\x01"),
        row(2, "Frontend", "menu", "home", "Strona główna"),
        row(2, "Frontend", "common", "ok", "OK"),
    };
    ASSERT_TRUE(store.LoadTranslations(rows));
    langsService::LangService service;

    struct Case {
        uint64_t lang;
        std::string scope;
        std::vector<std::string> components;
        bool prepared;
    };
    // A selection is not prepared for two different reasons: language 99 and scope Nope of
    // language 2 do not exist, while Frontend with a component list is valid but has to be built
    // on request.
    const Case cases[] = {
        {0, "", {}, true},          {0, "Nope", {}, true},  {2, "", {}, true},   {2, "Frontend", {}, true},
        {10, "Frontend", {}, true}, {2, "Nope", {}, false}, {99, "", {}, false}, {2, "Frontend", {"menu"}, false},
    };
    std::set<std::string> tags;
    for (uint64_t messageLang : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
        for (const auto& c : cases) {
            std::string name = std::to_string(messageLang) + "/" + std::to_string(c.lang) + "/" + c.scope;
            testctx::FakeCtx ctx;
            ctx.SetLocal("langID", messageLang);
            auto prepared = service.PreparedTranslations(ctx, c.lang, c.scope, c.components);
            ASSERT_EQ(prepared.has_value(), c.prepared) << name;
            if (!prepared) continue;
            testctx::FakeCtx written;
            written.SetLocal("langID", messageLang);
            ASSERT_TRUE(response::Write(written, service.GetTranslations(written, c.lang, c.scope, c.components)));
            EXPECT_EQ(*prepared->body, written.responseBody) << name;
            // Compares the pointers, not the texts: asking again must hand out the same body
            // instead of building an equal one.
            EXPECT_EQ(service.PreparedTranslations(ctx, c.lang, c.scope, c.components)->body, prepared->body) << name;
            // Five prepared cases in three message languages give fifteen inserts, but both cases
            // of language 0 share a tag, which leaves twelve.
            tags.insert(prepared->etag);
        }
    }
    // Every language (twice: a scope is ignored there), one language, two scopes: four bodies in each of three
    // messages (language 3 has none: the key itself).
    EXPECT_EQ(tags.size(), 12u);

    testctx::FakeCtx ctx;
    ctx.SetLocal("langID", uint64_t{2});
    auto before = service.PreparedTranslations(ctx, 2, "Frontend", {});
    // Loading identical rows keeps the body equal but must change the tag, so the tag depends on
    // the load and not on the content alone. The earlier body is read after this load, so its
    // holder must keep it alive.
    ASSERT_TRUE(store.LoadTranslations(rows));
    auto after = service.PreparedTranslations(ctx, 2, "Frontend", {});
    EXPECT_EQ(*after->body, *before->body);
    EXPECT_NE(after->etag, before->etag);
    EXPECT_FALSE(tags.contains(after->etag));
    ASSERT_TRUE(store.LoadTranslations({}));
}

}  // namespace
