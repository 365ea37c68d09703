#pragma once
// The one read-only configuration record, loaded from the environment (and an optional .env file in the
// working directory) once at start-up by Init().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ServerConfig {
    int64_t Port = 0;  // SERVER_PORT, "3000"
    std::string Host;  // SERVER_HOST, "0.0.0.0"
    // Connection time limits (0: none): keep-alive idle, reading one request, a reply not taken.
    std::chrono::nanoseconds IdleTimeout{0};   // SERVER_IDLE_TIMEOUT, "75s"
    std::chrono::nanoseconds ReadTimeout{0};   // SERVER_READ_TIMEOUT, "30s"
    std::chrono::nanoseconds WriteTimeout{0};  // SERVER_WRITE_TIMEOUT, "30s"
    // Bytes of the request bodies being read at once (0: none); a body beyond it waits for room.
    int64_t BodyBudget = 0;  // SERVER_BODY_BUDGET, "268435456" (256 MiB)
    // Most fields (multipart: parts) of a form body; more is an invalid body (0: none).
    int64_t MaxFormFields = 0;  // SERVER_MAX_FORM_FIELDS, "1000"
    // Free bytes kept by the C library from which their pages go back to the system (0: never).
    int64_t MemoryTrim = 0;  // SERVER_MEMORY_TRIM, "1048576"
    // Replies of 1 KB and more gzip-compressed for the clients that accept it.
    bool Compression = false;  // SERVER_COMPRESSION, "false"
};

struct DatabaseConfig {
    std::string Host;                             // DB_HOST, "localhost"
    int64_t Port = 0;                             // DB_PORT
    std::string User;                             // DB_USER
    std::string Password;                         // DB_PASSWORD (secret)
    std::string Name;                             // DB_NAME
    std::string SSLMode;                          // SSLMode, "disable"
    int64_t MaxIdleConns = 0;                     // MaxIdleConns, "10"
    int64_t MaxOpenConns = 0;                     // MaxOpenConns, "100"
    std::chrono::nanoseconds ConnMaxLifetime{0};  // ConnMaxLifetime, "1h"
    std::chrono::nanoseconds ConnectRetry{0};     // DB_CONNECT_RETRY, "0": how long to keep trying at start
    std::chrono::nanoseconds Timeout{0};          // DB_TIMEOUT: connect or one statement; 0 is none
    // DB_WSREP_SYNC_WAIT: 1 to 15 sets wsrep_sync_wait on every connection (a cluster's reads and writes wait
    // for what other nodes committed); 0 leaves the server's value.
    int64_t WsrepSyncWait = 0;
    // DB_MIGRATE: "auto" applies the pending schema migrations at start; empty only reports a database behind.
    std::string Migrate;

    // "user:password@tcp(host:port)/name?charset=utf8mb4&parseTime=True&loc=Local"; holds the password,
    // never logged.
    std::string GetDSN() const;
};

struct AuthConfig {
    std::string JWTSecret;          // AUTH_JWT_SECRET (secret)
    int64_t JWTExpiration = 0;      // AUTH_JWT_EXPIRATION, seconds
    int64_t RefreshExpiration = 0;  // AUTH_REFRESH_EXPIRATION, seconds
    // AUTH_REFRESH_REUSE_DETECTION, "false": a rotated token presented again after the grace ends its session.
    bool RefreshReuseDetection = false;
    std::chrono::nanoseconds RefreshReuseGrace{0};  // AUTH_REFRESH_REUSE_GRACE, "10s"
    // AUTH_REFRESH_PURGE_AFTER, "0" (off): refresh-token rows expired longer ago than this are deleted.
    std::chrono::nanoseconds RefreshPurgeAfter{0};
};

struct GoogleOAuthConfig {
    std::string ClientID;             // OAUTH_GOOGLE_CLIENT_ID
    std::string ClientSecret;         // OAUTH_GOOGLE_CLIENT_SECRET (secret)
    std::string RedirectURL;          // OAUTH_GOOGLE_REDIRECT_URL
    std::vector<std::string> Scopes;  // Scopes
    std::string AuthURL;              // OAUTH_GOOGLE_AUTH_URL, Google's authorization endpoint
    std::string TokenURL;             // OAUTH_GOOGLE_TOKEN_URL, Google's token endpoint
    std::string UserInfoURL;          // OAUTH_GOOGLE_USERINFO_URL, Google's user-info endpoint
};

struct OAuthConfig {
    GoogleOAuthConfig Google;
};

struct AppConfig {
    std::string Name;         // APP_NAME, "Torvel Manager"
    std::string Version;      // APP_VERSION, "1.0.0"
    std::string Environment;  // APP_ENVIRONMENT, "development"
    std::string BaseURL;      // APP_BASE_URL, "http://localhost:5173"
    std::string AssetsDir;    // ASSETS_DIR: where assets/ and app/api/swagger/ lie (empty: the working directory)
    std::string APIDocument;  // API_DOCUMENT, "original" (or "server": the document of this server's own routes)

    bool Production() const { return Environment == "production"; }
};

struct EmailConfig {
    std::string SMTPHost;                     // EMAIL_SMTP_HOST, "localhost"
    int64_t SMTPPort = 0;                     // EMAIL_SMTP_PORT, "587"
    std::string SMTPUser;                     // EMAIL_SMTP_USER
    std::string SMTPPassword;                 // EMAIL_SMTP_PASSWORD (secret)
    std::string FromEmail;                    // EMAIL_FROM
    std::string FromName;                     // EMAIL_FROM_NAME, "Torvel Manager"
    std::string AdminEmail;                   // EMAIL_ADMIN
    bool Enabled = false;                     // EMAIL_ENABLED, "false"
    std::chrono::nanoseconds SMTPTimeout{0};  // EMAIL_SMTP_TIMEOUT: each wait; 0 keeps 5 min (10 after the data)
};

struct I18n {
    std::vector<std::string> Langs;            // I18N_LANGS, "en,pl"
    std::chrono::nanoseconds LangCacheTTL{0};  // I18N_LANG_CACHE_TTL: languages kept in memory; 0 is off
    // I18N_RELOAD_POLL: how often to look for a reload made through another instance; 0 is off (a reload
    // reaches only the instance that receives it).
    std::chrono::nanoseconds ReloadPoll{0};
};

struct PdfPrinter {
    std::string ServerUrl;  // PDF_SERVER_URL, "http://localhost:8000"
};

struct MetricsConfig {
    bool Enabled = false;  // METRICS_ENABLED, "false"
    std::string Token;     // METRICS_TOKEN (secret): when set, /metrics wants "Authorization: Bearer <token>"
};

struct LogConfig {
    std::string Format;      // LOG_FORMAT, "text" (or "json")
    std::string Level;       // LOG_LEVEL, "info" (debug, info, warn, error)
    int64_t BufferSize = 0;  // LOG_BUFFER_SIZE, "1048576" bytes per stream; 0: each line written by its caller
};

// Cross-origin callers and the proxies in front of the server.
struct HTTPConfig {
    std::vector<std::string> CORSAllowedOrigins;  // CORS_ALLOWED_ORIGINS; empty: "*" for every origin
    std::vector<std::string> TrustedProxies;      // TRUSTED_PROXIES, addresses or CIDR ranges
};

// Limits per client address (and per e-mail address for sign-in failures); 0 turns one limit off.
struct RateLimitConfig {
    std::string Mode;                            // RATE_LIMITS, "on" ("off" turns every limit off)
    int64_t SignInFailures = 0;                  // RATE_LIMIT_SIGNIN_FAILURES, "20"
    int64_t SignInAddressFailures = 0;           // RATE_LIMIT_SIGNIN_ADDRESS_FAILURES, "200"
    std::chrono::nanoseconds SignInDelay{0};     // RATE_LIMIT_SIGNIN_DELAY, "1s"
    std::chrono::nanoseconds SignInMaxDelay{0};  // RATE_LIMIT_SIGNIN_MAX_DELAY, "15m"
    std::chrono::nanoseconds Window{0};          // RATE_LIMIT_WINDOW, "1h"
    int64_t AccountRequests = 0;                 // RATE_LIMIT_ACCOUNT_REQUESTS, "200"
    int64_t RefreshRequests = 0;                 // RATE_LIMIT_REFRESH_REQUESTS, "2000"
    int64_t TableSize = 0;                       // RATE_LIMIT_TABLE_SIZE, "20000"
    int64_t IPv6Prefix = 0;                      // RATE_LIMIT_IPV6_PREFIX, "64": bits of an IPv6 client counted
};

struct Config {
    ServerConfig Server;
    DatabaseConfig Database;
    AuthConfig Auth;
    OAuthConfig OAuth;
    AppConfig App;
    EmailConfig Email;
    config::I18n I18n;
    PdfPrinter Pdf;
    MetricsConfig Metrics;
    LogConfig Log;
    HTTPConfig Http;
    RateLimitConfig RateLimits;

    // Why the Server section failed to convert (empty when it loaded): its fields after the failing one are
    // zero, so no listener is opened on an address nobody named.
    std::string ServerLoadError;
};

// The shortest AUTH_JWT_SECRET that is not refused, in bytes: the output size of the HS256 hash.
constexpr size_t kMinJWTSecretBytes = 32;
// Why secret is unfit to sign access tokens (empty, too short, or a placeholder from an example such as
// "CHANGE_ME"), or nothing when it will do. The text names the setting, never the value.
std::optional<std::string> JWTSecretProblem(std::string_view secret);

// Applies the Log section to the process logs; an unknown format or level is logged and the default kept.
void ConfigureLogging(const LogConfig& log);

// Loads the process-wide record unless it is loaded already. Call once at start-up, before anything reads it.
void Init();
// The process-wide record (Init() must have run).
const Config& Cfg();

// Builds a fresh record from the current environment and .env, logging each failure (used by Init and tests).
// With problems, also collects the text of each failure, but a missing .env, which is no fault.
Config load(std::vector<std::string>* problems = nullptr);
// What Init's load collected.
const std::vector<std::string>& LoadProblems();

}  // namespace config
