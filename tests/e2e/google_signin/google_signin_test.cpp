// Google sign-in through the real binary: the browser's two requests over real sockets, the Google
// stand-in for the token and user-info endpoints, a real database and a test SMTP server for the
// administrator notice.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.hpp"
#include "tests/support/google_stub/google_stub.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/smtp_server/smtp_server.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

// Runs Google sign-in end to end against one server process shared by the suite, next to a Google
// stub, a test SMTP server and a database. SetUpTestSuite starts the helpers before the server
// that needs their addresses, and SetUp resets the stub and empties the tables. A test typically
// sets the profile the stub returns, calls signIn, and checks the reply, the customer rows, the
// stub's requests and the mails. SetUp does not clear received mails, so tests count the increase
// or search for an address of their own.
constexpr const char* kBaseURL = "http://front.example.test";
constexpr const char* kRedirectURL = "http://localhost:3000/api/v1/public/auth/google/callback";
constexpr const char* kAdmin = "admin@example.test";

struct Cookie {
    std::string value;
    std::string line;  // the whole Set-Cookie value
};

// Set-Cookie headers by cookie name (the last one of a name wins).
std::map<std::string, Cookie> cookiesOf(const testhttp::Response& r) {
    std::map<std::string, Cookie> out;
    for (const auto& line : r.Headers("Set-Cookie")) {
        const size_t eq = line.find('=');
        const size_t semi = line.find(';');
        // For "a=b; path=/" eq is 1 and semi is 3, so 3 - 1 - 1 = 1 character is taken as the
        // value. Without a semicolon the length is npos, which substr reads as everything up to
        // the end.
        out[line.substr(0, eq)] = {line.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1), line};
    }
    return out;
}

// The body of a quoted-printable mail as text.
std::string decodeQuotedPrintable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Ordinary characters are copied. When "=" is the last character, i + 1 equals the size,
        // which substr accepts by giving an empty view; an escape cut off at the end is dropped.
        if (text[i] != '=') {
            out += text[i];
        } else if (text.substr(i + 1, 2) == "\r\n") {
            i += 2;  // soft line break
        } else if (i + 2 < text.size()) {
            // "=3D" becomes the character 0x3D, an equals sign. The step of 2 passes the two
            // digits, and the loop's own increment moves on to the next character.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Returns the text of the top-level error member. For any other body it returns a marker with the
// body in it, so a failed comparison shows what came back. The error_code overload keeps a body
// that is not JSON from throwing.
std::string errorOf(const testhttp::Response& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("error")) return "<no error member: " + r.body + ">";
    return std::string(v.as_object().at("error").as_string());
}

// The shared helpers are static because gtest builds a new fixture object for each test, while the
// suite set-up runs once.
class GoogleSignIn : public ::testing::Test {
  protected:
    // The stub and the SMTP server must be running before the environment is built, as their URLs
    // and port go into it. A failed ASSERT returns at once and leaves server_ null, which SetUp
    // checks.
    static void SetUpTestSuite() {
        auto options = testdb::Create("e2e_google_signin");
        ASSERT_TRUE(options.ok()) << options.error().Message();
        db_options_ = new sql::Options(*options);
        auto opened = sql::DB::Open(*options);
        ASSERT_TRUE(opened.ok()) << opened.error().Message();
        db_ = new std::shared_ptr<sql::DB>(*opened);

        auto stub = googlestub::Server::Start();
        ASSERT_TRUE(stub.ok()) << stub.error().Message();
        // release() hands the object to the static raw pointer; from here on TearDownTestSuite has
        // to delete it.
        stub_ = stub.value().release();
        auto smtp = testsmtp::Server::Start({});
        ASSERT_TRUE(smtp.ok()) << smtp.error().Message();
        smtp_ = smtp.value().release();

        auto env = testserver::DatabaseEnv(*options);
        env.insert(env.end(), {{"AUTH_JWT_SECRET", "google-e2e-secret"},
                               {"AUTH_JWT_EXPIRATION", "900"},
                               {"AUTH_REFRESH_EXPIRATION", "86400"},
                               {"APP_BASE_URL", kBaseURL},
                               {"OAUTH_GOOGLE_CLIENT_ID", "client-e2e"},
                               {"OAUTH_GOOGLE_CLIENT_SECRET", "secret-e2e"},
                               {"OAUTH_GOOGLE_REDIRECT_URL", kRedirectURL},
                               {"OAUTH_GOOGLE_AUTH_URL", stub_->AuthURL()},
                               {"OAUTH_GOOGLE_TOKEN_URL", stub_->TokenURL()},
                               {"OAUTH_GOOGLE_USERINFO_URL", stub_->UserInfoURL()},
                               {"EMAIL_ENABLED", "true"},
                               {"EMAIL_SMTP_HOST", "127.0.0.1"},
                               {"EMAIL_SMTP_PORT", std::to_string(smtp_->Port())},
                               {"EMAIL_FROM", "portal@example.test"},
                               {"EMAIL_ADMIN", kAdmin}});
        testserver::Options server_options;
        server_options.env = env;
        auto server = testserver::Process::Start(server_options);
        ASSERT_TRUE(server.ok()) << server.error().Message();
        server_ = server.value().release();
    }
    // The server goes first because it talks to the others. Deleting a null pointer does nothing,
    // so this also works after a set-up that stopped halfway.
    static void TearDownTestSuite() {
        delete server_;
        delete smtp_;
        delete stub_;
        delete db_;
        delete db_options_;
    }
    // Gives a test the default profile, no fixed replies, no recorded requests and empty tables.
    // The table-driven tests also call it for each row, so whatever a row sets on the stub must
    // come after the call.
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        stub_->SetUserInfo({});
        stub_->SetTokenReply(std::nullopt);
        stub_->SetUserInfoReply(std::nullopt);
        stub_->ClearRequests();
        ASSERT_TRUE(testdb::Run(*db_options_, "DELETE FROM kelt_customers; DELETE FROM kelt_refresh_tokens").ok());
    }

    // A transport failure is recorded and a default Response returned, so the caller's checks fail
    // without stopping the program. ASSERT cannot be used here, as it needs a function that
    // returns void.
    static testhttp::Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
        auto r = testhttp::Request(server_->Port(), "GET", target, std::move(h));
        EXPECT_TRUE(r.ok()) << target << ": " << (r.ok() ? "" : r.error().Message());
        return r.ok() ? r.value() : testhttp::Response{};
    }

    // GET /google, then the callback with the state it handed out and the given code.
    static testhttp::Response signIn(const std::string& code = "code-1") {
        // The request helper gets its headers anew on each call and keeps no cookies, so the state
        // is passed by hand twice: in the query as Google would return it, and in the cookie as
        // the browser would. The code is pasted in unescaped.
        const auto login = get("/api/v1/public/auth/google");
        const std::string state = cookiesOf(login)["oauth_state"].value;
        EXPECT_EQ(state.size(), 32u);
        return get("/api/v1/public/auth/google/callback?state=" + state + "&code=" + code,
                   {{"Cookie", "oauth_state=" + state}});
    }

    static std::vector<sql::Row> customers() {
        // Ordering by id gives a fixed sequence; the concurrent test takes rows.back() as the
        // account it inserted last.
        auto rows = (*db_)->Query(
            "SELECT id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, is_active, "
            "email_verified, lang, last_login_at FROM kelt_customers ORDER BY id");
        EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().Message());
        return rows.ok() ? *rows : std::vector<sql::Row>{};
    }

    // Counts mails whose first recipient is the administrator and whose text mentions email; the
    // customer is not the recipient.
    static size_t noticesTo(const std::string& email) {
        size_t n = 0;
        for (const auto& m : smtp_->Messages()) {
            const bool qp = m.Header("Content-Transfer-Encoding") == "quoted-printable";
            // Decoding comes before the search because a soft line break or an escape could split
            // the address in the encoded body.
            const std::string body = qp ? decodeQuotedPrintable(m.Body()) : m.Body();
            if (!m.to.empty() && m.to[0] == kAdmin && body.find(email) != std::string::npos) ++n;
        }
        return n;
    }

    // Checks the whole outcome of a successful callback. The refresh token is checked by its
    // length of 64 and the access token by using it, so a well-formed token that the server does
    // not accept still fails.
    static void expectSignedIn(const testhttp::Response& r, const std::string& location) {
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.Header("Location"), location);
        auto cookies = cookiesOf(r);
        EXPECT_FALSE(cookies["access_token"].value.empty());
        EXPECT_EQ(cookies["refresh_token"].value.size(), 64u);
        EXPECT_EQ(cookies["is_authenticated"].value, "1");
        EXPECT_EQ(cookies["oauth_state"].value, "");  // spent
        // The access token works on the guarded route.
        const auto me = get("/api/v1/public/auth/me", {{"Cookie", "access_token=" + cookies["access_token"].value}});
        EXPECT_EQ(me.status, 200) << me.body;
    }

    // These pointers stay null until SetUpTestSuite has got that far, and they own what they point
    // to.
    static inline sql::Options* db_options_ = nullptr;
    static inline std::shared_ptr<sql::DB>* db_ = nullptr;
    static inline googlestub::Server* stub_ = nullptr;
    static inline testsmtp::Server* smtp_ = nullptr;
    static inline testserver::Process* server_ = nullptr;
};

TEST_F(GoogleSignIn, LoginRedirectsToGoogleWithStateCookie) {
    const auto r = get("/api/v1/public/auth/google");
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.body, "");
    const auto cookies = r.Headers("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    // regex_match must cover the whole header, so a missing, reordered or additional attribute
    // fails the test.
    EXPECT_TRUE(std::regex_match(cookies[0], std::regex("oauth_state=[0-9a-f]{32}; expires=[A-Z][a-z]{2}, \\d{2} "
                                                        "[A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT; path=/; "
                                                        "HttpOnly; SameSite=Lax")))
        << cookies[0];
    const std::string state = cookiesOf(r)["oauth_state"].value;

    const std::string location = r.Header("Location");
    const std::string prefix = stub_->AuthURL() + "?";
    // rfind with position 0 tries a match only at the start, so this tests that location begins
    // with the prefix.
    ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
    // The exact comparison fixes the order and the encoding of the parameters: the redirect
    // address is percent-encoded and the space between the two scopes is a plus sign. The state
    // must equal the one in the cookie.
    EXPECT_EQ(location.substr(prefix.size()),
              "access_type=online&client_id=client-e2e"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2Fcallback"
              "&response_type=code"
              "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
              "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile&state=" +
                  state);
    // Each visit draws a fresh state.
    EXPECT_NE(cookiesOf(get("/api/v1/public/auth/google"))["oauth_state"].value, state);
}

TEST_F(GoogleSignIn, NewEmailCreatesAVerifiedCustomer) {
    // Earlier tests may have left mails on the shared SMTP server, so the total is noted before
    // the sign-in.
    const size_t mails = smtp_->Messages().size();
    googlestub::UserInfo info;
    info.id = "g-new";
    info.email = "new.person@example.test";
    info.name = "New Person";
    info.given_name = "New";
    info.family_name = "Person";
    stub_->SetUserInfo(info);

    // The slash in the code lets the check on the token request show that the code survives
    // decoding and re-encoding.
    const auto r = signIn("code/new");
    expectSignedIn(r, std::string(kBaseURL) + "/en");

    const auto rows = customers();
    ASSERT_EQ(rows.size(), 1u);
    const sql::Row& c = rows[0];
    EXPECT_EQ(c.String("email"), "new.person@example.test");
    EXPECT_EQ(c.String("password"), "");
    EXPECT_EQ(c.String("first_name"), "New");
    EXPECT_EQ(c.String("last_name"), "Person");
    EXPECT_EQ(c.String("role"), "user");
    EXPECT_EQ(c.String("provider"), "google");
    EXPECT_EQ(c.String("provider_id"), "g-new");
    EXPECT_EQ(c.String("avatar_url"), info.picture);
    EXPECT_TRUE(c.Bool("is_active"));
    EXPECT_TRUE(c.Bool("email_verified"));
    EXPECT_EQ(c.String("lang"), "en");
    EXPECT_TRUE(c.TimeOpt("last_login_at").has_value());

    // One more mail in all, and the next line finds it to be the administrator's notice, so the
    // new customer gets none. The count is read without waiting and relies on the mail having
    // arrived by now.
    EXPECT_EQ(smtp_->Messages().size(), mails + 1);
    EXPECT_EQ(noticesTo("new.person@example.test"), 1u);

    // The code went to the token endpoint with the client credentials in the form, the token to user info.
    const auto token = stub_->Requests("/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].form.at("code"), "code/new");
    EXPECT_EQ(token[0].form.at("grant_type"), "authorization_code");
    EXPECT_EQ(token[0].form.at("client_id"), "client-e2e");
    EXPECT_EQ(token[0].form.at("client_secret"), "secret-e2e");
    EXPECT_EQ(token[0].form.at("redirect_uri"), kRedirectURL);
    // The client credentials belong in the form only; a Basic header beside them would fail here.
    EXPECT_EQ(token[0].Header("Authorization"), "");
    const auto userinfo = stub_->Requests("/oauth2/v2/userinfo");
    ASSERT_EQ(userinfo.size(), 1u);
    EXPECT_EQ(userinfo[0].Header("Authorization"), "Bearer " + stub_->LastAccessToken());
}

TEST_F(GoogleSignIn, UnconfirmedLocalAccountIsLinkedOnceThenFoundByGoogleID) {
    // The row is active but its address is unconfirmed, which is what makes linking it send a
    // notice. Its names and language differ from the Google profile or the default, so an
    // overwrite would show.
    ASSERT_TRUE(testdb::Run(*db_options_,
                            "INSERT INTO kelt_customers (email, password, first_name, last_name, provider, is_active, "
                            "email_verified, lang, created_at, updated_at) VALUES ('local@example.test', 'hash', "
                            "'Lo', 'Cal', 'local', 1, 0, 'pl', NOW(), NOW())")
                    .ok());
    googlestub::UserInfo info;
    info.id = "g-local";
    info.email = "local@example.test";
    info.given_name = "Other";
    info.family_name = "Names";
    info.picture = "https://pictures.example.test/1.png";
    stub_->SetUserInfo(info);

    // The redirect ends in /pl because the language comes from the stored row.
    expectSignedIn(signIn(), std::string(kBaseURL) + "/pl");
    auto rows = customers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].String("provider"), "google");
    EXPECT_EQ(rows[0].String("provider_id"), "g-local");
    EXPECT_TRUE(rows[0].Bool("email_verified"));
    EXPECT_EQ(rows[0].String("first_name"), "Lo");  // names, language and password stay
    EXPECT_EQ(rows[0].String("last_name"), "Cal");
    EXPECT_EQ(rows[0].String("password"), "hash");
    EXPECT_EQ(noticesTo("local@example.test"), 1u);

    // Found by the Google id now, even under another address; the picture follows Google.
    info.email = "renamed@example.test";
    info.picture = "https://pictures.example.test/2.png";
    stub_->SetUserInfo(info);
    expectSignedIn(signIn(), std::string(kBaseURL) + "/pl");
    rows = customers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].String("email"), "local@example.test");
    EXPECT_EQ(rows[0].String("avatar_url"), "https://pictures.example.test/2.png");
    // Still one: the second sign-in finds an account that is already linked and sends nothing.
    EXPECT_EQ(noticesTo("local@example.test"), 1u);
    EXPECT_EQ(noticesTo("renamed@example.test"), 0u);
}

TEST_F(GoogleSignIn, ConfirmedLocalAccountIsLinkedWithoutNotice) {
    // Here email_verified is already 1, so the link is made without telling the administrator.
    ASSERT_TRUE(testdb::Run(*db_options_,
                            "INSERT INTO kelt_customers (email, provider, is_active, email_verified, lang, created_at, "
                            "updated_at) VALUES ('confirmed@example.test', 'local', 1, 1, 'en', NOW(), NOW())")
                    .ok());
    googlestub::UserInfo info;
    info.id = "g-confirmed";
    info.email = "confirmed@example.test";
    stub_->SetUserInfo(info);
    expectSignedIn(signIn(), std::string(kBaseURL) + "/en");
    EXPECT_EQ(customers().at(0).String("provider_id"), "g-confirmed");
    EXPECT_EQ(noticesTo("confirmed@example.test"), 0u);
}

// Callbacks that link one unconfirmed account at the same moment: every one signs in, one notice goes out.
TEST_F(GoogleSignIn, ConcurrentLinksOfOneUnconfirmedAccountNotifyOnce) {
    // One round might happen to run its callbacks one after another, so the race is repeated. Each
    // round has its own address and Google id, which keeps the notice counts apart.
    constexpr int kRounds = 5;
    constexpr int kCallbacks = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string email = "race" + std::to_string(round) + "@example.test";
        const std::string googleID = "g-race" + std::to_string(round);
        ASSERT_TRUE(testdb::Run(*db_options_,
                                "INSERT INTO kelt_customers (email, password, provider, is_active, email_verified, "
                                "lang, created_at, updated_at) VALUES ('" +
                                    email + "', 'hash', 'local', 1, 0, 'en', NOW(), NOW())")
                        .ok());
        // The same profile for every callback, whichever access token it holds.
        stub_->SetUserInfoReply(googlestub::Reply{200, R"({"id":")" + googleID + R"(","email":")" + email +
                                                           R"(","verified_email":true,"name":"Race Person"})"});
        // Sized up front so that each thread writes only its own element and no lock is needed.
        // The joins at the end of the block make the values visible to the check that follows.
        std::vector<int> statuses(kCallbacks);
        // A start gate: the threads spin until it opens, so the requests go out close together
        // instead of in the order the threads were created.
        std::atomic<bool> go{false};
        {
            // std::jthread joins in its destructor, so leaving this block waits for each callback.
            // go has to be set inside the block; set after it, the joins would wait for threads
            // that are still spinning.
            std::vector<std::jthread> callbacks;
            for (int i = 0; i < kCallbacks; ++i) {
                // i is captured by value because the loop changes it while the threads run; the
                // rest outlives the threads and is taken by reference.
                callbacks.emplace_back([&, i] {
                    // 32 hex digits and the terminating null. For i = 10 the text is 31 zeros
                    // followed by "a". The state was not handed out by /google; the same value in
                    // cookie and query is expected to be enough.
                    char state[33];
                    std::snprintf(state, sizeof state, "%032x", i);
                    while (!go.load()) std::this_thread::yield();
                    statuses[static_cast<size_t>(i)] = get(std::string("/api/v1/public/auth/google/callback?state=") +
                                                               state + "&code=c" + std::to_string(i),
                                                           {{"Cookie", std::string("oauth_state=") + state}})
                                                           .status;
                });
            }
            go = true;
        }
        EXPECT_EQ(statuses, std::vector<int>(kCallbacks, 303));
        const auto rows = customers();
        // SetUp does not run between rounds, so the accounts add up: 1 row in round 0, 5 in round
        // 4. A duplicate made by the race would raise the number.
        ASSERT_EQ(rows.size(), static_cast<size_t>(round + 1));
        EXPECT_EQ(rows.back().String("provider"), "google");
        EXPECT_EQ(rows.back().String("provider_id"), googleID);
        EXPECT_TRUE(rows.back().Bool("email_verified"));
        // Fifty callbacks signed in, but only the one that actually made the link may send the
        // notice.
        EXPECT_EQ(noticesTo(email), 1u);
    }
}

// Whatever the stored language holds, it reaches the redirect as one percent-encoded path segment, so the
// Location is always there and stays on the front end's path; an ordinary code is copied as it is.
TEST_F(GoogleSignIn, LanguageIsOneEncodedPathSegmentOfTheRedirect) {
    struct Case {
        // A std::string and not a C string, because one value holds a null character and needs its
        // explicit length of 3.
        std::string lang;
        // The expected last part of Location. An encoded line break cannot start a new header, and
        // an encoded slash, question mark or hash cannot change how the address is split. Browsers
        // resolve "." and ".." as path steps even when percent-encoded, so those two rows expect
        // "en" instead.
        std::string segment;
    } cases[] = {
        {"pl", "pl"},
        {"pt-BR", "pt-BR"},
        {"pl\r\nX-A: b", "pl%0D%0AX-A%3A%20b"},
        {std::string("e\0n", 3), "e%00n"},
        {"a\tb", "a%09b"},
        {"x\u2028y", "x%E2%80%A8y"},
        {"/evil.test", "%2Fevil.test"},
        {"en?x=1#f", "en%3Fx%3D1%23f"},
        {"100%", "100%25"},
        {"..", "en"},
        {".", "en"},
    };
    googlestub::UserInfo info;
    info.id = "g-lang";
    info.email = "lang@example.test";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        // Each row inserts the same address again, so the account of the previous row has to go
        // first.
        SetUp();
        // The language is bound as a parameter because it holds control characters and a null,
        // which do not belong in the SQL text.
        auto inserted = (*db_)->Exec(
            "INSERT INTO kelt_customers (email, provider, is_active, email_verified, lang, created_at, updated_at) "
            "VALUES ('lang@example.test', 'local', 1, 1, ?, NOW(), NOW())",
            {c.lang});
        ASSERT_TRUE(inserted.ok()) << inserted.error().Message();
        // Makes sure the column kept the value unchanged; otherwise the redirect could match for
        // the wrong reason.
        ASSERT_EQ(customers().at(0).String("lang"), c.lang);
        // Set after SetUp, which has just put the default profile back.
        stub_->SetUserInfo(info);
        expectSignedIn(signIn(), std::string(kBaseURL) + "/" + c.segment);
    }
}

TEST_F(GoogleSignIn, RefusalsSetNoSignInCookie) {
    struct Case {
        const char* name;
        const char* fixture;  // run before the sign-in
        // Three states: true, false, or no verified_email member in the profile at all. The last
        // must be refused like false.
        std::optional<bool> verified;
        int status;
        const char* error;
        // 1 where the fixture's inactive account must remain, 0 where the refusal must not create
        // an account.
        size_t customers_after;
    } cases[] = {
        {"inactive account",
         "INSERT INTO kelt_customers (email, provider, provider_id, is_active, email_verified, lang, created_at, "
         "updated_at) VALUES ('someone@example.test', 'google', '1000001', 0, 1, 'en', NOW(), NOW())",
         true, 400, "error.err_user_inactive", 1},
        {"unverified Google address", nullptr, false, 400, "error.err_email_not_verified", 0},
        {"no verified_email member", nullptr, std::nullopt, 400, "error.err_email_not_verified", 0},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.fixture != nullptr) {
            ASSERT_TRUE(testdb::Run(*db_options_, c.fixture).ok()) << c.name;
        }
        googlestub::UserInfo info;
        info.verified_email = c.verified;
        stub_->SetUserInfo(info);

        const auto r = signIn();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(errorOf(r), c.error) << c.name;
        auto cookies = cookiesOf(r);
        // count gives 0 or 1 for each name, so the sum is 0 only when none of the three cookies
        // was set.
        EXPECT_EQ(cookies.count("access_token") + cookies.count("refresh_token") + cookies.count("is_authenticated"),
                  0u)
            << c.name;
        const auto rows = customers();
        ASSERT_EQ(rows.size(), c.customers_after) << c.name;
        // The inactive account must stay inactive and show no login time; with no rows the loop
        // has nothing to check.
        for (const auto& row : rows) {
            EXPECT_FALSE(row.Bool("is_active")) << c.name;
            EXPECT_FALSE(row.TimeOpt("last_login_at").has_value()) << c.name;
        }
    }
}

TEST_F(GoogleSignIn, GoogleFailuresAreInternalErrorsAndLogged) {
    struct Case {
        const char* name;
        // A set reply replaces the stub's answer at that endpoint; nullopt leaves the normal one,
        // so each row breaks one step of the exchange.
        std::optional<googlestub::Reply> token;
        std::optional<googlestub::Reply> userinfo;
        int status;
        const char* error;
        const char* log;
    } cases[] = {
        {"code refused", googlestub::Reply{400, R"({"error":"invalid_grant"})"}, std::nullopt, 500,
         "error.err_internal_server_error", "Google OAuth callback error: failed to exchange code: "},
        {"profile not JSON", std::nullopt, googlestub::Reply{200, "<html>"}, 500, "error.err_internal_server_error",
         "Google OAuth callback error: failed to fetch user info: "},
        // Google's refusal still decodes: a profile without "verified_email".
        {"profile refused", std::nullopt, googlestub::Reply{401, R"({"error":{"code":401}})"}, 400,
         "error.err_email_not_verified", "Google OAuth callback error: email not verified"},
    };
    for (const auto& c : cases) {
        SetUp();
        // These two calls must follow SetUp, which clears both replies.
        stub_->SetTokenReply(c.token);
        stub_->SetUserInfoReply(c.userinfo);
        const auto r = signIn();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(errorOf(r), c.error) << c.name;
        // The log line and the HTTP reply arrive by different channels, so the text is waited for
        // instead of being read once.
        EXPECT_TRUE(server_->WaitForStderr(c.log)) << c.name << "\n" << server_->Stderr();
        // The client secret is part of the token request, so a logged failure must not carry it
        // along.
        EXPECT_EQ(server_->Stderr().find("secret-e2e"), std::string::npos) << c.name;
        EXPECT_TRUE(customers().empty()) << c.name;
    }
}

TEST_F(GoogleSignIn, CallbackChecksStateBeforeAnythingElse) {
    const std::string state = cookiesOf(get("/api/v1/public/auth/google"))["oauth_state"].value;
    // As long as a real state and made of hex digits too, so only the comparison with the cookie
    // can refuse it, not a check of its form.
    const std::string other(32, 'a');
    // Each row breaks the match between cookie and query in its own way. In the last one both are
    // empty and therefore equal, which must still be refused.
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"no cookie", "/api/v1/public/auth/google/callback?state=" + state + "&code=c", {}},
        {"other state",
         "/api/v1/public/auth/google/callback?state=" + other + "&code=c",
         {{"Cookie", "oauth_state=" + state}}},
        {"no state", "/api/v1/public/auth/google/callback?code=c", {{"Cookie", "oauth_state=" + state}}},
        {"empty cookie and state", "/api/v1/public/auth/google/callback?state=&code=c", {{"Cookie", "oauth_state="}}},
    };
    for (const auto& c : cases) {
        const auto r = get(c.target, c.headers);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(errorOf(r), "error.err_invalid_token") << c.name;
        EXPECT_TRUE(r.Headers("Set-Cookie").empty()) << c.name;  // the cookie stays
    }
    // None of the refused callbacks reached Google: a code is not exchanged before its state has
    // been accepted.
    EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(GoogleSignIn, MissingCodeSpendsTheState) {
    const std::string state = cookiesOf(get("/api/v1/public/auth/google"))["oauth_state"].value;
    // The state matches, so the request passes that check and fails on the missing code. Unlike a
    // refused state, this reply clears the cookie.
    const auto r = get("/api/v1/public/auth/google/callback?state=" + state, {{"Cookie", "oauth_state=" + state}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "error.err_invalid_body");
    const auto cleared = r.Headers("Set-Cookie");
    ASSERT_EQ(cleared.size(), 1u);
    // The pattern leaves the date open and checks that the value is empty and that the path and
    // flags are those of the original cookie.
    EXPECT_TRUE(
        std::regex_match(cleared[0], std::regex("oauth_state=; expires=.* GMT; path=/; HttpOnly; SameSite=Lax")))
        << cleared[0];
    EXPECT_TRUE(stub_->Requests().empty());

    // The browser dropped the cookie, so the same state is refused now.
    const auto again = get("/api/v1/public/auth/google/callback?state=" + state + "&code=c");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(errorOf(again), "error.err_invalid_token");
}

}  // namespace
