#include "app/service/langsService/langsService.hpp"

#include <gtest/gtest.h>

#include "app/db/db.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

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
        c.SetLocal("langID", uint64_t{1});
    }
    void TearDown() override { ASSERT_TRUE(store->LoadTranslations({})); }
    // Messages are translated through the process-wide store, so the service works on that one.
    i18n::TranslationsStore* store = &i18n::TransStore();
    langsService::LangService service;
    testctx::FakeCtx c;
};

TEST_F(LangServiceWithoutDatabase, FailuresAreTranslated) {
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
    EXPECT_TRUE(service.LoadTranslations().error().Is(db::ErrNoDatabase()));

    auto missing = service.GetTranslations(c, 7, "", {});
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(missing.Message, "No such translations");
    EXPECT_FALSE(missing.Items.has_value());
}

TEST_F(LangServiceWithoutDatabase, AnEmptyStoredMessageIsLeftOut) {
    auto found = service.GetTranslations(c, 1, "Backend", {"be"});
    EXPECT_EQ(c.status, 200);
    ASSERT_TRUE(response::Write(c, found));
    EXPECT_TRUE(c.responseBody.starts_with(R"({"items":{"1":{"Backend":{"be":{)")) << c.responseBody;
}

}  // namespace
