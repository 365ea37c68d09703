/*
 * Builds the configuration record from the environment and keeps one process-wide copy. Each
 * section has a table that ties struct members to env annotations, and loadSection feeds one table
 * to loadEnv and turns a failure into text. loadWith first puts the .env values into the
 * environment, then reads the sections in a fixed order; both load and Init go through it. Init
 * runs it once and fills cfg and loadProblems together, and Cfg and LoadProblems call Init
 * themselves, so whichever comes first triggers the load. JWTSecretProblem and ConfigureLogging
 * work only on what they are passed, not on the shared record.
 */
#include "app/config/config.hpp"

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/config/loader.hpp"
#include "platform/log/log.hpp"

namespace config {

namespace {

// Each section's fields in declaration order with their env annotations ("KEY", "KEY,default", ",default").
const Fields<ServerConfig>& serverFields() {
    // A function-local static is built on the first call, with initialisation guarded by the
    // language, so the table is ready whenever a load happens. Order matters here: the fields
    // after one that fails to convert stay zero, so a bad SERVER_PORT also leaves Host empty.
    static const Fields<ServerConfig> fields{
        Setting(&ServerConfig::Port, "Port", "SERVER_PORT,3000"),
        Setting(&ServerConfig::Host, "Host", "SERVER_HOST,0.0.0.0"),
        Setting(&ServerConfig::IdleTimeout, "IdleTimeout", "SERVER_IDLE_TIMEOUT,75s"),
        Setting(&ServerConfig::ReadTimeout, "ReadTimeout", "SERVER_READ_TIMEOUT,30s"),
        Setting(&ServerConfig::WriteTimeout, "WriteTimeout", "SERVER_WRITE_TIMEOUT,30s"),
        Setting(&ServerConfig::BodyBudget, "BodyBudget", "SERVER_BODY_BUDGET,268435456"),
        Setting(&ServerConfig::MaxFormFields, "MaxFormFields", "SERVER_MAX_FORM_FIELDS,1000"),
        Setting(&ServerConfig::MemoryTrim, "MemoryTrim", "SERVER_MEMORY_TRIM,1048576"),
        Setting(&ServerConfig::Compression, "Compression", "SERVER_COMPRESSION,false"),
    };
    return fields;
}

const Fields<DatabaseConfig>& databaseFields() {
    // An annotation that starts with a comma, as for SSLMode and the pool limits, gives a default
    // but no variable name. Port, User, Password and Name carry no default at all.
    static const Fields<DatabaseConfig> fields{
        Setting(&DatabaseConfig::Host, "Host", "DB_HOST,localhost"),
        Setting(&DatabaseConfig::Port, "Port", "DB_PORT"),
        Setting(&DatabaseConfig::User, "User", "DB_USER"),
        Setting(&DatabaseConfig::Password, "Password", "DB_PASSWORD"),
        Setting(&DatabaseConfig::Name, "Name", "DB_NAME"),
        Setting(&DatabaseConfig::SSLMode, "SSLMode", ",disable"),
        Setting(&DatabaseConfig::MaxIdleConns, "MaxIdleConns", ",10"),
        Setting(&DatabaseConfig::MaxOpenConns, "MaxOpenConns", ",100"),
        Setting(&DatabaseConfig::ConnMaxLifetime, "ConnMaxLifetime", ",1h"),
        Setting(&DatabaseConfig::ConnectRetry, "ConnectRetry", "DB_CONNECT_RETRY,0"),
        Setting(&DatabaseConfig::Timeout, "Timeout", "DB_TIMEOUT"),
        Setting(&DatabaseConfig::WsrepSyncWait, "WsrepSyncWait", "DB_WSREP_SYNC_WAIT"),
        Setting(&DatabaseConfig::Migrate, "Migrate", "DB_MIGRATE"),
    };
    return fields;
}

const Fields<AuthConfig>& authFields() {
    // The two expirations are plain integers counted in seconds, while the grace and purge
    // settings are durations, with defaults written like "10s". JWTSecret has no default, so this
    // table never supplies a signing key of its own.
    static const Fields<AuthConfig> fields{
        Setting(&AuthConfig::JWTSecret, "JWTSecret", "AUTH_JWT_SECRET"),
        Setting(&AuthConfig::JWTExpiration, "JWTExpiration", "AUTH_JWT_EXPIRATION"),
        Setting(&AuthConfig::RefreshExpiration, "RefreshExpiration", "AUTH_REFRESH_EXPIRATION"),
        Setting(&AuthConfig::RefreshReuseDetection, "RefreshReuseDetection", "AUTH_REFRESH_REUSE_DETECTION,false"),
        Setting(&AuthConfig::RefreshReuseGrace, "RefreshReuseGrace", "AUTH_REFRESH_REUSE_GRACE,10s"),
        Setting(&AuthConfig::RefreshPurgeAfter, "RefreshPurgeAfter", "AUTH_REFRESH_PURGE_AFTER,0"),
    };
    return fields;
}

const Fields<GoogleOAuthConfig>& googleFields() {
    // Scopes has no annotation, so the table gives it neither a variable name nor a default. The
    // provider endpoints have defaults, but RedirectURL depends on the deployment and has none.
    static const Fields<GoogleOAuthConfig> fields{
        Setting(&GoogleOAuthConfig::ClientID, "ClientID", "OAUTH_GOOGLE_CLIENT_ID"),
        Setting(&GoogleOAuthConfig::ClientSecret, "ClientSecret", "OAUTH_GOOGLE_CLIENT_SECRET"),
        Setting(&GoogleOAuthConfig::RedirectURL, "RedirectURL", "OAUTH_GOOGLE_REDIRECT_URL"),
        Setting(&GoogleOAuthConfig::Scopes, "Scopes"),
        Setting(&GoogleOAuthConfig::AuthURL, "AuthURL",
                "OAUTH_GOOGLE_AUTH_URL,https://accounts.google.com/o/oauth2/auth"),
        Setting(&GoogleOAuthConfig::TokenURL, "TokenURL", "OAUTH_GOOGLE_TOKEN_URL,https://oauth2.googleapis.com/token"),
        Setting(&GoogleOAuthConfig::UserInfoURL, "UserInfoURL",
                "OAUTH_GOOGLE_USERINFO_URL,https://www.googleapis.com/oauth2/v2/userinfo"),
    };
    return fields;
}

const Fields<AppConfig>& appFields() {
    // Environment is free text that Production() compares exactly with "production", so the
    // default, or a different spelling such as "Production", counts as not production.
    static const Fields<AppConfig> fields{
        Setting(&AppConfig::Name, "Name", "APP_NAME,Torvel Manager"),
        Setting(&AppConfig::Version, "Version", "APP_VERSION,1.0.0"),
        Setting(&AppConfig::Environment, "Environment", "APP_ENVIRONMENT,development"),
        Setting(&AppConfig::BaseURL, "BaseURL", "APP_BASE_URL,http://localhost:5173"),
        Setting(&AppConfig::AssetsDir, "AssetsDir", "ASSETS_DIR"),
        Setting(&AppConfig::APIDocument, "APIDocument", "API_DOCUMENT,original"),
    };
    return fields;
}

const Fields<EmailConfig>& emailFields() {
    // The fallback sender and administrator addresses lie in a domain reserved for examples, so a
    // deployment that enables mail needs to set both.
    static const Fields<EmailConfig> fields{
        Setting(&EmailConfig::SMTPHost, "SMTPHost", "EMAIL_SMTP_HOST,localhost"),
        Setting(&EmailConfig::SMTPPort, "SMTPPort", "EMAIL_SMTP_PORT,587"),
        Setting(&EmailConfig::SMTPUser, "SMTPUser", "EMAIL_SMTP_USER"),
        Setting(&EmailConfig::SMTPPassword, "SMTPPassword", "EMAIL_SMTP_PASSWORD"),
        Setting(&EmailConfig::FromEmail, "FromEmail", "EMAIL_FROM,noreply@example.com"),
        Setting(&EmailConfig::FromName, "FromName", "EMAIL_FROM_NAME,Torvel Manager"),
        Setting(&EmailConfig::AdminEmail, "AdminEmail", "EMAIL_ADMIN,admin@example.com"),
        Setting(&EmailConfig::Enabled, "Enabled", "EMAIL_ENABLED,false"),
        Setting(&EmailConfig::SMTPTimeout, "SMTPTimeout", "EMAIL_SMTP_TIMEOUT"),
    };
    return fields;
}

const Fields<I18n>& i18nFields() {
    // Only the first comma of an annotation separates key from default: "I18N_LANGS,en,pl" means
    // the key I18N_LANGS with the default list "en,pl".
    static const Fields<I18n> fields{
        Setting(&I18n::Langs, "Langs", "I18N_LANGS,en,pl"),
        Setting(&I18n::LangCacheTTL, "LangCacheTTL", "I18N_LANG_CACHE_TTL"),
        Setting(&I18n::ReloadPoll, "ReloadPoll", "I18N_RELOAD_POLL"),
    };
    return fields;
}

const Fields<PdfPrinter>& pdfFields() {
    static const Fields<PdfPrinter> fields{
        Setting(&PdfPrinter::ServerUrl, "ServerUrl", "PDF_SERVER_URL,http://localhost:8000"),
    };
    return fields;
}

const Fields<MetricsConfig>& metricsFields() {
    // Enabled is a bool and can fail to convert, which is why loadWith passes a message for this
    // section but not for the PDF one.
    static const Fields<MetricsConfig> fields{
        Setting(&MetricsConfig::Enabled, "Enabled", "METRICS_ENABLED,false"),
        Setting(&MetricsConfig::Token, "Token", "METRICS_TOKEN"),
    };
    return fields;
}

const Fields<LogConfig>& logFields() {
    // Format and Level are plain text, so a misspelt name still converts; ConfigureLogging is
    // where it gets noticed.
    static const Fields<LogConfig> fields{
        Setting(&LogConfig::Format, "Format", "LOG_FORMAT,text"),
        Setting(&LogConfig::Level, "Level", "LOG_LEVEL,info"),
        Setting(&LogConfig::BufferSize, "BufferSize", "LOG_BUFFER_SIZE,1048576"),
    };
    return fields;
}

const Fields<HTTPConfig>& httpFields() {
    static const Fields<HTTPConfig> fields{
        Setting(&HTTPConfig::CORSAllowedOrigins, "CORSAllowedOrigins", "CORS_ALLOWED_ORIGINS"),
        Setting(&HTTPConfig::TrustedProxies, "TrustedProxies", "TRUSTED_PROXIES"),
    };
    return fields;
}

const Fields<RateLimitConfig>& rateLimitFields() {
    // Mode is text rather than a bool, so converting it does not check that it is "on" or "off".
    static const Fields<RateLimitConfig> fields{
        Setting(&RateLimitConfig::Mode, "Mode", "RATE_LIMITS,on"),
        Setting(&RateLimitConfig::SignInFailures, "SignInFailures", "RATE_LIMIT_SIGNIN_FAILURES,20"),
        Setting(&RateLimitConfig::SignInAddressFailures, "SignInAddressFailures",
                "RATE_LIMIT_SIGNIN_ADDRESS_FAILURES,200"),
        Setting(&RateLimitConfig::SignInDelay, "SignInDelay", "RATE_LIMIT_SIGNIN_DELAY,1s"),
        Setting(&RateLimitConfig::SignInMaxDelay, "SignInMaxDelay", "RATE_LIMIT_SIGNIN_MAX_DELAY,15m"),
        Setting(&RateLimitConfig::Window, "Window", "RATE_LIMIT_WINDOW,1h"),
        Setting(&RateLimitConfig::AccountRequests, "AccountRequests", "RATE_LIMIT_ACCOUNT_REQUESTS,200"),
        Setting(&RateLimitConfig::RefreshRequests, "RefreshRequests", "RATE_LIMIT_REFRESH_REQUESTS,2000"),
        Setting(&RateLimitConfig::TableSize, "TableSize", "RATE_LIMIT_TABLE_SIZE,20000"),
        Setting(&RateLimitConfig::IPv6Prefix, "IPv6Prefix", "RATE_LIMIT_IPV6_PREFIX,64"),
    };
    return fields;
}

// The conversion failure, or empty when the section loaded.
template <class S>
std::string loadSection(S& section, const Fields<S>& fields, std::string_view message,
                        std::vector<std::string>* problems) {
    // The section is filled in place, so after a failure it may be partly loaded, and the caller
    // carries on with it.
    auto st = loadEnv(&section, fields);
    if (st) return {};
    // An empty message keeps the failure out of both the log and problems; the text is still
    // returned.
    if (!message.empty()) {
        logging::Error(std::string(message) + st.error().Message());
        if (problems) problems->push_back(std::string(message) + st.error().Message());
    }
    return st.error().Message();
}

// Guards cfg and loadProblems, which are written only inside the call_once in Init. Readers go
// through Init first, so they see finished values without a lock.
std::once_flag initOnce;
std::unique_ptr<const Config> cfg;
std::vector<std::string> loadProblems;

}  // namespace

std::string DatabaseConfig::GetDSN() const {
    // Only these five fields enter the string; SSLMode, Timeout and the pool limits do not. User
    // "app", Password "pw", Host "db", Port 3306 and Name "kelt" give a string starting
    // "app:pw@tcp(db:3306)/kelt".
    return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password, Host, Port,
                       Name);
}

namespace {

// With configure_logs the Log section is applied as soon as it is read, so that every line after the
// .env file, its own error included, is written in the configured format.
Config loadWith(bool configure_logs, std::vector<std::string>* problems) {
    Config c;
    // Must come before the first loadSection, since the sections see .env values only through the
    // process environment. The result is held back until logging is configured.
    auto dotenv = applyDotenv(".env");
    loadSection(c.Log, logFields(), "", problems);
    if (configure_logs) ConfigureLogging(c.Log);
    if (!dotenv) {
        logging::Error("not possible to load env: " + dotenv.error().Message());
        // The error_code overload of exists yields false when the lookup itself fails, where the
        // other overload would throw.
        std::error_code ec;
        if (problems && std::filesystem::exists(".env", ec)) {
            problems->push_back("not possible to load env: " + dotenv.error().Message());
        }
    }
    // A failed section does not stop the load, so one start can report a failure from several
    // sections.
    loadSection(c.Database, databaseFields(), "not possible to load env variables for database : ", problems);
    // The one failure text that is also kept in the record, so code holding only the Config can
    // tell that Host and Port are not to be used.
    c.ServerLoadError =
        loadSection(c.Server, serverFields(), "not possible to load env variables for server : ", problems);
    loadSection(c.Auth, authFields(), "not possible to load env variables for auth : ", problems);
    loadSection(c.OAuth.Google, googleFields(), "not possible to load env variables for outh google : ", problems);
    loadSection(c.App, appFields(), "not possible to load env variables for app : ", problems);
    loadSection(c.Email, emailFields(), "not possible to load env variables for email : ", problems);
    loadSection(c.I18n, i18nFields(), "not possible to load env variables for i18n : ", problems);
    // Lists and texts never fail to convert, so these two sections have no message.
    loadSection(c.Pdf, pdfFields(), "", problems);
    loadSection(c.Metrics, metricsFields(), "not possible to load env variables for metrics : ", problems);
    loadSection(c.Http, httpFields(), "", problems);
    loadSection(c.RateLimits, rateLimitFields(), "not possible to load env variables for rate limits : ", problems);
    return c;
}

}  // namespace

// Leaves the process logging as it is and does not touch cfg. The .env values it applies do stay
// in the process environment, so a second call after editing .env still sees the old values of
// those keys.
Config load(std::vector<std::string>* problems) { return loadWith(false, problems); }

// The tests run in order and the first that fails gives the text, so a short placeholder is
// reported as too short.
std::optional<std::string> JWTSecretProblem(std::string_view secret) {
    if (secret.empty()) return "AUTH_JWT_SECRET is empty";
    // Counts bytes, not characters: 31 ASCII letters are refused and 32 go on to the placeholder
    // tests.
    if (secret.size() < kMinJWTSecretBytes) {
        return "AUTH_JWT_SECRET is shorter than " + std::to_string(kMinJWTSecretBytes) + " bytes";
    }
    // Letters and digits only, in lower case: "CHANGE_ME", "change-me" and "ChangeMe" are one word.
    std::string word;
    // Counts raw bytes before lower-casing, so "a" and "A" are two distinct values here although
    // they are one letter in word.
    std::set<char> distinct;
    for (char c : secret) {
        distinct.insert(c);
        // The cast is needed because isalnum and tolower have undefined behaviour for negative
        // values, which a plain char above 0x7f can be.
        if (std::isalnum(static_cast<unsigned char>(c)))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The words of example files (ours says CHANGE_ME) and of tutorials that get copied along with them.
    static constexpr std::string_view kPlaceholderWords[] = {
        "changeme", "changethis",  "replaceme", "replacethis", "yoursecret",
        "yourjwt",  "supersecret", "secretkey", "placeholder", "example",
    };
    // "abcd" repeated eight times has 32 bytes but 4 distinct ones and is refused; a fifth
    // distinct byte passes this test.
    bool placeholder = distinct.size() < 5;  // "xxxx…", "abab…": typed, not drawn at random
    // Matches anywhere in the secret: "My-Secret_Key-2" is reduced to "mysecretkey2", which
    // contains "secretkey".
    for (std::string_view w : kPlaceholderWords) placeholder = placeholder || word.find(w) != std::string::npos;
    if (placeholder) return "AUTH_JWT_SECRET is a placeholder (such as CHANGE_ME), not a random value";
    return std::nullopt;
}

// Names are compared exactly, so "JSON" or an empty Format falls back to text with an error line.
// Those error lines are written before Configure runs, hence still in the previous format.
void ConfigureLogging(const LogConfig& log) {
    logging::Format format = logging::Format::Text;
    if (log.Format == "json") {
        format = logging::Format::JSON;
    } else if (log.Format != "text") {
        logging::Error("unknown LOG_FORMAT, using text", {{"value", log.Format}});
    }
    logging::Level level = logging::Level::Info;
    if (log.Level == "debug") {
        level = logging::Level::Debug;
    } else if (log.Level == "warn") {
        level = logging::Level::Warn;
    } else if (log.Level == "error") {
        level = logging::Level::Error;
    } else if (log.Level != "info") {
        logging::Error("unknown LOG_LEVEL, using info", {{"value", log.Level}});
    }
    logging::Configure(format, level);
}

void Init() {
    // Concurrent callers wait until the first has finished. Nothing reached from loadWith may call
    // Init, Cfg or LoadProblems, because a nested call_once on the same flag would deadlock.
    std::call_once(initOnce, [] { cfg = std::make_unique<const Config>(loadWith(true, &loadProblems)); });
}

const std::vector<std::string>& LoadProblems() {
    // Without this call the list could be read before the load and look free of problems.
    Init();
    return loadProblems;
}

const Config& Cfg() {
    Init();
    // Init returned normally, so cfg is set; the reference stays valid until static destruction at
    // exit.
    return *cfg;
}

}  // namespace config
