/*
 * Stores a row as one string holding all its values, with a span of offset, size and null flag for
 * each, and converts a value only when it is read. Values are appended in column order after
 * Reset, so a span's index is its column's index. The getters by name find the index first and
 * then use the getters by position, where an unknown name or an index past the end reads as NULL.
 */
#include <charconv>
#include <utility>

#include "platform/sql/sql.hpp"
#include "platform/timefmt/zone.hpp"

namespace sql {

namespace {

// The whole text must be the number: "12abc", " 12" and an empty text fail, and so does a value
// too large for T. out is unchanged on failure.
template <typename T>
bool parseExact(std::string_view s, T& out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Tries T itself first, then the other integer type, then floating point. As uint64_t, "-1" fails
// the first attempt and becomes 18446744073709551615 through the signed one. Text that fits none
// of them gives 0, which the caller cannot tell from a real 0.
template <typename T>
T parseNumber(std::string_view v) {
    T out = 0;
    if (parseExact(v, out)) return out;
    int64_t signed_value = 0;
    if (parseExact(v, signed_value)) return static_cast<T>(signed_value);  // two's complement for unsigned
    uint64_t unsigned_value = 0;
    if (parseExact(v, unsigned_value)) return static_cast<T>(unsigned_value);  // and back for signed
    // Decimal and floating texts ("12.0") keep their integer part when it fits.
    double d = 0;
    // The bounds lie just inside the int64_t range, so the cast cannot overflow; NaN fails both
    // comparisons. "-12.7" gives -12.
    if (parseExact(v, d) && d > -9.2e18 && d < 9.2e18) return static_cast<T>(static_cast<int64_t>(d));
    return 0;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" in local time; the zero date reads as absent.
std::optional<Time> parseLocalDateTime(std::string_view s) {
    int year, month, day, hour = 0, minute = 0, second = 0;
    // The length is tested before s[4] and s[7] are read; digits checks its own range.
    if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day)) {
        return std::nullopt;
    }
    int64_t micros = 0;
    if (s.size() > 10) {
        if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, hour) || s[13] != ':' ||
            !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
            return std::nullopt;
        }
        if (s.size() > 19) {
            if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
            // The first digit counts 100000 microseconds, so ".5" gives 500000 and ".123" gives
            // 123000. The limit of 26 characters allows six digits, the last with scale 1.
            int64_t scale = 100000;
            for (size_t i = 20; i < s.size(); ++i, scale /= 10) {
                if (s[i] < '0' || s[i] > '9') return std::nullopt;
                micros += (s[i] - '0') * scale;
            }
        }
    }
    if (year == 0 && month == 0 && day == 0) return std::nullopt;
    const int64_t secs = timefmt::Zone::Local().ToUnix({year, month, day, hour, minute, second});
    return Time(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<std::optional<std::string>> values)
    : columns_(std::move(columns)) {
    size_t bytes = 0;
    for (const auto& v : values) bytes += v ? v->size() : 0;
    Reset(values.size(), bytes);
    for (const auto& v : values) v ? AppendValue(*v) : AppendNull();
}

// Clearing keeps the capacity, so a row filled again can do without new allocations. Views
// returned by Text before this are no longer valid.
void Row::Reset(size_t n, size_t bytes) {
    text_.clear();
    text_.reserve(bytes);
    spans_.clear();
    spans_.reserve(n);
}

// A NULL still takes a span, so that the columns after it keep their index.
void Row::AppendNull() { spans_.push_back(Span{text_.size(), 0, true}); }

// The caller fills the returned bytes before the next append, which may move the text. Spans hold
// offsets, not pointers, for the same reason.
char* Row::AppendValue(size_t size) {
    const size_t offset = text_.size();
    text_.resize(offset + size);
    spans_.push_back(Span{offset, size, false});
    return text_.data() + offset;
}

void Row::AppendValue(std::string_view value) {
    // Recorded before the text grows, because the current size is where the value starts: "abc"
    // after "42" gets offset 2 and size 3.
    spans_.push_back(Span{text_.size(), value.size(), false});
    text_.append(value);
}

// Names are compared exactly, including case, and the first of several equal names wins. The
// number of values stands for not found, an index that IsNull reports as NULL.
size_t Row::indexOf(std::string_view column) const {
    if (columns_) {
        for (size_t i = 0; i < columns_->size(); ++i) {
            if ((*columns_)[i] == column) return i;
        }
    }
    return spans_.size();
}

bool Row::IsNull(size_t i) const { return i >= spans_.size() || spans_[i].null; }
bool Row::IsNull(std::string_view column) const { return IsNull(indexOf(column)); }

// The view points into the row and ends with its next append or Reset. NULL and an empty value
// look the same here; IsNull tells them apart.
std::string_view Row::Text(size_t i) const {
    if (IsNull(i)) return {};
    return std::string_view(text_).substr(spans_[i].offset, spans_[i].size);
}

std::string Row::String(size_t i) const { return std::string(Text(i)); }
std::string Row::String(std::string_view column) const { return String(indexOf(column)); }

int64_t Row::Int(size_t i) const { return IsNull(i) ? 0 : parseNumber<int64_t>(Text(i)); }
int64_t Row::Int(std::string_view column) const { return Int(indexOf(column)); }

uint64_t Row::Uint(size_t i) const { return IsNull(i) ? 0 : parseNumber<uint64_t>(Text(i)); }
uint64_t Row::Uint(std::string_view column) const { return Uint(indexOf(column)); }

bool Row::Bool(size_t i) const {
    if (IsNull(i)) return false;
    const std::string_view v = Text(i);
    // Only these two spellings are recognised; "True" is no number and reads as false, as does
    // "0.5", whose integer part is 0.
    if (v == "true" || v == "TRUE") return true;
    return parseNumber<int64_t>(v) != 0;
}
bool Row::Bool(std::string_view column) const { return Bool(indexOf(column)); }

// Absent can mean a NULL, the zero date or a text that is no date-time.
std::optional<Time> Row::TimeOpt(size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return parseLocalDateTime(Text(i));
}
std::optional<Time> Row::TimeOpt(std::string_view column) const { return TimeOpt(indexOf(column)); }

}  // namespace sql
