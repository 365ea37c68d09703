// kelt-server -check: one line per check on standard output, exit status 0 only when every check passes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/server_process/server_process.hpp"
#include "tests/support/smtp_server/smtp_server.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// A run that did not start or did not end in time keeps status -1 and no lines, so a test that
// expects 0 or 1 fails on it as well.
struct Outcome {
    int status = -1;
    // The lines that begin with "ok   " or "FAIL ", in the order printed and without their
    // newlines; tests index into them.
    std::vector<std::string> lines;
    std::string stderr_text;
};

// Runs -check; a run still going after two minutes fails the test (and is killed).
Outcome check(Env env, std::optional<std::string> dotenv = std::nullopt) {
    testserver::Options options;
    options.env = std::move(env);
    options.args = {"-check"};
    // The run is expected to report and exit, so there is no listening port to wait for.
    options.wait_until_listening = false;
    options.dotenv = std::move(dotenv);
    auto p = testserver::Process::Start(options);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    // ASSERT_TRUE needs a function that returns void, so the failure is recorded by the EXPECT
    // above and the function leaves by hand, before p is dereferenced.
    if (!p) return {};
    Outcome out;
    if (!(*p)->WaitForExit(std::chrono::minutes(2))) {
        ADD_FAILURE() << "-check still running after two minutes; stdout:\n" << (*p)->Stdout();
        return out;
    }
    // Reached after WaitForExit has seen the process end, so the status is final and the output
    // read below is complete.
    out.status = (*p)->Wait();
    std::istringstream in((*p)->Stdout());
    // Standard output also carries the log of failed statements.
    for (std::string line; std::getline(in, line);) {
        // Both prefixes are five characters wide, "ok" being padded with three spaces. rfind with
        // position 0 matches at the start of the line and nowhere else, so a logged statement that
        // merely contains "FAIL " is left out.
        if (line.rfind("ok   ", 0) == 0 || line.rfind("FAIL ", 0) == 0) out.lines.push_back(line);
    }
    out.stderr_text = (*p)->Stderr();
    return out;
}

// Runs -migrate, as an installation does on a database made from db/schema.sql: the tables are recorded
// and the migrations that only add data (the portal's texts) are applied.
void migrate(const Env& env) {
    testserver::Options options;
    options.env = env;
    options.args = {"-migrate"};
    options.wait_until_listening = false;
    auto p = testserver::Process::Start(options);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE((*p)->WaitForExit(std::chrono::minutes(2)));
    // A failed ASSERT returns from this helper and not from the test that called it; the output is
    // attached here because the caller gets nothing back.
    ASSERT_EQ((*p)->Wait(), 0) << (*p)->Stdout() << (*p)->Stderr();
}

// 48 random bytes, as hexadecimal digits.
constexpr const char* kSecret = "5b011742a2ccfff2aad5990cced7f60df3ecc8144b90dedd";

// Settings that pass but for the database.
Env settled() {
    return {{"AUTH_JWT_SECRET", kSecret}, {"AUTH_JWT_EXPIRATION", "900"}, {"AUTH_REFRESH_EXPIRATION", "86400"}};
}

Env good(const sql::Options& db) {
    Env env = testserver::DatabaseEnv(db);
    // settled() builds a new list on each call, and the range-for keeps it alive for the loop, so
    // its entries can be moved out.
    for (auto& entry : settled()) env.push_back(std::move(entry));
    return env;
}

// Database settings for a loopback port.
Env databaseAt(uint16_t port) {
    return {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(port)}, {"DB_USER", "nobody"}, {"DB_NAME", "none"}};
}

// The last line gets a newline too. A searched text that ends in "\n" therefore matches only where
// a report line ends: "ok   table kelt_language\n" is not found in a line that goes on after the
// name.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(Check, AllPassWithAWorkingSetUp) {
    auto db = testdb::Create("e2e_check_good");
    ASSERT_TRUE(db) << db.error().Message();
    auto smtp = testsmtp::Server::Start({});
    ASSERT_TRUE(smtp) << smtp.error().Message();
    Env env = good(*db);
    // The mail server is contacted only with EMAIL_ENABLED true; without it the report has a "not
    // used" line instead.
    env.insert(env.end(), {{"EMAIL_ENABLED", "true"},
                           {"EMAIL_SMTP_HOST", "127.0.0.1"},
                           {"EMAIL_SMTP_PORT", std::to_string((*smtp)->Port())}});
    // The schema version is one of the checks, so the migrations have to be applied before the
    // check runs.
    migrate(env);
    auto out = check(env);
    EXPECT_EQ(out.status, 0) << joined(out.lines) << out.stderr_text;
    // Configuration, listener, database, six tables, the refresh-token table, the schema version, the customers'
    // canonical addresses, the mail server.
    ASSERT_EQ(out.lines.size(), 13u) << joined(out.lines);
    // The port is left out of the comparison; the address shows that the check tries all
    // interfaces.
    EXPECT_EQ(out.lines[1].rfind("ok   listener 0.0.0.0:", 0), 0u) << joined(out.lines);
    for (const auto& line : out.lines) EXPECT_EQ(line.rfind("ok   ", 0), 0u) << line;
    EXPECT_NE(joined(out.lines).find("ok   mail server 127.0.0.1:"), std::string::npos) << joined(out.lines);
    // The check must end without going on to start the server.
    EXPECT_EQ(out.stderr_text.find("Starting server"), std::string::npos);
}

// Breaks many settings and tables at once and expects a line for each, so a check that stopped at
// its first problem would fail here.
TEST(Check, WhatAStartOnlyLogsFailsHere) {
    auto db = testdb::Create("e2e_check_bad");
    ASSERT_TRUE(db) << db.error().Message();
    // Two columns and three tables go. The refresh-token table is the one whose absence still
    // counts as ok, since a start creates it.
    ASSERT_TRUE(testdb::Run(*db,
                            "ALTER TABLE kelt_customers DROP COLUMN lang, DROP COLUMN last_login_at; "
                            "DROP TABLE kelt_refresh_tokens; DROP TABLE ps_product_lang; "
                            "DROP TABLE kelt_translation_generation"));
    Env env = good(*db);
    // Takes out the good secret, so that the empty one added below is the only entry of that name.
    std::erase_if(env, [](const auto& entry) { return entry.first == "AUTH_JWT_SECRET"; });
    // "80x" accounts for two expected lines: the number cannot be read, and the port is then 0.
    // 129 is one above the longest IPv6 prefix, and /40 is longer than the 32 bits of an IPv4
    // address.
    env.insert(env.end(), {{"SERVER_PORT", "80x"},
                           {"AUTH_JWT_SECRET", ""},
                           {"RATE_LIMITS", "maybe"},
                           {"RATE_LIMIT_IPV6_PREFIX", "129"},
                           {"LOG_LEVEL", "loud"},
                           {"API_DOCUMENT", "both"},
                           {"TRUSTED_PROXIES", "10.0.0.0/40"},
                           {"CORS_ALLOWED_ORIGINS", "*"},
                           {"ASSETS_DIR", "no-such-assets-dir"},
                           {"I18N_RELOAD_POLL", "1s"},
                           {"EMAIL_ENABLED", "true"},
                           {"EMAIL_SMTP_HOST", "127.0.0.1"},
                           {"EMAIL_SMTP_PORT", std::to_string(testserver::FreePort())}});
    // A name with a space in it makes the .env file itself unreadable, which gets a line of its
    // own beside those for the variables.
    auto out = check(env, "BROKEN KEY=1\n");
    EXPECT_EQ(out.status, 1);
    const std::string text = joined(out.lines);
    // Each text is looked up on its own, so the order of the lines and further lines do not
    // matter. Texts that stop at a colon leave the system's or parser's reason open.
    for (const char* expected : {
             "FAIL configuration: not possible to load env: ",
             "FAIL configuration: not possible to load env variables for server : env SERVER_PORT: ",
             "FAIL configuration: SERVER_PORT 0 is no port to listen on",
             "FAIL configuration: AUTH_JWT_SECRET is empty",
             "FAIL configuration: RATE_LIMITS must be on or off",
             "FAIL configuration: RATE_LIMIT_IPV6_PREFIX must be between 1 and 128, not 129",
             "FAIL configuration: LOG_LEVEL must be debug, info, warn or error, not \"loud\"",
             "FAIL configuration: API_DOCUMENT must be original or server, not \"both\"",
             "FAIL configuration: TRUSTED_PROXIES: \"10.0.0.0/40\"",
             "FAIL configuration: CORS_ALLOWED_ORIGINS: \"*\"",
             "FAIL configuration: ASSETS_DIR \"no-such-assets-dir\" is no directory",
             "ok   database ",
             "FAIL table kelt_customers: missing columns last_login_at, lang\n",
             "ok   table kelt_language\n",
             "FAIL table ps_product_lang: missing\n",
             "FAIL table kelt_translation_generation: missing\n",  // needed for I18N_RELOAD_POLL
             // The test account may create tables.
             "ok   table kelt_refresh_tokens: missing; a start creates it\n",
             "FAIL mail server 127.0.0.1:",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

// 16 is one above the range. The value is refused twice, once as a setting and once when the
// database connection is opened, and both lines must appear.
TEST(Check, ASyncWaitOutsideItsRangeFailsTheConfigurationAndTheDatabase) {
    auto db = testdb::Create("e2e_check_sync_wait");
    ASSERT_TRUE(db) << db.error().Message();
    Env env = good(*db);
    env.emplace_back("DB_WSREP_SYNC_WAIT", "16");
    auto out = check(env);
    EXPECT_EQ(out.status, 1);
    const std::string text = joined(out.lines);
    EXPECT_NE(text.find("FAIL configuration: DB_WSREP_SYNC_WAIT must be 0 to 15, not 16\n"), std::string::npos) << text;
    // Starts at the colon because the database's address and port come before it.
    EXPECT_NE(text.find(": failed to connect to database: wsrep_sync_wait must be 0 to 15, not 16\n"),
              std::string::npos)
        << text;
}

TEST(Check, AnUnreachableDatabaseFails) {
    Env env = databaseAt(testserver::FreePort());
    for (auto& entry : settled()) env.push_back(std::move(entry));
    auto out = check(env);
    EXPECT_EQ(out.status, 1);
    // Configuration, listener, database and mail server: without a connection there are no lines
    // for tables, schema version or customers, against 13 lines in a full run.
    ASSERT_EQ(out.lines.size(), 4u) << joined(out.lines);
    EXPECT_EQ(out.lines[0], "ok   configuration");
    EXPECT_EQ(out.lines[2].rfind("FAIL database 127.0.0.1:", 0), 0u) << out.lines[2];
    EXPECT_EQ(out.lines[3], "ok   mail server: not used (EMAIL_ENABLED is false)");
}

// A database and a mail server that accept and never answer: each wait ends at its limit, 10 s unless the
// setting for it is shorter, and the line says what got no answer.
TEST(Check, SilentServersFailWithinTheLimit) {
    // One run against two silent servers: the settings added to it and how each reason must begin.
    struct Case {
        Env limits;
        const char* database;  // the start of the database line's reason
        const char* mail;
    };
    // The first case sets no limit and gets 10 s for both. The second uses two different values,
    // so a limit applied to the wrong server would show; 1500ms is reported as 1.5s.
    const Case cases[] = {
        {{}, "no answer within 10s: failed to connect to database: ", "no answer within 10s: "},
        {{{"DB_TIMEOUT", "1s"}, {"EMAIL_SMTP_TIMEOUT", "1500ms"}},
         "no answer within 1s: failed to connect to database: ",
         "no answer within 1.5s: "},
    };
    for (const Case& c : cases) {
        // Both live until the end of the round, so their ports stay held while the check runs.
        testserver::SilentListener database, mail;
        ASSERT_NE(database.Port(), 0);
        ASSERT_NE(mail.Port(), 0);
        Env env = databaseAt(database.Port());
        for (auto& entry : settled()) env.push_back(std::move(entry));
        env.insert(env.end(), {{"EMAIL_ENABLED", "true"},
                               {"EMAIL_SMTP_HOST", "127.0.0.1"},
                               {"EMAIL_SMTP_PORT", std::to_string(mail.Port())}});
        env.insert(env.end(), c.limits.begin(), c.limits.end());
        auto out = check(env);
        EXPECT_EQ(out.status, 1);
        const std::string text = joined(out.lines);
        const std::string database_line =
            "FAIL database 127.0.0.1:" + std::to_string(database.Port()) + "/none: " + c.database;
        const std::string mail_line = "FAIL mail server 127.0.0.1:" + std::to_string(mail.Port()) + ": " + c.mail;
        EXPECT_NE(text.find(database_line), std::string::npos) << database_line << "\n" << text;
        EXPECT_NE(text.find(mail_line), std::string::npos) << mail_line << "\n" << text;
    }
}

// A port that another server holds, even through SO_REUSEPORT as each of a running server's loops does, is a
// start without a listener: the check fails on it.
TEST(Check, APortHeldByAnotherServerFails) {
    // With the port shared, a second socket that also sets SO_REUSEPORT could bind to it without
    // an error; the check must still report it as taken.
    testserver::SilentListener taken(/*share_port=*/true);
    ASSERT_NE(taken.Port(), 0);
    // The database is out of reach as well, so exit status 1 alone does not prove the point; the
    // listener's line below does.
    Env env = databaseAt(testserver::FreePort());
    for (auto& entry : settled()) env.push_back(std::move(entry));
    env.emplace_back("SERVER_PORT", std::to_string(taken.Port()));
    auto out = check(env);
    EXPECT_EQ(out.status, 1);
    const std::string address = "0.0.0.0:" + std::to_string(taken.Port());
    ASSERT_GE(out.lines.size(), 2u) << joined(out.lines);
    // Compared whole: the address stands in it twice, and the ending is the system's text for
    // EADDRINUSE.
    EXPECT_EQ(out.lines[1], "FAIL listener " + address + ": listen tcp4 " + address + ": Address already in use");
}

// A secret anyone can guess fails the check in every environment (a production start refuses it).
TEST(Check, AGuessableSecretFails) {
    struct Case {
        const char* environment;
        const char* secret;
        const char* problem;
    };
    // The first two secrets have 9 and 12 bytes and fail on length. The third has 4 x 9 letters
    // and underscores plus 3 joining underscores, 39 bytes, so it passes the length rule and fails
    // as a placeholder.
    const Case cases[] = {
        {"development", "CHANGE_ME", "AUTH_JWT_SECRET is shorter than 32 bytes"},
        {"production", "check-secret", "AUTH_JWT_SECRET is shorter than 32 bytes"},
        {"staging", "CHANGE_ME_CHANGE_ME_CHANGE_ME_CHANGE_ME",
         "AUTH_JWT_SECRET is a placeholder (such as CHANGE_ME), not a random value"},
    };
    for (const Case& c : cases) {
        Env env = databaseAt(testserver::FreePort());
        for (auto& entry : settled()) {
            // Leaves out the good secret, so that the one of the case is the only entry of that
            // name.
            if (entry.first != "AUTH_JWT_SECRET") env.push_back(std::move(entry));
        }
        env.insert(env.end(), {{"APP_ENVIRONMENT", c.environment}, {"AUTH_JWT_SECRET", c.secret}});
        auto out = check(env);
        EXPECT_EQ(out.status, 1);
        ASSERT_FALSE(out.lines.empty()) << c.environment;
        // The unreachable database also gives status 1, so this line is what shows that the secret
        // was refused. Being first, it also shows that no other configuration problem came before
        // it.
        EXPECT_EQ(out.lines[0], std::string("FAIL configuration: ") + c.problem) << c.environment;
    }
}

}  // namespace
