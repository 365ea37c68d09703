/*
 * Starts a database, a mail server and the server process once per suite, then gives tests helpers
 * that send requests, read rows and mails, and compare replies and cookies with exact expected
 * texts. The shared env pointer ties it together: suite set-up fills it, the static helpers read
 * it, and suite tear-down frees it, so the helpers work only in between. The free cookie functions
 * need just a response and the time taken before its request was sent.
 */
#pragma once
// The accounts subsystem end to end: the real server binary over sockets, a real database and the test SMTP
// server. One server serves each suite of this fixture; each test uses its own addresses.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/sql/sql.hpp"
#include "platform/timefmt/timefmt.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/smtp_server/smtp_server.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace authe2e {

using Clock = std::chrono::system_clock;
// Pasted unescaped into JSON, form and multipart bodies, so it must hold no character that any of
// these would need escaped.
inline constexpr std::string_view kPassword = "Correct1horse";
inline constexpr const char* kAuth = "/api/v1/public/auth";
// In seconds. The server is started with this value and the cookie checks use it too, but the road
// test also spells out "expires_in":900 literally.
inline constexpr int64_t kAccessLifetime = 900;
inline constexpr int64_t kRefreshLifetime = 86400;

// Members are destroyed in reverse order, so the server process goes before the mail server it was
// pointed at.
struct Env {
    std::unique_ptr<testsmtp::Server> smtp;
    std::unique_ptr<testserver::Process> server;
    std::shared_ptr<sql::DB> db;
    std::vector<std::pair<std::string, std::string>> serverEnv;  // what the server was started with
};
inline Env* env = nullptr;
// Settings a suite adds to the server's environment, set before its SetUpTestSuite calls the fixture's.
inline std::vector<std::pair<std::string, std::string>> extraServerEnv;

// The helpers are static and reach their state through env, so tests can also call them from
// lambdas that capture nothing.
class AuthE2E : public ::testing::Test {
  protected:
    // A failed ASSERT leaves only this function, with env partly filled; SetUp then skips the
    // tests of the suite.
    static void SetUpTestSuite() {
        env = new Env();
        // A database per suite of this fixture.
        auto options = testdb::Create(
            std::string("e2e_") + ::testing::UnitTest::GetInstance()->current_test_suite()->name(), true);
        ASSERT_TRUE(options) << options.error().Message();
        auto db = sql::DB::Open(*options);
        ASSERT_TRUE(db) << db.error().Message();
        env->db = *db;
        // The mail server must run before the settings are built, because its port goes into
        // EMAIL_SMTP_PORT.
        testsmtp::Options smtpOptions;
        auto smtp = testsmtp::Server::Start(smtpOptions);
        ASSERT_TRUE(smtp) << smtp.error().Message();
        env->smtp = std::move(*smtp);

        testserver::Options serverOptions;
        serverOptions.env = testserver::DatabaseEnv(*options);
        std::vector<std::pair<std::string, std::string>> more = {
            {"AUTH_JWT_SECRET", "e2e-secret"},
            {"AUTH_JWT_EXPIRATION", std::to_string(kAccessLifetime)},
            {"AUTH_REFRESH_EXPIRATION", std::to_string(kRefreshLifetime)},
            {"APP_BASE_URL", "http://front.example"},
            {"APP_ENVIRONMENT", "development"},
            {"EMAIL_ENABLED", "true"},
            {"EMAIL_SMTP_HOST", "127.0.0.1"},
            {"EMAIL_SMTP_PORT", std::to_string(env->smtp->Port())},
            {"EMAIL_SMTP_USER", "mailer"},
            {"EMAIL_SMTP_PASSWORD", "mail-secret"},
            {"EMAIL_FROM", "noreply@example.com"},
            {"EMAIL_ADMIN", "admin@example.com"},
        };
        serverOptions.env.insert(serverOptions.env.end(), more.begin(), more.end());
        // The suite's own settings go last. Nothing here removes duplicates, so a key that is also
        // set above stays in the list twice.
        serverOptions.env.insert(serverOptions.env.end(), extraServerEnv.begin(), extraServerEnv.end());
        env->serverEnv = serverOptions.env;
        auto server = testserver::Process::Start(serverOptions);
        ASSERT_TRUE(server) << server.error().Message();
        env->server = std::move(*server);
    }
    static void TearDownTestSuite() {
        // The failure count covers the whole test program so far, so a failure in an earlier suite
        // also sets this flag. The server is null when set-up stopped early.
        if (env && env->server) env->server->StopAndReport(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
        delete env;
        env = nullptr;
    }
    void SetUp() override {
        // The mail server needs no check of its own: the server is started only after it came up.
        if (!env || !env->server || !env->db) GTEST_SKIP() << "set-up failed";
    }

    static testhttp::Response send(std::string_view method, std::string_view path, std::string_view body = {},
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The JSON default applies only when the caller passes no headers at all; a body sent
        // with, say, just an Origin header goes out without a Content-Type.
        if (!body.empty() && headers.empty()) headers.emplace_back("Content-Type", "application/json");
        auto r = testhttp::Request(env->server->Port(), method, path, std::move(headers), body);
        // ASSERT cannot be used in a function that returns a value, so a failed request is
        // recorded here and the caller goes on with an empty response.
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        return r ? *r : testhttp::Response{};
    }
    static testhttp::Response post(std::string_view route, std::string_view json,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        // Added even if the caller already gave a Content-Type, so form and plain-text bodies go
        // through send instead.
        if (!json.empty()) headers.emplace_back("Content-Type", "application/json");
        return send("POST", std::string(kAuth) + std::string(route), json, std::move(headers));
    }

    // The text of a translation key ("component.key"), English unless another language id is given.
    static std::string text(std::string_view key, uint64_t langID = 1) {
        // "error.err_invalid_token" splits at the first dot into component "error" and key
        // "err_invalid_token".
        size_t dot = key.find('.');
        auto row = env->db->First(
            "SELECT t.data FROM kelt_translations t JOIN kelt_components c ON c.id = t.component_id "
            "WHERE t.lang_id = ? AND t.scope_id = 1 AND c.name = ? AND t.`key` = ?",
            {langID, std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))});
        // A missing translation yields the key itself, so a comparison with this result does not
        // prove that the row exists.
        return row ? row->String(0) : std::string(key);
    }
    static std::string member(const testhttp::Response& r, std::string_view name) {
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        // The checks run left to right, as each makes the next one valid. An absent member, a
        // non-string one and a broken body all give "", the same as an empty string.
        if (ec || !v.is_object() || !v.as_object().contains(name) || !v.as_object().at(name).is_string()) return "";
        return std::string(v.as_object().at(name).as_string());
    }
    static void expectError(const testhttp::Response& r, int status, std::string_view key) {
        // The expected text is the English one.
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(member(r, "error"), text(key)) << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    }
    static void expectMessage(const testhttp::Response& r, int status, std::string_view key) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(member(r, "message"), text(key)) << r.body;
    }

    static std::string registerBody(const std::string& email, const std::string& lang = "") {
        // The values are not JSON-escaped, so a quote or backslash in the address would break the
        // body. Without a language the field is sent as an empty string.
        return R"({"email":")" + email + R"(","password":")" + std::string(kPassword) + R"(","confirm_password":")" +
               std::string(kPassword) + R"(","first_name":"Ann","last_name":"Lee","lang":")" + lang + R"("})";
    }
    static std::string loginBody(const std::string& email, std::string_view password = kPassword) {
        return R"({"email":")" + email + R"(","password":")" + std::string(password) + R"("})";
    }
    static std::string column(std::string_view select, const std::string& email) {
        // The caller passes the start of the query, such as "SELECT id", and only the address is
        // bound. No row, a failed query and an empty column all come back as "".
        auto row = env->db->First(std::string(select) + " FROM kelt_customers WHERE email = ?", {email});
        return row ? row->String(0) : std::string();
    }
    // Registers and confirms; the confirmation's response.
    static testhttp::Response signUp(const std::string& email) {
        // A failed registration does not stop here: the token is then likely empty and the caller
        // sees it in the confirmation's status.
        EXPECT_EQ(post("/register", registerBody(email)).status, 201);
        std::string token = column("SELECT email_verification_token", email);
        return post("/complete-registration", R"({"token":")" + token + R"("})");
    }

    static uint64_t refreshTokensOf(const std::string& email) {
        auto row = env->db->First(
            "SELECT COUNT(*) FROM kelt_refresh_tokens t JOIN kelt_customers c ON c.id = t.customer_id WHERE c.email = "
            "?",
            {email});
        // An address without tokens counts 0, so a failed query returns 9999 to keep it from
        // passing as "none left".
        return row ? row->Uint(0) : 9999;
    }

    // Messages to one address; sending happens before the reply, so they are there once a reply came.
    static std::vector<testsmtp::Message> mailsTo(const std::string& address) {
        std::vector<testsmtp::Message> out;
        // The server's order is kept, which tests rely on when they take the last notice. A
        // message that lists the address twice appears twice.
        for (const auto& m : env->smtp->Messages()) {
            for (const auto& to : m.to) {
                if (to == address) out.push_back(m);
            }
        }
        return out;
    }
};

// name -> value of the Set-Cookie headers, and the header texts in order.
inline std::map<std::string, std::string> cookieValues(const testhttp::Response& r) {
    std::map<std::string, std::string> out;
    for (const auto& c : r.Headers("Set-Cookie")) {
        size_t eq = c.find('=');
        size_t semi = c.find(';');
        // For "access_token=abc; expires=..." eq is 12 and semi is 16, so the value is the 3
        // characters from 13. A cleared cookie gives "", and of two cookies with one name the
        // later wins.
        out[c.substr(0, eq)] = c.substr(eq + 1, semi - eq - 1);
    }
    return out;
}

// One Set-Cookie text against its expected form; the expiry lies between the second the request was sent and
// the one after its reply came (a sign-in under load may take seconds: its hash waits for a core).
inline void expectCookie(const std::string& got, const std::string& name, const std::string& value,
                         Clock::time_point sent, int64_t seconds, bool httpOnly) {
    const auto taken = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sent).count();
    bool matched = false;
    // The date has whole seconds, so each candidate is tried as a full header text. With a
    // lifetime of 900 and a reply within the first second, the offsets run from 899 to 902.
    for (int64_t slack = -1; slack <= taken + 2 && !matched; ++slack) {
        matched = got == name + "=" + value +
                             "; expires=" + timefmt::HTTPDate(sent + std::chrono::seconds(seconds + slack)) +
                             "; path=/" + (httpOnly ? "; HttpOnly" : "") + "; SameSite=Lax";
    }
    EXPECT_TRUE(matched) << got;
}

// Take sent just before the request: a later time could miss the real expiry. The cookie order is
// part of the check, and only is_authenticated must lack HttpOnly.
inline void expectSignInCookies(const testhttp::Response& r, Clock::time_point sent) {
    auto cookies = r.Headers("Set-Cookie");
    // Guards the indexing below; on failure it leaves only this helper, and the calling test
    // continues.
    ASSERT_EQ(cookies.size(), 3u);
    auto values = cookieValues(r);
    EXPECT_EQ(values["refresh_token"].size(), 64u);
    expectCookie(cookies[0], "access_token", values["access_token"], sent, kAccessLifetime, true);
    expectCookie(cookies[1], "refresh_token", values["refresh_token"], sent, kRefreshLifetime, true);
    expectCookie(cookies[2], "is_authenticated", "1", sent, kAccessLifetime, false);
}

inline void expectClearingCookies(const testhttp::Response& r, Clock::time_point sent) {
    auto cookies = r.Headers("Set-Cookie");
    ASSERT_EQ(cookies.size(), 3u);
    // Clearing means an empty value and an expiry an hour back: sent at 12:00:00 with a quick
    // reply, 10:59:59 to 11:00:02 is accepted.
    expectCookie(cookies[0], "access_token", "", sent, -3600, true);
    expectCookie(cookies[1], "refresh_token", "", sent, -3600, true);
    expectCookie(cookies[2], "is_authenticated", "", sent, -3600, false);
}

}  // namespace authe2e
