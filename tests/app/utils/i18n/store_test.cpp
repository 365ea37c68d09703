/*
 * Covers the translation store and the T_, T_id and Format functions on top of it. The store tests
 * each create their own store, load rows, and read them back as single texts, as selections
 * serialized to JSON, or as shared tables. The Translate tests have to use the process-wide store,
 * so their fixture fills it before each test and empties it afterwards.
 */
#include "app/utils/i18n/store.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/utils/i18n/i18n.hpp"
#include "platform/json/json.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

// Takes the address in lookup order: language, scope, component, key. A std::nullopt text stands
// for a NULL column.
model::Translation row(uint64_t lang, std::string scope, std::string component, std::string key,
                       std::optional<std::string> data) {
    model::Translation t;
    t.LangID = lang;
    t.Key = std::move(key);
    t.Data = std::move(data);
    t.Scope.Name = std::move(scope);
    t.Component.Name = std::move(component);
    return t;
}

// Results are compared as serialized text, so the order of the names counts as well as their
// content.
std::string toJSON(const i18n::TranslationResponse& table) { return json::Serialize(boost::json::value_from(table)); }

TEST(TranslationsStore, GetChecksInOrderAndReturnsTheNamedError) {
    auto store = i18n::newTranslationsStore();
    ASSERT_TRUE(store->LoadTranslations({row(1, "Backend", "be", "message_ok", "OK")}));

    // A null error marks the case that succeeds; otherwise it points to the named error expected,
    // and text is what Get returns in place of the translation.
    struct Case {
        uint64_t lang;
        std::string scope, component, key;
        std::string text;
        const errors::Error* error;
    };
    // Several cases are wrong in more than one part, to fix which check comes first. With
    // component "error" and an empty key, for example, the unknown component is reported and the
    // key is never reached. A value that is not found is added to the text, as in
    // "lang_id_not_in_cache: 7". The "backend" case shows that names are case-sensitive.
    const Case cases[] = {
        {0, "", "", "", "lang_id_empty", &i18n::ErrLangIsoEmpty},
        {7, "", "", "", "lang_id_not_in_cache: 7", &i18n::ErrLangIsoNotFoundInCache},
        {1, "", "be", "message_ok", "scope_empty", &i18n::ErrScopeEmpty},
        {1, "Frontend", "be", "message_ok", "scope_not_in_cache: Frontend", &i18n::ErrScopeNotFoundInCache},
        {1, "Backend", "", "message_ok", "component_empty", &i18n::ErrComponentEmpty},
        {1, "Backend", "error", "", "component_not_in_cache: error", &i18n::ErrComponentNotFoundInCache},
        {1, "Backend", "be", "", "key_empty", &i18n::ErrKeyEmpty},
        {1, "Backend", "be", "message_nok", "key_invalid_in_cache: message_nok", &i18n::ErrKeyNotFoundInCache},
        {1, "backend", "be", "message_ok", "scope_not_in_cache: backend", &i18n::ErrScopeNotFoundInCache},
        {1, "Backend", "be", "message_ok", "OK", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = store->Get(c.lang, c.scope, c.component, c.key);
        EXPECT_EQ(got.text, c.text);
        if (!c.error) {
            EXPECT_TRUE(got.ok());
            continue;
        }
        // Has to be fatal, because the next lines dereference the error.
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error->Is(*c.error));
        EXPECT_FALSE(got.error->Cause().has_value());  // the named error itself, not wrapped
        std::string string;
        // Lookup must refuse every address that Get refuses; it reports this by its return value
        // alone.
        EXPECT_FALSE(store->Lookup(c.lang, c.scope, c.component, c.key, string));
    }
}

TEST(TranslationsStore, LoadReplacesTheWholeTable) {
    auto store = i18n::newTranslationsStore();
    ASSERT_TRUE(store->LoadTranslations({
        row(1, "Backend", "be", "a", "first"),
        row(1, "Backend", "be", "a", "second"),  // same address: the later row wins
        row(1, "Backend", "be", "null", std::nullopt),
        row(2, "Backend", "be", "b", "bee"),
    }));
    EXPECT_EQ(store->Get(1, "Backend", "be", "a").text, "second");
    // A NULL text counts as found and reads as empty, which differs from a missing key, where Get
    // returns an error.
    auto null = store->Get(1, "Backend", "be", "null");
    EXPECT_TRUE(null.ok());
    EXPECT_EQ(null.text, "");

    auto before = store->GetTranslations(1, "", {});
    ASSERT_TRUE(before);
    // The new table holds a single key. Key a is then missing from a component that still exists,
    // while language 2 is gone altogether, hence the two different errors below.
    ASSERT_TRUE(store->LoadTranslations({row(1, "Backend", "be", "c", "new")}));
    EXPECT_TRUE(store->Get(1, "Backend", "be", "a").error->Is(i18n::ErrKeyNotFoundInCache));
    EXPECT_TRUE(store->Get(2, "Backend", "be", "b").error->Is(i18n::ErrLangIsoNotFoundInCache));
    // A result taken earlier still holds the old texts.
    EXPECT_EQ(toJSON(*before), R"({"1":{"Backend":{"be":{"a":"second","null":""}}}})");

    // Loading no rows is valid and empties the store. Asking for all languages still succeeds,
    // with an empty object.
    ASSERT_TRUE(store->LoadTranslations({}));
    EXPECT_EQ(toJSON(*store->GetTranslations(0, "", {})), "{}");
}

TEST(TranslationsStore, GetTranslationsSelectsAndSortsByName) {
    auto store = i18n::newTranslationsStore();
    // The rows are deliberately out of order: language 2 comes before 10, home before about, and
    // menu before footer, so the expected output can only come from sorting.
    ASSERT_TRUE(store->LoadTranslations({
        row(2, "Backend", "be", "message_ok", "OK"),
        row(2, "Backend", "error", "err_x", "X"),
        row(2, "Frontend", "menu", "home", "Home"),
        row(2, "Frontend", "menu", "about", "About"),
        row(2, "Frontend", "footer", "copy", "C"),
        row(10, "Frontend", "menu", "home", "Start"),
    }));
    struct Case {
        uint64_t lang;
        std::string scope;
        std::vector<std::string> components;
        std::string json;  // empty: the call fails
    };
    const std::string lang10 = R"("10":{"Frontend":{"menu":{"home":"Start"}}})";
    const std::string backend2 = R"("Backend":{"be":{"message_ok":"OK"},"error":{"err_x":"X"}})";
    const std::string footer = R"("footer":{"copy":"C"})";
    const std::string menu = R"("menu":{"about":"About","home":"Home"})";
    const std::string frontend2 = R"("Frontend":{)" + footer + "," + menu + "}";
    // Languages are sorted as text too, which puts "10" before "2".
    const std::string all = "{" + lang10 + R"(,"2":{)" + backend2 + "," + frontend2 + "}}";
    // An empty scope selects the whole language and ignores the components. With a scope, a single
    // unknown component fails the entire call: be exists in Backend but not in Frontend.
    // "menu,footer" is taken as one name and is not split, and the order in which components are
    // requested does not affect the output.
    const Case cases[] = {
        {0, "", {}, all},
        {0, "Nope", {"nope"}, all},  // language 0: scope and components are ignored
        {10, "", {"ignored"}, "{" + lang10 + "}"},
        {2, "Frontend", {}, R"({"2":{)" + frontend2 + "}}"},
        {2, "Frontend", {"menu"}, R"({"2":{"Frontend":{)" + menu + "}}}"},
        {2, "Frontend", {"menu", "footer"}, R"({"2":{)" + frontend2 + "}}"},
        {2, "Frontend", {"menu", "be"}, ""},
        {2, "Frontend", {"menu,footer"}, ""},
        {2, "Other", {}, ""},
        {3, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lang << " " << c.scope << " " << c.components.size());
        auto got = store->GetTranslations(c.lang, c.scope, c.components);
        if (c.json.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), "invalid translation arguments");
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(toJSON(*got), c.json);
        }
    }
}

TEST(TranslationsStore, ResultsShareTheTablesOfTheCache) {
    auto store = i18n::newTranslationsStore();
    ASSERT_TRUE(store->LoadTranslations({row(1, "Frontend", "menu", "home", "Home")}));
    auto table = store->Snapshot();
    // These references point into the snapshot, so table has to live until the last comparison.
    const auto& scopes = table->at(1);
    const auto& components = scopes->at("Frontend");
    const auto& keys = components->at("menu");

    // The comparisons are between pointers, so an equal copy would fail. The narrower the
    // selection, the deeper the shared level: all scopes of a language, then the components of one
    // scope, then the keys of one component.
    EXPECT_EQ(store->GetTranslations(0, "", {})->Languages.at(1), scopes);
    EXPECT_EQ(store->GetTranslations(1, "", {})->Languages.at(1), scopes);
    EXPECT_EQ(store->GetTranslations(1, "Frontend", {})->Languages.at(1)->at("Frontend"), components);
    EXPECT_EQ(store->GetTranslations(1, "Frontend", {"menu"})->Languages.at(1)->at("Frontend")->at("menu"), keys);
}

// T_ and T_id work on the process-wide store.
class Translate : public testing::Test {
  protected:
    void SetUp() override {
        // The Frontend row has the same component and key as a Backend one, so a lookup in the
        // wrong scope would return its text. Language 2 holds a single key.
        ASSERT_TRUE(i18n::TransStore().LoadTranslations({
            row(1, "Backend", "be", "message_ok", "Success"),
            row(1, "Backend", "be", "percent", "100%% done"),
            row(1, "Backend", "be", "empty", std::nullopt),
            row(1, "Backend", "be", "greet", "Hello %s, you have %d new"),
            row(1, "Backend", "error", "err_invalid_body", "Invalid body"),
            row(1, "Backend", "auth", "with.dot", "Second dot kept"),
            row(1, "Frontend", "be", "message_ok", "Not the backend"),
            row(2, "Backend", "be", "message_ok", "Sukces"),
        }));
    }
    void TearDown() override { ASSERT_TRUE(i18n::TransStore().LoadTranslations({})); }
};

TEST_F(Translate, SplitsTheKeyAndFallsBackToIt) {
    // The key is split at its first dot into component and key, so "auth.with.dot" looks up
    // "with.dot" in auth. Without a dot the component is be. When nothing is found, or either half
    // is empty, the whole input comes back unchanged. The percent case shows that a found text is
    // formatted even without arguments, turning %% into %.
    const std::pair<std::string, std::string> cases[] = {
        {"message_ok", "Success"},
        {"error.err_invalid_body", "Invalid body"},
        {"auth.with.dot", "Second dot kept"},
        {"percent", "100% done"},
        {"empty", ""},  // NULL text: empty, not the key
        {"message_nok", "message_nok"},
        {"be.message_ok", "Success"},
        {".message_ok", ".message_ok"},
        {"error.", "error."},
        {"", ""},
        {"nope.message_ok", "nope.message_ok"},
    };
    testctx::FakeCtx c;
    c.SetLocal("langID", uint64_t{1});
    for (const auto& [key, text] : cases) {
        EXPECT_EQ(i18n::T_(c, key), text) << key;
        EXPECT_EQ(i18n::T_id(1, key), text) << key;
    }
    EXPECT_EQ(i18n::T_id(2, "message_ok"), "Sukces");
    EXPECT_EQ(i18n::T_id(3, "message_ok"), "message_ok");
}

TEST_F(Translate, NeedsAnUnsignedLanguageID) {
    // Only a uint64_t other than zero is accepted. The remaining values equal 1 in other types and
    // are not converted, so the key comes back as if no language were set.
    std::vector<std::pair<std::string, std::any>> values = {
        {"uint64_t 0", uint64_t{0}}, {"int64_t 1", int64_t{1}},  {"int 1", 1},
        {"uint32_t 1", uint32_t{1}}, {"text", std::string("1")},
    };
    for (auto& [name, value] : values) {
        testctx::FakeCtx c;
        c.SetLocal("langID", value);
        EXPECT_EQ(i18n::T_(c, "message_ok"), "message_ok") << name;
    }
    testctx::FakeCtx none;
    EXPECT_EQ(i18n::T_(none, "message_ok"), "message_ok");
}

TEST_F(Translate, FormatsTheFoundTextOnly) {
    // Arguments are texts whatever the placeholder, so %d takes "3" as it is. Too few or too many
    // arguments do not fail; the result carries a MISSING or EXTRA marker instead.
    EXPECT_EQ(i18n::T_id(1, "greet", {"Ann", "3"}), "Hello Ann, you have 3 new");
    EXPECT_EQ(i18n::T_id(1, "greet", {"Ann"}), "Hello Ann, you have %!d(MISSING) new");
    EXPECT_EQ(i18n::T_id(1, "message_ok", {"x"}), "Success%!(EXTRA x)");
    EXPECT_EQ(i18n::T_id(1, "missing %% key", {"x"}), "missing %% key");  // a key comes back unformatted
    EXPECT_EQ(i18n::Format("50%% off, %s%%", {"now"}), "50% off, now%");
    // A lone percent sign at the end has no verb to apply and is kept.
    EXPECT_EQ(i18n::Format("trailing %", {}), "trailing %");
}

}  // namespace
