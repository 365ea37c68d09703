#pragma once
// The storage behind the driver's MYSQL_BIND arrays: a statement's values on the way in, a result's columns
// on the way out. Internal to platform/sql.

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sql/sql.hpp"

namespace sql::detail {

// The storage behind the MYSQL_BIND array of one execution.
struct ParamBinding {
    std::vector<MYSQL_BIND> binds;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<signed char> bools;
    std::vector<unsigned long> lengths;
    std::vector<MYSQL_TIME> times;

    explicit ParamBinding(const std::vector<Param>& params);

  private:
    template <typename V>
    void bind(size_t i, const V& v);
};

// The storage behind the MYSQL_BIND array of a result. Every value reaches the row in its text form;
// integers and date-times are taken in binary and written as text here, which costs far less than the
// driver's own formatting of them.
struct ResultBinding {
    enum class Kind { kText, kSigned, kUnsigned, kDateTime, kDate };
    static constexpr unsigned long kBuffer = 64;  // longer texts are fetched again at their size

    std::vector<MYSQL_BIND> binds;
    std::vector<Kind> kinds;
    std::vector<unsigned> decimals;  // of the date-times' fractional seconds
    std::vector<std::string> buffers;
    std::vector<int64_t> ints;
    std::vector<MYSQL_TIME> times;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls, truncated;

    ResultBinding(const MYSQL_FIELD* fields, unsigned n);

    // Appends column i of the fetched row to row; false when the driver fails.
    bool AppendTo(Row& row, MYSQL_STMT* s, unsigned i);

    // The bytes the values of the fetched row take as text, about.
    size_t TextSize() const;

  private:
    void bind(unsigned i, const MYSQL_FIELD& f);
};

}  // namespace sql::detail
