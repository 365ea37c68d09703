/*
 * Brings a database schema up to date from numbered SQL files. Load reads and checks the files;
 * Inspect compares them with the history table or, without one, with the tables and columns in
 * place; Apply runs what is pending and records it. One entry that is changed, mismatched or
 * unknown makes Apply refuse before it writes anything. Entries must be in version order, because
 * Status::Version stops at the first gap and Apply works through them in turn. Split serves both
 * Apply and the recognition of existing tables, and Describe puts a Status into words.
 */
#include "app/db/migrations.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "app/db/db.hpp"
#include "app/db/email_keys.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace db::migrations {

namespace {

// Apply runs this on each migrating call, hence IF NOT EXISTS. The checksum column fits a SHA-256
// in hex, and the primary key allows one record per version.
constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS kelt_schema_migrations ("
    "version INT UNSIGNED NOT NULL, "
    "name VARCHAR(255) NOT NULL, "
    "checksum CHAR(64) NOT NULL, "
    "applied_at DATETIME(3) NOT NULL, "
    "baseline TINYINT(1) NOT NULL DEFAULT 0 COMMENT 'found in place, not run', "
    "PRIMARY KEY (version)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

std::string fourDigits(int version) {
    std::string text = std::to_string(version);
    // 7 becomes "0007" and 12345 stays as it is. The size test keeps the unsigned subtraction from
    // wrapping.
    return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
}

// A word of a statement: a bare word, or a backquoted name without its quotes.
struct Words {
    // A view, so the statement must outlive this reader.
    std::string_view text;
    // The next unread position. Callers pass it on to items() once they have read the words in
    // front of a list.
    size_t at = 0;

    void skipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    // Returns an empty word at the end of the text. From "`a b` (id" it reads a b, then the
    // parenthesis, then id.
    std::string next() {
        skipBlanks();
        if (at >= text.size()) return {};
        if (text[at] == '`') {
            size_t end = text.find('`', at + 1);
            // A name whose closing backquote is absent takes the rest of the text.
            if (end == std::string_view::npos) end = text.size();
            std::string word(text.substr(at + 1, end - at - 1));
            at = std::min(end + 1, text.size());
            return word;
        }
        size_t start = at;
        while (at < text.size() && isNameChar(text[at])) ++at;
        // Without this step a parenthesis would yield an empty word and the position would never
        // move on.
        if (at == start) ++at;  // a punctuation character is a word of its own
        return std::string(text.substr(start, at - start));
    }
};

// Whether a word (upper case) starts an item of a table definition that is no column.
bool notAColumn(std::string_view upper) {
    constexpr std::string_view kWords[] = {"PRIMARY", "UNIQUE", "KEY",      "INDEX",   "CONSTRAINT",
                                           "FOREIGN", "CHECK",  "FULLTEXT", "SPATIAL", "PERIOD"};
    return std::find(std::begin(kWords), std::end(kWords), upper) != std::end(kWords);
}

// The comma-separated items of a statement from at on, commas inside parentheses and quotes not counting; with
// in_parentheses, up to the parenthesis that closes the list.
std::vector<std::string_view> items(std::string_view statement, size_t at, bool in_parentheses) {
    // Counts parentheses opened after at. The list's own opening one has been read already, so its
    // closing one arrives at depth 0. In "id INT, price DECIMAL(10,2), PRIMARY KEY (id))" the
    // comma in (10,2) is at depth 1, and three items come out.
    int depth = 0;
    size_t item_start = at;
    std::vector<std::string_view> found;
    for (size_t i = at; i < statement.size(); ++i) {
        char c = statement[i];
        if (c == '\'' || c == '"' || c == '`') {
            // Jumps to the closing quote. A doubled quote needs no case of its own: 'it''s' is
            // passed over as two quoted texts side by side. A quote that never closes ends the
            // scan.
            size_t end = statement.find(c, i + 1);
            i = end == std::string_view::npos ? statement.size() : end;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            // Tested before the branch that ends the list, so the parenthesis that closes a type
            // or a key does not end it.
            --depth;
        } else if (c == ',' && depth == 0) {
            found.push_back(statement.substr(item_start, i - item_start));
            item_start = i + 1;
        } else if (c == ')' && in_parentheses) {
            found.push_back(statement.substr(item_start, i - item_start));
            return found;
        }
    }
    // An open-ended list has no closing mark, so its last item is whatever remains. A
    // parenthesised list that never closes loses its unfinished item.
    if (!in_parentheses) found.push_back(statement.substr(item_start));
    return found;
}

// The table a CREATE TABLE statement makes and the columns it declares (lowercase); nullopt for any other
// statement. Our own files' DDL only: one definition per line item, separated by commas outside parentheses.
struct CreatedTable {
    std::string name;
    std::vector<std::string> columns;
};
std::optional<CreatedTable> createdTable(std::string_view statement) {
    Words words{statement};
    // The words are read from left to right, and the second only if the first matched. CREATE
    // INDEX fails at the second word and gives nullopt.
    if (!text::EqualFold(words.next(), "create") || !text::EqualFold(words.next(), "table")) return std::nullopt;
    CreatedTable table;
    table.name = words.next();
    if (text::EqualFold(table.name, "if")) {
        (void)words.next();  // not
        (void)words.next();  // exists
        table.name = words.next();
    }
    table.name = text::AsciiLower(table.name);
    // The column list must follow the name directly; CREATE TABLE a LIKE b gives nullopt.
    if (words.next() != "(") return std::nullopt;
    // words.at now stands just behind the opening parenthesis, as items() needs for its depth
    // count.
    for (std::string_view item : items(statement, words.at, true)) {
        Words item_words{item};
        std::string first = item_words.next();
        std::string upper = text::AsciiUpper(first);
        // Keys and constraints are left out, since they are not among the columns that recognise()
        // looks up.
        if (first.empty() || notAColumn(upper)) continue;
        table.columns.push_back(text::AsciiLower(first));
    }
    return table;
}

// The table an ALTER TABLE statement changes and the columns it adds (lowercase); nullopt for any other
// statement, or one that adds none.
std::optional<CreatedTable> addedColumns(std::string_view statement) {
    Words words{statement};
    if (!text::EqualFold(words.next(), "alter") || !text::EqualFold(words.next(), "table")) return std::nullopt;
    CreatedTable table;
    table.name = text::AsciiLower(words.next());
    // "ALTER TABLE t ADD COLUMN a INT, ADD b INT, ADD INDEX i (a), DROP c" yields a and b: the
    // index is no column, and the DROP item does not start with ADD.
    for (std::string_view item : items(statement, words.at, false)) {
        Words item_words{item};
        if (!text::EqualFold(item_words.next(), "add")) continue;
        std::string column = item_words.next();
        if (text::EqualFold(column, "column")) {
            column = item_words.next();
        } else if (column == "(" || notAColumn(text::AsciiUpper(column))) {
            continue;
        }
        if (text::EqualFold(column, "if")) {
            (void)item_words.next();  // not
            (void)item_words.next();  // exists
            column = item_words.next();
        }
        table.columns.push_back(text::AsciiLower(column));
    }
    // Lets recognise() go on and try the statement as a CREATE TABLE.
    if (table.columns.empty()) return std::nullopt;
    return table;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

// Without a history: whether each migration's tables are all there with their columns.
errors::Status recognise(sql::DB& database, const std::vector<Migration>& migrations, Status& status) {
    // One snapshot of names in lower case, matching the lower case that createdTable and
    // addedColumns return.
    auto columns = ReadTableColumns(database);
    if (!columns) return columns.error();
    const TableColumns& present = *columns;

    for (const auto& migration : migrations) {
        // Each migration is judged by its own statements and starts as pending.
        Entry entry{migration.version, migration.file, State::Pending, {}, {}};
        std::vector<std::string> found;
        std::vector<std::string> problems;
        int parts = 0;  // tables it creates and columns it adds
        for (const auto& statement : Split(migration.text)) {
            if (auto added = addedColumns(statement.text)) {
                auto there = present.find(added->name);
                for (const auto& column : added->columns) {
                    ++parts;
                    if (there != present.end() && there->second.count(column) > 0) {
                        found.push_back(added->name + "." + column);
                    } else {
                        problems.push_back(added->name + " lacks the column " + column);
                    }
                }
                continue;
            }
            auto created = createdTable(statement.text);
            if (!created) continue;
            ++parts;
            auto there = present.find(created->name);
            if (there == present.end()) {
                problems.push_back(created->name + " is missing");
                continue;
            }
            // Counts as found even if columns are missing, so an incomplete table makes the
            // migration mismatched and not pending.
            found.push_back(created->name);
            std::vector<std::string> missing;
            for (const auto& column : created->columns) {
                if (there->second.count(column) == 0) missing.push_back(column);
            }
            if (!missing.empty()) problems.push_back(created->name + " lacks the columns " + joined(missing));
        }
        // For a migration that creates a and b: both complete means present, a alone means
        // mismatched with "b is missing", and neither means pending. One that creates and adds
        // nothing, such as a plain UPDATE, has no parts and stays pending; without that test it
        // would be recorded without being run.
        if (parts > 0 && problems.empty()) {
            entry.state = State::Present;
        } else if (!found.empty()) {
            entry.state = State::Mismatched;
            entry.detail = joined(problems);
        }
        status.entries.push_back(std::move(entry));
    }
    return errors::Ok();
}

// Work in code that a migration needs after its statements; run again on every later run, so it must be
// idempotent.
struct CodeStep {
    // The version and the name must both match the migration's, so a file that takes over the
    // number does not inherit the step.
    int version;
    std::string_view name;
    errors::Status (*run)(sql::DB& database, const Migration& migration, const Progress& progress);
};

// Can be repeated because Fill takes up rows still without a key. Rows it cannot settle are passed
// to progress as messages and do not fail the migration.
errors::Status fillEmailKeys(sql::DB& database, const Migration& migration, const Progress& progress) {
    auto report = emailkeys::Fill(database);
    if (!report) return report.error();
    // Tested after Fill, so the work is done even when nobody listens.
    if (!progress) return errors::Ok();
    if (report->filled > 0) {
        progress(migration.file + ": gave " + std::to_string(report->filled) + " of " + std::to_string(report->rows) +
                 " customers without a canonical address theirs");
    }
    for (const auto& problem : report->problems) progress(migration.file + ": " + problem);
    return errors::Ok();
}

constexpr CodeStep kCodeSteps[] = {{4, "email_canonical", fillEmailKeys}};

// The migration's step in code, if it has one. The migration is recorded by now: a failed step does not undo
// it, and the next run tries the step again.
errors::Status codeStep(sql::DB& database, const Migration& migration, const Progress& progress) {
    for (const auto& step : kCodeSteps) {
        if (step.version != migration.version || step.name != migration.name) continue;
        if (auto done = step.run(database, migration, progress); !done) {
            return errors::Error::Wrap(migration.file + ", the step after its statements: %w", done.error());
        }
    }
    return errors::Ok();
}

}  // namespace

// The directory gives its files in no particular order, so the result is sorted by version at the
// end. One badly named .sql file fails the whole load, while files with other extensions are
// passed over.
errors::Result<std::vector<Migration>> Load(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return errors::Error::New("cannot read the migrations in " + dir.string() + ": " + ec.message());
    std::vector<Migration> migrations;
    for (const auto& file : it) {
        std::string name = file.path().filename().string();
        if (file.path().extension() != ".sql") continue;
        // NNNN_name.sql: at least one digit, an underscore, a name of letters, digits and underscores.
        size_t digits = 0;
        while (digits < name.size() && isDigit(name[digits])) ++digits;
        // The extension was just matched, so the name has at least these four characters to cut
        // off.
        std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
        // At most nine digits, so the version fits an int. The length test comes before
        // stem[digits] and asks for at least one character behind the underscore:
        // "0004_email_canonical.sql" passes, "0004.sql" and "0004_.sql" do not.
        bool named = digits > 0 && digits < 10 && stem.size() > digits + 1 && stem[digits] == '_' &&
                     std::all_of(stem.begin() + static_cast<long>(digits) + 1, stem.end(), isNameChar);
        if (!named) return errors::Error::New("migration file " + name + " is not named NNNN_name.sql");
        std::ifstream in(file.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The state of in tells whether the file could be opened; an empty file passes and gives
        // an empty text.
        if (!in) return errors::Error::New("cannot read migration file " + file.path().string());
        Migration migration;
        // Leading zeros do not count: "1_a.sql" and "0001_b.sql" both have version 1 and are
        // refused below.
        migration.version = std::stoi(name.substr(0, digits));
        migration.name = std::string(stem.substr(digits + 1));
        migration.file = name;
        migration.text = bytes.str();
        // Taken over the raw bytes, so even an edited comment or a changed line ending makes an
        // applied migration show up as changed.
        migration.checksum = crypto::SHA256Hex(migration.text);
        migrations.push_back(std::move(migration));
    }
    if (migrations.empty()) return errors::Error::New("no migrations (NNNN_name.sql) in " + dir.string());
    std::sort(migrations.begin(), migrations.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });
    // The list is sorted, so equal versions are neighbours and comparing each with the one before
    // finds them.
    for (size_t i = 1; i < migrations.size(); ++i) {
        if (migrations[i].version == migrations[i - 1].version) {
            return errors::Error::New("migrations " + migrations[i - 1].file + " and " + migrations[i].file +
                                      " have the same version");
        }
    }
    return migrations;
}

std::filesystem::path Dir(std::string_view assets_dir) {
    std::filesystem::path base = assets_dir.empty() ? std::filesystem::path(".") : std::filesystem::path(assets_dir);
    return base / "db" / "migrations";
}

std::vector<Statement> Split(std::string_view text) {
    std::vector<Statement> statements;
    std::string current;
    int line = 1;
    // 0 means that no statement has begun; blanks are skipped until one does.
    int start_line = 0;
    auto finish = [&] {
        std::string_view trimmed = text::TrimBlanks(current);
        // Line breaks and blanks may alternate at the end of a statement, so they are trimmed in
        // turn until neither is left.
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
            trimmed = text::TrimBlanks(trimmed.substr(0, trimmed.size() - 1));
        }
        // Stray semicolons and text made up of comments alone leave nothing to run.
        if (!trimmed.empty()) statements.push_back({std::string(trimmed), start_line});
        current.clear();
        start_line = 0;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Two dashes open a comment when a blank, a tab or a line feed follows, as MySQL has it;
        // "5--3" stays an expression.
        bool line_comment = (c == '-' && i + 2 < text.size() && text[i + 1] == '-' &&
                             (text[i + 2] == ' ' || text[i + 2] == '\t' || text[i + 2] == '\n')) ||
                            c == '#';
        if (line_comment) {
            while (i < text.size() && text[i] != '\n') ++i;
            if (i < text.size()) {
                ++line;
                // The line break that ended the comment stays in the statement, so the words
                // before and after it do not run together.
                if (start_line != 0) current += '\n';
            }
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            size_t end = text.find("*/", i + 2);
            end = end == std::string_view::npos ? text.size() : end + 2;
            // Counts the lines inside the comment, so that the statements behind it keep their
            // true line numbers.
            line += static_cast<int>(
                std::count(text.begin() + static_cast<long>(i), text.begin() + static_cast<long>(end), '\n'));
            current += ' ';
            // The loop's own increment then lands on the first character behind the comment.
            i = end - 1;
            continue;
        }
        if (c == ';') {
            finish();
            continue;
        }
        if (c == '\n') ++line;
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (start_line == 0 && !blank) start_line = line;
        if (start_line == 0) continue;
        if (c == '\'' || c == '"' || c == '`') {
            // A quoted text runs to its closing quote; a doubled quote or a backslash escape stays inside.
            current += c;
            // Copies the text unread, so a semicolon or a comment mark inside quotes neither ends
            // the statement nor disappears.
            for (++i; i < text.size(); ++i) {
                current += text[i];
                if (text[i] == '\n') ++line;
                // Takes the escaped character along, so the quote in 'a\'b' does not close the
                // text. Inside backquotes a backslash is an ordinary character.
                if (text[i] == '\\' && c != '`' && i + 1 < text.size()) {
                    current += text[++i];
                    if (text[i] == '\n') ++line;
                } else if (text[i] == c) {
                    if (i + 1 < text.size() && text[i + 1] == c) {
                        current += text[++i];
                    } else {
                        // Leaves i on the closing quote; the outer loop steps past it.
                        break;
                    }
                }
            }
            continue;
        }
        current += c;
    }
    // The last statement needs no semicolon.
    finish();
    return statements;
}

bool Status::Refused() const {
    return std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
        return e.state == State::Changed || e.state == State::Mismatched || e.state == State::Unknown;
    });
}

int Status::Pending() const {
    return static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.state == State::Pending; }));
}

int Status::Version() const {
    // The last version of the unbroken run from the start. With 1 and 2 applied, 3 pending and 4
    // applied, the answer is 2; with nothing in place it is 0.
    int version = 0;
    for (const auto& entry : entries) {
        if (entry.state != State::Applied && entry.state != State::Present) break;
        version = entry.version;
    }
    return version;
}

errors::Result<bool> HasHistory(sql::DB& database) {
    auto found = database.Query(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
        {std::string(kHistoryTable)});
    if (!found) return found.error();
    return !found->empty() && found->front().Uint(0) > 0;
}

// Only reads from the database. Each migration gets one entry; with a history, each recorded
// version that has no file gets one as well.
errors::Result<Status> Inspect(sql::DB& database, const std::vector<Migration>& migrations) {
    Status status;
    auto history = HasHistory(database);
    if (!history) return history.error();
    status.history = *history;
    if (!status.history) {
        if (auto recognised = recognise(database, migrations, status); !recognised) return recognised.error();
        return status;
    }

    auto rows = database.Query("SELECT version, checksum, applied_at FROM kelt_schema_migrations ORDER BY version");
    if (!rows) return rows.error();
    // Points into rows, which must stay alive and unchanged while this map is in use.
    std::map<int, const sql::Row*> recorded;
    for (const auto& row : *rows) recorded[static_cast<int>(row.Int(0))] = &row;
    for (const auto& migration : migrations) {
        Entry entry{migration.version, migration.file, State::Pending, {}, {}};
        if (auto found = recorded.find(migration.version); found != recorded.end()) {
            entry.applied_at = found->second->String(2);
            if (found->second->String(1) == migration.checksum) {
                entry.state = State::Applied;
            } else {
                entry.state = State::Changed;
                entry.detail = "the file's checksum " + migration.checksum + " differs from the one recorded, " +
                               found->second->String(1);
            }
            // What is left in the map after the loop are versions recorded in the database for
            // which no file was passed in.
            recorded.erase(found);
        }
        status.entries.push_back(std::move(entry));
    }
    for (const auto& [version, row] : recorded) {
        status.entries.push_back({version, {}, State::Unknown, row->String(2), "no file of this version here"});
    }
    // The unknown versions were appended at the end; Status::Version needs them in their place.
    std::sort(status.entries.begin(), status.entries.end(),
              [](const Entry& a, const Entry& b) { return a.version < b.version; });
    return status;
}

errors::Status Apply(sql::DB& database, const std::vector<Migration>& migrations, const Progress& progress) {
    // Two servers started at once with DB_MIGRATE=auto: the second waits, then finds nothing pending. The
    // lock belongs to the session, hence the one connection. A cluster node refuses named locks (error 1235,
    // "not supported in cluster"); there the run goes on without.
    auto locked = database.Query("SELECT GET_LOCK('kelt_schema_migrations', 300)");
    // Tests that the message starts with this code. The blank behind the number keeps a longer
    // number from matching.
    if (!locked && locked.error().Message().rfind("Error 1235 ", 0) != 0) {
        return errors::Error::Wrap("cannot take the lock kelt_schema_migrations: %w", locked.error());
    }
    // GET_LOCK answers 1 when the lock was obtained, 0 when the wait of 300 seconds ran out, and
    // NULL on an error.
    const bool held = locked && !locked->empty() && locked->front().Int(0) == 1;
    if (locked && !held) {
        return errors::Error::New("another migration has held the lock kelt_schema_migrations for 5 minutes");
    }
    // Releases the lock on each way out of this function, early returns included, and does nothing
    // when the run goes on without one.
    struct Unlock {
        sql::DB& database;
        bool held;
        ~Unlock() {
            if (held) (void)database.Query("SELECT RELEASE_LOCK('kelt_schema_migrations')");
        }
    } unlock{database, held};

    // Must come after the lock: a status read earlier could still show as pending what another
    // server has applied in the meantime.
    auto status = Inspect(database, migrations);
    if (!status) return status.error();
    if (status->Refused()) {
        std::string problems;
        for (const auto& entry : status->entries) {
            if (entry.state != State::Changed && entry.state != State::Mismatched && entry.state != State::Unknown) {
                continue;
            }
            if (!problems.empty()) problems += "; ";
            problems += (entry.file.empty() ? fourDigits(entry.version) : entry.file) + ": " + entry.detail;
        }
        return errors::Error::New("refusing to migrate: " + problems);
    }
    // Must come after Inspect. Once this table exists, Inspect no longer looks at the tables in
    // place, and a schema older than the history would appear entirely pending.
    if (auto created = database.Exec(kCreateHistory); !created) return created.error();

    std::map<int, const Migration*> byVersion;
    for (const auto& migration : migrations) byVersion[migration.version] = &migration;
    for (const auto& entry : status->entries) {
        // Cannot miss: entries without a file are unknown and were refused above.
        const Migration& migration = *byVersion.at(entry.version);
        if (entry.state == State::Applied) {
            // The statements are not run again, but the step in code is, which picks up one that
            // failed in an earlier run.
            if (auto done = codeStep(database, migration, progress); !done) return done;
            continue;
        }
        int count = 0;
        if (entry.state == State::Pending) {
            for (const auto& statement : Split(migration.text)) {
                ++count;
                // The first failure ends the run before the migration is recorded, so it stays
                // pending while its earlier statements have already been executed.
                if (auto ran = database.Exec(statement.text); !ran) {
                    std::string_view first = statement.text;
                    // Shows the first line alone; a statement without a line break is shown whole.
                    first = first.substr(0, first.find('\n'));
                    return errors::Error::Wrap(migration.file + ", statement " + std::to_string(count) + " (line " +
                                                   std::to_string(statement.line) + "): " + std::string(first) + ": %w",
                                               ran.error());
                }
            }
        }
        // The tables are there already, so nothing is run; the record makes the next Inspect find
        // the migration applied.
        bool baseline = entry.state == State::Present;
        // Recorded one by one, each right after its statements, so a later failure does not lose
        // the migrations finished before it.
        auto recorded = database.Exec(
            "INSERT INTO kelt_schema_migrations (version, name, checksum, applied_at, baseline) VALUES (?, ?, ?, ?, ?)",
            {migration.version, migration.name, migration.checksum, std::chrono::system_clock::now(), baseline});
        if (!recorded) {
            return errors::Error::Wrap(migration.file + " ran, but recording it failed: %w", recorded.error());
        }
        if (progress) {
            progress(baseline ? "recorded " + migration.file + " (its tables were there already)"
                              : "applied " + migration.file + " (" + std::to_string(count) + " statements)");
        }
        // Before the next migration, which may build on it.
        if (auto done = codeStep(database, migration, progress); !done) return done;
    }
    return errors::Ok();
}

std::vector<std::string> Describe(const Status& status) {
    std::vector<std::string> lines;
    size_t width = 0;
    for (const auto& entry : status.entries) width = std::max(width, entry.file.size());
    for (const auto& entry : status.entries) {
        std::string line = entry.file.empty() ? fourDigits(entry.version) : entry.file;
        // Fills up to the longest file name plus two blanks. With a width of 12, "0007" gets 10.
        // Taking the maximum keeps the subtraction from wrapping when a bare number is longer than
        // the file names, as when no entry has a file.
        line += std::string(std::max(width, line.size()) + 2 - line.size(), ' ');
        switch (entry.state) {
            case State::Applied:
                line += "applied " + entry.applied_at;
                break;
            case State::Present:
                line += "present (not recorded yet; -migrate records it)";
                break;
            case State::Pending:
                line += "pending";
                break;
            case State::Changed:
                line += "CHANGED since it was applied " + entry.applied_at + ": " + entry.detail;
                break;
            case State::Mismatched:
                line += "PARTLY PRESENT: " + entry.detail;
                break;
            case State::Unknown:
                line += "UNKNOWN, applied " + entry.applied_at + ": " + entry.detail;
                break;
        }
        lines.push_back(std::move(line));
    }
    // The latest version this server knows: numbers may have gaps, so not the count of files.
    int known = 0;
    for (const auto& entry : status.entries)
        known = entry.state == State::Unknown ? known : std::max(known, entry.version);
    std::string summary = "schema version " + std::to_string(status.Version()) + " of " + std::to_string(known);
    // Comes before the pending count, since Apply runs nothing at all while an entry is refused.
    if (status.Refused()) {
        summary += ": refused (see above)";
    } else if (status.Pending() > 0) {
        summary += ": " + std::to_string(status.Pending()) + " pending";
    } else {
        summary += ": up to date";
    }
    if (!status.history) summary += "; no history table yet";
    lines.push_back(std::move(summary));
    return lines;
}

}  // namespace db::migrations
