// Reading and writing customer rows, and keeping kelt_refresh_tokens in line with its record.

#include <algorithm>
#include <cassert>
#include <cctype>
#include <map>
#include <set>
#include <span>
#include <string>

#include "app/db/db.hpp"
#include "app/db/migrations.hpp"
#include "app/service/authService/authService.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/mailbox/mailbox.hpp"
#include "platform/text/text.hpp"

namespace authService {
namespace {

// Turns customer records into SQL and rows back into records. Column lists and placeholders come
// from kCustomerColumns, so the statements, the row reader and the value list depend on its order.
// Lookups go through findCustomer and changes through updateCustomer, which both leave out
// soft-deleted rows, while insertCustomer also derives the mailbox key that findCustomerByEmail
// searches by. These methods get their handle from database(). Separately, ensureRefreshTokenTable
// compares the live refresh-token table with two constant lists and creates or alters what
// differs.
const std::string& customerColumns() {
    // Built on the first call and then shared; initialisation of a function-local static is
    // thread-safe, so concurrent requests need no lock.
    static const std::string columns = sql::ColumnList(kCustomerColumns);
    return columns;
}

// Every column but id, which the database gives.
const std::string& insertCustomerStatement() {
    static const std::string statement = [] {
        // Dropping the first element leaves out the id only as long as "id" stays first in
        // kCustomerColumns.
        auto columns = std::span(kCustomerColumns).subspan(1);
        std::string text = "INSERT INTO kelt_customers (" + sql::ColumnList(columns) + ") VALUES (";
        // One placeholder per remaining column: the 23 names less id give 22, the first without a
        // leading comma.
        for (size_t i = 0; i < columns.size(); ++i) text += i == 0 ? "?" : ", ?";
        return text + ")";
    }();
    return statement;
}

// customerFromRow reads the columns by position, found at compile time.
consteval size_t column(std::string_view name) { return sql::ColumnIndex(kCustomerColumns, name); }

// The row must come from a SELECT that names the columns in kCustomerColumns order, as
// findCustomer builds it. email_canonical is selected too but not read here.
model::Customer customerFromRow(const sql::Row& row) {
    model::Customer c;
    c.ID = row.Uint(column("id"));
    c.Email = row.String(column("email"));
    c.Password = row.String(column("password"));
    c.FirstName = row.String(column("first_name"));
    c.LastName = row.String(column("last_name"));
    c.Role = row.String(column("role"));
    c.Provider = row.String(column("provider"));
    c.ProviderID = row.String(column("provider_id"));
    c.AvatarURL = row.String(column("avatar_url"));
    c.IsActive = row.Bool(column("is_active"));
    c.EmailVerified = row.Bool(column("email_verified"));
    c.EmailVerificationToken = row.String(column("email_verification_token"));
    c.EmailVerificationExpires = row.TimeOpt(column("email_verification_expires"));
    c.PasswordResetToken = row.String(column("password_reset_token"));
    c.PasswordResetExpires = row.TimeOpt(column("password_reset_expires"));
    c.LastPasswordResetRequest = row.TimeOpt(column("last_password_reset_request"));
    c.LastLoginAt = row.TimeOpt(column("last_login_at"));
    c.Lang = row.String(column("lang"));
    // A NULL creation or update time becomes a value-initialised Time, since these two fields are
    // not optional; the other times stay empty when NULL.
    c.CreatedAt = row.TimeOpt(column("created_at")).value_or(model::Time{});
    c.UpdatedAt = row.TimeOpt(column("updated_at")).value_or(model::Time{});
    c.DeletedAt = row.TimeOpt(column("deleted_at"));
    c.SessionsGeneration = row.Uint(column("sessions_generation"));
    return c;
}

// Every column after id, in kCustomerColumns order; secret values are hidden from the statement log, and the
// address from its JSON form.
std::vector<sql::Param> customerValues(const model::Customer& c, std::string canonical) {
    // The order is that of the placeholders. The assert below checks only the number of values, so
    // two swapped entries of like type would pass it and land in each other's columns.
    std::vector<sql::Param> values{sql::Personal(c.Email),
                                   sql::Secret(c.Password),
                                   c.FirstName,
                                   c.LastName,
                                   c.Role,
                                   c.Provider,
                                   c.ProviderID,
                                   c.AvatarURL,
                                   c.IsActive,
                                   c.EmailVerified,
                                   sql::Secret(c.EmailVerificationToken),
                                   c.EmailVerificationExpires,
                                   sql::Secret(c.PasswordResetToken),
                                   c.PasswordResetExpires,
                                   c.LastPasswordResetRequest,
                                   c.LastLoginAt,
                                   c.Lang,
                                   c.CreatedAt,
                                   c.UpdatedAt,
                                   c.DeletedAt,
                                   c.SessionsGeneration,
                                   sql::Personal(std::move(canonical))};
    // One value per placeholder of insertCustomerStatement: a column added to the list needs its value here.
    assert(values.size() == kCustomerColumns.size() - 1);
    return values;
}

// One expected column. type and nullable are what the live table is compared with; definition is
// the SQL text shared by CREATE, ADD COLUMN and MODIFY COLUMN, so the three must describe the same
// column or the comparison would find a difference again after the change.
struct ColumnDef {
    std::string_view name;
    std::string_view type;  // as information_schema shows it, integer display widths removed
    bool nullable;
    std::string_view definition;
};

// kelt_refresh_tokens as the first release made it, for a database without a migration history: its
// statements are built from these two lists alone. Migration 0002 records the same table for databases that
// have a history, and the later migrations change it from there.
constexpr ColumnDef kRefreshTokenColumns[] = {
    {"id", "bigint unsigned", false, "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
    {"customer_id", "bigint unsigned", false, "customer_id BIGINT UNSIGNED NOT NULL"},
    {"token_hash", "varchar(64)", false, "token_hash VARCHAR(64) NOT NULL"},
    {"expires_at", "datetime(3)", false, "expires_at DATETIME(3) NOT NULL"},
    {"created_at", "datetime(3)", true, "created_at DATETIME(3) NULL"},
};

// One expected single-column index. An existing index is recognised by its name alone.
struct IndexDef {
    std::string_view name;
    std::string_view column;
    bool unique;
};

constexpr IndexDef kRefreshTokenIndexes[] = {
    {"idx_kelt_refresh_tokens_customer_id", "customer_id", false},
    {"idx_kelt_refresh_tokens_token_hash", "token_hash", true},
};

// The table as the lists above define it, for a database that has none.
std::string createRefreshTokenTable() {
    std::string statement = "CREATE TABLE IF NOT EXISTS kelt_refresh_tokens (";
    // Each definition brings its trailing comma, so the primary key clause can follow directly;
    // the index clauses after it bring a leading comma instead.
    for (const auto& column : kRefreshTokenColumns) statement.append(column.definition).append(", ");
    statement += "PRIMARY KEY (id)";
    for (const auto& index : kRefreshTokenIndexes) {
        statement.append(index.unique ? ", UNIQUE KEY " : ", KEY ").append(index.name);
        statement.append(" (").append(index.column).append(")");
    }
    return statement + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
}

// Lowercases a column type and removes an integer display width, which some MySQL servers report
// and others don't: "bigint(20) unsigned" becomes "bigint unsigned". Other lengths are kept
// because they matter: "varchar(64)" stays as it is.
std::string normalizeType(std::string_view columnType) {
    std::string type = text::AsciiLower(columnType);
    for (std::string_view integer : {"tinyint", "smallint", "mediumint", "bigint", "int"}) {
        // The parenthesis must follow the name directly, so "bigint unsigned" is left alone, and
        // "int" does not match inside "bigint" because the match is anchored at the start.
        if (type.rfind(integer, 0) == 0 && type.size() > integer.size() && type[integer.size()] == '(') {
            size_t close = type.find(')', integer.size());
            if (close != std::string::npos) type.erase(integer.size(), close - integer.size() + 1);
            break;
        }
    }
    return type;
}

}  // namespace

// The handle given at construction wins. One found through the fallback is not stored, so the
// object stays unchanged and the next call asks again.
errors::Result<std::shared_ptr<sql::DB>> AuthService::database() const {
    if (db_) return db_;
    // Made while the database was absent: it may have been connected in the background since.
    if (auto connected = db::DB()) return connected;
    return db::ErrNoDatabase();
}

errors::Result<model::Customer> AuthService::findCustomer(std::string_view condition, std::vector<sql::Param> params,
                                                          std::source_location where) const {
    // An empty condition would leave "WHERE ()", which is not valid SQL.
    assert(!condition.empty());
    auto handle = database();
    if (!handle) return handle.error();
    std::string statement = "SELECT ";
    statement += customerColumns();
    // The parentheses keep an OR inside the condition from escaping the deleted_at filter;
    // findCustomerByEmail passes such a condition.
    statement += " FROM kelt_customers WHERE (";
    statement += condition;
    statement += ") AND deleted_at IS NULL ORDER BY id LIMIT 1";
    // The statement log names the caller's line.
    auto row = (*handle)->First(statement, std::move(params), where);
    if (!row) return row.error();
    return customerFromRow(*row);
}

errors::Result<model::Customer> AuthService::findCustomerByEmail(std::string_view email,
                                                                 std::source_location where) const {
    auto canonical = mailbox::Canonical(email);
    if (!canonical) return sql::ErrRecordNotFound();
    // The second branch takes only rows whose key is NULL, so a row that has a key is never
    // matched by its plain address.
    return findCustomer("email_canonical = ? OR (email_canonical IS NULL AND email = ?)",
                        {sql::Personal(std::move(*canonical)), sql::Personal(std::string(email))}, where);
}

// Changes the caller's record before the statement runs: after a failed insert the defaults and
// times remain set, while ID is assigned only on success.
errors::Status AuthService::insertCustomer(model::Customer& c) const {
    auto canonical = mailbox::Canonical(c.Email);
    if (!canonical) return responseErrors::ErrInvalidEmail;
    auto handle = database();
    if (!handle) return handle.error();
    if (c.Role.empty()) c.Role = model::RoleUser;
    if (c.Provider.empty()) c.Provider = model::ProviderLocal;
    // false can't be told from "not set", so a new row always starts active; an inactive account
    // takes a later update.
    if (!c.IsActive) c.IsActive = true;
    if (c.Lang.empty()) c.Lang = "en";
    // A single reading of the clock makes both times equal on a new row.
    auto now = std::chrono::system_clock::now();
    c.CreatedAt = now;
    c.UpdatedAt = now;
    auto result = (*handle)->Exec(insertCustomerStatement(), customerValues(c, std::move(*canonical)));
    if (!result) return result.error();
    c.ID = result->last_insert_id;
    return errors::Ok();
}

errors::Result<uint64_t> AuthService::updateCustomer(uint64_t id, std::string_view assignments,
                                                     std::vector<sql::Param> values, std::string_view condition,
                                                     std::vector<sql::Param> conditionValues,
                                                     std::source_location where) const {
    // The statement continues with ", updated_at = ?", so it needs an assignment before that
    // comma.
    assert(!assignments.empty());
    auto handle = database();
    if (!handle) return handle.error();
    std::string statement = "UPDATE kelt_customers SET ";
    statement += assignments;
    statement += ", updated_at = ? WHERE id = ? AND deleted_at IS NULL";
    if (!condition.empty()) {
        // Parenthesised so that an OR in the condition can't widen the update beyond this id and
        // live rows.
        statement += " AND (";
        statement += condition;
        statement += ")";
    }
    // Values are bound by position, so they follow the text: assignments, updated_at, id,
    // condition. Linking a Google account, with three assigned values and two condition values,
    // binds 3 + 1 + 1 + 2 = 7.
    values.emplace_back(std::chrono::system_clock::now());
    values.emplace_back(id);
    for (auto& value : conditionValues) values.push_back(std::move(value));
    auto result = (*handle)->Exec(statement, std::move(values), where);
    if (!result) return result.error();
    // Zero is a success, not an error: the row is missing, soft-deleted or fails the condition.
    // Callers that depend on the condition must look at the count.
    return result->affected_rows;
}

void AuthService::ensureRefreshTokenTable() const {
    // Looks at db_ itself, not database(), so a handle that is connected only later is not brought
    // up to date here.
    if (!db_) return;
    // A database with a migration history has its schema from the migrations alone; completing the table
    // here would undo a later migration's change to it.
    if (auto managed = db::migrations::HasHistory(*db_); !managed || *managed) return;
    auto exists =
        db_->Query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
                   {std::string(model::RefreshToken::TableName())});
    // When the check itself fails, the table's state is unknown, so nothing is created or altered.
    if (!exists || exists->empty()) return;
    if (exists->front().Uint(0) == 0) {
        (void)db_->Exec(createRefreshTokenTable());
        // A newly created table already has the listed columns and indexes, so there is nothing to
        // compare.
        return;
    }

    auto columns = db_->Query(
        "SELECT column_name, column_type, is_nullable FROM information_schema.columns "
        "WHERE table_schema = DATABASE() AND table_name = ?",
        {std::string(model::RefreshToken::TableName())});
    if (!columns) return;
    // Lowercase column name to its normalised type and whether it accepts NULL, the same form as
    // in kRefreshTokenColumns.
    std::map<std::string, std::pair<std::string, bool>> present;
    for (const auto& row : *columns) {
        present[text::AsciiLower(row.String(0))] = {normalizeType(row.String(1)), row.String(2) == "YES"};
    }
    // Only listed columns are visited; extra ones in the table are left untouched.
    for (const auto& column : kRefreshTokenColumns) {
        auto found = present.find(std::string(column.name));
        if (found == present.end()) {
            std::string statement = "ALTER TABLE kelt_refresh_tokens ADD COLUMN ";
            statement += column.definition;
            // MySQL accepts an AUTO_INCREMENT column only if it is a key, so id has to become the
            // primary key in the same statement that adds it.
            if (column.name == "id") statement += " PRIMARY KEY FIRST";
            (void)db_->Exec(statement);
        } else if (found->second.first != column.type || found->second.second != column.nullable) {
            // MODIFY COLUMN replaces the whole definition, so the full text is given; attributes
            // left out, such as NOT NULL or AUTO_INCREMENT, would be lost. A token_hash found as
            // varchar(255), for example, is set back to varchar(64) NOT NULL.
            std::string statement = "ALTER TABLE kelt_refresh_tokens MODIFY COLUMN ";
            statement += column.definition;
            (void)db_->Exec(statement);
        }
    }

    // Runs after the column pass, because an index can be created only on a column that exists.
    auto indexes = db_->Query(
        "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
        "table_name = ?",
        {std::string(model::RefreshToken::TableName())});
    if (!indexes) return;
    std::set<std::string> presentIndexes;
    for (const auto& row : *indexes) presentIndexes.insert(row.String(0));
    for (const auto& index : kRefreshTokenIndexes) {
        if (presentIndexes.contains(std::string(index.name))) continue;
        std::string statement = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
        statement.append(index.name).append(" ON kelt_refresh_tokens (").append(index.column).append(")");
        (void)db_->Exec(statement);
    }
}

}  // namespace authService
