/*
 * Loads the schema migrations, applies them where asked and turns the database's state into
 * printed lines, log entries or a verdict. The command line, a server start and the check share
 * one path: read the migration files from the assets directory, inspect the database against them,
 * then report refused before pending. Run opens a pool of its own and answers with an exit status.
 * AtStart uses the process-wide handle and returns nothing, so its failures are only logged. Check
 * never applies anything to the database it is handed.
 */
#include "app/cmd/migrate.hpp"

#include <cstdio>

#include "app/config/config.hpp"
#include "app/db/db.hpp"
#include "app/db/migrations.hpp"
#include "platform/log/log.hpp"

namespace migrate {
namespace {

namespace migrations = db::migrations;

// While it lives the pool holds one connection, so that a migration's statements and its lock share one session;
// the configured limit comes back afterwards.
class OneConnection {
  public:
    // Keeps only a reference, so the pool must outlive this object.
    explicit OneConnection(sql::DB& database) : database_(database) { database_.SetMaxOpenConns(1); }
    // Restores the configured limit, not the one found at construction: with two of these nested
    // on one pool, the inner one's end would already lift the limit.
    ~OneConnection() { database_.SetMaxOpenConns(config::Cfg().Database.MaxOpenConns); }
    // A copy would restore the limit when it ends, while the original still counts on the single
    // connection.
    OneConnection(const OneConnection&) = delete;
    OneConnection& operator=(const OneConnection&) = delete;

  private:
    sql::DB& database_;
};

errors::Result<std::vector<migrations::Migration>> files() {
    return migrations::Load(migrations::Dir(config::Cfg().App.AssetsDir));
}

// Joins the names with ", " and skips entries in any other state; with nothing pending the result
// is empty.
std::string pendingFiles(const migrations::Status& status) {
    std::string names;
    for (const auto& entry : status.entries) {
        if (entry.state != migrations::State::Pending) continue;
        if (!names.empty()) names += ", ";
        names += entry.file;
    }
    return names;
}

// The match is exact: "AUTO" is not auto, and validSetting refuses it as well.
bool autoMigrate() { return config::Cfg().Database.Migrate == "auto"; }
bool validSetting() { return config::Cfg().Database.Migrate.empty() || autoMigrate(); }
std::string settingProblem() {
    return "DB_MIGRATE must be auto or empty, not \"" + config::Cfg().Database.Migrate + "\"";
}

}  // namespace

int Run(bool status_only) {
    // The command line is read before the process-wide handle is opened: the migration opens its own.
    auto opened = db::newMySQLDB(config::Cfg().Database);
    if (!opened) {
        std::fprintf(stderr, "migrate: %s\n", opened.error().Message().c_str());
        return 1;
    }
    // Declared before the OneConnection below, so it is destroyed after it and the pool still
    // exists when the limit is restored.
    std::shared_ptr<sql::DB> database = *opened;
    auto found = files();
    if (!found) {
        std::fprintf(stderr, "migrate: %s\n", found.error().Message().c_str());
        return 1;
    }
    OneConnection one(*database);
    if (!status_only) {
        auto applied = migrations::Apply(*database, *found, [](std::string_view line) {
            std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
        });
        // Steps already printed are flushed first, so that they appear ahead of the error when
        // both streams go to the same place.
        if (!applied) {
            std::fflush(stdout);
            std::fprintf(stderr, "migrate: %s\n", applied.error().Message().c_str());
            return 1;
        }
    }
    // Read after applying, so the lines and the exit status come from the database as it now
    // stands.
    auto status = migrations::Inspect(*database, *found);
    if (!status) {
        std::fprintf(stderr, "migrate: %s\n", status.error().Message().c_str());
        return 1;
    }
    for (const auto& line : migrations::Describe(*status)) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Pending migrations give 1 here too, so with status_only a script can tell from the exit
    // status that the schema is behind.
    return status->Refused() || status->Pending() > 0 ? 1 : 0;
}

void AtStart() {
    std::shared_ptr<sql::DB> database = db::DB();
    // Without a database there is nothing to do yet; main calls this again once a late connect
    // succeeds.
    if (!database) return;
    // No return here: a wrong setting counts as not auto, and the version is still inspected and
    // logged below.
    if (!validSetting()) logging::Error(settingProblem() + "; nothing is migrated");
    auto found = files();
    if (!found) {
        logging::Warn("schema migrations not found: the database's version is not checked",
                      {{"error", found.error().Message()}});
        return;
    }
    if (autoMigrate()) {
        // Only while it applies: after a late connect the server serves meanwhile.
        OneConnection one(*database);
        auto applied = migrations::Apply(
            *database, *found, [](std::string_view line) { logging::Plain("Schema migration: " + std::string(line)); });
        // A failed run goes on to the inspection, which then logs what is still pending or
        // refused.
        if (!applied) logging::Error("schema migration failed", {{"error", applied.error().Message()}});
    }
    auto status = migrations::Inspect(*database, *found);
    if (!status) {
        logging::Warn("the database's schema version could not be read", {{"error", status.error().Message()}});
        return;
    }
    if (status->Refused()) {
        std::string problems;
        for (const auto& line : migrations::Describe(*status)) problems += (problems.empty() ? "" : "; ") + line;
        logging::Error("database schema does not match this server's migrations; see kelt-server -migrate -status",
                       {{"status", problems}});
    } else if (status->Pending() > 0) {
        logging::Warn("database schema is behind this server: run kelt-server -migrate, or set DB_MIGRATE=auto",
                      {{"version", std::to_string(status->Version())},
                       {"latest", std::to_string(found->back().version)},
                       {"pending", pendingFiles(*status)}});
    }
}

Verdict Check(sql::DB& database) {
    if (!validSetting()) return {false, settingProblem()};
    auto found = files();
    if (!found) return {false, found.error().Message()};
    auto status = migrations::Inspect(database, *found);
    if (!status) return {false, status.error().Message()};
    std::vector<std::string> lines = migrations::Describe(*status);
    if (status->Refused()) {
        std::string problems;
        for (const auto& line : lines) problems += (problems.empty() ? "" : "; ") + line;
        return {false, problems};
    }
    // Pending passes only under auto, since a start then applies it; without auto the same state
    // fails below.
    if (status->Pending() > 0 && autoMigrate()) {
        return {true, lines.back() + " (" + pendingFiles(*status) + "); a start applies them (DB_MIGRATE=auto)"};
    }
    if (status->Pending() > 0) {
        return {false, lines.back() + " (" + pendingFiles(*status) + "); run kelt-server -migrate"};
    }
    return {true, lines.back()};
}

}  // namespace migrate
