/*
 * Fills the MYSQL_BIND arrays that carry a statement's values to the driver and a result's columns
 * back. The constructors size every vector once and then point each bind at the slot of the same
 * index, so the vectors must not grow while the driver uses the addresses, and the binds of a
 * copied object would still point into the original. Once a fetch has filled the slots, AppendTo
 * writes one column as text to the end of a row, and TextSize adds up the same lengths and null
 * flags.
 */
#include "platform/sql/binding.hpp"

#include <charconv>
#include <cstddef>
#include <type_traits>
#include <variant>

#include "platform/sql/sqllog.hpp"

namespace sql::detail {

namespace {

// Local DATETIME of t, rounded to the millisecond.
MYSQL_TIME toMysqlTime(Time t) {
    const auto [c, millis] = detail::ToLocalMillis(t);
    MYSQL_TIME out{};
    out.year = static_cast<unsigned>(c.year);
    out.month = static_cast<unsigned>(c.month);
    out.day = static_cast<unsigned>(c.day);
    out.hour = static_cast<unsigned>(c.hour);
    out.minute = static_cast<unsigned>(c.minute);
    out.second = static_cast<unsigned>(c.second);
    // second_part counts microseconds, so 250 ms become 250000.
    out.second_part = static_cast<unsigned long>(millis) * 1000;
    out.time_type = MYSQL_TIMESTAMP_DATETIME;
    return out;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" with decimals digits of fractional seconds, as the driver
// writes them; the length written.
size_t formatTime(const MYSQL_TIME& t, bool date, unsigned decimals, char* out) {
    // Writes the digits from the right, padded with zeros, and moves out past the field: put(7, 2)
    // gives "07". Digits beyond the width are dropped.
    auto put = [&out](unsigned value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
        out += width;
    };
    char* begin = out;
    put(t.year % 10000, 4);
    *out++ = '-';
    put(t.month % 100, 2);
    *out++ = '-';
    put(t.day % 100, 2);
    if (date) return static_cast<size_t>(out - begin);
    *out++ = ' ';
    put(t.hour % 100, 2);
    *out++ = ':';
    put(t.minute % 100, 2);
    *out++ = ':';
    put(t.second % 100, 2);
    if (decimals > 0) {
        *out++ = '.';
        // The fraction is cut, not rounded: with 3 decimals, 5999 microseconds are divided by ten
        // three times and written as "005". decimals must not exceed 6, which ResultBinding::bind
        // ensures.
        unsigned long fraction = t.second_part % 1000000;
        for (unsigned d = decimals; d < 6; ++d) fraction /= 10;
        put(static_cast<unsigned>(fraction), static_cast<int>(decimals));
    }
    return static_cast<size_t>(out - begin);
}

}  // namespace

ParamBinding::ParamBinding(const std::vector<Param>& params)
    : binds(params.size()),
      ints(params.size()),
      doubles(params.size()),
      bools(params.size()),
      lengths(params.size()),
      times(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) std::visit([&](const auto& v) { bind(i, v); }, params[i].value());
}

template <typename V>
void ParamBinding::bind(size_t i, const V& v) {
    MYSQL_BIND& b = binds[i];
    if constexpr (std::is_same_v<V, std::nullptr_t>) {
        b.buffer_type = MYSQL_TYPE_NULL;
    } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
        // Both integer types share the signed slot, which keeps the bits: the largest uint64_t is
        // stored as -1, and is_unsigned makes the driver read it as 18446744073709551615.
        ints[i] = static_cast<int64_t>(v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = std::is_same_v<V, uint64_t>;
    } else if constexpr (std::is_same_v<V, double>) {
        doubles[i] = v;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
    } else if constexpr (std::is_same_v<V, bool>) {
        bools[i] = v ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
    } else if constexpr (std::is_same_v<V, std::string>) {
        lengths[i] = static_cast<unsigned long>(v.size());
        b.buffer_type = MYSQL_TYPE_STRING;
        // The text is not copied: the bind points at the visited string's own characters, which
        // must stay alive and unchanged until the statement has been executed.
        b.buffer = const_cast<char*>(v.data());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
    } else {
        times[i] = toMysqlTime(v);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
    }
}

// Each kind starts as kText, so a column for which bind chooses no binary form is read as text.
ResultBinding::ResultBinding(const MYSQL_FIELD* fields, unsigned n)
    : binds(n), kinds(n, Kind::kText), decimals(n), buffers(n), ints(n), times(n), lengths(n), nulls(n), truncated(n) {
    for (unsigned i = 0; i < n; ++i) bind(i, fields[i]);
}

void ResultBinding::bind(unsigned i, const MYSQL_FIELD& f) {
    MYSQL_BIND& b = binds[i];
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &truncated[i];
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            // Zero-filled columns keep the driver's padded text.
            if (f.flags & ZEROFILL_FLAG) break;
            kinds[i] = (f.flags & UNSIGNED_FLAG) ? Kind::kUnsigned : Kind::kSigned;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
            b.buffer = &ints[i];
            return;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATE:
            // formatTime writes at most six fractional digits, so a column that reports more is
            // fetched as text.
            if (f.decimals > 6) break;
            kinds[i] = f.type == MYSQL_TYPE_DATE ? Kind::kDate : Kind::kDateTime;
            decimals[i] = f.decimals;
            b.buffer_type = f.type;
            b.buffer = &times[i];
            return;
        default:
            break;
    }
    buffers[i].resize(kBuffer);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers[i].data();
    b.buffer_length = kBuffer;
}

bool ResultBinding::AppendTo(Row& row, MYSQL_STMT* s, unsigned i) {
    if (nulls[i]) {
        row.AppendNull();
        return true;
    }
    // Room for the longest binary kind: an integer takes up to 20 characters, a date-time with six
    // decimals 26. No terminator is written.
    char text[32];
    switch (kinds[i]) {
        case Kind::kSigned:
            row.AppendValue(std::string_view(text, std::to_chars(text, text + sizeof text, ints[i]).ptr));
            return true;
        case Kind::kUnsigned:
            // Reads the signed slot's bits back as unsigned, so a stored -1 comes out as
            // 18446744073709551615.
            row.AppendValue(
                std::string_view(text, std::to_chars(text, text + sizeof text, static_cast<uint64_t>(ints[i])).ptr));
            return true;
        case Kind::kDateTime:
        case Kind::kDate:
            row.AppendValue(std::string_view(text, formatTime(times[i], kinds[i] == Kind::kDate, decimals[i], text)));
            return true;
        case Kind::kText:
            break;
    }
    // The driver reports the full length even when the text was cut to the buffer: 64 bytes are
    // complete here, 65 need the second fetch below.
    if (lengths[i] <= kBuffer) {
        row.AppendValue(std::string_view(buffers[i].data(), lengths[i]));
        return true;
    }
    MYSQL_BIND b{};
    unsigned long len = 0;
    b.buffer_type = MYSQL_TYPE_STRING;
    // The driver writes straight into the row's own storage. The column is already part of the row
    // by then, so after a false return its text must not be used.
    b.buffer = row.AppendValue(lengths[i]);
    b.buffer_length = lengths[i];
    b.length = &len;
    return mysql_stmt_fetch_column(s, &b, i, 0) == 0;
}

size_t ResultBinding::TextSize() const {
    size_t bytes = 0;
    for (size_t i = 0; i < kinds.size(); ++i) {
        // 26 is the longest text of the binary kinds, as in "2024-01-02 03:04:05.123456", so for
        // them the sum is an upper bound; text columns count their exact length.
        if (!nulls[i]) bytes += kinds[i] == Kind::kText ? lengths[i] : 26;
    }
    return bytes;
}

}  // namespace sql::detail
