/*
 * Runs config::load() end to end: a test sets environment variables and may write a .env file,
 * then checks the filled Config together with the messages the load reports. The fixture clears
 * the loader's keys and moves into a fresh temporary directory, so results do not depend on the
 * machine. Environment and working directory belong to the whole process, so these tests must not
 * run side by side in threads. Two plain tests at the end cover the signing secret check and the
 * DSN text.
 */
#include "app/config/config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capture/capture.hpp"

namespace {

using namespace std::chrono_literals;

// Every key the loader reads; each test starts with none of them set and gets the original values back.
const std::vector<std::string> kKeys = {
    "SERVER_PORT",
    "SERVER_HOST",
    "DB_HOST",
    "DB_PORT",
    "DB_USER",
    "DB_PASSWORD",
    "DB_NAME",
    "SSLMode",
    "MaxIdleConns",
    "MaxOpenConns",
    "ConnMaxLifetime",
    "AUTH_JWT_SECRET",
    "AUTH_JWT_EXPIRATION",
    "AUTH_REFRESH_EXPIRATION",
    "OAUTH_GOOGLE_CLIENT_ID",
    "OAUTH_GOOGLE_CLIENT_SECRET",
    "OAUTH_GOOGLE_REDIRECT_URL",
    "Scopes",
    "OAUTH_GOOGLE_AUTH_URL",
    "OAUTH_GOOGLE_TOKEN_URL",
    "OAUTH_GOOGLE_USERINFO_URL",
    "APP_NAME",
    "APP_VERSION",
    "APP_ENVIRONMENT",
    "APP_BASE_URL",
    "ASSETS_DIR",
    "API_DOCUMENT",
    "EMAIL_SMTP_HOST",
    "EMAIL_SMTP_PORT",
    "EMAIL_SMTP_USER",
    "EMAIL_SMTP_PASSWORD",
    "EMAIL_FROM",
    "EMAIL_FROM_NAME",
    "EMAIL_ADMIN",
    "EMAIL_ENABLED",
    "DB_WSREP_SYNC_WAIT",
    "I18N_LANGS",
    "I18N_RELOAD_POLL",
    "PDF_SERVER_URL",
    "CORS_ALLOWED_ORIGINS",
    "TRUSTED_PROXIES",
    "RATE_LIMITS",
    "RATE_LIMIT_SIGNIN_FAILURES",
    "RATE_LIMIT_SIGNIN_ADDRESS_FAILURES",
    "RATE_LIMIT_SIGNIN_DELAY",
    "RATE_LIMIT_SIGNIN_MAX_DELAY",
    "RATE_LIMIT_WINDOW",
    "RATE_LIMIT_ACCOUNT_REQUESTS",
    "RATE_LIMIT_REFRESH_REQUESTS",
    "RATE_LIMIT_TABLE_SIZE",
    "RATE_LIMIT_IPV6_PREFIX",
};

// A key that a test sets, or puts into its .env file, has to be listed in kKeys: TearDown()
// restores those keys and no others, so one left out would leak into later tests.
class ConfigLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& key : kKeys) {
            const char* v = ::getenv(key.c_str());
            // Unset is saved as nullopt and set-but-empty as an empty string, because the loader
            // treats them differently: unset takes the default, empty does not.
            saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(key.c_str());
        }
        oldDir_ = std::filesystem::current_path();
        // mkdtemp() replaces the six X characters in place, so the template needs a writable
        // buffer; afterwards pattern holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelt-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // load() opens .env by its relative name, so without this step a file lying where the
        // tests were started could change the results.
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the temporary directory before it is deleted, so the process does not stay in a
        // directory that is gone.
        std::filesystem::current_path(oldDir_);
        std::filesystem::remove_all(dir_);
        for (const auto& [key, value] : saved_) {
            if (value)
                ::setenv(key.c_str(), value->c_str(), 1);
            else
                ::unsetenv(key.c_str());
        }
    }

    void setEnv(const std::string& key, const std::string& value) { ::setenv(key.c_str(), value.c_str(), 1); }
    // Binary mode keeps \r\n as written, and the temporary stream closes at the end of the
    // statement, so the text is in the file before load() runs.
    void writeDotenv(const std::string& text) { std::ofstream(dir_ / ".env", std::ios::binary) << text; }

    // Runs load() and returns the log lines it wrote, without their date and time prefix.
    std::vector<std::string> load(config::Config& out) {
        testcapture::Capture err(STDERR_FILENO);
        out = config::load();
        std::istringstream in(err.Finish());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // The prefix is 10 characters of date, a blank, 8 of time and a blank, 20 in total; a
            // line no longer than that is kept whole.
            lines.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
        }
        return lines;
    }

    std::filesystem::path dir_, oldDir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A key with a default takes it, while one without, such as DB_PORT or DB_USER, keeps its zero
// value and raises no error. The missing file is the sole message, and loading carries on after
// it.
TEST_F(ConfigLoad, DefaultsWithAnEmptyEnvironmentAndNoFile) {
    config::Config c;
    auto lines = load(c);
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR not possible to load env: open .env: no such file or directory"});

    EXPECT_EQ(c.Server.Port, 3000);
    EXPECT_EQ(c.Server.Host, "0.0.0.0");
    EXPECT_EQ(c.Database.Host, "localhost");
    EXPECT_EQ(c.Database.Port, 0);
    EXPECT_EQ(c.Database.User, "");
    EXPECT_EQ(c.Database.SSLMode, "disable");
    EXPECT_EQ(c.Database.MaxIdleConns, 10);
    EXPECT_EQ(c.Database.MaxOpenConns, 100);
    EXPECT_EQ(c.Database.ConnMaxLifetime, 1h);
    EXPECT_EQ(c.Auth.JWTSecret, "");
    EXPECT_EQ(c.Auth.JWTExpiration, 0);
    EXPECT_EQ(c.Auth.RefreshExpiration, 0);
    EXPECT_TRUE(c.OAuth.Google.Scopes.empty());
    EXPECT_EQ(c.OAuth.Google.AuthURL, "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(c.OAuth.Google.TokenURL, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(c.OAuth.Google.UserInfoURL, "https://www.googleapis.com/oauth2/v2/userinfo");
    EXPECT_EQ(c.App.Name, "Torvel Manager");
    EXPECT_EQ(c.App.Version, "1.0.0");
    EXPECT_EQ(c.App.Environment, "development");
    EXPECT_EQ(c.App.BaseURL, "http://localhost:5173");
    EXPECT_EQ(c.App.AssetsDir, "");
    EXPECT_EQ(c.App.APIDocument, "original");
    EXPECT_EQ(c.Email.SMTPHost, "localhost");
    EXPECT_EQ(c.Email.SMTPPort, 587);
    EXPECT_EQ(c.Email.FromEmail, "noreply@example.com");
    EXPECT_EQ(c.Email.FromName, "Torvel Manager");
    EXPECT_EQ(c.Email.AdminEmail, "admin@example.com");
    EXPECT_FALSE(c.Email.Enabled);
    EXPECT_EQ(c.I18n.Langs, (std::vector<std::string>{"en", "pl"}));
    EXPECT_EQ(c.I18n.ReloadPoll, 0ns);
    EXPECT_EQ(c.Database.WsrepSyncWait, 0);
    EXPECT_EQ(c.Pdf.ServerUrl, "http://localhost:8000");
    EXPECT_TRUE(c.Http.CORSAllowedOrigins.empty());
    EXPECT_TRUE(c.Http.TrustedProxies.empty());
    EXPECT_EQ(c.RateLimits.Mode, "on");
    EXPECT_EQ(c.RateLimits.SignInFailures, 20);
    EXPECT_EQ(c.RateLimits.SignInAddressFailures, 200);
    EXPECT_EQ(c.RateLimits.SignInDelay, 1s);
    EXPECT_EQ(c.RateLimits.SignInMaxDelay, 15min);
    EXPECT_EQ(c.RateLimits.Window, 1h);
    EXPECT_EQ(c.RateLimits.AccountRequests, 200);
    EXPECT_EQ(c.RateLimits.RefreshRequests, 2000);
    EXPECT_EQ(c.RateLimits.TableSize, 20000);
    EXPECT_EQ(c.RateLimits.IPv6Prefix, 64);
}

// What a start only logs, collected for the configuration check; a missing .env is no problem.
TEST_F(ConfigLoad, ProblemsAreCollected) {
    std::vector<std::string> problems;
    testcapture::Capture err(STDERR_FILENO);
    (void)config::load(&problems);
    EXPECT_TRUE(problems.empty());

    // The blank inside the key makes the file unparsable, which counts as a problem where a
    // missing file does not.
    writeDotenv("BAD KEY=1\n");
    setEnv("SERVER_PORT", "80x");
    setEnv("RATE_LIMIT_WINDOW", "soon");
    setEnv("TRUSTED_PROXIES", " 10.0.0.0/8 , ");
    setEnv("I18N_RELOAD_POLL", "5");
    config::Config c = config::load(&problems);
    (void)err.Finish();
    // Four of the five inputs above are bad; the proxy list is fine. Problems come in the order
    // load() works, file first, then server, i18n and rate limits, not in the order the test sets
    // them.
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0].rfind("not possible to load env: ", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1], "not possible to load env variables for server : env SERVER_PORT: invalid integer \"80x\"");
    EXPECT_EQ(
        problems[2],
        "not possible to load env variables for i18n : env I18N_RELOAD_POLL: time: missing unit in duration \"5\"");
    EXPECT_EQ(problems[3].rfind("not possible to load env variables for rate limits : env RATE_LIMIT_WINDOW: ", 0), 0u)
        << problems[3];
    EXPECT_EQ(c.Http.TrustedProxies, std::vector<std::string>{"10.0.0.0/8"});
}

// A section is filled field by field up to the first value that cannot be converted. Host comes
// before Port and has its default; the later fields stay at zero values, so SSLMode is empty
// instead of "disable" and MaxIdleConns is 0 instead of 10.
TEST_F(ConfigLoad, AFailingFieldStopsItsSectionOnly) {
    // An empty file avoids the missing-file message, which would upset the exact comparison of
    // lines.
    writeDotenv("");
    setEnv("DB_PORT", "33o6");
    setEnv("DB_USER", "kelt");  // after the failing field: never read
    setEnv("SERVER_PORT", "8080");
    config::Config c;
    auto lines = load(c);
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "ERROR not possible to load env variables for database : env DB_PORT: invalid integer \"33o6\""});
    EXPECT_EQ(c.Database.Host, "localhost");
    EXPECT_EQ(c.Database.Port, 0);
    EXPECT_EQ(c.Database.User, "");
    EXPECT_EQ(c.Database.SSLMode, "");
    EXPECT_EQ(c.Database.MaxIdleConns, 0);
    EXPECT_EQ(c.Database.MaxOpenConns, 0);
    EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
    EXPECT_EQ(c.Server.Port, 8080);
    EXPECT_EQ(c.ServerLoadError, "");
    EXPECT_EQ(c.App.Name, "Torvel Manager");
}

TEST_F(ConfigLoad, FailuresAtTheEndOfASection) {
    writeDotenv("");
    // A duration needs a unit, so the bare number is refused and the field stays at 0ns instead of
    // falling back to the 1h default.
    setEnv("ConnMaxLifetime", "3600");
    setEnv("EMAIL_SMTP_USER", "mailer");
    setEnv("EMAIL_ENABLED", "yes");
    // Empty text counts as a value, so the default 3000 is not used and the conversion to an
    // integer fails.
    setEnv("SERVER_PORT", "");
    config::Config c;
    auto lines = load(c);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "ERROR not possible to load env variables for database : env ConnMaxLifetime: time: missing unit in "
              "duration \"3600\"");
    EXPECT_EQ(lines[1], "ERROR not possible to load env variables for server : env SERVER_PORT: invalid integer \"\"");
    EXPECT_EQ(lines[2], "ERROR not possible to load env variables for email : env EMAIL_ENABLED: invalid flag \"yes\"");
    EXPECT_EQ(c.Database.MaxOpenConns, 100);
    EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
    EXPECT_EQ(c.Server.Port, 0);
    EXPECT_EQ(c.Server.Host, "");  // comes after Port
    // No listener is opened then.
    EXPECT_EQ(c.ServerLoadError, "env SERVER_PORT: invalid integer \"\"");
    EXPECT_EQ(c.Email.SMTPUser, "mailer");
    EXPECT_EQ(c.Email.AdminEmail, "admin@example.com");
    EXPECT_FALSE(c.Email.Enabled);
}

TEST_F(ConfigLoad, ListsAreTrimmedAndAnEmptyValueBeatsTheDefault) {
    writeDotenv("");
    setEnv("I18N_LANGS", " en , ,de ,pl,");
    setEnv("Scopes", "openid, email,profile");
    config::Config c;
    EXPECT_TRUE(load(c).empty());
    EXPECT_EQ(c.I18n.Langs, (std::vector<std::string>{"en", "de", "pl"}));
    EXPECT_EQ(c.OAuth.Google.Scopes, (std::vector<std::string>{"openid", "email", "profile"}));

    // Replaces the value set above; the default of en and pl would need the variable to be unset.
    setEnv("I18N_LANGS", "");
    EXPECT_TRUE(load(c).empty());
    EXPECT_TRUE(c.I18n.Langs.empty());
}

TEST_F(ConfigLoad, TheEnvironmentWinsOverTheFile) {
    setEnv("APP_NAME", "");
    setEnv("APP_ENVIRONMENT", "staging");
    // The carriage returns, the export prefix, the quotes and the comment after a blank must all
    // be gone from the loaded values.
    writeDotenv(
        "APP_NAME=FromFile\r\n"
        "APP_ENVIRONMENT=production\r\n"
        "export APP_VERSION='2.0 beta'\r\n"
        "APP_BASE_URL=https://portal.example.com # front end\r\n"
        "DB_PORT=3307\r\n");
    config::Config c;
    EXPECT_TRUE(load(c).empty());
    EXPECT_EQ(c.App.Name, "");
    EXPECT_EQ(c.App.Environment, "staging");
    EXPECT_EQ(c.App.Version, "2.0 beta");
    EXPECT_EQ(c.App.BaseURL, "https://portal.example.com");
    EXPECT_EQ(c.Database.Port, 3307);
    // Applied keys stay in the environment.
    ASSERT_NE(::getenv("DB_PORT"), nullptr);
    EXPECT_STREQ(::getenv("DB_PORT"), "3307");
}

// The first line is valid, yet APP_NAME stays unset: the whole file has to parse before its keys
// go into the environment, so a bad line cannot leave half of it applied.
TEST_F(ConfigLoad, AFileThatFailsToParseAppliesNothing) {
    writeDotenv("APP_NAME=Shop\nDB_PASSWORD=\"hunter2\n");
    config::Config c;
    auto lines = load(c);
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR not possible to load env: line 2: unterminated quoted value"});
    EXPECT_EQ(c.App.Name, "Torvel Manager");
    EXPECT_EQ(::getenv("APP_NAME"), nullptr);
}

TEST(JWTSecretProblem, RefusesWhatCanBeGuessed) {
    const std::string random = "3f9c1b7e0a5d42c8961e7b3a0f4d2c5e";  // 32 bytes, as openssl rand -hex 16 gives
    struct Case {
        std::string secret;
        std::optional<std::string> problem;
    };
    const std::string placeholder = "AUTH_JWT_SECRET is a placeholder (such as CHANGE_ME), not a random value";
    // Length is checked before content: CHANGE_ME has 9 bytes and is reported as too short, while
    // its repeated form is long enough and is reported as a placeholder. Cutting one character
    // from the 32-byte value leaves 31, which is refused. A nullopt means the secret is accepted.
    const std::vector<Case> cases = {
        {"", "AUTH_JWT_SECRET is empty"},
        {"CHANGE_ME", "AUTH_JWT_SECRET is shorter than 32 bytes"},
        {random.substr(1), "AUTH_JWT_SECRET is shorter than 32 bytes"},
        {random, std::nullopt},
        {"correct horse battery staple, and then some", std::nullopt},
        // Long enough, and still the example's word, or another tutorial's, or typed by hand.
        {"CHANGE_ME_CHANGE_ME_CHANGE_ME_CHANGE_ME", placeholder},
        {random + "-change-me", placeholder},
        {"your-super-secret-jwt-key-for-production", placeholder},
        {"please replace me with something long enough", placeholder},
        {std::string(40, 'x'), placeholder},
        {"abababababababababababababababababab", placeholder},
    };
    for (const Case& c : cases) EXPECT_EQ(config::JWTSecretProblem(c.secret), c.problem) << c.secret;
}

// The password goes into the DSN unescaped, although it contains @ and :, which also separate the
// user, password and address parts.
TEST(DatabaseConfig, GetDSN) {
    config::DatabaseConfig db;
    db.User = "kelt";
    db.Password = "p@ss:word";
    db.Host = "db.internal";
    db.Port = 3306;
    db.Name = "portal";
    EXPECT_EQ(db.GetDSN(), "kelt:p@ss:word@tcp(db.internal:3306)/portal?charset=utf8mb4&parseTime=True&loc=Local");
}

}  // namespace
