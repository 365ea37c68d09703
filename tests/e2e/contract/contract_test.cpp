// The server's own API document (API_DOCUMENT=server) against the server: every documented operation is
// called in each of its documented replies, on a server with its database and on one whose database is
// down, and validate.py holds each reply's status, content type, headers and body to the document.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "platform/sql/sql.hpp"
#include "tests/support/google_stub/google_stub.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

namespace js = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAuth = "/api/v1/public/auth";
constexpr const char* kProduct = "/api/v1/restricted/product-description/get-product-description";
// Password of each account registered below; credentials() also falls back on it, so a sign-in
// that names no password uses the right one.
constexpr const char* kPassword = "Correct1horse";
// Goes to both servers as METRICS_TOKEN and comes back as the bearer token of one /metrics call;
// the other call leaves it out.
constexpr const char* kMetricsToken = "scrape-token";

// Replies no request from outside can bring about: the random source failing; behind the guard, which reads the
// account first, a database that fails during the request, and the tight limits of the server without one.
const std::vector<std::string> kOutOfReach = {"GET",
                                              "/api/v1/public/auth/google",
                                              "500",
                                              "POST",
                                              "/api/v1/restricted/auth/change-email",
                                              "500",
                                              "POST",
                                              "/api/v1/restricted/auth/change-email",
                                              "429",
                                              "POST",
                                              "/api/v1/restricted/auth/delete-account",
                                              "500",
                                              "POST",
                                              "/api/v1/restricted/auth/delete-account",
                                              "429"};

// The replies of one run, one JSON object per line for validate.py.
class Recorder {
  public:
    // Sends the request and records the reply under the document's path template (path without the query).
    testhttp::Response Call(uint16_t port, std::string method, std::string target, Headers headers = {},
                            std::string body = {}) {
        // A body without a Content-Type of the caller's goes out as JSON; a call without a body
        // gets no such header. The form and text/plain requests below depend on their own header
        // being kept.
        if (!body.empty() && !hasHeader(headers, "Content-Type"))
            headers.emplace_back("Content-Type", "application/json");
        auto r = testhttp::Request(port, method, target, headers, body);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A request
        // that gets no reply fails the test but records nothing, and the caller receives a default
        // Response.
        EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().Message());
        if (!r) return {};
        js::object headerObject;
        // Header names are lowered so that a lookup need not care how the server spells them. A
        // name that occurs twice keeps its last value here, so of several Set-Cookie headers one
        // is recorded.
        for (const auto& [name, value] : r->headers) {
            std::string lower;
            // The cast to unsigned char comes first because std::tolower is undefined for negative
            // values other than EOF, which a signed char can hold.
            for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            headerObject[lower] = value;
        }
        // "/api/v1/translations?lang_id=1&scope=Frontend" is recorded as "/api/v1/translations".
        // Without a '?' find gives npos and substr keeps the whole target. An id inside the path,
        // as in /sessions/7, stays as it was sent.
        js::object line{{"method", method},    {"path", target.substr(0, target.find('?'))},
                        {"status", r->status}, {"content_type", r->Header("Content-Type")},
                        {"body", r->body},     {"headers", std::move(headerObject)}};
        // Serializing escapes line breaks inside the body, so one record stays on one line however
        // the reply is formatted.
        lines_ += js::serialize(line) + "\n";
        return *r;
    }
    // The reference is good as long as the Recorder lives; a later Call changes the text behind
    // it.
    const std::string& Lines() const { return lines_; }

  private:
    // The comparison is exact, so a caller who writes "content-type" would get a second header
    // from Call; requests here spell it "Content-Type".
    static bool hasHeader(const Headers& headers, std::string_view name) {
        for (const auto& [n, _] : headers) {
            if (n == name) return true;
        }
        return false;
    }
    std::string lines_;
};

// Reads one string field of a JSON reply. A body that is not JSON or not an object, and a field
// that is absent or not a string, all give "", so a failed call leads to an empty token rather
// than an exception. The order of the checks matters: as_object() and at() throw unless the tests
// before them held.
std::string member(const std::string& body, std::string_view name) {
    boost::system::error_code ec;
    js::value v = js::parse(body, ec);
    if (ec || !v.is_object() || !v.as_object().contains(name) || !v.as_object().at(name).is_string()) return "";
    return std::string(v.as_object().at(name).as_string());
}

// The value of one Set-Cookie name.
std::string cookie(const testhttp::Response& r, const std::string& name) {
    for (const auto& text : r.Headers("Set-Cookie")) {
        // For "refresh_token=abc; Path=/" the name has 13 characters, the value starts at 14 and
        // ';' stands at 17, so 17 - 13 - 1 = 3 characters are taken: "abc". Without a ';' the
        // length becomes huge and substr stops at the end of the text. The '=' in the prefix keeps
        // a longer cookie name from matching.
        if (text.rfind(name + "=", 0) == 0) return text.substr(name.size() + 1, text.find(';') - name.size() - 1);
    }
    return "";
}

// The values are put into the JSON as they are, so they must hold no quotes or backslashes. The
// same goes for registration().
std::string credentials(const std::string& email, const std::string& password = kPassword) {
    return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}

// A complete registration body whose two passwords agree; tests of a refused body write their own
// JSON.
std::string registration(const std::string& email) {
    return R"({"email":")" + email + R"(","password":")" + std::string(kPassword) + R"(","confirm_password":")" +
           kPassword + R"(","first_name":"Ann","last_name":"Lee"})";
}

// Fixture with two servers that differ in their database and rate limits but share the other
// settings, the JWT secret among them. A token issued by up_ can therefore be sent to down_ and
// get as far as reading the account.
class Contract : public ::testing::Test {
  protected:
    // A failed ASSERT ends SetUp at that point; the test body is then skipped but TearDown still
    // runs, with the later members still null.
    void SetUp() override {
        auto options = testdb::Create("e2e_contract", true);
        ASSERT_TRUE(options) << options.error().Message();
        db_options_ = *options;
        auto db = sql::DB::Open(*options);
        ASSERT_TRUE(db) << db.error().Message();
        db_ = *db;
        // The stub has to run before either server starts, since its URLs are part of their
        // environment.
        auto stub = googlestub::Server::Start();
        ASSERT_TRUE(stub) << stub.error().Message();
        google_ = std::move(*stub);

        const Headers common = {{"AUTH_JWT_SECRET", "contract-e2e-secret-of-enough-bytes"},
                                {"AUTH_JWT_EXPIRATION", "900"},
                                {"AUTH_REFRESH_EXPIRATION", "86400"},
                                {"APP_BASE_URL", "http://front.example"},
                                {"API_DOCUMENT", "server"},
                                {"METRICS_ENABLED", "true"},
                                {"METRICS_TOKEN", kMetricsToken},
                                {"OAUTH_GOOGLE_CLIENT_ID", "client-contract"},
                                {"OAUTH_GOOGLE_CLIENT_SECRET", "secret-contract"},
                                {"OAUTH_GOOGLE_REDIRECT_URL", "http://front.example/callback"},
                                {"OAUTH_GOOGLE_AUTH_URL", google_->AuthURL()},
                                {"OAUTH_GOOGLE_TOKEN_URL", google_->TokenURL()},
                                {"OAUTH_GOOGLE_USERINFO_URL", google_->UserInfoURL()}};
        // This server gets no rate limits of its own, unlike the one below, so the many sign-ins
        // and registrations of the test go to it.
        testserver::Options up;
        up.env = testserver::DatabaseEnv(*options);
        up.env.insert(up.env.end(), common.begin(), common.end());
        auto server = testserver::Process::Start(up);
        ASSERT_TRUE(server) << server.error().Message();
        up_ = std::move(*server);

        // Nothing listens on the database port; the tight limits let a second call of each limited
        // operation meet its limit.
        testserver::Options down;
        down.env = {{"DB_HOST", "127.0.0.1"},
                    {"DB_PORT", std::to_string(testserver::FreePort())},
                    {"DB_USER", "nobody"},
                    {"DB_NAME", "absent"},
                    {"RATE_LIMIT_SIGNIN_FAILURES", "1"},
                    {"RATE_LIMIT_ACCOUNT_REQUESTS", "1"},
                    {"RATE_LIMIT_REFRESH_REQUESTS", "1"}};
        down.env.insert(down.env.end(), common.begin(), common.end());
        server = testserver::Process::Start(down);
        ASSERT_TRUE(server) << server.error().Message();
        down_ = std::move(*server);
    }
    void TearDown() override {
        // The verdict is taken once, before either server is stopped, so both are told the same.
        // The null checks are for a SetUp that ended early.
        const bool failed = HasFailure();
        if (up_) up_->StopAndReport(failed);
        if (down_) down_->StopAndReport(failed);
    }

    // Lets the test read what a user would get by mail. The select argument is the statement up to
    // FROM, such as "SELECT password_reset_token"; a lookup without a row gives "", which callers
    // have to check where it matters.
    std::string column(const std::string& select, const std::string& email) {
        auto row = db_->First(select + " FROM kelt_customers WHERE email = ?", {email});
        return row ? row->String(0) : std::string();
    }
    // A confirmed account; its sign-in reply.
    testhttp::Response signedUp(Recorder& rec, const std::string& email) {
        EXPECT_EQ(rec.Call(up_->Port(), "POST", std::string(kAuth) + "/register", {}, registration(email)).status, 201);
        return rec.Call(up_->Port(), "POST", std::string(kAuth) + "/complete-registration", {},
                        R"({"token":")" + column("SELECT email_verification_token", email) + R"("})");
    }
    // The address is joined into the SQL text, so it must hold no quote. A failing ASSERT leaves
    // only this function; the test itself goes on.
    void deactivate(const std::string& email) {
        auto done = testdb::Run(db_options_, "UPDATE kelt_customers SET is_active = 0 WHERE email = '" + email + "'");
        ASSERT_TRUE(done.ok()) << done.error().Message();
    }

    sql::Options db_options_;
    std::shared_ptr<sql::DB> db_;
    // Declared before the servers and so destroyed after them: the stub outlives the processes
    // that were given its URLs.
    std::unique_ptr<googlestub::Server> google_;
    std::unique_ptr<testserver::Process> up_;
    std::unique_ptr<testserver::Process> down_;
};

// One long scenario, because later steps use accounts, tokens and database rows left by earlier
// ones; moving a call can change its reply. A status is checked here only where the scenario
// depends on it or the case needs pinning down. The other replies are just recorded, and
// validate.py judges them at the end.
TEST_F(Contract, EveryDocumentedReplyMatchesTheDocument) {
    Recorder rec;
    const uint16_t up = up_->Port();
    const uint16_t down = down_->Port();
    const std::string auth = kAuth;

    // The document this server serves is the one checked below, byte for byte the source file.
    auto served = testhttp::Request(up, "GET", "/openapi.json");
    ASSERT_TRUE(served);
    // Opened in binary mode so that no line ending is translated before the comparison. A file
    // that cannot be opened reads as empty, which the ASSERT below catches.
    std::ifstream source(testserver::SourceDir() + "/app/api/openapi.server.json", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(served->body, file);

    // Health, readiness and metrics.
    rec.Call(up, "GET", "/health");
    rec.Call(up, "GET", "/health/live");
    rec.Call(up, "GET", "/health/ready");
    rec.Call(down, "GET", "/health/ready");
    rec.Call(up, "GET", "/metrics", {{"Authorization", std::string("Bearer ") + kMetricsToken}});
    rec.Call(up, "GET", "/metrics");

    // Languages, translations and settings.
    rec.Call(up, "GET", "/api/v1/langs");
    rec.Call(down, "GET", "/api/v1/langs");
    rec.Call(up, "GET", "/api/v1/translations");
    rec.Call(up, "GET", "/api/v1/translations?lang_id=1&scope=Frontend");
    rec.Call(up, "GET", "/api/v1/translations?lang_id=999999");
    rec.Call(up, "GET", "/api/v1/translations/reload");
    rec.Call(down, "GET", "/api/v1/translations/reload");
    rec.Call(up, "GET", "/api/v1/settings");

    // Registration and its confirmation.
    const std::string ann = "ann@contract.test";
    auto confirmed = signedUp(rec, ann);
    // Ann's account carries much of what follows, so a failure here ends the test instead of
    // causing a row of misleading ones.
    ASSERT_EQ(confirmed.status, 201) << confirmed.body;
    rec.Call(up, "POST", auth + "/register", {}, registration(ann));  // taken
    rec.Call(up, "POST", auth + "/register", {}, R"({"email":"x@contract.test","password":"p"})");
    rec.Call(up, "POST", auth + "/register", {{"Content-Type", "text/plain"}}, "nothing");
    rec.Call(up, "POST", auth + "/complete-registration", {}, R"({"token":"0123456789abcdef"})");
    rec.Call(up, "POST", auth + "/complete-registration", {}, "{}");

    // Sign-in: confirmed, unconfirmed, inactive, wrong password, empty fields.
    auto signedIn = rec.Call(up, "POST", auth + "/login", {}, credentials(ann));
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    // Both tokens are kept for later: the access token as bearer and as cookie, the refresh token
    // for the refresh, logout and database-down calls.
    const std::string access = member(signedIn.body, "access_token");
    const std::string refresh = cookie(signedIn, "refresh_token");
    const std::string unconfirmed = "una@contract.test";
    rec.Call(up, "POST", auth + "/register", {}, registration(unconfirmed));
    rec.Call(up, "POST", auth + "/login", {}, credentials(unconfirmed));
    const std::string bob = "bob@contract.test";
    // Bob signs in while active and is deactivated afterwards. His tokens were thus properly
    // issued but belong to an inactive account, which is the case each later call with bobBearer
    // or bobRefresh asks for.
    auto bobIn = signedUp(rec, bob);
    const std::string bobAccess = member(bobIn.body, "access_token");
    const std::string bobRefresh = cookie(bobIn, "refresh_token");
    deactivate(bob);
    rec.Call(up, "POST", auth + "/login", {}, credentials(bob));
    rec.Call(up, "POST", auth + "/login", {}, credentials(ann, "Wrong1horse0"));
    rec.Call(up, "POST", auth + "/login", {}, R"({"email":"","password":""})");

    // The current user and the product texts behind the guard.
    auto row = testdb::Run(db_options_,
                           "INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name, description) "
                           "VALUES (5, 1, 2, 'Mug', NULL)");
    ASSERT_TRUE(row.ok()) << row.error().Message();
    const Headers annBearer = {{"Authorization", "Bearer " + access}};
    const Headers bobBearer = {{"Authorization", "Bearer " + bobAccess}};
    rec.Call(up, "GET", auth + "/me", annBearer);
    // The same access token as in the call before, now sent as a cookie instead of a bearer
    // header.
    rec.Call(up, "GET", auth + "/me", {{"Cookie", "access_token=" + access}});
    rec.Call(up, "GET", auth + "/me");
    rec.Call(up, "GET", auth + "/me", bobBearer);
    rec.Call(down, "GET", auth + "/me", annBearer);  // the account cannot be read
    const std::string product = kProduct;
    rec.Call(up, "GET", product + "?productID=5&productShopID=1&productLangID=2", annBearer);
    rec.Call(up, "GET", product + "?productID=5&productShopID=1&productLangID=x", annBearer);
    rec.Call(up, "GET", product + "?productID=6&productShopID=1&productLangID=2", annBearer);
    rec.Call(up, "GET", product + "?productID=5&productShopID=1&productLangID=2");
    rec.Call(up, "GET", product + "?productID=5&productShopID=1&productLangID=2", bobBearer);

    // Refresh: by cookie, by body, none, unknown, an inactive account's.
    auto refreshed = rec.Call(up, "POST", auth + "/refresh", {{"Cookie", "refresh_token=" + refresh}});
    EXPECT_EQ(refreshed.status, 200) << refreshed.body;
    rec.Call(up, "POST", auth + "/refresh", {}, R"({"refresh_token":")" + cookie(refreshed, "refresh_token") + R"("})");
    rec.Call(up, "POST", auth + "/refresh");
    rec.Call(up, "POST", auth + "/refresh", {{"Cookie", "refresh_token=" + refresh}});  // spent
    rec.Call(up, "POST", auth + "/refresh", {{"Cookie", "refresh_token=" + bobRefresh}});

    // Password reset.
    rec.Call(up, "POST", auth + "/forgot-password", {}, R"({"email":")" + ann + R"("})");
    rec.Call(up, "POST", auth + "/forgot-password", {}, R"({"email":""})");
    // Has to be read after forgot-password, which creates the token, and before the reset, which
    // uses it.
    const std::string resetToken = column("SELECT password_reset_token", ann);
    ASSERT_FALSE(resetToken.empty());
    // The token is used twice: first in a form body, which sets the new password, then in a JSON
    // body when it is already spent. From here on Ann's password is no longer kPassword.
    rec.Call(up, "POST", auth + "/reset-password", {{"Content-Type", "application/x-www-form-urlencoded"}},
             "token=" + resetToken + "&password=Another1horse");
    rec.Call(up, "POST", auth + "/reset-password", {},
             R"({"token":")" + resetToken + R"(","password":"Another1horse"})");
    rec.Call(up, "POST", auth + "/logout", {{"Cookie", "refresh_token=" + refresh}});
    rec.Call(up, "POST", auth + "/logout");

    // The account's own settings: a confirmation mail again, a password change, the sessions.
    rec.Call(up, "POST", auth + "/resend-confirmation", {}, R"({"email":")" + unconfirmed + R"("})");
    rec.Call(up, "POST", auth + "/resend-confirmation", {}, R"({"email":""})");
    const std::string account = "/api/v1/restricted/auth";
    const std::string cara = "cara@contract.test";
    auto caraIn = signedUp(rec, cara);
    const Headers caraCookies = {{"Cookie", "access_token=" + member(caraIn.body, "access_token") +
                                                "; refresh_token=" + cookie(caraIn, "refresh_token")}};
    // A wrong current password with an otherwise valid new one: it can be sent many times without
    // changing an account, as the loop over Dan's guesses does.
    const std::string change =
        R"({"current_password":"Wrong1horse0","new_password":"Another1horse","confirm_password":"Another1horse"})";
    rec.Call(up, "POST", account + "/change-password", caraCookies, change);
    rec.Call(up, "POST", account + "/change-password", {}, change);
    rec.Call(up, "POST", account + "/change-password", bobBearer, change);
    // A copy of Cara's working cookies, so that the foreign Origin and the form type are what sets
    // this request apart from an ordinary one.
    Headers foreignWithCookies = caraCookies;
    foreignWithCookies.emplace_back("Origin", "http://elsewhere.example");
    foreignWithCookies.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    rec.Call(up, "POST", account + "/change-password", foreignWithCookies, "current_password=x");
    auto changed = rec.Call(up, "POST", account + "/change-password", caraCookies,
                            R"({"current_password":")" + std::string(kPassword) +
                                R"(","new_password":"Another1horse","confirm_password":"Another1horse"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    // The password change hands out new cookies; Cara's later calls use these instead of the ones
    // from her sign-up.
    const Headers caraNow = {{"Cookie", "access_token=" + cookie(changed, "access_token") +
                                            "; refresh_token=" + cookie(changed, "refresh_token")}};
    // Guesses at the current password meet the sign-in limit.
    const std::string dan = "dan@contract.test";
    // Dan exists for this step alone, so the exhausted limit is not met with an account that is
    // needed later.
    auto danIn = signedUp(rec, dan);
    const Headers danBearer = {{"Authorization", "Bearer " + member(danIn.body, "access_token")}};
    // The guesses bypass the Recorder, which keeps up to 40 repeated replies out of the records.
    // The loop ends at the first 429, and the recorded call after it then catches that reply. The
    // bound of 40 ends the loop even if no limit is met.
    for (int i = 0; i < 40; ++i) {
        auto r = testhttp::Request(up, "POST", account + "/change-password",
                                   {danBearer.front(), {"Content-Type", "application/json"}}, change);
        if (r && r->status == 429) break;
    }
    rec.Call(up, "POST", account + "/change-password", danBearer, change);

    // A second sign-in gives Cara a session besides the one of caraNow; the list below needs one
    // that is not current, so that it can be deleted while caraNow goes on working.
    rec.Call(up, "POST", auth + "/login", {}, credentials(cara, "Another1horse"));
    auto sessions = rec.Call(up, "GET", account + "/sessions", caraNow);
    rec.Call(up, "GET", account + "/sessions");
    rec.Call(up, "GET", account + "/sessions", bobBearer);
    std::string other;
    {
        boost::system::error_code ec;
        js::value listed = js::parse(sessions.body, ec);
        // On a parse error the value is null and at() would throw, so the test stops here with the
        // body as its message.
        ASSERT_FALSE(ec) << sessions.body;
        for (const auto& s : listed.at("sessions").as_array()) {
            // to_number is used because the parser stores a small positive id as a signed integer,
            // for which as_uint64() would throw. With several sessions that are not current, the
            // last one listed is taken.
            if (!s.at("current").as_bool()) other = std::to_string(s.at("id").to_number<uint64_t>());
        }
    }
    ASSERT_FALSE(other.empty()) << sessions.body;
    rec.Call(up, "DELETE", account + "/sessions/" + other, caraNow);
    rec.Call(up, "DELETE", account + "/sessions/" + other, caraNow);  // gone
    rec.Call(up, "DELETE", account + "/sessions/" + other);
    rec.Call(up, "DELETE", account + "/sessions/" + other, bobBearer);
    rec.Call(up, "POST", account + "/logout-all", caraNow, R"({"include_current":"yes"})");
    // Comes after the other uses of caraNow, since it ends sessions of that account.
    rec.Call(up, "POST", account + "/logout-all", caraNow);
    rec.Call(up, "POST", account + "/logout-all");
    rec.Call(up, "POST", account + "/logout-all", bobBearer);
    // Changing the address (the link's token is set by hand: the database keeps only its hash) and deleting the
    // account.
    const std::string eve = "eve@contract.test";
    const Headers eveBearer = {{"Authorization", "Bearer " + member(signedUp(rec, eve).body, "access_token")}};
    // Returns the recorded reply so that a caller may check the status; most calls only need it
    // recorded.
    auto changeEmail = [&](const Headers& headers, const std::string& to, const std::string& password) {
        return rec.Call(up, "POST", account + "/change-email", headers,
                        R"({"new_email":")" + to + R"(","password":")" + password + R"("})");
    };
    // Replaces the stored hash by that of a token the test knows. The account is found by its
    // present address, so a change must have been requested first, and after a confirmed change
    // the new address has to be given.
    auto linkToken = [&](const std::string& email, const std::string& token) {
        auto set = testdb::Run(db_options_, "UPDATE kelt_customers SET email_change_token_hash = SHA2('" + token +
                                                "', 256) WHERE email = '" + email + "'");
        ASSERT_TRUE(set.ok()) << set.error().Message();
    };
    EXPECT_EQ(changeEmail(eveBearer, "eve.new@contract.test", kPassword).status, 200);
    changeEmail(eveBearer, "eve.new@contract.test", "Wrong1horse0");
    changeEmail(eveBearer, ann, kPassword);  // taken
    changeEmail({}, "eve.new@contract.test", kPassword);
    changeEmail(bobBearer, "bob.new@contract.test", kPassword);  // inactive
    linkToken(eve, "first-link-token");
    rec.Call(up, "POST", auth + "/confirm-email", {}, R"({"token":"first-link-token"})");
    rec.Call(up, "POST", auth + "/confirm-email", {}, R"({"token":"first-link-token"})");  // spent
    // The order makes the conflict: eve.raced is free when Eve asks for it, then someone registers
    // it, and only then is her link followed. The row is looked up as eve.new because the first
    // link has already moved the account there.
    changeEmail(eveBearer, "eve.raced@contract.test", kPassword);
    rec.Call(up, "POST", auth + "/register", {}, registration("eve.raced@contract.test"));
    linkToken("eve.new@contract.test", "raced-token");
    rec.Call(up, "POST", auth + "/confirm-email", {}, R"({"token":"raced-token"})");  // taken meanwhile
    rec.Call(up, "POST", account + "/delete-account", eveBearer, R"({"password":"Wrong1horse0"})");
    rec.Call(up, "POST", account + "/delete-account", {}, "{}");
    rec.Call(up, "POST", account + "/delete-account", bobBearer, "{}");
    // The successful deletion comes last, because the refused call with the wrong password needs
    // Eve's account to exist.
    rec.Call(up, "POST", account + "/delete-account", eveBearer, R"({"password":")" + std::string(kPassword) + R"("})");

    // A form that a page of another site sends to the routes of the sign-in cookies.
    const Headers foreignForm = {{"Origin", "http://elsewhere.example"},
                                 {"Content-Type", "application/x-www-form-urlencoded"}};
    for (const char* route : {"/login", "/complete-registration", "/refresh", "/logout", "/confirm-email"}) {
        rec.Call(up, "POST", auth + route, foreignForm, "email=" + ann);
    }

    // Google sign-in: a redirect out, then back with the state; a wrong state; a failing token endpoint;
    // an address Google has not verified.
    auto callback = [&](const std::string& code) {
        // The state is taken from the cookie of the redirect and sent back both in the query and
        // as a cookie, so the two agree. The call with "other" against "mine" below is written out
        // by hand because they must differ.
        auto out = rec.Call(up, "GET", auth + "/google");
        const std::string state = cookie(out, "oauth_state");
        return rec.Call(up, "GET", auth + "/google/callback?code=" + code + "&state=" + state,
                        {{"Cookie", "oauth_state=" + state}});
    };
    EXPECT_EQ(callback("good-code").status, 303);
    rec.Call(up, "GET", auth + "/google/callback?code=c&state=other", {{"Cookie", "oauth_state=mine"}});
    googlestub::UserInfo unverified;
    unverified.verified_email = false;
    // What the stub is told stays in force for later callbacks, so the successful sign-in runs
    // first. The failing token reply comes last: the token is fetched before the user's data, so
    // that callback fails there, whatever the stub would say about the address.
    google_->SetUserInfo(unverified);
    EXPECT_EQ(callback("unverified-code").status, 400);
    google_->SetTokenReply(googlestub::Reply{500, R"({"error":"server_error"})"});
    EXPECT_EQ(callback("any-code").status, 500);

    // The database is down; the second call of each limited operation meets its limit.
    for (int round = 0; round < 2; ++round) {
        rec.Call(down, "POST", auth + "/login", {}, credentials(ann));
        rec.Call(down, "POST", auth + "/register", {}, registration("new@contract.test"));
        rec.Call(down, "POST", auth + "/complete-registration", {}, R"({"token":"0123456789abcdef"})");
        rec.Call(down, "POST", auth + "/forgot-password", {}, R"({"email":")" + ann + R"("})");
        rec.Call(down, "POST", auth + "/reset-password", {},
                 R"({"token":"0123456789abcdef","password":"Another1horse"})");
        rec.Call(down, "POST", auth + "/refresh", {{"Cookie", "refresh_token=" + refresh}});
        rec.Call(down, "POST", auth + "/resend-confirmation", {}, R"({"email":")" + ann + R"("})");
        rec.Call(down, "POST", auth + "/confirm-email", {}, R"({"token":"0123456789abcdef"})");
    }

    const std::string work = up_->WorkDir();
    const std::string document = work + "/served-openapi.json";
    const std::string records = work + "/replies.jsonl";
    // Each stream is a temporary, closed at the end of its statement, so both files are fully
    // written before the validator starts.
    std::ofstream(document, std::ios::binary) << served->body;
    std::ofstream(records, std::ios::binary) << rec.Lines();
    const char* python = std::getenv("KELT_PYTHON");
    // KELT_PYTHON chooses the interpreter; unset or empty means python3 from the path. Each word
    // is quoted separately because the command goes through a shell.
    std::string command = testserver::Quoted(python != nullptr && *python != '\0' ? python : "python3") + " " +
                          testserver::Quoted(testserver::SourceDir() + "/tests/e2e/contract/validate.py") + " " +
                          testserver::Quoted(document) + " " + testserver::Quoted(records);
    // The list is passed flat, three words to a reply: method, path, status. An entry with a word
    // missing would shift those after it.
    for (const auto& word : kOutOfReach) command += " " + testserver::Quoted(word);
    auto outcome = testserver::Shell(command);
    // Exit status 77 counts as a skip, with the validator's output as the reason. It is tested
    // before the EXPECT, which would report it as a failure.
    if (outcome.status == 77) GTEST_SKIP() << outcome.output;
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    std::cout << outcome.output;
}

}  // namespace
