#pragma once
// Time texts used across the system: durations ("1.5s", "52.1µs"), log stamps, RFC 3339 and HTTP dates.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace timefmt {

using Clock = std::chrono::system_clock;

// The shortest duration text: "0s", "52.1µs", "1.234567ms", "1.5s", "2m3.5s", "1h0m0s", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses one or more numbers with units ns, us, µs, ms, s, m, h (optional sign; "0" alone allowed).
// Fails on any other text or on overflow of the signed 64-bit nanosecond count.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LogDateTime(Clock::time_point t);
// "HH:MM:SS" in local time.
std::string TimeOfDay(Clock::time_point t);
// RFC 3339 in local time with its offset ("Z" for zero); fractional seconds only as far as non-zero
// when fractional is true, whole seconds otherwise.
std::string RFC3339(Clock::time_point t, bool fractional);
// IMF-fixdate in GMT, for example "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(Clock::time_point t);
// Parses an IMF-fixdate (also the obsolete RFC 850 and asctime forms); nullopt when it is none of them or
// names a time that FromUnixTime cannot represent.
std::optional<Clock::time_point> ParseHTTPDate(std::string_view text);

// The time `seconds` and `nanoseconds` after the epoch; nullopt when Clock cannot hold it (its nanosecond
// count spans only about the years 1678 to 2262).
std::optional<Clock::time_point> FromUnixTime(int64_t seconds, int64_t nanoseconds = 0);

}  // namespace timefmt
