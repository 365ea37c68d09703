/*
 * Pins down how restricted::parseSignedAsUnsigned reads decimal text: a value in the signed 64-bit
 * range comes back as its two's complement bits in a uint64_t, and other text as nullopt.
 */
#include "app/delivery/web/api/restricted/productDescription.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseSignedAsUnsigned, Table) {
    const struct {
        const char* text;
        // nullopt means refused. "-1" becomes 2^64 - 1 and the smallest signed value becomes 2^63,
        // while 2^63 written without a minus is already out of range.
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-0", 0},
        {"007", 7},
        {"-1", ~uint64_t{0}},
        {"9223372036854775807", 9223372036854775807ull},
        {"-9223372036854775808", 9223372036854775808ull},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x1", std::nullopt},
        {"1_000", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restricted::parseSignedAsUnsigned(c.text), c.want) << '"' << c.text << '"';
    }
}

}  // namespace
