/*
 * Pins how a language id is parsed and which bytes the reply envelope produces for plain lists,
 * language lists and translation tables. The envelope tests write a reply to a fake request and
 * compare its body either with a literal or with the same envelope turned into a JSON value and
 * serialised. The second way holds two writers to the same output for awkward input; a literal at
 * the end fixes the translation form itself.
 */
#include "app/delivery/web/api/languages.hpp"

#include <gtest/gtest.h>

#include "app/utils/i18n/store.hpp"
#include "app/utils/nullable/nullable.hpp"
#include "app/utils/response/response.hpp"
#include "app/view/language.hpp"
#include "platform/json/json.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

TEST(TranslationsLangID, SignedDecimalTakenAsUnsigned) {
    // The number is limited to the signed 64-bit range first and then reinterpreted as unsigned.
    // So "-1" becomes 2^64 - 1, anything above the range becomes 2^63 - 1 and anything below it
    // 2^63. Text that is not wholly a number gives 0, which a caller cannot tell from a real "0".
    const std::pair<std::string, uint64_t> cases[] = {
        {"0", 0},
        {"2", 2},
        {"+2", 2},
        {"007", 7},
        {"-1", UINT64_MAX},
        {"-2", UINT64_MAX - 1},
        {"9223372036854775807", 9223372036854775807ULL},
        {"9223372036854775808", 9223372036854775807ULL},  // past the signed range: the largest value
        {"99999999999999999999999", 9223372036854775807ULL},
        {"-9223372036854775808", 9223372036854775808ULL},
        {"-99999999999999999999999", 9223372036854775808ULL},  // the smallest value
        {"abc", 0},
        {"2x", 0},
        {" 2", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"1_000", 0},
        {"0x10", 0},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(api::parseTranslationsLangID(text), id) << text;
}

TEST(Envelope, MembersAreWrittenOnlyWhenSet) {
    struct Case {
        const char* name;
        response::Response<std::vector<std::string>> envelope;
        std::string json;
    };
    // For items and count it matters whether they are set, not what they hold: an empty list and a
    // count of 0 are both written. The message is left out when it is empty, so an envelope with
    // nothing set is "{}".
    const Case cases[] = {
        {"all",
         {"ok", nullable::GetNil(std::vector<std::string>{"a"}), nullable::GetNil(int64_t{1})},
         R"({"message":"ok","items":["a"],"count":1})"},
        {"count 0 and empty items",
         {"ok", nullable::GetNil(std::vector<std::string>{}), nullable::GetNil(int64_t{0})},
         R"({"message":"ok","items":[],"count":0})"},
        {"empty message", {"", std::nullopt, std::nullopt}, "{}"},
        {"message only", {"<nok>", std::nullopt, std::nullopt}, R"({"message":"\u003cnok\u003e"})"},
    };
    for (const auto& c : cases) {
        testctx::FakeCtx ctx;
        auto made = response::Make(ctx, 418, c.envelope.Items, c.envelope.Count, c.envelope.Message);
        // The status is checked before Write runs, because Make is the call that has to set it.
        EXPECT_EQ(ctx.status, 418) << c.name;
        ASSERT_TRUE(response::Write(ctx, made)) << c.name;
        EXPECT_EQ(ctx.responseBody, c.json) << c.name;
        EXPECT_EQ(ctx.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    }
}

// Language lists are written as text, without a value; the bytes are those of the value's form.
TEST(Envelope, LanguageListsAsTextAreTheValueForm) {
    using namespace std::chrono_literals;
    const auto at = std::chrono::system_clock::time_point(1721043930s);
    view::Language plain;
    plain.ID = 1;
    plain.CreatedAt = at;
    plain.Name = "English";
    plain.ISOCode = "en";
    view::Language odd;
    odd.ID = UINT64_MAX;
    // Nine fraction digits here, a half second in UpdatedAt and none in the plain language make
    // both writers handle fractions of different lengths.
    odd.CreatedAt = at + 123456789ns;
    odd.UpdatedAt = at + 500ms;
    // The epoch is a set value and must not be mistaken for an absent deletion time.
    odd.DeletedAt = std::chrono::system_clock::time_point{};
    // The bytes E2 80 A8 are U+2028, a line separator that JSON allows unescaped; the flag below
    // holds its neighbour U+2029. Quotes, a backslash, control characters, markup and a four-byte
    // emoji cover the other escaping paths.
    odd.Name = "say \"hi\" \\ <b>&\n\x01 \xE2\x80\xA8 zażółć 🦊";
    odd.LangCode = "</script>";
    odd.DateFormat = "d/m/Y H:i:s";
    odd.DateFormatShort = "d/m/Y";
    odd.RTL = true;
    odd.IsDefault = true;
    odd.Active = false;
    odd.Flag = "\xE2\x80\xA9";

    struct Case {
        const char* name;
        response::Response<std::vector<view::Language>> envelope;
    };
    const Case cases[] = {
        {"two languages", {"ok <1>", std::vector<view::Language>{plain, odd}, int64_t{2}}},
        {"no language", {"ok", std::vector<view::Language>{}, int64_t{0}}},
        {"message only", {"nok", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        testctx::FakeCtx ctx;
        ASSERT_TRUE(response::Write(ctx, c.envelope)) << c.name;
        // Equality shows that the two writers agree, not that the form itself is right.
        EXPECT_EQ(ctx.responseBody, json::Serialize(response::ToJSON(c.envelope))) << c.name;
    }
}

// Translation tables are written as text, without a value; the bytes are those of the value's form.
TEST(Envelope, TranslationTablesAsTextAreTheValueForm) {
    i18n::TranslationResponse table;
    auto keys = std::make_shared<i18n::KeyTable>(i18n::KeyTable{
        {"plain", "Home"},
        {"quote\"", "say \"hi\" \\ back\nnext\x01"},
        {"<tag>", "a & b \xE2\x80\xA8 🦊 zażółć"},
        {"", ""},
    });
    // Both components share one key table, so its text has to appear twice in the output.
    auto components = std::make_shared<i18n::ComponentTable>(i18n::ComponentTable{{"menu", keys}, {"be", keys}});
    auto scopes = std::make_shared<i18n::ScopeTable>(i18n::ScopeTable{{"Frontend", components}});
    table.Languages = {{10, scopes}, {2, scopes}};

    struct Case {
        const char* name;
        response::Response<i18n::TranslationResponse> envelope;
    };
    const Case cases[] = {
        {"table", {"loaded <ok>", table, std::nullopt}},
        {"empty table and a count", {"m", i18n::TranslationResponse{}, int64_t{-3}}},
        {"message only", {"nok", std::nullopt, std::nullopt}},
        {"nothing", {"", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        testctx::FakeCtx ctx;
        ASSERT_TRUE(response::Write(ctx, c.envelope)) << c.name;
        EXPECT_EQ(ctx.responseBody, json::Serialize(response::ToJSON(c.envelope))) << c.name;
        EXPECT_EQ(ctx.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    }
    testctx::FakeCtx ctx;
    ASSERT_TRUE(response::Write(ctx, response::Response<i18n::TranslationResponse>{"", table, std::nullopt}));
    // Keys come out in byte order, not in the order listed above: the empty key, "<tag>", "plain",
    // then the one with a quote.
    const std::string texts = R"({"":"","\u003ctag\u003e":"a \u0026 b \u2028 🦊 zażółć","plain":"Home",)"
                              R"("quote\"":"say \"hi\" \\ back\nnext\u0001"})";
    const std::string language = R"({"Frontend":{"be":)" + texts + R"(,"menu":)" + texts + "}}";
    // Language ids become member names and are ordered as text, so "10" stands before "2". The
    // empty message and the unset count leave no trace.
    EXPECT_EQ(ctx.responseBody, R"({"items":{"10":)" + language + R"(,"2":)" + language + "}}");
}

}  // namespace
