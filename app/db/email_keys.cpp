/*
 * Computes the canonical form of customers' addresses and fills in or checks the key column that
 * holds it. Fill and Inspect share one path: read loads the rows in id order, groups collects the
 * ids under each form, and a loop over the rows decides what to write or report. Fill looks at
 * rows without a key and updates them, while Inspect looks at the whole table and writes nothing.
 * Findings about single rows become report lines; a database error ends the call, except a
 * duplicate key in Fill.
 */
#include "app/db/email_keys.hpp"

#include <map>
#include <optional>

#include "platform/mailbox/mailbox.hpp"

namespace db::emailkeys {
namespace {

struct Customer {
    uint64_t id = 0;
    std::optional<std::string> canonical;  // of its address; nullopt when it has none
    std::string reason;                    // why it has none
    std::optional<std::string> stored;     // its key
};

// The condition is pasted into the statement as SQL, so it must be fixed text with a leading
// blank, or empty for the whole table. The order by id matters to the callers, which report a
// group at its first member.
errors::Result<std::vector<Customer>> read(sql::DB& database, std::string_view condition) {
    std::vector<Customer> customers;
    std::string statement = "SELECT id, email, email_canonical FROM kelt_customers";
    statement += condition;
    statement += " ORDER BY id";
    auto each = database.QueryEach(statement, {}, [&](sql::Row& row) {
        Customer customer;
        customer.id = row.Uint(0);
        auto canonical = mailbox::Canonical(row.Text(1));
        // An address without a form is no error here: the reason is kept, and the caller decides
        // how to report it.
        if (canonical) {
            customer.canonical = std::move(*canonical);
        } else {
            customer.reason = canonical.error().Message();
        }
        // NULL stays nullopt, so a row without a key differs from one whose key is an empty
        // string.
        if (!row.IsNull(2)) customer.stored = row.String(2);
        customers.push_back(std::move(customer));
    });
    if (!each) return each.error();
    return customers;
}

std::string ids(const std::vector<uint64_t>& group) {
    std::string text;
    for (uint64_t id : group) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

std::string noForm(const Customer& c) {
    return "customer " + std::to_string(c.id) + ": the address has no canonical form (" + c.reason +
           "); it is found only by its exact address";
}

std::string shared(const std::vector<uint64_t>& group) {
    return "customers " + ids(group) +
           ": their addresses have one canonical form, so one mailbox has several accounts (left as they are: "
           "change an address or merge the accounts by hand)";
}

// Rows by the canonical form of their addresses.
std::map<std::string, std::vector<uint64_t>> groups(const std::vector<Customer>& customers) {
    std::map<std::string, std::vector<uint64_t>> byForm;
    for (const auto& c : customers) {
        // Rows without a form join no group. Ids keep the order of the rows, so the front of each
        // group is its lowest id.
        if (c.canonical) byForm[*c.canonical].push_back(c.id);
    }
    return byForm;
}

}  // namespace

errors::Result<Report> Fill(sql::DB& database) {
    auto unkeyed = read(database, " WHERE email_canonical IS NULL");
    if (!unkeyed) return unkeyed.error();
    Report report;
    report.rows = unkeyed->size();
    // These groups know the unkeyed rows alone; a clash with a row that already has a key shows up
    // below as a duplicate key error.
    auto byForm = groups(*unkeyed);
    for (const auto& c : *unkeyed) {
        if (!c.canonical) {
            report.problems.push_back(noForm(c));
            continue;
        }
        const auto& group = byForm[*c.canonical];
        if (group.size() > 1) {
            // One line for the whole group: if customers 3 and 7 share a form, the line is written
            // at 3, and both are left without a key.
            if (group.front() == c.id) report.problems.push_back(shared(group));
            continue;
        }
        // The condition keeps a key that something else wrote meanwhile.
        auto set =
            database.Exec("UPDATE kelt_customers SET email_canonical = ? WHERE id = ? AND email_canonical IS NULL",
                          {sql::Personal(*c.canonical), c.id});
        // Another row already holds this form. That is a finding and not a failure, so the loop
        // goes on with the next customer.
        if (!set && set.error().Is(sql::ErrDuplicateKey())) {
            auto holder = database.Query("SELECT id FROM kelt_customers WHERE email_canonical = ?",
                                         {sql::Personal(*c.canonical)});
            std::vector<uint64_t> both;
            // If the holder cannot be read or is gone by now, the line names this customer alone.
            if (holder && !holder->empty()) both.push_back(holder->front().Uint(0));
            both.push_back(c.id);
            report.problems.push_back(shared(both));
            continue;
        }
        if (!set) return set.error();
        // Adds 0 when the row got a key from elsewhere after it was read, so filled counts the
        // rows changed here.
        report.filled += set->affected_rows;
    }
    return report;
}

errors::Result<Report> Inspect(sql::DB& database) {
    auto customers = read(database, "");
    if (!customers) return customers.error();
    Report report;
    report.rows = customers->size();
    auto byForm = groups(*customers);
    for (const auto& c : *customers) {
        const std::string row = "customer " + std::to_string(c.id);
        if (!c.canonical) {
            report.problems.push_back(c.stored ? row +
                                                     ": the key is not its address's canonical form (the "
                                                     "address has none: " +
                                                     c.reason + ")"
                                               : noForm(c));
            continue;
        }
        // Built from keyed and unkeyed rows together, so an unkeyed customer that shares its form
        // with a keyed one is reported as shared and not as waiting for a key.
        const auto& group = byForm[*c.canonical];
        if (c.stored && *c.stored != *c.canonical) {
            report.problems.push_back(row +
                                      ": the key is not its address's canonical form (was the address "
                                      "changed by other means?)");
        } else if (group.size() > 1) {
            if (group.front() == c.id) report.problems.push_back(shared(group));
        } else if (!c.stored) {
            report.problems.push_back(row + ": no key yet; kelt-server -migrate gives it one");
        }
    }
    return report;
}

}  // namespace db::emailkeys
