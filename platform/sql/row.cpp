#include <charconv>
#include <utility>

#include "platform/sql/sql.hpp"
#include "platform/timefmt/zone.hpp"

namespace sql {

namespace {

template <typename T>
bool parseExact(std::string_view s, T& out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

template <typename T>
T parseNumber(const std::optional<std::string>& v) {
    if (!v) return 0;
    T out = 0;
    if (parseExact(*v, out)) return out;
    int64_t signed_value = 0;
    if (parseExact(*v, signed_value)) return static_cast<T>(signed_value);  // two's complement for unsigned
    uint64_t unsigned_value = 0;
    if (parseExact(*v, unsigned_value)) return static_cast<T>(unsigned_value);  // and back for signed
    // Decimal and floating texts ("12.0") keep their integer part when it fits.
    double d = 0;
    if (parseExact(*v, d) && d > -9.2e18 && d < 9.2e18) return static_cast<T>(static_cast<int64_t>(d));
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

size_t Row::indexOf(std::string_view column) const {
    if (columns_) {
        for (size_t i = 0; i < columns_->size(); ++i) {
            if ((*columns_)[i] == column) return i;
        }
    }
    return values_.size();
}

bool Row::IsNull(size_t i) const { return i >= values_.size() || !values_[i]; }
bool Row::IsNull(std::string_view column) const { return IsNull(indexOf(column)); }

std::string Row::String(size_t i) const { return IsNull(i) ? std::string() : *values_[i]; }
std::string Row::String(std::string_view column) const { return String(indexOf(column)); }

int64_t Row::Int(size_t i) const { return i < values_.size() ? parseNumber<int64_t>(values_[i]) : 0; }
int64_t Row::Int(std::string_view column) const { return Int(indexOf(column)); }

uint64_t Row::Uint(size_t i) const { return i < values_.size() ? parseNumber<uint64_t>(values_[i]) : 0; }
uint64_t Row::Uint(std::string_view column) const { return Uint(indexOf(column)); }

bool Row::Bool(size_t i) const {
    if (IsNull(i)) return false;
    const std::string& v = *values_[i];
    if (v == "true" || v == "TRUE") return true;
    return parseNumber<int64_t>(values_[i]) != 0;
}
bool Row::Bool(std::string_view column) const { return Bool(indexOf(column)); }

std::optional<Time> Row::TimeOpt(size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return parseLocalDateTime(*values_[i]);
}
std::optional<Time> Row::TimeOpt(std::string_view column) const { return TimeOpt(indexOf(column)); }

std::optional<std::string> Row::Take(size_t i) {
    if (i >= values_.size()) return std::nullopt;
    return std::exchange(values_[i], std::nullopt);
}

}  // namespace sql
