#include "platform/timefmt/zone.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/timefmt/timefmt.hpp"

namespace {

using namespace std::chrono_literals;
using timefmt::CivilTime;
using timefmt::LocalTime;
using timefmt::Zone;

// The process zone of this binary is fixed before any test runs; the tests below change TZ only for the
// zones they build themselves.
const bool kProcessZoneIsWarsaw = [] {
    setenv("TZ", "Europe/Warsaw", 1);
    tzset();
    (void)Zone::Local();
    return true;
}();

struct Setting {
    const char* name;
    std::optional<const char*> tz;  // nullopt: TZ unset, the system's /etc/localtime
};

const Setting kSettings[] = {
    {"UTC", "UTC"},
    {"Warsaw", "Europe/Warsaw"},
    {"New York", "America/New_York"},
    {"Kolkata, half-hour offset", "Asia/Kolkata"},
    {"Lord Howe, half-hour summer time", "Australia/Lord_Howe"},
    {"POSIX rule", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"unset", std::nullopt},
};

// Sets TZ for the C library, restoring it afterwards.
class WithTZ {
  public:
    explicit WithTZ(std::optional<const char*> tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        if (tz) {
            setenv("TZ", *tz, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ~WithTZ() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

auto fields(const LocalTime& t) {
    const CivilTime& c = t.civil;
    return std::make_tuple(c.year, c.month, c.day, c.hour, c.minute, c.second, t.offset);
}

std::string text(const CivilTime& c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

constexpr int64_t k2024 = 1704067200;  // 2024-01-01T00:00:00Z
constexpr int64_t k2025 = 1735689600;

// Every quarter hour of 2024 and the seconds on both sides (every change of these zones in 2024 falls on a
// quarter hour, UTC), a sweep over the table's years and a few instants beyond it.
std::vector<int64_t> instants() {
    std::vector<int64_t> out;
    for (int64_t t = k2024; t < k2025; t += 900) out.insert(out.end(), {t - 1, t, t + 1});
    for (int64_t t = -2208988800; t < 4102444800; t += 3 * 86400 + 3607) out.push_back(t);
    out.insert(out.end(), {-2208988801, -2208988800, 4102444799, 4102444800, -4102444800, 7258118400, 0, -1});
    return out;
}

TEST(Zone, ToLocalAgreesWithTheCLibrary) {
    const std::vector<int64_t> all = instants();
    for (const Setting& s : kSettings) {
        WithTZ tz(s.tz);
        const Zone zone = Zone::FromCLibrary();
        int failures = 0;
        for (int64_t t : all) {
            const time_t tt = static_cast<time_t>(t);
            struct tm tm {};
            localtime_r(&tt, &tm);
            const LocalTime expected{{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec},
                                     static_cast<int>(tm.tm_gmtoff)};
            const LocalTime got = zone.ToLocal(t);
            if (fields(got) != fields(expected) && ++failures <= 5) {
                ADD_FAILURE() << s.name << " at " << t << ": " << text(got.civil) << " " << got.offset << ", expected "
                              << text(expected.civil) << " " << expected.offset;
            }
        }
        EXPECT_EQ(failures, 0) << s.name;
    }
}

// mktime reads a local time that occurs twice with the offset of its previous call; calling it first for the
// same time a day earlier makes it take the offset before the change, which the zone always does.
int64_t primedMktime(const CivilTime& c) {
    for (int day : {c.day - 1, c.day}) {
        struct tm tm {};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        if (day == c.day) return t;
    }
    return -1;
}

TEST(Zone, ToUnixAgreesWithMktime) {
    // Every local quarter hour of 2024 (so every skipped and every repeated time of these zones), a sweep over
    // the table's years, times beyond it, and fields out of range.
    auto civil = [](int64_t t) {
        const time_t tt = static_cast<time_t>(t);
        struct tm tm {};
        gmtime_r(&tt, &tm);
        return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    };
    std::vector<CivilTime> locals;
    for (int64_t t = k2024; t < k2025; t += 900) locals.push_back(civil(t));
    for (int64_t t = -2208988800 + 2 * 86400; t < 4102444800; t += 5 * 86400 + 3661) locals.push_back(civil(t));
    locals.insert(locals.end(), {{1850, 6, 1, 12, 0, 0},
                                 {1900, 1, 1, 0, 0, 0},
                                 {2099, 12, 31, 23, 59, 59},
                                 {2150, 6, 1, 12, 0, 0},
                                 {2024, 2, 30, 25, 61, 61},
                                 {2024, 13, 1, 0, 0, 0},
                                 {2024, 0, 0, 0, 0, 0},
                                 {2024, 3, 31, -1, 0, 0}});
    for (const Setting& s : kSettings) {
        WithTZ tz(s.tz);
        const Zone zone = Zone::FromCLibrary();
        int failures = 0;
        for (const CivilTime& c : locals) {
            const int64_t expected = primedMktime(c);
            const int64_t got = zone.ToUnix(c);
            if (got != expected && ++failures <= 5) {
                ADD_FAILURE() << s.name << " at " << text(c) << ": " << got << ", expected " << expected;
            }
        }
        EXPECT_EQ(failures, 0) << s.name;
    }
}

TEST(Zone, ChangesOfSummerTime) {
    struct Case {
        const char* name;
        const char* tz;
        CivilTime local;
        int64_t unix_seconds;
        int offset;  // of the instant
    } cases[] = {
        {"Warsaw summer", "Europe/Warsaw", {2024, 7, 1, 2, 0, 0}, 1719792000, 7200},
        {"Warsaw winter", "Europe/Warsaw", {2024, 1, 1, 1, 0, 0}, 1704067200, 3600},
        {"Warsaw skipped 02:30 is 03:30 summer time", "Europe/Warsaw", {2024, 3, 31, 2, 30, 0}, 1711848600, 7200},
        {"Warsaw repeated 02:30 is the summer one", "Europe/Warsaw", {2024, 10, 27, 2, 30, 0}, 1729989000, 7200},
        {"Warsaw 03:00 after the repeat", "Europe/Warsaw", {2024, 10, 27, 3, 0, 0}, 1729994400, 3600},
        {"New York skipped 02:30", "America/New_York", {2024, 3, 10, 2, 30, 0}, 1710055800, -4 * 3600},
        {"New York repeated 01:30 is the summer one",
         "America/New_York",
         {2024, 11, 3, 1, 30, 0},
         1730611800,
         -4 * 3600},
        {"Lord Howe repeated 01:45", "Australia/Lord_Howe", {2024, 4, 7, 1, 45, 0}, 1712414700, 11 * 3600},
    };
    for (const Case& c : cases) {
        WithTZ tz(c.tz);
        const Zone zone = Zone::FromCLibrary();
        EXPECT_EQ(zone.ToUnix(c.local), c.unix_seconds) << c.name;
        EXPECT_EQ(zone.ToLocal(c.unix_seconds).offset, c.offset) << c.name << " (is the zone data installed?)";
    }
}

TEST(LocalTimeTexts, WrittenInTheProcessZone) {
    const auto summer = std::chrono::system_clock::from_time_t(1721043930);  // 2024-07-15 13:45:30 in Warsaw
    const auto winter = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01 01:00:00
    EXPECT_EQ(timefmt::RFC3339(summer + 500ms, true), "2024-07-15T13:45:30.5+02:00");
    EXPECT_EQ(timefmt::RFC3339(summer + 123456789ns, false), "2024-07-15T13:45:30+02:00");
    EXPECT_EQ(timefmt::RFC3339(winter - 1ns, true), "2024-01-01T00:59:59.999999999+01:00");
    EXPECT_EQ(timefmt::RFC3339(summer, true), "2024-07-15T13:45:30+02:00");
    EXPECT_EQ(timefmt::RFC3339(summer + 1ns, true), "2024-07-15T13:45:30.000000001+02:00");
    EXPECT_EQ(timefmt::RFC3339(summer + 120ms, true), "2024-07-15T13:45:30.12+02:00");
    EXPECT_EQ(timefmt::RFC3339(std::chrono::system_clock::from_time_t(-2208988800), true),
              "1900-01-01T01:24:00+01:24");  // local mean time before the zone's standard offsets
    EXPECT_EQ(timefmt::LogDateTime(winter), "2024/01/01 01:00:00");
    EXPECT_EQ(timefmt::TimeOfDay(summer + 999ms), "13:45:30");
}

}  // namespace
