#pragma once
// Versioned schema: numbered SQL files (NNNN_name.sql) applied once each, in order, and recorded in
// kelt_schema_migrations with the SHA-256 of the file. A database made before there was a history (tables
// present, no history table) is recognised: each migration whose tables all exist with their columns, and
// whose added columns (ALTER TABLE ... ADD COLUMN) exist, counts as applied and is recorded as such on the
// first run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"

namespace db::migrations {

constexpr std::string_view kHistoryTable = "kelt_schema_migrations";

struct Migration {
    int version = 0;
    std::string name;      // "initial" of 0001_initial.sql
    std::string file;      // "0001_initial.sql"
    std::string text;      // the file's bytes
    std::string checksum;  // SHA-256 of text, lowercase hexadecimal
};

// The files of dir, by version. Refused: a name that is not NNNN_name.sql, two files of one version, an
// unreadable file, a directory without migrations.
errors::Result<std::vector<Migration>> Load(const std::filesystem::path& dir);

// Where a server finds its migrations: db/migrations under the assets directory (empty: the working
// directory), as the package installs them.
std::filesystem::path Dir(std::string_view assets_dir);

// One statement of a file, with the line it starts on.
struct Statement {
    std::string text;
    int line = 0;
};
// Splits a file at the semicolons that end statements: those outside quotes, backquotes and comments.
// Comments and blank statements are dropped.
std::vector<Statement> Split(std::string_view text);

enum class State {
    Applied,     // recorded in the history
    Present,     // no history yet, but its tables are there: recorded without running it
    Pending,     // to be run
    Changed,     // recorded with another checksum: the file was edited after it ran
    Mismatched,  // no history yet, and only part of what it creates is there
    Unknown,     // recorded, but no file of this version here (a newer server migrated the database)
};

struct Entry {
    int version = 0;
    std::string file;  // empty for a recorded version that has no file here
    State state = State::Pending;
    std::string applied_at;  // as recorded, for Applied and Changed
    std::string detail;      // why Changed or Mismatched
};

struct Status {
    bool history = false;        // the history table exists
    std::vector<Entry> entries;  // by version; recorded versions without a file come in too

    bool Refused() const;  // something Changed, Mismatched or Unknown: nothing is run
    int Pending() const;   // migrations still to run
    int Version() const;   // highest version applied or present with all before it
};

// Reads the history (and, without one, what tables there are). Changes nothing.
errors::Result<Status> Inspect(sql::DB& database, const std::vector<Migration>& migrations);

// What Apply did, one line per migration recorded or run (for the caller to print or log).
using Progress = std::function<void(std::string_view line)>;

// Records the present migrations and runs the pending ones, in order, each statement on its own. After it, a
// migration that needs work SQL cannot do (0004_email_canonical: the canonical addresses, db/email_keys.hpp)
// has it done in code, on this and every later run, since rows written by other means may need it again;
// such a step writes lines only when it finds something. A failed
// statement stops the run: the error names the file, the statement's number and line, and its first line;
// that migration is not recorded and no later one runs. Refuses to run anything when Inspect finds a
// changed checksum, a partial match or a recorded version without its file. One run at a time per database
// (a named lock, where the server has them). database should hold one connection, so that the lock and a
// file's session settings carry to its later statements.
errors::Status Apply(sql::DB& database, const std::vector<Migration>& migrations, const Progress& progress);

// The lines of a status listing: one per migration, then a summary.
std::vector<std::string> Describe(const Status& status);

// Whether the database keeps a migration history: then its schema is the migrations' business alone.
errors::Result<bool> HasHistory(sql::DB& database);

}  // namespace db::migrations
