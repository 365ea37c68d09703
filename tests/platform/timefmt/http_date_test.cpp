#include "platform/timefmt/timefmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace {

TEST(ParseHTTPDate, ThreeFormsAndTheRangeOfATimePoint) {
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;  // since the epoch; nullopt: treated as absent
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        // The outermost whole seconds a nanosecond count holds.
        {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},
        {"Tue, 21 Sep 1677 00:12:44 GMT", -9223372036},
        // One second further, and far beyond: not representable.
        {"Fri, 11 Apr 2262 23:47:17 GMT", std::nullopt},
        {"Tue, 21 Sep 1677 00:12:43 GMT", std::nullopt},
        {"Mon, 21 Dec 26 10:35:53 GMT", std::nullopt},  // a two-digit year read as the year 26
        {"Sat, 01 Jan 1600 00:00:00 GMT", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
        {"Sat Jan  1 00:00:00 1600", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = timefmt::ParseHTTPDate(c.text);
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
        if (parsed) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count(), *c.seconds);
        }
    }
}

}  // namespace
