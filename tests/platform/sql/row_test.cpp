/*
 * Checks how a one-column row turns its text into integers, booleans and local date-times. Each
 * table entry is wrapped in a fresh row, read back through the typed getters and compared, with
 * the input text printed on a mismatch.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/sql/sql.hpp"

namespace {

using namespace std::chrono_literals;

// An empty optional makes the column NULL, which differs from an empty string.
sql::Row rowOf(std::optional<std::string> value) {
    return sql::Row(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"v"}),
                    {std::move(value)});
}

sql::Time local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative flag lets mktime decide from the zone whether summer time applies.
    tm.tm_isdst = -1;
    return sql::Time(std::chrono::seconds(std::mktime(&tm)));
}

TEST(Row, NumbersFromTheirTextForms) {
    struct Case {
        std::optional<std::string> text;
        int64_t as_int;
        uint64_t as_uint;
        // Integers keep their 64 bits across signedness: "-1" reads unsigned as UINT64_MAX, and
        // that maximum reads signed as -1.
        bool as_bool;
    } cases[] = {
        {"42", 42, 42, true},        {"-1", -1, UINT64_MAX, true}, {"18446744073709551615", -1, UINT64_MAX, true},
        {"12.75", 12, 12, true},     {"0", 0, 0, false},           {"abc", 0, 0, false},
        {std::nullopt, 0, 0, false},
    };
    for (const auto& c : cases) {
        sql::Row r = rowOf(c.text);
        std::string name = c.text.value_or("NULL");
        EXPECT_EQ(r.Int("v"), c.as_int) << name;
        EXPECT_EQ(r.Uint("v"), c.as_uint) << name;
        EXPECT_EQ(r.Bool("v"), c.as_bool) << name;
    }
}

TEST(Row, DateTimesInLocalTime) {
    // Must precede the table, whose expected values already go through mktime.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct Case {
        const char* text;
        std::optional<sql::Time> expected;
    } cases[] = {
        {"2024-07-15 13:45:30", local(2024, 7, 15, 13, 45, 30)},
        {"2024-07-15 13:45:30.5", local(2024, 7, 15, 13, 45, 30) + 500ms},
        {"2024-01-02 03:04:05.123456", local(2024, 1, 2, 3, 4, 5) + 123456us},
        {"2024-01-02", local(2024, 1, 2, 0, 0, 0)},
        {"0000-00-00 00:00:00", std::nullopt},
        {"2024-01-02 03:04", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rowOf(std::string(c.text)).TimeOpt("v"), c.expected) << c.text;
    // Pins the helper itself: 13:45:30 at UTC+2 is 11:45:30 UTC.
    EXPECT_EQ(local(2024, 7, 15, 13, 45, 30).time_since_epoch(), std::chrono::seconds(1721043930)) << "summer time";
}

}  // namespace
