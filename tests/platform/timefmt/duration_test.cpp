/*
 * Pins down the text form of nanosecond durations in both directions, using tables of literal
 * values. Formatting is compared as exact text, parsing as exact nanosecond counts, and rejected
 * input must also produce an error that quotes it. Both directions are tested up to the limits of
 * a signed 64-bit count.
 */
#include "platform/timefmt/timefmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FormatDuration, ShortestText) {
    // Below one second a single smaller unit is used; from there on, lower units stay even when
    // zero, so 1h gives 1h0m0s. The minimum has a magnitude one above the maximum, so it cannot be
    // negated in int64_t.
    const std::vector<std::pair<nanoseconds, std::string>> cases = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\xC2\xB5s"},
        {52100ns, "52.1\xC2\xB5s"},
        {1234567ns, "1.234567ms"},
        {1500ms, "1.5s"},
        {123500ms, "2m3.5s"},
        {1h, "1h0m0s"},
        {-1s, "-1s"},
        {-1500us, "-1.5ms"},
        {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
        {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(timefmt::FormatDuration(d), want) << d.count();
}

TEST(ParseDuration, Accepts) {
    // Terms add up, so 0.5h30m is 30 + 30 minutes. Digits finer than a nanosecond are dropped:
    // 0.1ns gives 0.
    const std::vector<std::pair<std::string, nanoseconds>> cases = {
        {"0", 0ns},
        {"+0", 0ns},
        {"-0", 0ns},
        {"0s", 0ns},
        {"1h", 1h},
        {"60m", 1h},
        {"0.5h30m", 1h},
        {"1h30m15s", 1h + 30min + 15s},
        {"1.5s", 1500ms},
        {".5s", 500ms},
        {"1.s", 1s},
        {"-1.5s", -1500ms},
        {"+2ms", 2ms},
        {"100ns", 100ns},
        {"3us", 3us},
        {"3\xC2\xB5s", 3us},  // micro sign
        {"3\xCE\xBCs", 3us},  // Greek mu
        {"1.0000000001s", 1s},
        {"0.1ns", 0ns},
        {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
        {"-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<int64_t>::min())},
        {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
    };
    for (const auto& [text, want] : cases) {
        auto got = timefmt::ParseDuration(text);
        // A failed parse ends the whole test here, before got is dereferenced below.
        ASSERT_TRUE(got.ok()) << text << ": " << got.error().Message();
        EXPECT_EQ(got->count(), want.count()) << text;
    }
}

TEST(ParseDuration, Rejects) {
    // A number without a unit is accepted only for zero. The range is asymmetric: a final 808
    // nanoseconds overflows here but is valid with a minus sign.
    for (const char* text : {"",
                             "+",
                             "-",
                             "1",
                             "3600",
                             "s",
                             ".s",
                             ".",
                             "1x",
                             "1d",
                             "1h 2m",
                             " 1h",
                             "1h ",
                             "1hh",
                             "1_000s",
                             "--1s",
                             "2562047h47m16.854775808s",
                             "9223372036854775808ns",
                             "-9223372036854775809ns",
                             "99999999999999999999h"}) {
        auto got = timefmt::ParseDuration(text);
        EXPECT_FALSE(got.ok()) << text << " gave " << (got.ok() ? got->count() : 0);
        if (!got.ok()) {
            // The message must contain the complete input in double quotes, even when it is empty.
            EXPECT_NE(got.error().Message().find(std::string("\"") + text + "\""), std::string::npos) << text;
        }
    }
}

}  // namespace
