#pragma once
// kelt_customers.email_canonical: the canonical form of each row's address (platform/mailbox), which names
// the account. The server writes it with every row it inserts; rows written by other means (imports, tools,
// the rows present before the column existed) get it from Fill, run by every schema migration. A row is given
// a key only when no other row's address has the same canonical form: rows that share one are one mailbox with
// several accounts, which only a person can resolve, so they are reported and left as they are. A row without
// a key is found only by its exact address.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"

namespace db::emailkeys {

struct Report {
    uint64_t rows = 0;    // rows examined
    uint64_t filled = 0;  // rows given their key by Fill
    // One line per finding, naming rows by id (never by address).
    std::vector<std::string> problems;
};

// Gives every row without a key its canonical form where that is free; reports the rows it leaves without one.
errors::Result<Report> Fill(sql::DB& database);

// Changes nothing. Reports rows without a key, keys that are not their address's canonical form (an address
// changed by other means) and addresses that share a canonical form.
errors::Result<Report> Inspect(sql::DB& database);

}  // namespace db::emailkeys
