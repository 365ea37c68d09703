// The account self-service routes end to end: password change, the sessions list, ending one session or all,
// a new confirmation mail; and refresh-token reuse detection and the purge of expired rows.

#include "tests/e2e/auth/fixture.hpp"

#include <atomic>
#include <thread>

#include "platform/jwt/jwt.hpp"

namespace {

using namespace authe2e;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Prefix of the routes that need a signed-in caller. The account() helper puts it before its
// route, while post() serves the open routes such as /login and /refresh.
constexpr const char* kAccount = "/api/v1/restricted/auth";
constexpr std::string_view kNewPassword = "Brand1new2pass";

// The cookies of one signed-in client.
struct Client {
    // Both tokens are copies from one reply. A reply that renews them does not update this struct,
    // so a test that goes on with the session must take renewed() of that reply.
    std::string access;
    std::string refresh;
    Headers cookies() const { return {{"Cookie", "access_token=" + access + "; refresh_token=" + refresh}}; }
};

class SelfServiceBase : public AuthE2E {
  protected:
    // Signs in as a separate client; the user agent is what later tells its session from the
    // others in the list. The status check is an EXPECT because a fatal ASSERT cannot be used in a
    // function that returns a value, so a refused sign-in carries on to the return.
    static Client signIn(const std::string& email, const std::string& userAgent = "e2e",
                         std::string_view password = kPassword) {
        auto r = post("/login", loginBody(email, password), {{"User-Agent", userAgent}});
        EXPECT_EQ(r.status, 200) << r.body;
        auto values = cookieValues(r);
        return {values["access_token"], values["refresh_token"]};
    }
    // Sends both cookies of the client, then the extra headers. The content type is added only
    // when there is a body, so a call without json goes out as a bare request.
    static testhttp::Response account(std::string_view method, const std::string& route, const Client& client,
                                      std::string_view json = {}, Headers more = {}) {
        Headers headers = client.cookies();
        headers.insert(headers.end(), more.begin(), more.end());
        if (!json.empty()) headers.emplace_back("Content-Type", "application/json");
        return send(method, std::string(kAccount) + route, json, headers);
    }
    // Carries the refresh cookie alone, so the result depends on that token and not on an access
    // token. A 200 spends the token passed in; the next one is in the reply and is read with
    // renewed().
    static testhttp::Response refresh(const std::string& token) {
        return post("/refresh", "", {{"Cookie", "refresh_token=" + token}});
    }
    // Joins the texts into JSON without escaping, so they must not hold quotes or backslashes.
    static std::string changeBody(std::string_view current, std::string_view next, std::string_view confirm) {
        return R"({"current_password":")" + std::string(current) + R"(","new_password":")" + std::string(next) +
               R"(","confirm_password":")" + std::string(confirm) + R"("})";
    }
    // Lists the sessions of the client's account. A reply that is not the expected object gives an
    // empty array, which the size checks of the callers then report.
    static boost::json::array sessionsOf(const Client& client) {
        auto r = account("GET", "/sessions", client);
        EXPECT_EQ(r.status, 200) << r.body;
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        if (ec || !v.is_object() || !v.as_object().contains("sessions")) return {};
        return v.as_object().at("sessions").as_array();
    }
    static uint64_t customerID(const std::string& email) {
        return static_cast<uint64_t>(std::stoull(column("SELECT id", email)));
    }
    static Client renewed(const testhttp::Response& r) {
        auto values = cookieValues(r);
        return {values["access_token"], values["refresh_token"]};
    }
};

// Adds no server settings. The suites that need other settings derive from the same base and fill
// extraServerEnv themselves.
class SelfService : public SelfServiceBase {};

// Three sessions exist before the change: the one left by the sign-up's confirmation, the other
// client's and the caller's. One may remain, with the same id but new tokens.
TEST_F(SelfService, AChangedPasswordEndsEveryOtherSessionAndKeepsTheCallers) {
    const std::string email = "change@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client other = signIn(email, "Other-Agent");
    Client caller = signIn(email, "Caller-Agent");
    uint64_t callerSession = 0;
    for (const auto& s : sessionsOf(caller)) {
        // to_number converts from whichever integer kind the parser chose. Boost.JSON stores a
        // small positive number as signed, so as_uint64 would fail here.
        if (s.as_object().at("current").as_bool()) callerSession = s.as_object().at("id").to_number<uint64_t>();
    }
    // Zero means that no listed session was marked current; without this stop the id comparison
    // further down would have nothing real to compare with.
    ASSERT_NE(callerSession, 0u);

    const auto sent = Clock::now();
    auto r = account("POST", "/change-password", caller, changeBody(kPassword, kNewPassword, kNewPassword));
    expectMessage(r, 200, "auth.auth_password_changed");
    expectSignInCookies(r, sent);
    Client kept = renewed(r);

    expectError(refresh(other.refresh), 401, "error.err_invalid_token");
    // The caller's session survives, but its old refresh token does not: the change hands out a
    // new pair, and only the pair in the reply goes on.
    expectError(refresh(caller.refresh), 401, "error.err_invalid_token");
    auto sessions = sessionsOf(kept);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].as_object().at("id").to_number<uint64_t>(), callerSession);
    EXPECT_TRUE(sessions[0].as_object().at("current").as_bool());
    // This comes after the session list because it spends the token in kept.
    EXPECT_EQ(refresh(kept.refresh).status, 200);

    expectError(post("/login", loginBody(email)), 401, "error.err_invalid_credentials");
    EXPECT_EQ(post("/login", loginBody(email, kNewPassword)).status, 200);
    auto mails = mailsTo(email);
    ASSERT_FALSE(mails.empty());
    // The registration's mail went to the same address, so the notice is looked for in the last
    // mail. The subject is searched in the raw data and the message in the body.
    EXPECT_NE(mails.back().data.find("Subject: " + text("email.email_password_changed_subject")), std::string::npos);
    EXPECT_NE(mails.back().Body().find(text("email.email_password_changed_message1")), std::string::npos);
}

TEST_F(SelfService, APasswordChangeIsRefusedWithTheErrorOfItsFault) {
    const std::string email = "refusals@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client client = signIn(email);
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* key;
    };
    // Each body has one fault, so the error key shows which check refused it. The differing
    // confirmation changes only the case of the last letter, pass against pasS, so the comparison
    // must be exact. The weak password is confirmed correctly, which leaves its strength as the
    // only fault.
    const Case cases[] = {
        {"wrong current password", changeBody("Wrong1horse0", kNewPassword, kNewPassword), 400,
         "error.err_wrong_password"},
        {"confirmation differs", changeBody(kPassword, kNewPassword, "Brand1new2pasS"), 400,
         "error.err_passwords_do_not_match"},
        {"too weak", changeBody(kPassword, "short1A", "short1A"), 400, "error.err_invalid_password"},
        {"fields missing", R"({"current_password":"x"})", 400, "error.err_password_fields_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(account("POST", "/change-password", client, c.body), c.status, c.key);
    }
    // Nothing changed: the old password and the session still work.
    EXPECT_EQ(refresh(client.refresh).status, 200);
    EXPECT_EQ(post("/login", loginBody(email)).status, 200);

    EXPECT_EQ(
        send("POST", std::string(kAccount) + "/change-password", changeBody(kPassword, kNewPassword, kNewPassword))
            .status,
        401);
    ASSERT_TRUE(env->db->Exec("UPDATE kelt_customers SET is_active = 0 WHERE email = ?", {email}));
    // The refresh above spent only the refresh token, so the client still sends its first access
    // token. That token was issued while the account was active, and the 403 shows that the
    // account's present state counts as well.
    auto disabled = account("POST", "/change-password", client, changeBody(kPassword, kNewPassword, kNewPassword));
    EXPECT_EQ(disabled.status, 403) << disabled.body;
}

// An account made by Google sign-in has no password: it sets its first one only soon after signing in, with
// the access token of that sign-in.
TEST_F(SelfService, AnAccountWithoutAPasswordSetsOneOnlyAfterAFreshSignIn) {
    const std::string email = "google-only@example.com";
    ASSERT_TRUE(env->db->Exec(
        "INSERT INTO kelt_customers (email, email_canonical, password, first_name, last_name, role, provider, "
        "provider_id, is_active, email_verified, lang, last_login_at, created_at, updated_at) VALUES (?, ?, '', "
        "'Gia', 'Oak', 'user', 'google', 'g-1', 1, 1, 'en', NOW(3), NOW(3), NOW(3))",
        {email, email}));
    const uint64_t id = customerID(email);
    // Builds an access token as if issued some time ago. It expires 3600 seconds after its issue,
    // so one issued 10 minutes ago has 50 minutes left and is refused for its age, not for having
    // expired. The signing key has to be the one the server verifies with.
    auto tokenIssued = [&](std::chrono::seconds ago) {
        const int64_t iat =
            std::chrono::duration_cast<std::chrono::seconds>((Clock::now() - ago).time_since_epoch()).count();
        auto token = jwt::SignHS256(R"({"user_id":)" + std::to_string(id) + R"(,"email":")" + email + R"(","exp":)" +
                                        std::to_string(iat + 3600) + R"(,"iat":)" + std::to_string(iat) + "}",
                                    "e2e-secret");
        EXPECT_TRUE(token);
        return Headers{{"Authorization", "Bearer " + (token ? *token : std::string())}};
    };
    // The current password is sent as an empty text, since the account has none to give.
    const std::string body = changeBody("", kNewPassword, kNewPassword);
    auto stale = send("POST", std::string(kAccount) + "/change-password", body,
                      {{"Content-Type", "application/json"}, tokenIssued(std::chrono::minutes(10)).front()});
    // The row's last_login_at was set to the present by the insert, yet the request is refused:
    // freshness is judged by the token's issue time, not by that column.
    expectError(stale, 403, "error.err_fresh_sign_in_required");

    auto fresh = send("POST", std::string(kAccount) + "/change-password", body,
                      {{"Content-Type", "application/json"}, tokenIssued(std::chrono::seconds(0)).front()});
    expectMessage(fresh, 200, "auth.auth_password_changed");
    EXPECT_EQ(cookieValues(fresh)["refresh_token"].size(), 64u);  // a session of its own
    EXPECT_EQ(post("/login", loginBody(email, kNewPassword)).status, 200);
}

TEST_F(SelfService, SessionsAreListedAndOneEndsAlone) {
    const std::string email = "sessions-list@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client one = signIn(email, "Agent-One/1.0");
    Client two = signIn(email, "Agent-Two/2.0");
    // The confirmation's own session is there too.
    auto sessions = sessionsOf(two);
    // Fatal, because the later counts build on these three: the confirmation's, Agent-One's and
    // Agent-Two's.
    ASSERT_EQ(sessions.size(), 3u);
    uint64_t oneID = 0;
    int current = 0;
    for (const auto& value : sessions) {
        const auto& s = value.as_object();
        EXPECT_EQ(s.at("client_address").as_string(), "127.0.0.1");
        // The id is found through the user agent, as the sign-in reply gives the client only its
        // cookies.
        if (s.at("user_agent").as_string() == "Agent-One/1.0") oneID = s.at("id").to_number<uint64_t>();
        if (s.at("current").as_bool()) {
            ++current;
            EXPECT_EQ(s.at("user_agent").as_string(), "Agent-Two/2.0");
        }
        for (const char* time : {"created_at", "last_used_at", "expires_at"}) {
            EXPECT_TRUE(s.at(time).is_string()) << time;
        }
    }
    EXPECT_EQ(current, 1);
    ASSERT_NE(oneID, 0u);

    // A refresh keeps the session's id.
    auto refreshed = refresh(one.refresh);
    ASSERT_EQ(refreshed.status, 200);
    // The old pair must be replaced here. The refusal after the session is ended would prove
    // nothing with a token that this refresh has already spent.
    one = renewed(refreshed);
    size_t found = 0;
    for (const auto& s : sessionsOf(one)) {
        if (s.as_object().at("id").to_number<uint64_t>() == oneID) {
            ++found;
            EXPECT_TRUE(s.as_object().at("current").as_bool());
        }
    }
    EXPECT_EQ(found, 1u);

    // The request comes from the second client, so a session can be ended from another session of
    // the same account.
    expectMessage(account("DELETE", "/sessions/" + std::to_string(oneID), two), 200, "auth.auth_session_ended");
    expectError(refresh(one.refresh), 401, "error.err_invalid_token");
    EXPECT_EQ(sessionsOf(two).size(), 2u);
    // Spends the second client's refresh token, but the deletions below still work because they
    // rely on its access token.
    EXPECT_EQ(refresh(two.refresh).status, 200);

    // Gone already, not a number, another account's.
    const std::string stranger = "stranger@example.com";
    ASSERT_EQ(signUp(stranger).status, 201);
    Client theirs = signIn(stranger);
    const std::string theirID = std::to_string(sessionsOf(theirs).front().as_object().at("id").to_number<uint64_t>());
    // All four get the same 404, so the reply for another account's id does not reveal that such a
    // session exists. The empty id leaves the route ending in a slash.
    for (const std::string& id : {std::to_string(oneID), std::string("abc"), theirID, std::string("")}) {
        SCOPED_TRACE(id);
        expectError(account("DELETE", "/sessions/" + id, two), 404, "error.err_session_not_found");
    }
    // The stranger's two sessions, from the confirmation and the sign-in, must outlast the attempt
    // made with their id.
    EXPECT_EQ(sessionsOf(theirs).size(), 2u);
}

TEST_F(SelfService, SigningOutEverywhereKeepsTheCallerUnlessAskedToo) {
    const std::string email = "everywhere@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client a = signIn(email);
    Client b = signIn(email);
    // include_current has to be a JSON boolean; a text is refused instead of being read as true.
    // The caller's session still works for the next request.
    expectError(account("POST", "/logout-all", b, R"({"include_current":"yes"})"), 400, "error.err_invalid_body");

    const auto sent = Clock::now();
    // Without a body the caller is kept. Its refresh token is replaced all the same, so the old
    // tokens of both clients are refused below.
    auto r = account("POST", "/logout-all", b);
    expectMessage(r, 200, "auth.auth_other_sessions_ended");
    expectSignInCookies(r, sent);
    Client kept = renewed(r);
    expectError(refresh(a.refresh), 401, "error.err_invalid_token");
    expectError(refresh(b.refresh), 401, "error.err_invalid_token");
    // Three sessions came down to one: the confirmation's is gone along with the first client's.
    EXPECT_EQ(sessionsOf(kept).size(), 1u);

    auto all = account("POST", "/logout-all", kept, R"({"include_current":true})");
    expectMessage(all, 200, "auth.auth_logged_out_everywhere");
    expectClearingCookies(all, sent);
    expectError(refresh(kept.refresh), 401, "error.err_invalid_token");
    // Counts the stored tokens directly, since the caller no longer has a session with which to
    // ask for the list.
    EXPECT_EQ(refreshTokensOf(email), 0u);
}

// Without reuse detection a spent token is refused as before, and its session lives on.
TEST_F(SelfService, WithoutReuseDetectionASpentTokenEndsNothing) {
    const std::string email = "no-detection@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client client = signIn(email);
    auto first = refresh(client.refresh);
    ASSERT_EQ(first.status, 200);
    // With detection off there is no grace either: the second use is refused at once, even
    // directly after the first. The token handed out by the first use stays good.
    expectError(refresh(client.refresh), 401, "error.err_invalid_token");
    EXPECT_EQ(refresh(renewed(first).refresh).status, 200);
}

TEST_F(SelfService, AConfirmationMailIsResentAtMostEveryTenMinutes) {
    const std::string email = "resend@example.com";
    ASSERT_EQ(post("/register", registerBody(email, "pl")).status, 201);
    const std::string first = column("SELECT email_verification_token", email);
    const size_t before = mailsTo(email).size();
    // The reply is the same whether or not a mail goes out, so the tests have to look at the mail
    // count and the stored token to tell the cases apart.
    auto resend = [&](const std::string& address) {
        expectMessage(post("/resend-confirmation", R"({"email":")" + address + R"("})"), 200,
                      "auth.auth_confirmation_resent");
    };
    // The registration's mail went out just now.
    resend(email);
    EXPECT_EQ(mailsTo(email).size(), before);
    EXPECT_EQ(column("SELECT email_verification_token", email), first);

    // As if it went out 11 minutes ago.
    ASSERT_TRUE(env->db->Exec(
        "UPDATE kelt_customers SET email_verification_expires = NOW(3) + INTERVAL 24 HOUR - INTERVAL 11 MINUTE "
        "WHERE email = ?",
        {email}));
    // The expiry stands for the time of sending: a token lives 24 hours, so an expiry 23 hours 49
    // minutes ahead means that the mail left 11 minutes ago, just past the ten-minute wait.
    resend(email);
    auto mails = mailsTo(email);
    ASSERT_EQ(mails.size(), before + 1);
    const std::string second = column("SELECT email_verification_token", email);
    EXPECT_NE(second, first);
    EXPECT_NE(mails.back().Body().find("/pl/verify-email?token=" + second), std::string::npos);
    // The mail just sent starts a new wait, so this request adds none.
    resend(email);
    EXPECT_EQ(mailsTo(email).size(), before + 1);

    // A resend replaces the stored token, so the link in the earlier mail stops working.
    expectError(post("/complete-registration", R"({"token":")" + first + R"("})"), 400,
                "error.err_invalid_verification_token");
    EXPECT_EQ(post("/complete-registration", R"({"token":")" + second + R"("})").status, 201);

    // A confirmed account and an unknown address get the same reply and no mail.
    ASSERT_TRUE(env->db->Exec(
        "UPDATE kelt_customers SET email_verification_expires = NOW(3) - INTERVAL 1 DAY WHERE email = ?", {email}));
    // The expiry was moved a day into the past first, so the ten-minute wait cannot be what holds
    // the mail back; the confirmed state is.
    resend(email);
    resend("nobody-here@example.com");
    EXPECT_EQ(mailsTo(email).size(), before + 1);
    EXPECT_TRUE(mailsTo("nobody-here@example.com").empty());
    expectError(post("/resend-confirmation", R"({"email":""})"), 400, "error.err_email_required");
}

// Many clients refresh their sessions while the caller changes the password: afterwards only the caller's new
// token is alive.
class SelfServiceRace : public SelfServiceBase {
  protected:
    static void SetUpTestSuite() {
        // Must be filled before the base set-up runs, which takes the settings from it. With rate
        // limits on, a limited refresh would not return 200 and would end a client's loop before
        // the race had really begun.
        extraServerEnv = {{"RATE_LIMITS", "off"}};
        SelfServiceBase::SetUpTestSuite();
    }
};

TEST_F(SelfServiceRace, APasswordChangeRacingRefreshesLeavesOnlyTheCallersNewToken) {
    constexpr int kRounds = 4;
    constexpr int kClients = 24;
    const std::string email = "race-change@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    std::string password(kPassword);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each thread writes only its own element, and the vector keeps its size while they run,
        // so the tokens need no lock.
        std::vector<std::string> tokens(kClients);
        for (auto& token : tokens) token = signIn(email, "racer", password).refresh;
        Client caller = signIn(email, "caller", password);

        const std::string next = "Brand1new" + std::to_string(round);
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        testhttp::Response changed;
        {
            // The threads join when this block closes. After that the tokens can be read without a
            // race, and each is the last one its client received.
            std::vector<std::jthread> clients;
            for (auto& token : tokens) {
                // Capturing token by reference binds to the element of the vector, not to the loop
                // variable, so it stays valid after the iteration ends.
                clients.emplace_back([&] {
                    while (!go.load()) std::this_thread::yield();
                    while (!done.load()) {
                        auto r = testhttp::Request(env->server->Port(), "POST", std::string(kAuth) + "/refresh",
                                                   {{"Cookie", "refresh_token=" + token}});
                        // A refusal or a lost reply is a normal end for a client here, not a
                        // failure. Its token keeps the last value that was handed out, which is
                        // the one checked afterwards.
                        if (!r || r->status != 200) break;
                        token = cookieValues(*r)["refresh_token"];
                    }
                });
            }
            go = true;
            changed = account("POST", "/change-password", caller, changeBody(password, next, next));
            // Set only after the reply has arrived, so refreshes overlap the whole change. One
            // that finishes just before the change gets a new token, and that token has to die
            // too.
            done = true;
        }
        expectMessage(changed, 200, "auth.auth_password_changed");
        password = next;
        for (const auto& token : tokens) expectError(refresh(token), 401, "error.err_invalid_token");
        // Each round starts from 26 sessions: 24 racers, the caller and one left from the sign-up
        // or the round before. Only the caller's may remain.
        EXPECT_EQ(refreshTokensOf(email), 1u);
        auto kept = refresh(renewed(changed).refresh);
        EXPECT_EQ(kept.status, 200) << kept.body;
        // A failed round may leave the password or the sessions in an unexpected state, so further
        // rounds would only bury the first failure.
        if (HasFailure()) break;
    }
}

// Each session is ended while its client refreshes it in a loop: none of them lives on.
TEST_F(SelfServiceRace, EndingSessionsRacingTheirRefreshesLeavesNoneOfThem) {
    constexpr int kClients = 24;
    const std::string email = "race-end@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client caller = signIn(email, "caller");
    std::vector<std::string> tokens(kClients);
    for (auto& token : tokens) token = signIn(email, "racer").refresh;
    std::vector<uint64_t> ids;
    for (const auto& s : sessionsOf(caller)) {
        if (s.as_object().at("user_agent") == "racer") ids.push_back(s.as_object().at("id").to_number<uint64_t>());
    }
    // Makes sure that each racer's session was found. The ids need not be in the order of the
    // tokens, because all of them are ended.
    ASSERT_EQ(ids.size(), tokens.size());

    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    {
        std::vector<std::jthread> clients;
        for (auto& token : tokens) {
            clients.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                while (!done.load()) {
                    auto r = testhttp::Request(env->server->Port(), "POST", std::string(kAuth) + "/refresh",
                                               {{"Cookie", "refresh_token=" + token}});
                    if (!r || r->status != 200) break;
                    token = cookieValues(*r)["refresh_token"];
                }
            });
        }
        go = true;
        // The ids stay valid while the clients refresh, since a refresh keeps the session's id; a
        // 404 here would mean that a rotation had moved the session. The caller does not refresh,
        // so its access token serves for all the requests.
        for (uint64_t id : ids) EXPECT_EQ(account("DELETE", "/sessions/" + std::to_string(id), caller).status, 200);
        done = true;
    }
    for (const auto& token : tokens) expectError(refresh(token), 401, "error.err_invalid_token");
    EXPECT_EQ(sessionsOf(caller).size(), 2u);  // the caller's and the confirmation's
}

class ReuseDetection : public SelfServiceBase {
  protected:
    // A grace no run of a test outlasts; a spent row is moved out of it by hand. Expired rows are purged
    // a second after their expiry.
    static void SetUpTestSuite() {
        // Metrics are switched on because detected() reads its count from that route.
        extraServerEnv = {{"AUTH_REFRESH_REUSE_DETECTION", "true"},
                          {"AUTH_REFRESH_REUSE_GRACE", "1h"},
                          {"AUTH_REFRESH_PURGE_AFTER", "1s"},
                          {"METRICS_ENABLED", "true"}};
        SelfServiceBase::SetUpTestSuite();
    }
    // Reads the counter from the metrics text. The leading line break and the trailing space match
    // only the line with the value, not a comment line that names the metric. A value line ending
    // in 3 gives 3, and a missing line gives -1.
    static int64_t detected() {
        auto r = send("GET", "/metrics");
        const std::string name = "kelt_refresh_reuse_detected_total ";
        size_t at = r.body.find("\n" + name);
        return at == std::string::npos ? -1 : std::stoll(r.body.substr(at + 1 + name.size()));
    }
};

TEST_F(ReuseDetection, TwoRefreshesWithinTheGraceKeepTheSession) {
    const std::string email = "two-tabs@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client client = signIn(email);
    testhttp::Response tabs[2];
    {
        std::jthread a([&] { tabs[0] = refresh(client.refresh); });
        std::jthread b([&] { tabs[1] = refresh(client.refresh); });
    }
    auto again = refresh(client.refresh);  // and once more, later
    // Each of the three replies must hold a token that works by itself, including the two won by
    // reusing the spent one.
    for (const auto* r : {&tabs[0], &tabs[1], &again}) {
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(refresh(renewed(*r).refresh).status, 200);
    }
    // The confirmation's session and this one.
    EXPECT_EQ(sessionsOf(renewed(again)).size(), 2u);
}

TEST_F(ReuseDetection, ATokenReusedAfterTheGraceEndsItsSessionOnly) {
    const std::string email = "reused@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client stolen = signIn(email, "victim");
    Client other = signIn(email, "other");
    // Two refreshes make a chain of three tokens: the first two are spent and the third is live.
    // The test then reuses the oldest.
    auto first = refresh(stolen.refresh);
    ASSERT_EQ(first.status, 200);
    auto second = refresh(renewed(first).refresh);
    ASSERT_EQ(second.status, 200);
    // Only spent rows have a rotated_at. Moving it back two hours puts them past the one-hour
    // grace; the update covers the whole table, not just this account.
    ASSERT_TRUE(
        env->db->Exec("UPDATE kelt_refresh_tokens SET rotated_at = rotated_at - INTERVAL 2 HOUR WHERE "
                      "rotated_at IS NOT NULL"));
    const int64_t before = detected();

    expectError(refresh(stolen.refresh), 401, "error.err_invalid_token");
    expectError(refresh(renewed(second).refresh), 401, "error.err_invalid_token");  // the owner's, too
    // One reuse counts once. The owner's refusal just above adds nothing, as that token had not
    // been spent; its session had ended. The count is compared with an earlier reading because it
    // belongs to the server and not to this test.
    EXPECT_EQ(detected(), before + 1);
    EXPECT_EQ(refresh(other.refresh).status, 200);
}

TEST_F(ReuseDetection, ExpiredRowsArePurged) {
    const std::string email = "purged@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    Client live = signIn(email);
    const uint64_t id = customerID(email);
    // Both rows are long past the one second after which expired rows are purged, one by a day and
    // the other by an hour.
    ASSERT_TRUE(
        env->db->Exec("INSERT INTO kelt_refresh_tokens (customer_id, token_hash, expires_at, created_at) VALUES "
                      "(?, 'expired-a', NOW(3) - INTERVAL 1 DAY, NOW(3) - INTERVAL 2 DAY), "
                      "(?, 'expired-b', NOW(3) - INTERVAL 1 HOUR, NOW(3) - INTERVAL 2 DAY)",
                      {id, id}));
    // A failed query gives 9999, so that an error cannot pass for an empty result.
    auto expired = [&] {
        auto row = env->db->First("SELECT COUNT(*) FROM kelt_refresh_tokens WHERE token_hash LIKE 'expired-%'");
        return row ? row->Uint(0) : 9999;
    };
    // The purge runs by itself in the server, so the test polls: 600 waits of 100 ms give it up to
    // about a minute, and the loop ends as soon as the rows are gone.
    for (int i = 0; i < 600 && expired() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(expired(), 0u);
    // The purge must leave a token that has not expired.
    EXPECT_EQ(refresh(live.refresh).status, 200);
}

}  // namespace
