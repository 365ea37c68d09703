#include "platform/timefmt/zone.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace timefmt {

namespace {

// The table covers [kTableStart, kTableEnd): 1900-01-01 to 2100-01-01, UTC.
constexpr int64_t kTableStart = -2208988800;
constexpr int64_t kTableEnd = 4102444800;
constexpr int64_t kDay = 86400;
// No zone is a day and more away from UTC, so a local time this far inside the table has its instant inside.
constexpr int64_t kLocalMargin = 2 * kDay;

LocalTime fromTm(const struct tm& tm) {
    return {{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec},
            static_cast<int>(tm.tm_gmtoff)};
}

LocalTime cLibraryLocal(int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    return fromTm(tm);
}

int cLibraryOffset(int64_t unix_seconds) { return cLibraryLocal(unix_seconds).offset; }

// Seconds since the epoch of a calendar time read as UTC; out-of-range fields carry over as with mktime.
int64_t secondsOf(const CivilTime& c) {
    using namespace std::chrono;
    const int64_t months = int64_t{c.year} * 12 + (c.month - 1);
    const int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
    const auto m = static_cast<unsigned>(months - y * 12 + 1);
    const sys_days first{year{static_cast<int>(y)} / month{m} / 1};
    const int64_t days_since = first.time_since_epoch().count() + (int64_t{c.day} - 1);
    return days_since * kDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
}

CivilTime civilOf(int64_t seconds_as_utc) {
    using namespace std::chrono;
    const sys_seconds s{seconds{seconds_as_utc}};
    const sys_days d = floor<days>(s);
    const year_month_day ymd{d};
    const hh_mm_ss hms{s - d};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(hms.hours().count()),
            static_cast<int>(hms.minutes().count()),
            static_cast<int>(hms.seconds().count())};
}

}  // namespace

Zone Zone::FromCLibrary() {
    tzset();
    Zone zone;
    int offset = cLibraryOffset(kTableStart);
    zone.first_offset_ = offset;
    // Day steps; a step whose end has another offset is bisected to the second of the change, and the
    // walk goes on from there, so that several changes within one day are found one after the other.
    for (int64_t at = kTableStart; at < kTableEnd;) {
        const int64_t next = std::min(at + kDay, kTableEnd);
        if (cLibraryOffset(next) == offset) {
            at = next;
            continue;
        }
        int64_t same = at, other = next;
        while (other - same > 1) {
            const int64_t mid = same + (other - same) / 2;
            (cLibraryOffset(mid) == offset ? same : other) = mid;
        }
        const int changed = cLibraryOffset(other);
        const int64_t local_at = other + std::max(offset, changed);
        if (!zone.changes_.empty() && local_at <= zone.changes_.back().local_at) zone.local_ordered_ = false;
        zone.changes_.push_back({other, local_at, changed});
        offset = changed;
        at = other;
    }
    return zone;
}

const Zone& Zone::Local() {
    static const Zone zone = FromCLibrary();
    return zone;
}

LocalTime Zone::ToLocal(int64_t unix_seconds) const {
    if (unix_seconds < kTableStart || unix_seconds >= kTableEnd) return cLibraryLocal(unix_seconds);
    auto after = std::upper_bound(changes_.begin(), changes_.end(), unix_seconds,
                                  [](int64_t t, const Change& c) { return t < c.at; });
    const int offset = after == changes_.begin() ? first_offset_ : std::prev(after)->offset;
    return {civilOf(unix_seconds + offset), offset};
}

int64_t Zone::ToUnix(const CivilTime& local) const {
    const int64_t as_utc = secondsOf(local);
    if (!local_ordered_ || as_utc < kTableStart + kLocalMargin || as_utc >= kTableEnd - kLocalMargin) {
        struct tm tm {};
        tm.tm_year = local.year - 1900;
        tm.tm_mon = local.month - 1;
        tm.tm_mday = local.day;
        tm.tm_hour = local.hour;
        tm.tm_min = local.minute;
        tm.tm_sec = local.second;
        tm.tm_isdst = -1;
        return static_cast<int64_t>(mktime(&tm));
    }
    // Before a change's local_at the offset before it holds: in a gap that reads the skipped time with the
    // old offset, in an overlap it picks the first occurrence.
    auto after = std::upper_bound(changes_.begin(), changes_.end(), as_utc,
                                  [](int64_t t, const Change& c) { return t < c.local_at; });
    const int offset = after == changes_.begin() ? first_offset_ : std::prev(after)->offset;
    return as_utc - offset;
}

}  // namespace timefmt
