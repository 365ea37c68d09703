/*
 * Builds the entries for failed statements, ORM errors and driver notes, as text or as JSON
 * according to logging::CurrentFormat(), asked anew for each entry. A failed statement goes from
 * LogStatement to StatementEntry, which has Explain put the bound values into the statement, and
 * the finished entry is then written in one call. Explain turns each value into a literal through
 * appendLiteral, where times pass through FormatLocal and so through the rounding of
 * ToLocalMillis. The one state kept between calls is the colour decision, taken once per process.
 */
#include "platform/sql/sqllog.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/log/log.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace sql {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kRed = "\033[31;1m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kBlue = "\033[34;1m";

// Always coloured, even into a file or a pipe, unless NO_COLOR asks for none.
bool colourful() {
    // The environment is read on the first call and the answer kept, so a later change of NO_COLOR
    // has no effect. An empty NO_COLOR counts as not set.
    static const bool colour = [] {
        const char* no_colour = std::getenv("NO_COLOR");
        return no_colour == nullptr || *no_colour == '\0';
    }();
    return colour;
}

// The sequence, or nothing when the log is uncoloured.
std::string_view paint(std::string_view sequence) { return colourful() ? sequence : std::string_view(); }

// The caller's file relative to the source tree, and its line.
std::string location(std::source_location where, bool short_file = false) {
    std::string_view file = where.file_name();
#ifdef KELT_SOURCE_PREFIX
    constexpr std::string_view prefix = KELT_SOURCE_PREFIX;
    // A path that doesn't start with the prefix stays whole.
    if (file.substr(0, prefix.size()) == prefix) file.remove_prefix(prefix.size());
#endif
    if (short_file) {
        if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line());
}

// A value as a quoted literal; a long one (a 4 MB e-mail address, a token) shows only its start and its length.
void appendQuoted(std::string& out, std::string_view text) { logging::AppendValue(out, text, '\''); }

void appendLiteral(std::string& out, const Param& p, bool mask_personal) {
    // Decided before the type is looked at, so a masked value gives away neither its length nor
    // whether it is NULL.
    if (p.secret() || (mask_personal && p.personal())) {
        out += "***";
        return;
    }
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) {
                out += "NULL";
            } else if constexpr (std::is_same_v<V, bool>) {
                // Needs its own branch ahead of the numeric one, since std::to_chars has no
                // overload for bool.
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, std::string>) {
                appendQuoted(out, v);
            } else if constexpr (std::is_same_v<V, Time>) {
                appendQuoted(out, detail::FormatLocal(v));
            } else {
                // Takes the 64-bit integers and doubles. to_chars ignores the locale and writes a
                // double in the shortest form that reads back the same, well within 64 bytes.
                char buf[64];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
                out.append(buf, ec == std::errc() ? end : buf);
            }
        },
        p.value());
}

}  // namespace

namespace detail {

LocalMillis ToLocalMillis(Time t) {
    const auto half = std::chrono::microseconds(500);
    // Adding half a millisecond and then flooring rounds a half up on both sides of the epoch: 1.5
    // ms becomes 2, -1.5 ms becomes -1. Rounding comes before the split into seconds so that a
    // carry reaches the calendar fields: 59.9996 s becomes the next minute with 0 ms.
    const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch() + half).count();
    // Division truncates toward zero, so negative times are shifted first to get the floor, which
    // keeps the remainder within 0 to 999. For ms = -1, secs is -1 and the milliseconds are 999;
    // for ms = -1000 they are -1 and 0.
    const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    return {timefmt::Zone::Local().ToLocal(secs).civil, static_cast<int>(ms - secs * 1000)};
}

std::string FormatLocal(Time t) {
    const auto [c, millis] = ToLocalMillis(t);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                          c.second);
    std::string out(buf, static_cast<size_t>(n));
    // 120 ms gives ".12" and 5 ms gives ".005". The trimming loop stops before the dot because a
    // nonzero count has a nonzero digit.
    if (millis != 0) {
        std::snprintf(buf, sizeof buf, ".%03d", millis);
        std::string frac(buf);
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    return out;
}

std::string Explain(std::string_view statement, const std::vector<Param>& params, bool mask_personal) {
    std::string out;
    out.reserve(statement.size() + params.size() * 8);
    size_t next = 0;
    // The quote character that opened the current quoted part, or 0 outside one. With the value 7,
    // "a = '?' AND b = ?" becomes "a = '?' AND b = 7".
    char quote = 0;
    for (size_t i = 0; i < statement.size(); ++i) {
        char c = statement[i];
        if (quote) {
            out.push_back(c);
            // A backslash takes the next character with it, so the \' in 'it\'s' doesn't end the
            // string. Within backquotes it is an ordinary character. A doubled quote needs no
            // case: it closes the part and at once opens it again.
            if (c == '\\' && quote != '`' && i + 1 < statement.size()) {
                out.push_back(statement[++i]);
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            // Once the values run out, further "?" are copied as they stand, which also keeps the
            // index within params.
            out.push_back(c);
        } else if (c == '?' && next < params.size()) {
            appendLiteral(out, params[next++], mask_personal);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string Redact(std::string text, const std::vector<Param>& params, bool mask_personal) {
    for (const Param& p : params) {
        const auto* value = std::get_if<std::string>(&p.value());
        // Only text values are searched for. An empty one must be skipped, because find() would
        // match it at every position and the loop would not end.
        if (!(p.secret() || (mask_personal && p.personal())) || !value || value->empty()) continue;
        // The search goes on behind the three characters just put in, so a value such as "*" can't
        // match its own mask forever. With the value "ab", "abab" becomes "***ab" and then
        // "******".
        for (size_t at = text.find(*value); at != std::string::npos; at = text.find(*value, at + 3)) {
            text.replace(at, value->size(), "***");
        }
    }
    return text;
}

std::string StatementEntry(std::source_location where, std::string_view error, std::chrono::nanoseconds elapsed,
                           std::optional<uint64_t> rows, std::string_view statement, const std::vector<Param>& params) {
    const double millis = std::chrono::duration<double, std::milli>(elapsed).count();
    if (logging::CurrentFormat() == logging::Format::JSON) {
        boost::json::object fields;
        fields["source"] = location(where);
        fields["elapsed_ms"] = millis;
        // An unknown row count is written as null, distinct from 0 rows; the text form shows "-"
        // for it.
        if (rows) {
            fields["rows"] = *rows;
        } else {
            fields["rows"] = nullptr;
        }
        fields["sql"] = Explain(statement, params, true);
        // A lookup that finds no row is an answer, not a failure (it is not counted as one either).
        return logging::JSONLine(error == ErrRecordNotFound().Message() ? "info" : "error",
                                 logging::Bounded(Redact(std::string(error), params, true), logging::kMessageBytes),
                                 fields);
    }
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", millis);
    std::string entry = "\r\n";
    entry += timefmt::LogDateTime(std::chrono::system_clock::now());
    entry += ' ';
    entry.append(paint(kGreen)).append(location(where)).append(paint(kReset));
    entry += ' ';
    entry.append(paint(kRed));
    logging::AppendValue(entry, error, 0, logging::kMessageBytes);  // a server's message may quote a value
    entry.append(paint(kReset));
    entry += '\n';
    entry.append(paint(kYellow)).append("[").append(ms).append("ms]").append(paint(kReset));
    entry += ' ';
    entry.append(paint(kBlue))
        .append("[rows:")
        .append(rows ? std::to_string(*rows) : "-")
        .append("]")
        .append(paint(kReset));
    entry += ' ';
    // mask_personal stays at its default of false here, so personal values are readable in the
    // text form while secret ones are still ***.
    entry += Explain(statement, params);
    entry += '\n';
    return entry;
}

void LogStatement(std::source_location where, std::string_view error, std::chrono::nanoseconds elapsed,
                  std::optional<uint64_t> rows, std::string_view statement, const std::vector<Param>& params) {
    // The entry is complete before the single Write, so its two text lines are handed over
    // together.
    logging::Write(logging::Stream::Out, StatementEntry(where, error, elapsed, rows, statement, params));
}

void LogDriver(std::string_view message, std::source_location where) {
    if (logging::CurrentFormat() == logging::Format::JSON) {
        logging::WriteJSON(logging::Stream::Err, "warn", message,
                           {{"logger", "mysql"}, {"source", location(where, true)}});
        return;
    }
    std::string line = "[mysql] ";
    line += timefmt::LogDateTime(std::chrono::system_clock::now());
    line += ' ';
    line += location(where, true);
    line += ": ";
    line += message;
    line += '\n';
    logging::Write(logging::Stream::Err, line);
}

}  // namespace detail

void LogError(std::string_view message, std::source_location where) {
    if (logging::CurrentFormat() == logging::Format::JSON) {
        logging::WriteJSON(logging::Stream::Out, "error", message, {{"source", location(where)}});
        return;
    }
    std::string entry = "\r\n";
    entry += timefmt::LogDateTime(std::chrono::system_clock::now());
    entry += ' ';
    entry.append(paint(kGreen)).append(location(where)).append(paint(kReset));
    entry += '\n';
    entry.append(paint(kRed)).append("[error] ").append(paint(kReset));
    entry += message;
    entry += '\n';
    logging::Write(logging::Stream::Out, entry);
}

}  // namespace sql
