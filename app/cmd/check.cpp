#include "app/cmd/check.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cmd/migrate.hpp"
#include "app/config/config.hpp"
#include "app/db/db.hpp"
#include "app/db/email_keys.hpp"
#include "app/delivery/middleware/cors/cors.hpp"
#include "app/delivery/middleware/ratelimit/ratelimit.hpp"
#include "app/langs/langs.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/productDescriptionService/productDescriptionService.hpp"
#include "platform/http/http.hpp"
#include "platform/smtp/smtp.hpp"
#include "platform/sql/sql.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace check {
namespace {

// The columns the server's statements name, by table: the lists those statements are built from. The
// refresh-token table is not here: a start creates it, or adds what it lacks.
struct Table {
    std::string_view name;
    std::span<const std::string_view> columns;
};
const Table kTables[] = {
    {"kelt_customers", authService::kCustomerColumns},
    {"kelt_language", langs_repo::kLanguageColumns},
    {"kelt_translations", langs_repo::kTranslationColumns},
    {"kelt_scopes", langs_repo::kNameColumns},
    {"kelt_components", langs_repo::kNameColumns},
    {"ps_product_lang", productDescriptionService::kProductDescriptionColumns},
};
constexpr std::string_view kRefreshTokens = "kelt_refresh_tokens";
// Needed only when the instances share their reloads (I18N_RELOAD_POLL). Its two statements name these
// columns in a condition and an assignment, with no list to share.
constexpr std::string_view kTranslationGenerationColumns[] = {"id", "generation"};
const Table kTranslationGeneration = {"kelt_translation_generation", kTranslationGenerationColumns};

class Report {
  public:
    void Pass(std::string_view what, std::string_view detail = {}) { line("ok  ", what, detail); }
    void Fail(std::string_view what, std::string_view detail) {
        failed_ = true;
        line("FAIL", what, detail);
    }
    bool Failed() const { return failed_; }

  private:
    static void line(std::string_view mark, std::string_view what, std::string_view detail) {
        std::string text = std::string(mark) + " " + std::string(what);
        if (!detail.empty()) text += ": " + std::string(detail);
        std::printf("%s\n", text.c_str());
    }
    bool failed_ = false;
};

// Each wait of the check (a connect, a statement, the mail server's greeting) ends after 10 s, or sooner when
// the setting for that wait is shorter: a server that accepts and never answers must not hold it.
std::chrono::nanoseconds waitLimit(std::chrono::nanoseconds configured) {
    constexpr std::chrono::nanoseconds kLimit = std::chrono::seconds(10);
    return configured.count() > 0 && configured < kLimit ? configured : kLimit;
}

// One bounded wait, timed: a failure that came only once the limit had passed is the wait giving up, and its
// line says so before the cause, which names the step that got no answer.
class Wait {
  public:
    explicit Wait(std::chrono::nanoseconds limit) : limit_(limit), start_(std::chrono::steady_clock::now()) {}
    std::string Failure(const errors::Error& error) const {
        if (std::chrono::steady_clock::now() - start_ < limit_) return error.Message();
        return "no answer within " + timefmt::FormatDuration(limit_) + ": " + error.Message();
    }

  private:
    std::chrono::nanoseconds limit_;
    std::chrono::steady_clock::time_point start_;
};

void checkConfiguration(const config::Config& cfg, Report& report) {
    std::vector<std::string> problems = config::LoadProblems();
    if (cfg.Server.Port < 1 || cfg.Server.Port > 65535) {
        problems.push_back("SERVER_PORT " + std::to_string(cfg.Server.Port) + " is no port to listen on");
    }
    if (auto weak = config::JWTSecretProblem(cfg.Auth.JWTSecret)) problems.push_back(std::move(*weak));
    if (std::error_code ec; !cfg.App.AssetsDir.empty() && !std::filesystem::is_directory(cfg.App.AssetsDir, ec)) {
        problems.push_back("ASSETS_DIR \"" + cfg.App.AssetsDir + "\" is no directory");
    }
    if (cfg.Database.WsrepSyncWait < 0 || cfg.Database.WsrepSyncWait > 15) {
        problems.push_back("DB_WSREP_SYNC_WAIT must be 0 to 15, not " + std::to_string(cfg.Database.WsrepSyncWait));
    }
    if (cfg.Auth.JWTExpiration <= 0) problems.push_back("AUTH_JWT_EXPIRATION must be a positive number of seconds");
    if (cfg.Auth.RefreshExpiration <= 0) {
        problems.push_back("AUTH_REFRESH_EXPIRATION must be a positive number of seconds");
    }
    if (cfg.App.APIDocument != "original" && cfg.App.APIDocument != "server") {
        problems.push_back("API_DOCUMENT must be original or server, not \"" + cfg.App.APIDocument + "\"");
    }
    if (cfg.Log.Format != "text" && cfg.Log.Format != "json") {
        problems.push_back("LOG_FORMAT must be text or json, not \"" + cfg.Log.Format + "\"");
    }
    if (cfg.Log.Level != "debug" && cfg.Log.Level != "info" && cfg.Log.Level != "warn" && cfg.Log.Level != "error") {
        problems.push_back("LOG_LEVEL must be debug, info, warn or error, not \"" + cfg.Log.Level + "\"");
    }
    if (cfg.Log.BufferSize < 0) {
        problems.push_back("LOG_BUFFER_SIZE must be a number of bytes, not " + std::to_string(cfg.Log.BufferSize));
    }
    for (auto& problem : middleware::RateLimits::Problems(cfg)) problems.push_back(std::move(problem));
    std::vector<std::string> origins;
    (void)middleware::AllowedOrigins(cfg.Http.CORSAllowedOrigins, &origins);
    for (const auto& origin : origins) {
        problems.push_back("CORS_ALLOWED_ORIGINS: \"" + origin + "\" is no origin (scheme://host[:port])");
    }
    for (const auto& problem : problems) report.Fail("configuration", problem);
    if (problems.empty()) report.Pass("configuration");
}

// What a start listens on, bound and let go at once: a port that another server holds fails here, rather
// than leave a started server without a listener.
void checkListener(const config::Config& cfg, Report& report) {
    // A start opens no listener then; the configuration's line says why.
    if (!cfg.ServerLoadError.empty() || cfg.Server.Port < 1 || cfg.Server.Port > 65535) return;
    const std::string address = "listener " + cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
    if (auto bound = http::CanListen(cfg.Server.Host, static_cast<uint16_t>(cfg.Server.Port)); !bound) {
        report.Fail(address, bound.error().Message());
    } else {
        report.Pass(address);
    }
}

// A pool of the check's own, whose connects and statements end at limit (a start's keeps DB_TIMEOUT).
std::shared_ptr<sql::DB> openDatabase(const config::DatabaseConfig& settings, std::chrono::nanoseconds limit,
                                      const std::string& where, Report& report) {
    config::DatabaseConfig bounded = settings;
    bounded.Timeout = limit;
    Wait wait(limit);
    auto opened = db::newMySQLDB(bounded);
    if (!opened) {
        report.Fail("database " + where, wait.Failure(opened.error()));
        return nullptr;
    }
    return *opened;
}

// Whether kelt_customers has its canonical addresses, for the check of them.
bool checkTables(sql::DB& database, const config::Config& cfg, std::chrono::nanoseconds limit, Report& report) {
    Wait columns_wait(limit);
    auto columns = db::ReadTableColumns(database);
    if (!columns) {
        report.Fail("tables", columns_wait.Failure(columns.error()));
        return false;
    }
    const db::TableColumns& present = *columns;
    auto customers = present.find("kelt_customers");
    const bool keyed = customers != present.end() && customers->second.count("email_canonical") > 0;
    std::vector<const Table*> needed;
    for (const Table& table : kTables) needed.push_back(&table);
    if (cfg.I18n.ReloadPoll.count() > 0) needed.push_back(&kTranslationGeneration);
    for (const Table* wanted : needed) {
        const Table& table = *wanted;
        auto found = present.find(table.name);
        if (found == present.end()) {
            report.Fail("table " + std::string(table.name), "missing");
            continue;
        }
        std::string missing;
        for (std::string_view quoted : table.columns) {
            std::string_view column = sql::Unquoted(quoted);
            if (found->second.count(std::string(column)) > 0) continue;
            if (!missing.empty()) missing += ", ";
            missing += column;
        }
        if (missing.empty()) {
            report.Pass("table " + std::string(table.name));
        } else {
            report.Fail("table " + std::string(table.name), "missing columns " + missing);
        }
    }

    const std::string refresh = "table " + std::string(kRefreshTokens);
    if (present.count(kRefreshTokens) > 0) {
        report.Pass(refresh);
        return keyed;
    }
    // A start creates it; the account needs the CREATE privilege, given for all databases or for this one
    // (grants name databases with LIKE patterns).
    Wait privilege_wait(limit);
    auto may = database.First(
        "SELECT (SELECT COUNT(*) FROM information_schema.user_privileges WHERE privilege_type = 'CREATE') + "
        "(SELECT COUNT(*) FROM information_schema.schema_privileges WHERE privilege_type = 'CREATE' AND "
        "DATABASE() LIKE table_schema)");
    if (!may) {
        report.Fail(refresh, privilege_wait.Failure(may.error()));
    } else if (may->Uint(0) == 0) {
        report.Fail(refresh, "missing, and this account may not create it");
    } else {
        report.Pass(refresh, "missing; a start creates it");
    }
    return keyed;
}

// Rows that share a mailbox, have no canonical address, or one that is not their address's: each is an account
// that an address no longer finds, or that shares its mailbox with another.
void checkEmailKeys(sql::DB& database, std::chrono::nanoseconds limit, Report& report) {
    constexpr std::string_view kWhat = "customer addresses";
    constexpr size_t kShown = 10;
    Wait wait(limit);
    auto keys = db::emailkeys::Inspect(database);
    if (!keys) {
        report.Fail(kWhat, wait.Failure(keys.error()));
        return;
    }
    if (keys->problems.empty()) {
        report.Pass(kWhat, std::to_string(keys->rows) + " customers, each with its own canonical address");
        return;
    }
    std::string detail;
    for (size_t i = 0; i < keys->problems.size() && i < kShown; ++i) {
        detail += (detail.empty() ? "" : "; ") + keys->problems[i];
    }
    if (keys->problems.size() > kShown) detail += "; and " + std::to_string(keys->problems.size() - kShown) + " more";
    report.Fail(kWhat, detail);
}

void checkSchemaVersion(sql::DB& database, Report& report) {
    migrate::Verdict verdict = migrate::Check(database);
    if (verdict.ok) {
        report.Pass("schema", verdict.detail);
    } else {
        report.Fail("schema", verdict.detail);
    }
}

void checkMailServer(const config::EmailConfig& email, Report& report) {
    if (!email.Enabled) {
        report.Pass("mail server", "not used (EMAIL_ENABLED is false)");
        return;
    }
    const std::string server = "mail server " + email.SMTPHost + ":" + std::to_string(email.SMTPPort);
    const std::chrono::nanoseconds limit = waitLimit(email.SMTPTimeout);
    Wait wait(limit);
    if (auto greeting =
            smtp::Greeting(email.SMTPHost, email.SMTPPort, std::chrono::ceil<std::chrono::milliseconds>(limit))) {
        report.Pass(server, *greeting);
    } else {
        report.Fail(server, wait.Failure(greeting.error()));
    }
}

}  // namespace

int Run() {
    const config::Config& cfg = config::Cfg();
    Report report;
    checkConfiguration(cfg, report);
    checkListener(cfg, report);

    const std::chrono::nanoseconds limit = waitLimit(cfg.Database.Timeout);
    std::string where = cfg.Database.Host + ":" + std::to_string(cfg.Database.Port) + "/" + cfg.Database.Name;
    std::shared_ptr<sql::DB> database = openDatabase(cfg.Database, limit, where, report);
    if (database) {
        report.Pass("database " + where);
        const bool keyed = checkTables(*database, cfg, limit, report);
        checkSchemaVersion(*database, report);
        if (keyed) checkEmailKeys(*database, limit, report);
    }

    checkMailServer(cfg.Email, report);
    std::fflush(stdout);
    return report.Failed() ? 1 : 0;
}

}  // namespace check
