#pragma once
// The database layer's logs: failed statements and ORM errors on standard output, driver notes on
// standard error. Internal to platform/sql.

#include <chrono>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.hpp"
#include "platform/timefmt/zone.hpp"

namespace sql::detail {

// t as local calendar time and milliseconds, rounded to the nearest millisecond (a half rounds up), the
// one precision every time value is stored and logged with.
struct LocalMillis {
    timefmt::CivilTime civil;
    int millis = 0;
};
LocalMillis ToLocalMillis(Time t);

// Local "YYYY-MM-DD HH:MM:SS.mmm" (milliseconds trimmed of trailing zeros, the dot too when all are zero).
std::string FormatLocal(Time t);

// The statement with each "?" outside quotes replaced by its value as a literal; secrets become ***, and so
// do personal values with `mask_personal`. A text value shows at most its first logging::kValueBytes bytes,
// then its length, and its control characters escaped.
std::string Explain(std::string_view statement, const std::vector<Param>& params, bool mask_personal = false);

// text with every occurrence of a secret value (and of a personal one with `mask_personal`) as ***: a server's
// error message may quote the value it refused.
std::string Redact(std::string text, const std::vector<Param>& params, bool mask_personal = false);

// "\r\n<date time> <file:line> <error>\n[<ms>ms] [rows:<n|->] <statement with values>\n", coloured.
std::string StatementEntry(std::source_location where, std::string_view error, std::chrono::nanoseconds elapsed,
                           std::optional<uint64_t> rows, std::string_view statement, const std::vector<Param>& params);
void LogStatement(std::source_location where, std::string_view error, std::chrono::nanoseconds elapsed,
                  std::optional<uint64_t> rows, std::string_view statement, const std::vector<Param>& params);

// "[mysql] <date time> <file:line>: <message>" on standard error.
void LogDriver(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace sql::detail
