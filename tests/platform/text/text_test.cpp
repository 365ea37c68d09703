/*
 * Checks the ASCII text helpers against fixed inputs: case conversion, hex digits, media types and
 * path segments. The tests share no state, and the table-driven ones stream the input so a failure
 * names its case.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, CaseHelpersTouchOnlyAscii) {
    EXPECT_EQ(text::AsciiLower("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
    EXPECT_EQ(text::AsciiUpper("starttls \xC3\xA4"), "STARTTLS \xC3\xA4");
    EXPECT_TRUE(text::EqualFold("Verified_Email", "verified_email"));
    EXPECT_FALSE(text::EqualFold("email", "emails"));
    EXPECT_FALSE(text::EqualFold("\xC3\x84", "\xC3\xA4"));
}

TEST(Text, HexDigitValueOfEitherCase) {
    std::string digits;
    for (char c : std::string_view("09afAF")) digits += std::to_string(text::HexDigitValue(c)) + " ";
    EXPECT_EQ(digits, "0 9 10 15 10 15 ");
    // Neighbours of the three accepted ranges, such as / just before 0 and : just after 9, plus a
    // byte that is negative where char is signed.
    for (char c : std::string_view("/:@G`g \x80")) EXPECT_EQ(text::HexDigitValue(c), -1) << int(c);
}

TEST(Text, MediaTypeDropsParametersAndCase) {
    struct Case {
        const char* content_type;
        const char* media_type;
    } cases[] = {
        {"application/json", "application/json"},
        {"Application/JSON; charset=utf-8", "application/json"},
        {"  multipart/form-data ; boundary=x", "multipart/form-data"},
        {"", ""},
        {";charset=utf-8", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::MediaType(c.content_type), c.media_type) << c.content_type;
}

// Dots pass through unencoded, so a segment that is only . or .. would keep its path meaning and
// gives nullopt, as does an empty one. Percent signs are encoded again: %2e becomes %252e.
TEST(Text, PathSegmentEncodesAllButUnreserved) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    } cases[] = {
        {"pl", "pl"},
        {"en-GB_x.~", "en-GB_x.~"},
        {"a/../b?c#d", "a%2F..%2Fb%3Fc%23d"},
        {"%2e%2E", "%252e%252E"},
        {std::string_view("\r\n \0\xC3\xA4", 6), "%0D%0A%20%00%C3%A4"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"...", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(text::PathSegment(c.in), c.out) << c.in;
}

}  // namespace
