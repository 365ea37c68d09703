// One statement on one connection: prepared (or found in the connection's cache), its values bound, executed,
// and its rows fetched.

#include <errmsg.h>
#include <mysqld_error.h>

#include <exception>

#include "platform/sql/binding.hpp"
#include "platform/sql/connection.hpp"
#include "platform/sql/sqllog.hpp"

namespace sql::detail {

namespace {

// Prepared statements kept per connection; the statement texts are constants, so this bound is only a guard.
constexpr size_t kMaxCachedStatements = 512;

// Rows a failure left unread are read and dropped here, which may wait on the socket: suspend then
// too, except while an exception unwinds (a coroutine must not switch away in the middle of that).
struct FreeStmtResult {
    Connection& c;
    MYSQL_STMT* s;
    Clock::time_point deadline;
    int unwinding = std::uncaught_exceptions();
    ~FreeStmtResult() {
        if (std::uncaught_exceptions() > unwinding) {
            mysql_stmt_free_result(s);
            return;
        }
        my_bool failed = 0;
        drive(
            c, deadline, [&] { return mysql_stmt_free_result_start(&failed, s); },
            [&](int ready) { return mysql_stmt_free_result_cont(&failed, s, ready); });
    }
};

// The steps of one run, each of which may fail: the failure's error, with what it tells of the connection
// marked on it.
class StatementRun {
  public:
    StatementRun(Connection& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {
        c_.lost = Connection::Lost::kNo;
    }
    errors::Result<MYSQL_STMT*> Prepare(std::string_view statement);
    errors::Status Execute(MYSQL_STMT* s, ParamBinding& binding);
    errors::Result<Outcome> Read(MYSQL_STMT* s, bool want_rows, const RowCallback* each);

  private:
    errors::Status Fetch(MYSQL_STMT* s, MYSQL_RES* meta, bool want_rows, const RowCallback* each, Outcome& out);
    errors::Error Fail(Failure f);

    enum class Phase { kPrepare, kExecute, kResult };
    Connection& c_;
    const Clock::time_point deadline_;
    Phase phase_ = Phase::kPrepare;
    uint64_t waits_before_execute_ = 0;
};

errors::Result<MYSQL_STMT*> StatementRun::Prepare(std::string_view statement) {
    auto it = c_.statements.find(statement);
    if (it != c_.statements.end()) return it->second.get();
    if (c_.statements.size() >= kMaxCachedStatements) c_.statements.clear();
    StmtPtr s(mysql_stmt_init(c_.mysql.get()));
    if (!s) return Fail(failureOf(c_.mysql.get()));
    int rc = 0;
    drive(
        c_, deadline_,
        [&] {
            return mysql_stmt_prepare_start(&rc, s.get(), statement.data(),
                                            static_cast<unsigned long>(statement.size()));
        },
        [&](int ready) { return mysql_stmt_prepare_cont(&rc, s.get(), ready); });
    if (rc != 0) return Fail(failureOf(s.get()));
    return c_.statements.emplace(std::string(statement), std::move(s)).first->second.get();
}

errors::Status StatementRun::Execute(MYSQL_STMT* s, ParamBinding& binding) {
    if (!binding.binds.empty() && mysql_stmt_bind_param(s, binding.binds.data()) != 0) return Fail(failureOf(s));
    int rc = 0;
    phase_ = Phase::kExecute;
    waits_before_execute_ = c_.waits;
    drive(
        c_, deadline_, [&] { return mysql_stmt_execute_start(&rc, s); },
        [&](int ready) { return mysql_stmt_execute_cont(&rc, s, ready); });
    if (rc != 0) return Fail(failureOf(s));
    return errors::Ok();
}

errors::Result<Outcome> StatementRun::Read(MYSQL_STMT* s, bool want_rows, const RowCallback* each) {
    phase_ = Phase::kResult;
    Outcome out;
    ResultPtr meta(mysql_stmt_result_metadata(s));
    if (!meta) {
        if (mysql_stmt_errno(s) != 0) return Fail(failureOf(s));
        out.exec.affected_rows = mysql_stmt_affected_rows(s);
        out.exec.last_insert_id = mysql_stmt_insert_id(s);
        return out;
    }
    // Rows that go to each are read as they arrive, so their handling overlaps the server's sending
    // and the whole result is never held; others are stored first, to know their number.
    if (!each) {
        int rc = 0;
        drive(
            c_, deadline_, [&] { return mysql_stmt_store_result_start(&rc, s); },
            [&](int ready) { return mysql_stmt_store_result_cont(&rc, s, ready); });
        if (rc != 0) return Fail(failureOf(s));
    }
    FreeStmtResult free_result{c_, s, deadline_};
    if (auto fetched = Fetch(s, meta.get(), want_rows, each, out); !fetched) return fetched.error();
    return out;
}

errors::Status StatementRun::Fetch(MYSQL_STMT* s, MYSQL_RES* meta, bool want_rows, const RowCallback* each,
                                   Outcome& out) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto names = std::make_shared<std::vector<std::string>>();
    for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);

    ResultBinding result(fields, n);
    if (n > 0 && mysql_stmt_bind_result(s, result.binds.data()) != 0) return Fail(failureOf(s));

    if (want_rows && !each) out.rows.reserve(static_cast<size_t>(mysql_stmt_num_rows(s)));
    Row reused(names);  // the one row that each gets, refilled in place, so a row costs no allocation
    uint64_t count = 0;
    for (;;) {
        // Rows not stored come from the socket: fetching them may wait.
        int rc = 0;
        drive(
            c_, deadline_, [&] { return mysql_stmt_fetch_start(&rc, s); },
            [&](int ready) { return mysql_stmt_fetch_cont(&rc, s, ready); });
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return Fail(failureOf(s));
        if (!want_rows) continue;
        Row& row = each ? reused : out.rows.emplace_back(names);
        row.Reset(n, result.TextSize());
        for (unsigned i = 0; i < n; ++i) {
            if (!result.AppendTo(row, s, i)) return Fail(failureOf(s));
        }
        ++count;
        if (each) (*each)(reused);
    }
    out.exec.affected_rows = count;
    return errors::Ok();
}

errors::Error StatementRun::Fail(Failure f) {
    f.text = timedOut(c_, std::move(f.text));
    if (c_.timed_out) c_.broken = true;
    if (breaksConnection(f.code)) {
        c_.broken = true;
        detail::LogDriver("connection dropped: " + f.text);
    }
    if (lostConnection(f.code) && !c_.timed_out) {
        // The driver reports a failed send as "gone away", and a failed read as "lost".
        if (phase_ == Phase::kPrepare || (phase_ == Phase::kExecute && f.code == CR_SERVER_GONE_ERROR))
            c_.lost = Connection::Lost::kUnsent;
        else if (phase_ == Phase::kExecute && c_.waits == waits_before_execute_)
            c_.lost = Connection::Lost::kAtOnce;
        else
            c_.lost = Connection::Lost::kLater;
    }
    if (f.code == ER_DUP_ENTRY) return errors::Error::Wrap(f.text, ErrDuplicateKey());
    // Not 1205 (lock wait timeout): that statement has waited the server's whole limit already.
    if (f.code == ER_LOCK_DEADLOCK) return errors::Error::Wrap(f.text, ErrDeadlock());
    return errors::Error::New(std::move(f.text));
}

}  // namespace

errors::Result<Outcome> Run(Connection& c, std::string_view statement, const std::vector<Param>& params, bool want_rows,
                            const RowCallback* each, Clock::time_point deadline) {
    StatementRun run(c, deadline);
    auto s = run.Prepare(statement);
    if (!s) return s.error();
    unsigned long expected = mysql_stmt_param_count(*s);
    if (expected != params.size()) {
        return errors::Error::New("sql: expected " + std::to_string(expected) + " arguments, got " +
                                  std::to_string(params.size()));
    }
    ParamBinding binding(params);
    if (auto executed = run.Execute(*s, binding); !executed) return executed.error();
    return run.Read(*s, want_rows, each);
}

}  // namespace sql::detail
