#pragma once
// MySQL/MariaDB access over Connector/C: a pool of connections (utf8mb4, DATETIME as local time) with
// prepared statements cached per connection. The driver runs non-blocking: on a connection's coroutine a
// statement (and a wait for a free connection) suspends the coroutine, elsewhere it blocks the thread. Statements are
// constant texts with "?" placeholders; values are always bound. Every failed statement, and every First() that finds
// no row, is written to standard output in the ORM-style log format, with values bound through Secret() shown as ***.
// Every statement runs as a transaction of its own (autocommit); one that the server refuses with a deadlock changed
// nothing and is run again, a few times at most, after a short random pause.
//
// A pooled connection that the server closed while idle (its idle limit, a restart, KILL, a node behind a balancer
// going away) is replaced before a statement gets it. A statement whose connection was lost all the same runs once
// more on a fresh one when it cannot have taken effect: the loss came in its prepare or in sending its execution,
// or, for a SELECT, the connection's end was there when the reply was first read. A write whose execution may have
// reached the server is never run again.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/errors.hpp"

namespace sql {

using Time = std::chrono::system_clock::time_point;

struct Options {
    std::string host;
    int64_t port = 0;
    std::string user;
    std::string password;
    std::string database;
    int64_t max_idle = 10;                                          // idle connections kept; <= 0 keeps none
    int64_t max_open = 100;                                         // connections at once; <= 0 means no limit
    std::chrono::nanoseconds max_lifetime = std::chrono::hours(1);  // <= 0 means no limit
    // Longest connect, or run of one statement; <= 0 means no limit. A statement past it fails with the
    // driver's lost-connection error (marked "timed out") and its connection is dropped.
    std::chrono::nanoseconds timeout{0};
    // 1 to 15: every new connection runs "SET SESSION wsrep_sync_wait = N" as it connects, so that on a
    // replicated cluster its reads (1), updates and deletes (2) and inserts (4) wait for what other nodes
    // committed before. 0 leaves the server's value; other values make every connect fail.
    int64_t wsrep_sync_wait = 0;
};

// A value bound to one "?". Time values are sent as local DATETIME rounded to the millisecond.
class Param {
  public:
    using Value = std::variant<std::nullptr_t, int64_t, uint64_t, double, bool, std::string, Time>;
    Param(std::nullptr_t) : value_(nullptr) {}             // NOLINT
    Param(int v) : value_(int64_t{v}) {}                   // NOLINT
    Param(int64_t v) : value_(v) {}                        // NOLINT
    Param(uint64_t v) : value_(v) {}                       // NOLINT
    Param(unsigned v) : value_(uint64_t{v}) {}             // NOLINT
    Param(double v) : value_(v) {}                         // NOLINT
    Param(bool v) : value_(v) {}                           // NOLINT
    Param(std::string v) : value_(std::move(v)) {}         // NOLINT
    Param(std::string_view v) : value_(std::string(v)) {}  // NOLINT
    Param(const char* v) : value_(std::string(v)) {}       // NOLINT
    Param(Time v) : value_(v) {}                           // NOLINT
    Param(std::optional<Time> v) : value_(nullptr) {       // NOLINT
        if (v) value_ = *v;
    }
    const Value& value() const { return value_; }
    bool secret() const { return secret_; }
    bool personal() const { return personal_; }
    friend Param Secret(Param p);
    friend Param Personal(Param p);

  private:
    Value value_;
    bool secret_ = false;
    bool personal_ = false;
};

// Marks a bound value as secret: the failed-statement log shows it as ***.
inline Param Secret(Param p) {
    p.secret_ = true;
    return p;
}

// Marks a bound value as personal data (an e-mail address): the JSON form of the failed-statement log, which
// log shippers keep and index, shows it as ***; the text form shows it.
inline Param Personal(Param p) {
    p.personal_ = true;
    return p;
}

// One result row; columns by index or by name. NULL reads as "", 0, false or nullopt.
class Row {
  public:
    size_t size() const { return spans_.size(); }
    bool IsNull(size_t i) const;
    bool IsNull(std::string_view column) const;
    std::string String(size_t i) const;
    std::string String(std::string_view column) const;
    int64_t Int(size_t i) const;
    int64_t Int(std::string_view column) const;
    uint64_t Uint(size_t i) const;
    uint64_t Uint(std::string_view column) const;
    bool Bool(size_t i) const;
    bool Bool(std::string_view column) const;
    std::optional<Time> TimeOpt(size_t i) const;
    std::optional<Time> TimeOpt(std::string_view column) const;
    // The value's text without a copy ("" for NULL); valid while the row lives unchanged. A row that
    // QueryEach hands over is refilled with the next one.
    std::string_view Text(size_t i) const;

    // Used by tests and by the driver code to fill a row.
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<std::optional<std::string>> values);
    explicit Row(std::shared_ptr<const std::vector<std::string>> columns) : columns_(std::move(columns)) {}
    // Empties the row for n values of about bytes in all, keeping its storage.
    void Reset(size_t n, size_t bytes);
    void AppendNull();
    // Room for a value of size bytes at the end, to be written through the pointer.
    char* AppendValue(size_t size);
    void AppendValue(std::string_view value);

  private:
    size_t indexOf(std::string_view column) const;
    struct Span {
        size_t offset = 0;
        size_t size = 0;
        bool null = true;
    };
    std::shared_ptr<const std::vector<std::string>> columns_;
    // Every value in its text form ("2024-01-02 03:04:05.678" for date-times), back to back in one buffer,
    // so that a row costs two allocations whatever its number of columns.
    std::string text_;
    std::vector<Span> spans_;
};

struct ExecResult {
    uint64_t affected_rows = 0;
    uint64_t last_insert_id = 0;
};

// Column lists are kept as a statement names them, a reserved word in backquotes ("`key`").
// The names joined by ", ", for a statement's column list.
std::string ColumnList(std::span<const std::string_view> columns);
// The bare name of such a column, as information_schema shows it.
std::string_view Unquoted(std::string_view column);
// The position of name in a column list known at compile time, so that rows are read by position while the
// code names the column; a name not in the list does not compile.
template <size_t N>
consteval size_t ColumnIndex(const std::array<std::string_view, N>& columns, std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (columns[i] == name) return i;
    }
    throw "no such column";
}

// The error of First() when no row matched (its message is "record not found").
const errors::Error& ErrRecordNotFound();

// Found (with Is()) in the error of a write that a unique key refused; the message stays the server's.
const errors::Error& ErrDuplicateKey();

// Found (with Is()) in the error of a statement that the server refused with a deadlock (1213) on each of
// its runs: a statement so refused was not applied, so it is run again a few times first.
const errors::Error& ErrDeadlock();

// Writes an ORM error entry to standard output: "\r\n", date and time, the caller's location, a line
// break, "[error] " and the message.
void LogError(std::string_view message, std::source_location where = std::source_location::current());

// Counts of the pool, for tests and diagnostics.
struct PoolStats {
    int64_t open = 0;  // connections that exist, idle or in use
    int64_t idle = 0;  // connections waiting in the pool
    // Totals since the pool opened:
    int64_t waits = 0;                      // statements that had to wait for a free connection
    std::chrono::nanoseconds wait_time{0};  // the time they waited
    int64_t statement_errors = 0;           // statements that failed (a First() without a row is no failure)
    int64_t deadlock_reruns = 0;            // runs again of statements refused with a deadlock
    int64_t closed_idle = 0;                // idle connections found closed by the server, replaced before use
    int64_t lost_reruns = 0;                // runs again of statements whose connection was lost
};

using RowCallback = std::function<void(Row&)>;

class DB {
  public:
    // Opens the pool: a first connection runs "SELECT VERSION()" and a ping. The error names the cause.
    static errors::Result<std::shared_ptr<DB>> Open(const Options& options);
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    errors::Result<std::vector<Row>> Query(std::string_view statement, std::vector<Param> params = {},
                                           std::source_location where = std::source_location::current());
    // Query without the list: each row goes to each as soon as it is read, in one Row that is refilled
    // for every row (its texts are valid until each returns). each runs while the statement holds its
    // pooled connection.
    errors::Status QueryEach(std::string_view statement, std::vector<Param> params, const RowCallback& each,
                             std::source_location where = std::source_location::current());
    // The first row, or ErrRecordNotFound() (which is logged like a failed statement). Nothing is added to
    // the statement: write "LIMIT 1" (and the ORDER BY) where more rows could match.
    errors::Result<Row> First(std::string_view statement, std::vector<Param> params = {},
                              std::source_location where = std::source_location::current());
    errors::Result<ExecResult> Exec(std::string_view statement, std::vector<Param> params = {},
                                    std::source_location where = std::source_location::current());

    // Pool settings, applied to a running pool (the same meaning as the fields of Options).
    void SetMaxIdleConns(int64_t n);
    void SetMaxOpenConns(int64_t n);
    void SetConnMaxLifetime(std::chrono::nanoseconds d);

    PoolStats Stats() const;

    // One statement without parameters on a pooled connection, for health checks: no failed-statement log
    // entry, not counted among the statement errors. One whose connection broke is tried once more on a fresh
    // connection. It waits as a statement does (for a free connection, for the connect): callers that must not
    // hang bound the wait.
    errors::Result<std::vector<Row>> Probe(std::string_view statement);

    struct Impl;

  private:
    explicit DB(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sql
