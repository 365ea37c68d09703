/*
 * Turns time points and durations into text and parses durations and HTTP dates back. Local
 * formats split the time into whole seconds and nanoseconds, then take the calendar fields from
 * the process's Zone; HTTP dates go through the C library's UTC conversions instead. Duration text
 * is built from the end of a buffer towards its front, because digits come out least significant
 * first, so the units are written in reverse order. Bad input to a parser comes back as an error
 * or an empty optional.
 */
#include "platform/timefmt/timefmt.hpp"

#include <time.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "platform/timefmt/zone.hpp"

namespace timefmt {

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed, into the tail of buf; returns the new start.
// This is the formatting of Go's Duration.String.
int formatFraction(char* buf, int w, uint64_t v, int prec, uint64_t& rest) {
    // Stays false while only trailing zeros have been seen; from the first non-zero digit on,
    // inner zeros are written too. With v = 1500000000 and prec = 9, eight zeros are skipped, ".5"
    // is written and rest becomes 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    rest = v;
    return w;
}

int formatInt(char* buf, int w, uint64_t v) {
    // Zero needs its own case, since the loop below would write no digit for it; "1m0s" depends on
    // this.
    if (v == 0) {
        buf[--w] = '0';
    } else {
        while (v > 0) {
            buf[--w] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    }
    return w;
}

// Seconds and nanoseconds since the epoch, floored so that the nanoseconds are never negative.
void split(Clock::time_point t, int64_t& secs, int64_t& nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    secs = ns / 1000000000;
    nanos = ns % 1000000000;
    // Integer division truncates towards zero, so a time before the epoch leaves a negative
    // remainder: -1 ns gives 0 s and -1 ns, corrected here to -1 s and 999999999 ns.
    if (nanos < 0) {
        nanos += 1000000000;
        --secs;
    }
}

CivilTime localCivil(Clock::time_point t) {
    int64_t secs = 0, nanos = 0;
    split(t, secs, nanos);
    return Zone::Local().ToLocal(secs).civil;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    // The longest text, "-2562047h47m16.854775808s", has 25 characters, so w cannot run below
    // zero.
    char buf[32];
    int w = sizeof buf;
    int64_t n = d.count();
    bool neg = n < 0;
    // Negating the smallest int64_t would overflow. Adding 1 before the negation, and 1 again once
    // the value is unsigned, yields its magnitude 2^63.
    uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
    if (u < 1000000000ULL) {
        int prec = 0;
        buf[--w] = 's';
        // Keeps the byte in front of the 's' free for the unit's prefix, which the branches below
        // fill in.
        --w;
        if (u == 0) {
            return "0s";
        } else if (u < 1000ULL) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1000000ULL) {
            prec = 3;
            // "µ" is two bytes in UTF-8.
            w--;
            std::memcpy(&buf[w], "\xC2\xB5", 2);
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        // The value goes in by copy and the whole part comes back by reference, so u can serve as
        // both. For 52100 ns, prec = 3 writes ".1" and leaves 52 for formatInt.
        w = formatFraction(buf, w, u, prec, u);
        w = formatInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = formatFraction(buf, w, u, 9, u);
        // From here u counts whole seconds. Once a larger unit is needed the smaller ones are
        // written even when zero, so 3600 s becomes "1h0m0s".
        w = formatInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = formatInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = formatInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    const std::string original(text);
    auto invalid = [&] { return errors::Error::New("time: invalid duration \"" + original + "\""); };
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // The sign is already removed, so "-0" and "+0" pass as well; any other number needs a unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid();
    // The magnitude of the smallest int64_t, one more than the largest. Whether a total of exactly
    // 2^63 is accepted depends on the sign and is decided at the end.
    constexpr uint64_t kMax = uint64_t{1} << 63;
    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        uint64_t whole = 0;
        size_t i = 0;
        bool overflow = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Tested before the multiplication, which could wrap around in 64 bits. The flag stays
            // set, because a wrapped value may look small again in later rounds.
            if (whole > (kMax - 1) / 10) overflow = true;
            whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
            if (whole > kMax) overflow = true;
            ++i;
        }
        if (overflow) return invalid();
        bool hadWhole = i > 0;
        uint64_t frac = 0;
        double scale = 1;
        bool hadFrac = false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            size_t start = i;
            bool fracOverflow = false;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                if (!fracOverflow) {
                    if (frac > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
                        fracOverflow = true;  // further digits cannot change the result
                    } else {
                        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
                        scale *= 10;
                    }
                }
                ++i;
            }
            hadFrac = i > start;
        }
        // Digits may be missing on one side of the point, as in "1.s" or ".5s", but not on both.
        if (!hadWhole && !hadFrac) return invalid();
        s.remove_prefix(i);
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
        if (u == 0) return errors::Error::New("time: missing unit in duration \"" + original + "\"");
        // The unit runs up to the next digit or point, so "1h30m" is read as 1 h and then 30 m.
        // Blanks are not skipped: "1 h" has the unknown unit " h".
        std::string_view unitText = s.substr(0, u);
        uint64_t unit = 0;
        if (unitText == "ns")
            unit = 1;
        else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs")
            unit = 1000;
        else if (unitText == "ms")
            unit = 1000000;
        else if (unitText == "s")
            unit = 1000000000ULL;
        else if (unitText == "m")
            unit = 60ULL * 1000000000ULL;
        else if (unitText == "h")
            unit = 3600ULL * 1000000000ULL;
        else
            return errors::Error::New("time: unknown unit \"" + std::string(unitText) + "\" in duration \"" + original +
                                      "\"");
        s.remove_prefix(u);
        // Compared by division, since the product itself could wrap around before it is checked.
        if (whole > kMax / unit) return invalid();
        uint64_t v = whole * unit;
        if (frac > 0) {
            // frac and scale grew together, so their quotient is the fraction: "1.25s" has frac =
            // 25 and scale = 100, which adds 250000000 ns to the whole second.
            v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
            if (v > kMax) return invalid();
        }
        total += v;
        if (total > kMax) return invalid();
    }
    // 2^63 does not fit a positive int64_t, so it cannot be cast and negated like the others and
    // maps straight to the minimum.
    if (neg)
        return std::chrono::nanoseconds(total == kMax ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(total));
    if (total > kMax - 1) return invalid();
    return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string LogDateTime(Clock::time_point t) {
    const CivilTime c = localCivil(t);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string TimeOfDay(Clock::time_point t) {
    const CivilTime c = localCivil(t);
    return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

std::string RFC3339(Clock::time_point t, bool fractional) {
    int64_t secs = 0, nanos = 0;
    split(t, secs, nanos);
    const LocalTime local = Zone::Local().ToLocal(secs);
    const CivilTime& c = local.civil;
    // Written digit by digit: replies hold many of these (the language list up to three per language).
    // The clock's range (about 1678 to 2262) keeps the year at four digits.
    char text[40];
    char* out = text;
    // Writes exactly width digits from right to left, padded with zeros. Higher digits that do not
    // fit are dropped, so value must be below 10^width.
    auto put = [&out](long value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
        out += width;
    };
    put(c.year, 4);
    *out++ = '-';
    put(c.month, 2);
    *out++ = '-';
    put(c.day, 2);
    *out++ = 'T';
    put(c.hour, 2);
    *out++ = ':';
    put(c.minute, 2);
    *out++ = ':';
    put(c.second, 2);
    if (fractional && nanos != 0) {
        // Each trailing zero removed also takes away one place, so leading zeros survive: 5000000
        // ns becomes 5 with digits = 3 and is written as ".005". The loop ends because nanos is
        // not zero.
        int digits = 9;
        while (nanos % 10 == 0) {
            nanos /= 10;
            --digits;
        }
        *out++ = '.';
        put(static_cast<long>(nanos), digits);
    }
    long offset = local.offset;
    if (offset == 0) {
        *out++ = 'Z';
    } else {
        *out++ = offset < 0 ? '-' : '+';
        // The sign is already written, so hours and minutes come from the magnitude: -12600 gives
        // "-03:30".
        if (offset < 0) offset = -offset;
        put(offset / 3600, 2);
        *out++ = ':';
        put((offset % 3600) / 60, 2);
    }
    return std::string(text, out);
}

std::string HTTPDate(Clock::time_point t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t secs = 0, nanos = 0;
    split(t, secs, nanos);
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
    // strptime needs a terminated string, which a string_view does not promise.
    std::string s(text);
    static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                               "%a %b %e %H:%M:%S %Y"};
    for (const char* f : kFormats) {
        // Fresh for each format, so that fields set by a failed attempt do not carry over into the
        // next.
        struct tm tm {};
        const char* end = strptime(s.c_str(), f, &tm);
        // The whole text must match, so anything after the date fails the format. timegm reads the
        // fields as UTC, whatever the local zone is.
        if (end != nullptr && *end == '\0') return FromUnixTime(timegm(&tm));
    }
    return std::nullopt;
}

std::optional<Clock::time_point> FromUnixTime(int64_t seconds, int64_t nanoseconds) {
    // The count below is in nanoseconds; a clock with another tick stops the build here and does
    // not give wrong times.
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    int64_t count = 0;
    // Signed overflow would be undefined, so both steps report it instead: 9223372037 seconds
    // already exceed the range.
    if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &count) ||
        __builtin_add_overflow(count, nanoseconds, &count))
        return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(count));
}

}  // namespace timefmt
