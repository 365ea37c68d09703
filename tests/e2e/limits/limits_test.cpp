// The brute-force and mail-flood limits, and the bounds on request bodies, over real sockets. The server trusts
// 127.0.0.1 as a proxy, so each test speaks for client addresses of its own through X-Forwarded-For. Small allowances
// and an hour-long first delay make every count deterministic, however slowly the requests go.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

constexpr const char* kAuth = "/api/v1/public/auth";
constexpr const char* kPassword = "Correct1horse";
// A fourth sign-in for one e-mail from one address is the first to get 429. The value has to stay
// below kAddressFailures, or the count per address would refuse the client before the count per
// e-mail could be seen at work.
constexpr int kFreeFailures = 3;
constexpr int kAddressFailures = 8;
// Used for both RATE_LIMIT_ACCOUNT_REQUESTS and RATE_LIMIT_REFRESH_REQUESTS, so one loop can test
// all the routes. It also sets the expected wait: the window of 3600 seconds divided by 3 gives
// 1200 seconds.
constexpr int kAllowance = 3;
// Large enough for three bodies of 300000 bytes (900000) but not for a fourth (1200000); the last
// test in this file is built on that.
constexpr size_t kBodyBudget = 1000000;

// The state the whole suite shares. SetUpTestSuite fills in server last, so a server that is
// present means that the database and the error text are there too.
struct Env {
    std::unique_ptr<testserver::Process> server;
    std::shared_ptr<sql::DB> db;
    std::string tooMany;  // the English text of the 429 error
};
Env* env = nullptr;

// One server runs for the whole suite and its counts last an hour, so what one test spends is
// still spent in the next. A new test therefore needs client addresses that no other test uses on
// the same route; sign-in tests draw on 203.0.113.x and the account routes on 198.51.100.x.
class Limits : public ::testing::Test {
  protected:
    // An ASSERT that fails here only returns from this function and leaves env set but without a
    // server. SetUp looks for exactly that state and skips the tests.
    static void SetUpTestSuite() {
        env = new Env();
        auto options = testdb::Create("e2e_limits", true);
        ASSERT_TRUE(options) << options.error().Message();
        auto db = sql::DB::Open(*options);
        ASSERT_TRUE(db) << db.error().Message();
        env->db = *db;
        // The expected text comes from the database the server uses, so expectThrottled compares
        // the reply with the seeded translation and not with a copy kept in this file.
        auto row = env->db->First(
            "SELECT data FROM kelt_translations WHERE lang_id = 1 AND scope_id = 1 AND component_id = 2 AND `key` = ?",
            {std::string("err_too_many_requests")});
        ASSERT_TRUE(row) << "the seed holds the text of the 429 error";
        env->tooMany = row->String(0);

        testserver::Options serverOptions;
        serverOptions.env = testserver::DatabaseEnv(*options);
        std::vector<std::pair<std::string, std::string>> more = {
            {"AUTH_JWT_SECRET", "e2e-limits-secret"},
            {"AUTH_JWT_EXPIRATION", "900"},
            {"AUTH_REFRESH_EXPIRATION", "86400"},
            {"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"},
            {"RATE_LIMIT_SIGNIN_FAILURES", std::to_string(kFreeFailures)},
            {"RATE_LIMIT_SIGNIN_ADDRESS_FAILURES", std::to_string(kAddressFailures)},
            {"RATE_LIMIT_SIGNIN_DELAY", "1h"},
            {"RATE_LIMIT_SIGNIN_MAX_DELAY", "4h"},
            {"RATE_LIMIT_WINDOW", "1h"},
            {"RATE_LIMIT_ACCOUNT_REQUESTS", std::to_string(kAllowance)},
            {"RATE_LIMIT_REFRESH_REQUESTS", std::to_string(kAllowance)},
            {"SERVER_BODY_BUDGET", std::to_string(kBodyBudget)},
            {"METRICS_ENABLED", "true"},
        };
        serverOptions.env.insert(serverOptions.env.end(), more.begin(), more.end());
        auto server = testserver::Process::Start(serverOptions);
        ASSERT_TRUE(server) << server.error().Message();
        env->server = std::move(*server);
    }
    static void TearDownTestSuite() {
        // The server may be missing when the set-up broke off, hence the check. The flag passed on
        // covers every test that has failed in the program so far, not just those of this suite.
        if (env && env->server) env->server->StopAndReport(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
        delete env;
        env = nullptr;
    }
    void SetUp() override {
        if (!env || !env->server) GTEST_SKIP() << "set-up failed";
    }

    // A POST to an auth route as the client `from` (through the trusted proxy on loopback).
    static testhttp::Response post(std::string_view route, std::string_view json, const std::string& from,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The two headers are added after the caller's own, so a test that needs another
        // Content-Type cannot use this helper and has to build its request itself.
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("X-Forwarded-For", from);
        auto r = testhttp::Request(env->server->Port(), "POST", std::string(kAuth) + std::string(route),
                                   std::move(headers), json);
        // ASSERT cannot be used in a function that returns a value. A request that fails is
        // recorded here, and the caller goes on with a default Response.
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        return r ? *r : testhttp::Response{};
    }
    // The e-mail and password go into the JSON unescaped, so they must not hold quotes or
    // backslashes. Without a second argument the password is the one signUp uses, which makes
    // login(email) a correct sign-in for an account made there.
    static std::string login(const std::string& email, std::string_view password = kPassword) {
        return R"({"email":")" + email + R"(","password":")" + std::string(password) + R"("})";
    }
    // A body that does not parse, is not an object or has no "error" gives an empty string, so the
    // comparison in the caller reports the failure and prints its context.
    static std::string errorText(const testhttp::Response& r) {
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        if (ec || !v.is_object() || !v.as_object().contains("error")) return "";
        return std::string(v.as_object().at("error").as_string());
    }
    // Checks the whole shape of a refusal: status, translated text, content type and wait. The
    // wait may lie up to 120 seconds below maxSeconds, exclusive: for 3600 the accepted values are
    // 3481 to 3600, for 1200 they are 1081 to 1200. That leaves a slow run two minutes between the
    // count and the check.
    static void expectThrottled(const testhttp::Response& r, int maxSeconds, const std::string& what) {
        EXPECT_EQ(r.status, 429) << what << ": " << r.body;
        EXPECT_EQ(errorText(r), env->tooMany) << what;
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << what;
        // The whole wait, less the moments the test itself took.
        int retryAfter = std::atoi(r.Header("Retry-After").c_str());
        EXPECT_LE(retryAfter, maxSeconds) << what;
        EXPECT_GT(retryAfter, maxSeconds - 120) << what;
    }

    // A confirmed account, signed up from an address of its own so that no test's allowance is spent.
    static void signUp(const std::string& email) {
        static int n = 0;
        std::string from = "100.64.0." + std::to_string(++n);
        std::string body = R"({"email":")" + email + R"(","password":")" + kPassword + R"(","confirm_password":")" +
                           kPassword + R"(","first_name":"Ann","last_name":"Lee"})";
        ASSERT_EQ(post("/register", body, from).status, 201);
        // The token is read straight from the customer's row, so no mail has to be received. An
        // ASSERT that fails in this helper ends signUp but not the test that called it; the
        // sign-ins that follow then fail as well.
        auto row = env->db->First("SELECT email_verification_token FROM kelt_customers WHERE email = ?", {email});
        ASSERT_TRUE(row);
        ASSERT_EQ(post("/complete-registration", R"({"token":")" + row->String(0) + R"("})", from).status, 201);
    }
};

TEST_F(Limits, SignInFailuresBackOffPerEmailAndAddressAlikeForKnownAndUnknownAccounts) {
    signUp("known@example.com");
    // The same number of failures for an account that exists and for one that does not.
    std::vector<testhttp::Response> throttled;
    // Both e-mails use the same client address, so their failures also add up per address: 3 and 3
    // make 6, still below the 8 of kAddressFailures.
    for (const char* email : {"known@example.com", "nobody@example.com"}) {
        for (int i = 0; i < kFreeFailures; ++i) {
            EXPECT_EQ(post("/login", login(email, "Wrong1horse"), "203.0.113.1").status, 401) << email << " " << i;
        }
        // For the known account this password is the right one, so the 429 shows that the count
        // decides whatever the password is. The reply is kept for the comparison after the loop.
        auto refused = post("/login", login(email), "203.0.113.1");
        expectThrottled(refused, 3600, email);
        throttled.push_back(refused);
        // The same e-mail written otherwise is the same key.
        expectThrottled(post("/login", login(" KNOWN@example.com"), "203.0.113.1"), 3600, "case");
    }
    // Any difference between the two refusals would tell a client whether the e-mail has an
    // account.
    EXPECT_EQ(throttled[0].body, throttled[1].body);
    // The headers of both replies have the same names in the same order.
    ASSERT_EQ(throttled[0].headers.size(), throttled[1].headers.size());
    // Only the names are compared, since a value such as Retry-After may differ by the seconds
    // between the two requests.
    for (size_t i = 0; i < throttled[0].headers.size(); ++i) {
        EXPECT_EQ(throttled[0].headers[i].first, throttled[1].headers[i].first);
    }

    // Nobody elsewhere is locked out, and other accounts from the throttled address still get their answer.
    EXPECT_EQ(post("/login", login("known@example.com"), "203.0.113.2").status, 200);
    // This is the seventh failure from the address. It is answered with 401 only if the four
    // refused requests above did not count: 6 failures and 4 refusals would already be past the
    // limit of 8.
    EXPECT_EQ(post("/login", login("other@example.com", "Wrong1horse"), "203.0.113.1").status, 401);
}

// The failures count per mailbox: spellings of one canonical address share a count, and spellings that only the
// column's collation took for the address name other mailboxes, none of them this account.
TEST_F(Limits, SignInFailuresCountPerMailbox) {
    // The address is signed up with the accented letter as one code point, U+00E9. The other
    // spellings below are measured against this one.
    signUp("limit@t\u00e9st.example");
    for (int i = 0; i < kFreeFailures; ++i) {
        EXPECT_EQ(post("/login", login("limit@t\u00e9st.example", "Wrong1horse"), "203.0.113.30").status, 401) << i;
    }
    // Here the accent is a plain e followed by the combining mark U+0301, and the local part is in
    // capitals. The password is right, so without a shared count the reply would not be 429.
    expectThrottled(post("/login", login("LIMIT@te\u0301st.example"), "203.0.113.30"), 3600, "decomposed accent");
    // xn--tst-bma is the ASCII (Punycode) form of the same accented label.
    expectThrottled(post("/login", login("limit@xn--tst-bma.example"), "203.0.113.30"), 3600, "A-label");
    // An unaccented e, a full-width e (U+FF45) and a zero-width space (U+200B) in the local part.
    // Each is sent with the account's right password, so a 401 proves that the spelling did not
    // reach the account. They come from a fresh address, as a throttled one would answer 429 and
    // prove nothing.
    for (const char* spelling : {"limit@test.example", "limit@t\uff45st.example", "li\u200bmit@t\u00e9st.example"}) {
        EXPECT_EQ(post("/login", login(spelling), "203.0.113.31").status, 401) << spelling;
    }
    // The account itself is still open with the same password, so the 401s above are due to the
    // spellings.
    EXPECT_EQ(post("/login", login("limit@t\u00e9st.example"), "203.0.113.32").status, 200);
}

TEST_F(Limits, ASuccessfulSignInStartsTheCountAgain) {
    signUp("returns@example.com");
    // Each round fails twice and then succeeds. If the success did not clear the count, the first
    // failure of the second round would be the third in all and the next attempt would get 429
    // instead of 401.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFreeFailures - 1; ++i) {
            EXPECT_EQ(post("/login", login("returns@example.com", "Wrong1horse"), "203.0.113.10").status, 401);
        }
        EXPECT_EQ(post("/login", login("returns@example.com"), "203.0.113.10").status, 200) << round;
    }
}

TEST_F(Limits, SignInFailuresPerAddressAcrossAccounts) {
    // Each e-mail fails once, far from its own limit of 3, so only the count per address can cause
    // the refusal that follows the eighth failure.
    for (int i = 0; i < kAddressFailures; ++i) {
        std::string email = "spray" + std::to_string(i) + "@example.com";
        EXPECT_EQ(post("/login", login(email, "Wrong1horse"), "203.0.113.20").status, 401) << i;
    }
    expectThrottled(post("/login", login("spray-last@example.com"), "203.0.113.20"), 3600, "address");
    // The e-mail that was just refused gets a normal 401 from another address, so the refusal
    // belonged to the address and not to the e-mail.
    EXPECT_EQ(post("/login", login("spray-last@example.com", "Wrong1horse"), "203.0.113.21").status, 401);
    // A request without a password is refused before it counts.
    EXPECT_EQ(post("/login", R"({"email":"x@example.com"})", "203.0.113.22").status, 400);
}

TEST_F(Limits, MailingAndTokenRoutesHaveAnAllowancePerAddress) {
    const std::vector<std::string> routes = {"/register", "/forgot-password", "/complete-registration",
                                             "/reset-password", "/refresh"};
    for (size_t r = 0; r < routes.size(); ++r) {
        SCOPED_TRACE(routes[r]);
        std::string from = "198.51.100." + std::to_string(r + 1);
        // Refused bodies count as well: the allowance is spent on requests, not on successes.
        for (int i = 0; i < kAllowance; ++i) EXPECT_EQ(post(routes[r], "{}", from).status, 400) << i;
        // The fourth request is told to wait a third of the window, 1200 seconds, and not the full
        // hour.
        expectThrottled(post(routes[r], "{}", from), 3600 / kAllowance, routes[r]);
        // Another client, and another route for the same client, are not affected.
        EXPECT_EQ(post(routes[r], "{}", "198.51.100.100").status, 400);
        // The modulo pairs the last route, /refresh, with the first, /register.
        EXPECT_EQ(post(routes[(r + 1) % routes.size()], "{}", from).status, 400);
    }
}

TEST_F(Limits, TheClientIsTheLastUntrustedForwardedAddress) {
    // The client cannot escape its count by claiming other addresses on the left of the header.
    for (int i = 0; i < kAllowance; ++i) {
        EXPECT_EQ(post("/register", "{}", "192.0.2." + std::to_string(i) + ", 198.51.100.50, 10.1.1.1").status, 400);
    }
    expectThrottled(post("/register", "{}", "192.0.2.99, 198.51.100.50"), 3600 / kAllowance, "same client");
    EXPECT_EQ(post("/register", "{}", "198.51.100.50, 198.51.100.51").status, 400);
}

TEST_F(Limits, AnAddressCountsOnceHoweverItIsWrittenAndIPv6CountsPerSlash64) {
    // An IPv4 address written IPv4-mapped and plainly; one IPv6 /64 in several spellings and interface ids.
    const struct {
        std::vector<std::string> spellings;
        std::string neighbour;  // another client beside them, counted apart
    } clients[] = {
        {{"::ffff:198.51.100.70", "198.51.100.70", "::FFFF:c633:6446"}, "198.51.100.71"},
        {{"2001:db8:1:2::1", "2001:0DB8:0001:0002:0000:0000:0000:0001", "2001:db8:1:2:ffff:ffff:ffff:fffe"},
         "2001:db8:1:3::1"},
    };
    for (const auto& client : clients) {
        SCOPED_TRACE(client.spellings.front());
        for (int i = 0; i < kAllowance; ++i) {
            // With three spellings and an allowance of 3, each spelling is used once, so the
            // allowance is spent only if they are counted together. The modulo keeps the index
            // valid should the two numbers differ.
            const std::string& from = client.spellings[static_cast<size_t>(i) % client.spellings.size()];
            EXPECT_EQ(post("/forgot-password", "{}", from).status, 400) << from;
        }
        // Every spelling is tried again, to show that none of them has a count of its own left.
        for (const auto& from : client.spellings) {
            expectThrottled(post("/forgot-password", "{}", from), 3600 / kAllowance, from);
        }
        EXPECT_EQ(post("/forgot-password", "{}", client.neighbour).status, 400);
    }
}

// A proxy in front that TRUSTED_PROXIES does not name: its forwarding headers are ignored, counted, and the
// peer named once in the log.
TEST(LimitsBehindAProxy, ForwardingFromAnUntrustedPeerIsNoticedOnce) {
    auto options = testdb::Create("e2e_limits_untrusted", true);
    ASSERT_TRUE(options) << options.error().Message();
    testserver::Options serverOptions;
    serverOptions.env = testserver::DatabaseEnv(*options);
    // TRUSTED_PROXIES is not set here, so the loopback peer these requests come from is not
    // trusted. The sign-in limits are left at the server's defaults, which have to allow the three
    // failures below.
    serverOptions.env.insert(serverOptions.env.end(),
                             {{"AUTH_JWT_SECRET", "e2e-limits-secret"}, {"METRICS_ENABLED", "true"}});
    auto server = testserver::Process::Start(serverOptions);
    ASSERT_TRUE(server) << server.error().Message();
    const uint16_t port = (*server)->Port();
    // Both kinds of forwarding header are covered, and three requests from one peer tell the
    // metric, which counts each request, from the log, which names the peer once.
    struct Case {
        const char* header;
        const char* value;
    } cases[] = {{"X-Forwarded-For", "192.0.2.1"}, {"Forwarded", "for=192.0.2.2"}, {"X-Forwarded-For", "192.0.2.3"}};
    for (const auto& c : cases) {
        auto r = testhttp::Request(port, "POST", std::string(kAuth) + "/login",
                                   {{"Content-Type", "application/json"}, {c.header, c.value}},
                                   R"({"email":"a@example.com","password":"Wrong1horse"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << c.header;
    }
    // A request without a forwarding header must leave the metric at 3. Its status is not checked,
    // only that a reply arrives.
    auto plain = testhttp::Request(port, "POST", std::string(kAuth) + "/login", {{"Content-Type", "application/json"}},
                                   R"({"email":"a@example.com","password":"Wrong1horse"})");
    ASSERT_TRUE(plain);
    auto scrape = testhttp::Request(port, "GET", "/metrics");
    ASSERT_TRUE(scrape);
    // The line breaks on both sides match the whole line, so a value such as 30 would not pass for
    // 3.
    EXPECT_NE(scrape->body.find("\nkelt_untrusted_forwarded_requests_total 3\n"), std::string::npos) << scrape->body;
    EXPECT_EQ((*server)->Stop(), 0);
    // The log is read after the stop, when the server can write no more to it, so a late second
    // warning would not be missed.
    const std::string err = (*server)->Stderr();
    const std::string warning = "WARN forwarding headers from a peer that is not a trusted proxy";
    size_t first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find("peer=127.0.0.1", first), std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "once per peer:\n" << err;
}

// With RATE_LIMITS=off nothing is counted.
TEST(LimitsOff, NothingIsThrottled) {
    auto options = testdb::Create("e2e_limits_off", true);
    ASSERT_TRUE(options) << options.error().Message();
    testserver::Options serverOptions;
    serverOptions.env = testserver::DatabaseEnv(*options);
    // Both allowances are set to 1, so if the switch did not override them, the second round below
    // would already be throttled.
    serverOptions.env.insert(serverOptions.env.end(), {{"AUTH_JWT_SECRET", "e2e-limits-secret"},
                                                       {"RATE_LIMITS", "off"},
                                                       {"RATE_LIMIT_SIGNIN_FAILURES", "1"},
                                                       {"RATE_LIMIT_ACCOUNT_REQUESTS", "1"}});
    auto server = testserver::Process::Start(serverOptions);
    ASSERT_TRUE(server) << server.error().Message();
    for (int i = 0; i < 4; ++i) {
        auto r = testhttp::Request((*server)->Port(), "POST", std::string(kAuth) + "/login",
                                   {{"Content-Type", "application/json"}},
                                   R"({"email":"a@example.com","password":"Wrong1horse"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << i;
        r = testhttp::Request((*server)->Port(), "POST", std::string(kAuth) + "/forgot-password",
                              {{"Content-Type", "application/json"}}, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << i;
    }
    EXPECT_EQ((*server)->Stop(), 0);
}

}  // namespace

TEST_F(Limits, FormFieldsBeyondTheBoundAreAnInvalidBody) {
    // The number of fields the server still reads, counting the e-mail and password. The test
    // sends exactly this many and one more, for both form encodings.
    constexpr int kBound = 1000;
    // The loop starts at 2 because the e-mail and password are the first two fields: form(1000)
    // adds f2 to f999, which is 998 more. %40 is the encoded @.
    auto form = [](int fields) {
        std::string body = "email=nobody%40example.com&password=Wrong1horse";
        for (int i = 2; i < fields; ++i) body += "&f" + std::to_string(i) + "=1";
        return body;
    };
    // Builds its own request because post() adds a JSON content type. Each call below uses a
    // different client address, so no sign-in count can turn an expected 400 or 401 into a 429.
    auto signIn = [](std::string_view type, const std::string& body, const std::string& from) {
        auto r = testhttp::Request(env->server->Port(), "POST", std::string(kAuth) + "/login",
                                   {{"Content-Type", std::string(type)}, {"X-Forwarded-For", from}}, body);
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        return r ? *r : testhttp::Response{};
    };
    // A content type that is no form gives the reference reply for an invalid body. The bodies
    // over the bound must get the same text, not an error of their own.
    auto invalid = signIn("text/plain", form(2), "203.0.113.40");
    ASSERT_EQ(invalid.status, 400);
    // 401 means that the fields were read and the credentials checked, so a form at the bound is
    // still accepted.
    EXPECT_EQ(signIn("application/x-www-form-urlencoded", form(kBound), "203.0.113.41").status, 401) << "read";
    auto beyond = signIn("application/x-www-form-urlencoded", form(kBound + 1), "203.0.113.42");
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.body, invalid.body);

    // The same fields as multipart, one part each, with b as the boundary. The count again
    // includes the e-mail and password.
    auto parts = [](int n) {
        std::string body;
        auto part = [&](const std::string& name, const std::string& value) {
            body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        };
        part("email", "nobody@example.com");
        part("password", "Wrong1horse");
        for (int i = 2; i < n; ++i) part("f" + std::to_string(i), "1");
        return body + "--b--\r\n";
    };
    EXPECT_EQ(signIn("multipart/form-data; boundary=b", parts(kBound), "203.0.113.43").status, 401);
    EXPECT_EQ(signIn("multipart/form-data; boundary=b", parts(kBound + 1), "203.0.113.44").body, invalid.body);
}

TEST_F(Limits, WithheldBodiesWaitWithinTheBodyBudgetWhileTheServerServes) {
    // The division rounds down: 1000000 / 300000 is 3. Of the 8 clients 3 are therefore let in and
    // 5 have to wait.
    constexpr size_t kBody = 300000, kHeld = kBodyBudget / kBody, kClients = 8;
    const uint16_t port = env->server->Port();
    auto metrics = [&] {
        auto r = testhttp::Request(port, "GET", "/metrics");
        return r ? r->body : std::string();
    };
    // The server has been serving other tests, so the counter need not start at zero; what follows
    // checks the increase.
    const double waitsBefore = testserver::Metric(metrics(), "kelt_http_body_budget_waits_total");
    ASSERT_GE(waitsBefore, 0) << "the budget's waits are counted";

    // Each client sends all of a large body but its last byte and withholds that until told to go on.
    std::vector<std::future<int>> clients;
    // One promise releases all clients at once. From the first start until set_value the test uses
    // only EXPECT, because an ASSERT would return while the clients are still held.
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    // Written by hand for a raw connection, because the header announces the full 300000 bytes
    // while the client at first sends one less.
    std::string head = std::string("POST ") + kAuth +
                       "/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                       "X-Forwarded-For: 203.0.113.50\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    for (size_t i = 0; i < kClients; ++i) {
        // launch::async forces a thread for each client. A deferred call would not run before
        // get(), and the loop below would wait in vain. Each thread gets its own copy of going;
        // the rest is captured by reference and outlives the threads, as get() waits for them.
        clients.push_back(std::async(std::launch::async, [&, going] {
            auto connection = testhttp::Connection::Open(port);
            if (!connection || !connection->Send(head + std::string(kBody - 1, ' '))) return -1;
            going.wait();
            if (!connection->Send("{")) return -1;
            auto reply = connection->Read();
            return reply ? reply->status : -1;
        }));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text = metrics();
    // Polls until the five expected waits are counted or a minute has passed. Running out of time
    // is not reported here but by the exact comparison after the loop, which also catches too many
    // waits.
    while (testserver::Metric(text, "kelt_http_body_budget_waits_total") < waitsBefore + (kClients - kHeld) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = metrics();
    }
    EXPECT_EQ(testserver::Metric(text, "kelt_http_body_budget_waits_total"), waitsBefore + (kClients - kHeld));
    // The budget is charged with the announced length: 3 times 300000 is 900000, although each
    // client has held back its last byte. Both values come from the same scrape, so they describe
    // one moment.
    EXPECT_EQ(testserver::Metric(text, "kelt_http_body_budget_bytes"), kHeld * kBody)
        << "the waiting bodies are not read";
    // All eight requests are still unfinished here, so this shows that held bodies do not keep
    // other requests from being served.
    auto health = testhttp::Request(port, "GET", "/health");
    EXPECT_EQ(health ? health->status : 0, 200);

    go.set_value();
    // Eight replies mean that the five waiting bodies were read too, once the first ones gave back
    // their share. get() also joins the work, so the scrape below comes after the last reply.
    for (auto& client : clients) EXPECT_EQ(client.get(), 400);  // a body of blanks and "{" is no JSON
    text = metrics();
    // The peak shows that the bound held in between scrapes as well, and the final 0 that every
    // body gave back what it had taken.
    EXPECT_LE(testserver::Metric(text, "kelt_http_body_budget_peak_bytes"), kBodyBudget);
    EXPECT_EQ(testserver::Metric(text, "kelt_http_body_budget_bytes"), 0);
}
