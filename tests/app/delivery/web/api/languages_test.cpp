#include "app/delivery/web/api/languages.hpp"

#include <gtest/gtest.h>

#include "app/utils/nullable/nullable.hpp"
#include "app/utils/response/response.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

TEST(TranslationsLangID, SignedDecimalTakenAsUnsigned) {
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
        EXPECT_EQ(ctx.status, 418) << c.name;
        ASSERT_TRUE(response::Write(ctx, made)) << c.name;
        EXPECT_EQ(ctx.responseBody, c.json) << c.name;
        EXPECT_EQ(ctx.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    }
}

}  // namespace
