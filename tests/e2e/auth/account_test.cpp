// The signed-in user's own account end to end: changing the address through the link mailed to the new one,
// deleting the account, and the operator's -user command against the same database.

#include "tests/e2e/auth/fixture.hpp"

#include <atomic>
#include <thread>

namespace {

using namespace authe2e;

constexpr const char* kRestricted = "/api/v1/restricted/auth";

// The tests share one server and one database through env, so each test works with addresses of
// its own and does not depend on what another leaves behind. The helpers wrap single requests, and
// the expectations stay in the tests.
class Account : public AuthE2E {
  protected:
    static void SetUpTestSuite() {
        // This is set before the base set-up runs, so that the server gets it at its start;
        // metric() depends on /metrics being served.
        extraServerEnv = {{"METRICS_ENABLED", "true"}};
        AuthE2E::SetUpTestSuite();
    }
    // The value of one series of /metrics, 0 when absent.
    static double metric(const std::string& series) {
        auto r = send("GET", "/metrics");
        // The line feed before and the space after the name make sure that a whole series name
        // matches and not part of a longer one. The number starts after the name and those two
        // characters, hence the 2 below.
        size_t at = r.body.find("\n" + series + " ");
        return at == std::string::npos ? 0 : std::stod(r.body.substr(at + series.size() + 2));
    }
    // Signs up and returns the access token and the refresh token of the confirmation's session.
    static std::pair<std::string, std::string> session(const std::string& email) {
        auto r = signUp(email);
        EXPECT_EQ(r.status, 201) << r.body;
        auto cookies = cookieValues(r);
        return {cookies["access_token"], cookies["refresh_token"]};
    }
    // Opens a further session for an account that exists already, next to the one session()
    // returned, so that a test can see which of the two survives.
    static std::pair<std::string, std::string> login(const std::string& email) {
        auto r = post("/login", loginBody(email));
        EXPECT_EQ(r.status, 200) << r.body;
        auto cookies = cookieValues(r);
        return {cookies["access_token"], cookies["refresh_token"]};
    }
    static testhttp::Response restricted(std::string_view route, const std::string& json, const std::string& access) {
        return send("POST", std::string(kRestricted) + std::string(route), json,
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + access}});
    }
    // The values are pasted into the JSON without escaping, so they must not hold quotes or
    // backslashes. An empty password is sent as an empty string, not left out.
    static testhttp::Response changeEmail(const std::string& access, const std::string& newEmail,
                                          std::string_view password = kPassword) {
        return restricted("/change-email",
                          R"({"new_email":")" + newEmail + R"(","password":")" + std::string(password) + R"("})",
                          access);
    }
    // The refresh cookie tells the server which session the confirmation comes from. Without it no
    // Cookie header is sent at all, as when the link is opened in another browser.
    static testhttp::Response confirm(const std::string& token, const std::string& refreshCookie = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!refreshCookie.empty()) headers.emplace_back("Cookie", "refresh_token=" + refreshCookie);
        return post("/confirm-email", R"({"token":")" + token + R"("})", std::move(headers));
    }
    static testhttp::Response refresh(const std::string& token) {
        return post("/refresh", "", {{"Cookie", "refresh_token=" + token}});
    }
    // The token of the last confirmation link mailed to address.
    static std::string mailedToken(const std::string& address) {
        // Only the newest mail is searched, so after a repeated request this gives the newer
        // token. A missing mail and a mail without a link both give an empty string.
        auto mails = mailsTo(address);
        if (mails.empty()) return "";
        // The match object keeps iterators into the searched string, so the body needs a variable
        // that lives as long as the match is used.
        const std::string body = mails.back().Body();
        std::smatch m;
        static const std::regex link("http://front\\.example/en/confirm-email\\?token=([0-9a-f]{64})");
        return std::regex_search(body, m, link) ? m[1].str() : "";
    }
    // Changes the database directly, behind the server, to reach states such as an expired token
    // without waiting. A failed assertion leaves only this helper; the calling test goes on.
    static void exec(const std::string& statement, std::vector<sql::Param> params) {
        auto done = env->db->Exec(statement, std::move(params));
        ASSERT_TRUE(done) << done.error().Message();
    }

    using Outcome = testserver::RunOutcome;
    // kelt-server -user ... with the server's own settings.
    static Outcome user(std::vector<std::string> args) {
        // The command gets the environment of the running server and so works on the same
        // database. Its exit status, output and error text come back once it has ended.
        testserver::Options options;
        options.env = env->serverEnv;
        args.insert(args.begin(), "-user");
        options.args = std::move(args);
        return testserver::RunToExit(std::move(options));
    }
};

TEST_F(Account, ChangingTheAddressKeepsTheCallersSessionAndEndsTheOthers) {
    const std::string before = "change-before@example.com";
    const std::string after = "change-after@example.com";
    auto [access, kept] = session(before);
    // A second session of the same account, which has to end with the change while the one held in
    // kept goes on.
    auto other = login(before).second;

    auto requested = changeEmail(access, after);
    expectMessage(requested, 200, "auth.auth_email_change_requested");
    const std::string token = mailedToken(after);
    ASSERT_EQ(token.size(), 64u) << "a confirmation link to the new address";
    // The plain token exists only in the mail; the row holds its SHA-256, so the token has to be
    // hashed for the comparison.
    EXPECT_EQ(column("SELECT email_change_token_hash", before), crypto::SHA256Hex(token)) << "stored hashed";
    auto notices = mailsTo(before);
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().Body().find(after), std::string::npos) << "the old address hears of the change";
    EXPECT_NE(notices.back().data.find("Subject: " + text("email.email_change_notice_subject")), std::string::npos);

    // The cookie of the first session goes along, so the reply brings a new refresh token for it.
    // The caller's session goes on through that new token alone: the one sent here is refused
    // below, just like that of the other session.
    auto confirmed = confirm(token, kept);
    expectMessage(confirmed, 200, "auth.auth_email_changed");
    auto cookies = cookieValues(confirmed);
    ASSERT_EQ(cookies["refresh_token"].size(), 64u) << "the caller's session goes on";
    EXPECT_EQ(refresh(cookies["refresh_token"]).status, 200);
    expectError(refresh(other), 401, "error.err_invalid_token");
    expectError(refresh(kept), 401, "error.err_invalid_token");

    EXPECT_EQ(post("/login", loginBody(after)).status, 200);
    expectError(post("/login", loginBody(before)), 401, "error.err_invalid_credentials");
    // The access token is older than the change and still works, and the reply shows the new
    // address, so the account is not looked up by an address held in the token.
    auto me = send("GET", std::string(kAuth) + "/me", "", {{"Authorization", "Bearer " + access}});
    EXPECT_NE(me.body.find(after), std::string::npos) << me.body;
    // A token works once; used again it gets the same answer as an unknown one.
    expectError(confirm(token), 400, "error.err_invalid_email_change_token");

    // Without a session of the account the confirmation signs nobody in.
    auto again = changeEmail(access, before);
    expectMessage(again, 200, "auth.auth_email_change_requested");
    auto plain = confirm(mailedToken(before));
    expectMessage(plain, 200, "auth.auth_email_changed");
    EXPECT_TRUE(plain.Headers("Set-Cookie").empty());
}

TEST_F(Account, ChangeRequestsThatAreRefused) {
    const std::string email = "change-refused@example.com";
    const std::string taken = "change-taken@example.com";
    auto access = session(email).first;
    // This account is registered but not confirmed, and its address counts as taken all the same.
    ASSERT_EQ(post("/register", registerBody(taken)).status, 201);

    // Each case breaks one thing and keeps the rest valid, so the key names the check that refused
    // it. The address is compared without regard to case, and the account's own address gets the
    // same 409 as that of a stranger.
    struct Case {
        const char* name;
        std::string newEmail;
        std::string password;
        int status;
        const char* key;
    } cases[] = {
        {"wrong password", "fresh@example.com", "Wrong1password", 400, "error.err_wrong_password"},
        {"no password", "fresh@example.com", "", 400, "error.err_password_required"},
        {"no address", "", std::string(kPassword), 400, "error.err_email_required"},
        {"not an address", "no-at-sign", std::string(kPassword), 400, "error.err_invalid_email"},
        {"taken by another account", taken, std::string(kPassword), 409, "error.err_email_exists"},
        {"taken in another spelling", "Change-Taken@EXAMPLE.com", std::string(kPassword), 409,
         "error.err_email_exists"},
        {"its own address", email, std::string(kPassword), 409, "error.err_email_exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(changeEmail(access, c.newEmail, c.password), c.status, c.key);
    }
    // The address was valid in the two password cases, so a mail here would mean that it was sent
    // before the password was checked.
    EXPECT_TRUE(mailsTo("fresh@example.com").empty());
    // The body lacks a password too, but the missing Authorization header is answered first, with
    // 401 instead of 400.
    EXPECT_EQ(send("POST", std::string(kRestricted) + "/change-email", R"({"new_email":"x@example.com"})").status, 401);

    // An account that signs in with Google only has no password to prove the change with.
    exec("UPDATE kelt_customers SET password = '', provider = 'google' WHERE email = ?", {email});
    // The same empty password gave error.err_password_required above, so the kind of account is
    // looked at before the password.
    expectError(changeEmail(access, "fresh@example.com", ""), 400, "error.err_google_only_account");
    // A disabled account's token stops at the guard.
    exec("UPDATE kelt_customers SET is_active = 0 WHERE email = ?", {email});
    // The account is still a Google one, yet the guard answers before the handler can, and with
    // its fixed English text instead of a key.
    auto inactive = changeEmail(access, "fresh@example.com");
    EXPECT_EQ(inactive.status, 403);
    EXPECT_EQ(member(inactive, "error"), "user account is inactive");
}

TEST_F(Account, ConfirmationsThatAreRefused) {
    const std::string email = "confirm-refused@example.com";
    auto access = session(email).first;
    // This token has the right length but belongs to no request; an empty one is told apart and
    // has a key of its own.
    expectError(confirm(std::string(64, 'a')), 400, "error.err_invalid_email_change_token");
    expectError(post("/confirm-email", R"({"token":""})"), 400, "error.err_token_required");

    // Expired.
    ASSERT_EQ(changeEmail(access, "confirm-late@example.com").status, 200);
    std::string token = mailedToken("confirm-late@example.com");
    // The expiry is moved into the past by the database's own clock. The row is still found under
    // the old address, because a request alone does not change it.
    exec("UPDATE kelt_customers SET email_change_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = ?", {email});
    expectError(confirm(token), 400, "error.err_email_change_token_expired");

    // Taken meanwhile by a registration: refused, and the token is not spent by it.
    ASSERT_EQ(changeEmail(access, "confirm-raced@example.com").status, 200);
    token = mailedToken("confirm-raced@example.com");
    ASSERT_EQ(post("/register", registerBody("confirm-raced@example.com")).status, 201);
    expectError(confirm(token), 409, "error.err_email_exists");
    // The hash is still in the row after the refusal, so the 409 did not use the token up.
    EXPECT_EQ(column("SELECT email_change_token_hash", email), crypto::SHA256Hex(token));
    // A newer request replaces the older token.
    ASSERT_EQ(changeEmail(access, "confirm-newer@example.com").status, 200);
    // The address of this token is still taken, so 400 instead of the earlier 409 shows that the
    // token itself no longer matches.
    expectError(confirm(token), 400, "error.err_invalid_email_change_token");
}

TEST_F(Account, ManyConfirmationsOfOneTokenHaveOneWinner) {
    const std::string email = "confirm-race@example.com";
    auto access = session(email).first;
    ASSERT_EQ(changeEmail(access, "confirm-race-new@example.com").status, 200);
    const std::string token = mailedToken("confirm-race-new@example.com");
    const std::string won = R"(kelt_account_changes_total{flow="email_change_confirmation",outcome="success"})";
    const std::string lost = R"(kelt_account_changes_total{flow="email_change_confirmation",outcome="refused"})";
    // The counters run on for as long as the server does and other tests confirm addresses too, so
    // only the difference across this test is compared.
    const double wonBefore = metric(won);
    const double lostBefore = metric(lost);
    constexpr int kClients = 20;
    // The vector has its full size before the threads start, so each writes to its own element and
    // no lock is needed.
    std::vector<testhttp::Response> replies(kClients);
    {
        std::atomic<bool> go{false};
        // Declared after the flag and therefore destroyed before it: each jthread joins in its
        // destructor, so at the end of the block all replies are written and no thread still reads
        // the flag.
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i) {
            // The threads wait for the flag so that the requests go out close together; sent one
            // by one as the threads start, they might never overlap.
            clients.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                replies[i] = confirm(token);
            });
        }
        go = true;
    }
    int winners = 0;
    for (const auto& r : replies) {
        if (r.status == 200) {
            ++winners;
        } else {
            // A loser gets the answer for a token that matches nothing, not a server error or a
            // conflict over the address.
            expectError(r, 400, "error.err_invalid_email_change_token");
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(column("SELECT email", "confirm-race-new@example.com"), "confirm-race-new@example.com");
    EXPECT_EQ(metric(won) - wonBefore, 1);
    // Of 20 clients one wins, so the refused counter must grow by 19, with no request missing or
    // counted twice.
    EXPECT_EQ(metric(lost) - lostBefore, kClients - 1);
}

TEST_F(Account, DeletingTheAccountEndsItsSessionsAndFreesTheAddress) {
    const std::string email = "delete-me@example.com";
    auto [access, refreshToken] = session(email);
    auto other = login(email).second;
    // Read before the deletion, since afterwards the row can no longer be found by this address
    // and the id is the only way to it.
    const std::string id = column("SELECT id", email);

    // Neither refusal may touch the account: the deletion with the right password further down
    // still needs it and the same access token.
    expectError(restricted("/delete-account", R"({"password":"Wrong1password"})", access), 400,
                "error.err_wrong_password");
    expectError(restricted("/delete-account", "{}", access), 400, "error.err_password_required");
    exec("UPDATE kelt_customers SET lang = 'pl' WHERE email = ?", {email});  // the notice in the account's language
    auto deleted = restricted("/delete-account", R"({"password":")" + std::string(kPassword) + R"("})", access);
    expectMessage(deleted, 200, "auth.auth_account_deleted");
    // The reply sets cookies again, the refresh token with an empty value, so that the browser
    // does not keep the ended session.
    ASSERT_EQ(deleted.Headers("Set-Cookie").size(), 3u);
    EXPECT_EQ(cookieValues(deleted)["refresh_token"], "");

    // The access token itself has not been withdrawn, but its account is gone, which gives 401
    // here where a disabled account gives 403.
    auto me = send("GET", std::string(kAuth) + "/me", "", {{"Authorization", "Bearer " + access}});
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(member(me, "error"), "user not found");
    EXPECT_EQ(refresh(refreshToken).status, 401);
    EXPECT_EQ(refresh(other).status, 401);
    EXPECT_EQ(refreshTokensOf("deleted-" + id + "@deleted.invalid"), 0u);
    // The row is kept and marked, not removed: the old address moves to deleted_email, deleted_at
    // is set, and email_canonical becomes null, so it no longer holds the address.
    auto row = env->db->First(
        "SELECT deleted_email, deleted_at IS NOT NULL, email_canonical FROM kelt_customers WHERE id = ?", {id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->String(0), email);
    EXPECT_TRUE(row->Bool(1));
    EXPECT_TRUE(row->IsNull(2));
    auto notices = mailsTo(email);
    ASSERT_FALSE(notices.empty());
    // Language 2 is the Polish set on the row above, and the mail goes to the original address
    // even though the row has given it up.
    EXPECT_NE(notices.back().data.find("Subject: " + text("email.email_deleted_subject", 2)), std::string::npos);
    EXPECT_NE(notices.back().Body().find(text("email.email_deleted_message", 2)), std::string::npos);

    // The address is free for a new registration.
    expectError(post("/login", loginBody(email)), 401, "error.err_invalid_credentials");
    EXPECT_EQ(post("/register", registerBody(email)).status, 201);
}

TEST_F(Account, AGoogleOnlyAccountDeletesRightAfterSigningIn) {
    const std::string email = "delete-google@example.com";
    session(email);
    auto access = login(email).first;  // sets last_login_at, then issues the token
    exec("UPDATE kelt_customers SET password = '', provider = 'google' WHERE email = ?", {email});
    // Without a password the account proves itself by a recent sign-in. Moving last_login_at back
    // ten minutes makes the sign-in too old; adding the same interval restores it, and the same
    // access token is then accepted.
    exec("UPDATE kelt_customers SET last_login_at = last_login_at - INTERVAL 10 MINUTE WHERE email = ?", {email});
    expectError(restricted("/delete-account", "{}", access), 403, "error.err_fresh_sign_in_required");
    exec("UPDATE kelt_customers SET last_login_at = last_login_at + INTERVAL 10 MINUTE WHERE email = ?", {email});
    expectMessage(restricted("/delete-account", "{}", access), 200, "auth.auth_account_deleted");
}

TEST_F(Account, TheOperatorsUserCommand) {
    const std::string email = "operated@example.com";
    auto [access, refreshToken] = session(email);
    const std::string id = column("SELECT id", email);
    const std::string unconfirmed = "operated-unconfirmed@example.com";
    ASSERT_EQ(post("/register", registerBody(unconfirmed)).status, 201);

    auto shown = user({"show", email});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // rfind with position 0 matches only at the very start, so this checks how the line begins and
    // leaves open what follows.
    EXPECT_EQ(shown.out.rfind("id=" + id + " email=" + email + " active=yes confirmed=yes provider=local role=user", 0),
              0u)
        << shown.out;
    // The account is named by its id this time; show takes an id as well as an address.
    auto json = user({"show", id, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    auto parsed = boost::json::parse(json.out);
    EXPECT_EQ(parsed.at("email").as_string(), email);
    EXPECT_EQ(parsed.at("is_active").as_bool(), true);

    auto listed = user({"list", "--unconfirmed", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(unconfirmed), std::string::npos);
    // The closing quote ties the search to the end of a JSON string, so it looks for the confirmed
    // address as a whole value.
    EXPECT_EQ(listed.out.find(email + "\""), std::string::npos) << "only unconfirmed accounts";
    auto one = user({"list", "--limit", "1"});
    // The plain list writes one line for each account and no heading, so a limit of 1 leaves
    // exactly one line feed.
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1) << one.out;

    // A disabled account's access token stops at once; enabled, it works again.
    auto me = [&] { return send("GET", std::string(kAuth) + "/me", "", {{"Authorization", "Bearer " + access}}); };
    // The same access token is used before and after, so the 403 and the 200 come from the state
    // of the account and not from a new sign-in.
    EXPECT_EQ(user({"disable", email}).out, "disabled id=" + id + " email=" + email + "\n");
    EXPECT_EQ(me().status, 403);
    EXPECT_EQ(user({"enable", email}).status, 0);
    EXPECT_EQ(me().status, 200);

    EXPECT_EQ(user({"revoke-sessions", email}).status, 0);
    EXPECT_EQ(refresh(refreshToken).status, 401);

    expectError(post("/login", loginBody(unconfirmed)), 400, "error.err_email_not_verified");
    // The password is the same in both sign-ins and no mailed link is opened, so the command alone
    // turns the 400 into a 200.
    EXPECT_EQ(user({"confirm", unconfirmed, "--json"}).status, 0);
    EXPECT_EQ(post("/login", loginBody(unconfirmed)).status, 200);

    // Each refusal ends with exit status 1 and its reason in the error output. The text is
    // searched for within that output, so other lines may stand around it. The last case has no
    // arguments and runs -user alone.
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"show", "nobody@example.com"}, "user: user not found: nobody@example.com\n"},
        {{"disable"}, "user: disable takes one EMAIL or ID\n"},
        {{"list", "--limit", "0"}, "user: --limit needs a whole number above 0\n"},
        {{"rename", email}, "user: unknown action rename\n"},
        {{}, "user: no action given\n"},
    };
    for (const auto& r : refused) {
        auto outcome = user(r.args);
        EXPECT_EQ(outcome.status, 1) << r.message;
        EXPECT_NE(outcome.err.find(r.message), std::string::npos) << outcome.err;
    }
}

}  // namespace
