// The account flows end to end: sign-up, sign-in, reset and the guard.

#include "tests/e2e/auth/fixture.hpp"

#include <regex>
#include <thread>

namespace {

using namespace authe2e;

TEST_F(AuthE2E, TheRoadOfANewUser) {
    const std::string email = "road@example.com";

    // Registration: 201, and the verification mail in the language of the request body.
    auto registered = post("/register", registerBody(email, "pl"));
    expectMessage(registered, 201, "auth.auth_registration_successful");
    EXPECT_TRUE(registered.Headers("Set-Cookie").empty());
    std::string verification = column("SELECT email_verification_token", email);
    ASSERT_EQ(verification.size(), 64u);
    auto mails = mailsTo(email);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].Body().find("http://front.example/pl/verify-email?token=" + verification), std::string::npos)
        << mails[0].Body();
    EXPECT_EQ(mails[0].Header("Subject"), text("email.email_verification_subject", 2));

    // Confirmation: 201, the three cookies, the reply, and the administrator's notice.
    auto sent = Clock::now();
    auto confirmed = post("/complete-registration", R"({"token":")" + verification + R"("})");
    ASSERT_EQ(confirmed.status, 201) << confirmed.body;
    expectSignInCookies(confirmed, sent);
    auto cookies = cookieValues(confirmed);
    std::string id = column("SELECT id", email);
    EXPECT_EQ(confirmed.body, R"({"access_token":")" + cookies["access_token"] +
                                  R"(","token_type":"Bearer","expires_in":900,"user":{"user_id":)" + id +
                                  R"(,"email":"road@example.com","username":"","role":"user","first_name":"Ann",)"
                                  R"("last_name":"Lee","lang":"pl"}})");
    auto notices = mailsTo("admin@example.com");
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().Body().find(email), std::string::npos);
    EXPECT_NE(notices.back().Body().find("Ann Lee"), std::string::npos);
    expectError(post("/complete-registration", R"({"token":")" + verification + R"("})"), 400,
                "error.err_invalid_verification_token");
    // The failed lookup is in the statement log, without the token.
    EXPECT_TRUE(env->server->WaitForStdout("email_verification_token = BINARY ***"));
    EXPECT_EQ(env->server->Stdout().find(verification), std::string::npos);

    // The current user, by cookie and by header.
    auto me = send("GET", std::string(kAuth) + "/me", {}, {{"Cookie", "access_token=" + cookies["access_token"]}});
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body, R"({"user":{"user_id":)" + id +
                           R"(,"email":"road@example.com","username":"","role":"user","first_name":"Ann",)"
                           R"("last_name":"Lee","lang":"pl"}})");

    // A restricted request passes the guard.
    auto product = send("GET",
                        "/api/v1/restricted/product-description/get-product-description?productID=1&productShopID=1&"
                        "productLangID=1",
                        {}, {{"Authorization", "Bearer " + cookies["access_token"]}});
    EXPECT_EQ(product.status, 200) << product.body;
    auto refused = send("GET",
                        "/api/v1/restricted/product-description/get-product-description?productID=1&productShopID=1&"
                        "productLangID=1");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"authorization token required"})");

    // Refresh: new pair; the old refresh token is spent and its use clears the cookies.
    sent = Clock::now();
    auto refreshed = post("/refresh", "", {{"Cookie", "refresh_token=" + cookies["refresh_token"]}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    expectSignInCookies(refreshed, sent);
    auto fresh = cookieValues(refreshed);
    EXPECT_NE(fresh["refresh_token"], cookies["refresh_token"]);
    sent = Clock::now();
    auto spent = post("/refresh", "", {{"Cookie", "refresh_token=" + cookies["refresh_token"]}});
    expectError(spent, 401, "error.err_invalid_token");
    expectClearingCookies(spent, sent);

    // With an empty cookie the body's token counts.
    auto byBody = post("/refresh", R"({"refresh_token":")" + fresh["refresh_token"] + R"("})");
    ASSERT_EQ(byBody.status, 200) << byBody.body;
    fresh = cookieValues(byBody);

    // Logout revokes the refresh token and clears the cookies.
    sent = Clock::now();
    auto out = post("/logout", "", {{"Cookie", "refresh_token=" + fresh["refresh_token"]}});
    expectMessage(out, 200, "auth.auth_logged_out_successfully");
    expectClearingCookies(out, sent);
    expectError(post("/refresh", "", {{"Cookie", "refresh_token=" + fresh["refresh_token"]}}), 401,
                "error.err_invalid_token");
    auto bare = post("/logout", "");
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.Headers("Set-Cookie").size(), 3u);
}

// An address that would put a second recipient into RCPT TO registers as any other does; its mail is
// refused before it reaches the relay, and the reply stays the same.
TEST_F(AuthE2E, AddressThatIsNoPlainMailboxGetsNoMail) {
    const std::string email = "e@x.y>,<victim@evil.test";
    expectMessage(post("/register", registerBody(email, "en")), 201, "auth.auth_registration_successful");
    EXPECT_EQ(column("SELECT email_verification_token", email).size(), 64u);
    for (const auto& line : env->smtp->Commands()) EXPECT_EQ(line.find("victim@evil.test"), std::string::npos) << line;
}

TEST_F(AuthE2E, SignInAndItsFailures) {
    ASSERT_EQ(signUp("login@example.com").status, 201);
    ASSERT_EQ(post("/register", registerBody("pending@example.com")).status, 201);
    ASSERT_EQ(signUp("inactive@example.com").status, 201);
    ASSERT_TRUE(env->db->Exec("UPDATE kelt_customers SET is_active = 0 WHERE email = 'inactive@example.com'"));

    expectError(post("/login", loginBody("nobody@example.com")), 401, "error.err_invalid_credentials");
    expectError(post("/login", loginBody("login@example.com", "Wrong1password")), 401, "error.err_invalid_credentials");
    expectError(post("/login", loginBody("pending@example.com", "Wrong1password")), 400,
                "error.err_email_not_verified");
    expectError(post("/login", loginBody("inactive@example.com")), 400, "error.err_user_inactive");
    expectError(post("/login", R"({"email":"login@example.com"})"), 400, "error.err_email_password_required");
    expectError(
        send("POST", std::string(kAuth) + "/login", loginBody("login@example.com"), {{"Content-Type", "text/plain"}}),
        400, "error.err_invalid_body");
    expectError(post("/register", registerBody("login@example.com")), 409, "error.err_email_exists");
    EXPECT_TRUE(env->server->WaitForStderr("Register error: email already exists\n"));

    auto sent = Clock::now();
    auto ok = post("/login", loginBody("login@example.com"));
    ASSERT_EQ(ok.status, 200) << ok.body;
    expectSignInCookies(ok, sent);
    EXPECT_FALSE(column("SELECT last_login_at", "login@example.com").empty());

    // Form bodies decode by the same keys.
    auto form =
        send("POST", std::string(kAuth) + "/login", "email=login%40example.com&password=" + std::string(kPassword),
             {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(form.status, 200) << form.body;
    std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nlogin@example.com\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
        std::string(kPassword) + "\r\n--XyZ--\r\n";
    auto multi =
        send("POST", std::string(kAuth) + "/login", multipart, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    EXPECT_EQ(multi.status, 200) << multi.body;
}

// Login CSRF: a page of another site can submit a form to the routes that set or read the sign-in cookies,
// and the browser would keep the cookies of the reply. Such a form is refused before anything happens; our
// own pages (this host, the front end at APP_BASE_URL) sign in with forms as before, and JSON from elsewhere
// is left to CORS.
TEST_F(AuthE2E, FormsFromAnotherSiteCannotSignIn) {
    const std::string email = "csrf@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    ASSERT_EQ(post("/register", registerBody("csrf-pending@example.com")).status, 201);
    const std::string pending = column("SELECT email_verification_token", "csrf-pending@example.com");
    const std::string form = "email=csrf%40example.com&password=" + std::string(kPassword);
    auto from = [](std::string origin, std::string contentType = "application/x-www-form-urlencoded") {
        return std::vector<std::pair<std::string, std::string>>{{"Content-Type", contentType}, {"Origin", origin}};
    };

    struct Refused {
        const char* route;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    } refused[] = {
        {"/login", form, from("https://evil.example")},
        {"/login", form, from("null")},
        {"/login", loginBody(email), from("https://evil.example", "text/plain")},
        {"/login", form, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Referer", "https://evil.example/"}}},
        {"/complete-registration", "token=" + pending, from("https://evil.example")},
        {"/refresh", "refresh_token=anything", from("https://evil.example")},
        {"/logout", "", from("https://evil.example")},
    };
    for (const auto& r : refused) {
        auto reply = send("POST", std::string(kAuth) + r.route, r.body, r.headers);
        SCOPED_TRACE(std::string(r.route) + " " + r.headers.back().second);
        expectError(reply, 403, "error.err_forbidden");
        EXPECT_TRUE(reply.Headers("Set-Cookie").empty());
    }
    EXPECT_NE(text("error.err_forbidden"), "error.err_forbidden") << "the seed translates the reply";
    EXPECT_EQ(column("SELECT email_verification_token", "csrf-pending@example.com"), pending) << "not spent";

    // Routes that neither set nor read the cookies answer as before.
    expectError(send("POST", std::string(kAuth) + "/register", "email=x", from("https://evil.example")), 400,
                "error.err_first_last_name_required");
    expectMessage(send("POST", std::string(kAuth) + "/forgot-password", "email=nobody%40example.com",
                       from("https://evil.example")),
                  200, "auth.auth_if_account_exists");

    auto sent = Clock::now();
    const std::string own = "http://127.0.0.1:" + std::to_string(env->server->Port());
    for (const auto& headers :
         {from(own), from("http://front.example"), from("https://evil.example", "application/json")}) {
        SCOPED_TRACE(headers.back().second + " " + headers.front().second);
        bool json = headers.front().second == "application/json";
        auto reply = send("POST", std::string(kAuth) + "/login", json ? loginBody(email) : form, headers);
        ASSERT_EQ(reply.status, 200) << reply.body;
        expectSignInCookies(reply, sent);
    }
}

// A multipart registration as a browser's form sends it: every field is read, by name in any case, with
// part headers beside the disposition, and an uploaded file under a field's name is not that field.
TEST_F(AuthE2E, MultipartRegistrationReadsEveryField) {
    const std::string email = "multipart@example.com";
    const std::string lastName =
        "W\xC3\xB3jcik; \"\xC5\x81"
        "aska\"";  // a quote and ";" inside the value
    auto part = [](std::string_view disposition, std::string_view value, std::string_view headers = "") {
        return "------kelt-form-7MA4YWxk\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n" +
               std::string(headers) + "\r\n" + std::string(value) + "\r\n";
    };
    const std::string body =
        part(R"(name="EMAIL")", email) + part(R"(name="password")", kPassword) +
        part(R"(name="Confirm_Password")", kPassword) +
        part(R"(name="first_name")", "Zofia", "Content-Type: text/plain; charset=UTF-8\r\n") +
        part(R"(name="first_name"; filename="name.txt")", "Uploaded", "Content-Type: application/octet-stream\r\n") +
        part(R"(name="last_name")", lastName) + part(R"(name="lang")", "pl") + "------kelt-form-7MA4YWxk--\r\n";
    auto registered = send("POST", std::string(kAuth) + "/register", body,
                           {{"Content-Type", "multipart/form-data; boundary=----kelt-form-7MA4YWxk"}});
    EXPECT_EQ(registered.status, 201) << registered.body;

    auto row = env->db->First("SELECT first_name, last_name, lang FROM kelt_customers WHERE email = ?", {email});
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->String(0), "Zofia");
    EXPECT_EQ(row->String(1), lastName);
    EXPECT_EQ(row->String(2), "pl");
    // The password of the form is the one stored.
    ASSERT_TRUE(env->db->Exec("UPDATE kelt_customers SET email_verified = 1 WHERE email = ?", {email}));
    EXPECT_EQ(post("/login", loginBody(email)).status, 200);
}

TEST_F(AuthE2E, ForgottenPasswordAndReset) {
    const std::string email = "forgot@example.com";
    auto signIn = signUp(email);
    ASSERT_EQ(signIn.status, 201);
    auto before = cookieValues(signIn);

    // The same reply for an unknown and a known address; two requests within the hour give one mail.
    expectMessage(post("/forgot-password", R"({"email":"stranger@example.com"})"), 200, "auth.auth_if_account_exists");
    expectMessage(post("/forgot-password", R"({"email":")" + email + R"("})"), 200, "auth.auth_if_account_exists");
    expectMessage(post("/forgot-password", R"({"email":")" + email + R"("})"), 200, "auth.auth_if_account_exists");
    expectError(post("/forgot-password", R"({"email":""})"), 400, "error.err_email_required");
    EXPECT_TRUE(mailsTo("stranger@example.com").empty());
    auto mails = mailsTo(email);
    std::vector<testsmtp::Message> resets;
    for (const auto& m : mails) {
        if (m.Body().find("/reset-password?token=") != std::string::npos) resets.push_back(m);
    }
    ASSERT_EQ(resets.size(), 1u);
    std::smatch link;
    std::string body = resets[0].Body();
    ASSERT_TRUE(
        std::regex_search(body, link, std::regex("http://front\\.example/en/reset-password\\?token=([0-9a-f]{64})")))
        << body;
    std::string token = link[1];

    expectError(post("/reset-password", R"({"token":"unknown","password":"weak"})"), 400,
                "error.err_invalid_reset_token");
    expectError(post("/reset-password", R"({"token":")" + token + R"(","password":"weak"})"), 400,
                "error.err_invalid_password");
    expectError(post("/reset-password", R"({"token":")" + token + R"("})"), 400, "error.err_token_password_required");
    auto reset = post("/reset-password", R"({"token":")" + token + R"(","password":"Brand1newpass"})");
    expectMessage(reset, 200, "auth.auth_password_reset_successfully");
    EXPECT_TRUE(reset.Headers("Set-Cookie").empty());

    // Every refresh token of the account is gone; the new password signs in, the old one does not.
    expectError(post("/refresh", "", {{"Cookie", "refresh_token=" + before["refresh_token"]}}), 401,
                "error.err_invalid_token");
    expectError(post("/login", loginBody(email)), 401, "error.err_invalid_credentials");
    EXPECT_EQ(post("/login", loginBody(email, "Brand1newpass")).status, 200);

    // A reset request whose save fails is logged and answered like any other.
    ASSERT_EQ(signUp("broken@example.com").status, 201);
    auto trigger = env->db->Exec(
        "CREATE TRIGGER refuse_broken BEFORE UPDATE ON kelt_customers FOR EACH ROW IF NEW.email = "
        "'broken@example.com' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    ASSERT_TRUE(trigger) << trigger.error().Message();
    expectMessage(post("/forgot-password", R"({"email":"broken@example.com"})"), 200, "auth.auth_if_account_exists");
    (void)env->db->Exec("DROP TRIGGER refuse_broken");
    EXPECT_TRUE(env->server->WaitForStderr(
        "Password reset request error: failed to save reset token: Error 1644 (45000): refused\n"))
        << env->server->Stderr();
}

// Lookups of addresses nobody has, with values meant for the log: a 1 MB address adds a short entry, not a megabyte,
// and terminal escapes in an address never reach the log raw.
TEST_F(AuthE2E, AddressesMeantForTheLogWriteShortPlainLines) {
    const size_t before = env->server->Stdout().size();
    const std::string huge = std::string(1 << 20, 'a') + "@example.com";
    (void)post("/forgot-password", R"({"email":")" + huge + R"("})");
    (void)post("/login", loginBody(huge, "Wrong1horse"));
    (void)post("/forgot-password", R"({"email":"\u001b[2J\u001b]0;owned\u0007x@example.com"})");
    (void)send("GET", "/log-mark-addresses");
    ASSERT_TRUE(env->server->WaitForStdout("| /log-mark-addresses ")) << env->server->Stdout().substr(before, 4096);
    const std::string out = env->server->Stdout().substr(before);
    EXPECT_LT(out.size(), 16u * 1024) << out.substr(0, 4096);
    // The server's own colours are the only escape sequences.
    const std::string plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(plain.find_first_of("\x1b\x07"), std::string::npos) << plain.substr(0, 4096);
}

TEST_F(AuthE2E, TheGuardsReplies) {
    auto signIn = signUp("guarded@example.com");
    ASSERT_EQ(signIn.status, 201);
    std::string access = cookieValues(signIn)["access_token"];
    auto me = [](std::vector<std::pair<std::string, std::string>> headers) {
        return send("GET", std::string(kAuth) + "/me", {}, std::move(headers));
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    } cases[] = {
        {"basic beside a valid cookie",
         {{"Authorization", "Basic abc"}, {"Cookie", "access_token=" + access}},
         401,
         R"({"error":"invalid authorization header format"})"},
        {"lower-case scheme",
         {{"Authorization", "bearer " + access}},
         401,
         R"({"error":"invalid authorization header format"})"},
        {"no token", {}, 401, R"({"error":"authorization token required"})"},
        {"damaged token",
         {{"Authorization", "Bearer " + access + "x"}},
         401,
         R"({"error":"invalid or expired token"})"},
        {"valid header", {{"Authorization", "Bearer " + access}}, 200, ""},
    };
    for (const auto& c : cases) {
        auto r = me(c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.name;
        }
    }
    // Any other path under the prefix meets the guard too, and so does another method on a route's path.
    for (const auto& [method, path] : {std::pair{"GET", "/elsewhere"}, {"GET", "/login"}, {"POST", "/me"}}) {
        auto other = send(method, std::string(kAuth) + path);
        EXPECT_EQ(other.status, 401) << method << " " << path;
        EXPECT_EQ(other.body, R"({"error":"authorization token required"})") << method << " " << path;
    }
    auto wrongMethod = send("POST", std::string(kAuth) + "/me", {}, {{"Authorization", "Bearer " + access}});
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.Header("Allow"), "GET, HEAD");

    // The documented repository operations have no route: past the guard they end in the front end's page.
    std::ifstream index_file(std::string(testserver::SourceDir()) + "/assets/public/dist/index.html", std::ios::binary);
    const std::string index{std::istreambuf_iterator<char>(index_file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(index.empty());
    for (const char* path : {"/api/v1/restricted/repo/get-repos", "/api/v1/restricted/repo/get-issues?repoID=1"}) {
        auto refused = send("GET", path);
        EXPECT_EQ(refused.status, 401) << path;
        EXPECT_EQ(refused.body, R"({"error":"authorization token required"})") << path;
        auto page = send("GET", path, {}, {{"Cookie", "access_token=" + access}});
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.body, index) << path;
        EXPECT_EQ(page.Header("Cache-Control"), "") << path;
    }

    ASSERT_TRUE(env->db->Exec("UPDATE kelt_customers SET is_active = 0 WHERE email = 'guarded@example.com'"));
    auto inactive = me({{"Authorization", "Bearer " + access}});
    EXPECT_EQ(inactive.status, 403);
    EXPECT_EQ(inactive.body, R"({"error":"user account is inactive"})");
    ASSERT_TRUE(env->db->Exec("UPDATE kelt_customers SET deleted_at = NOW() WHERE email = 'guarded@example.com'"));
    auto deleted = me({{"Authorization", "Bearer " + access}});
    EXPECT_EQ(deleted.status, 401);
    EXPECT_EQ(deleted.body, R"({"error":"user not found"})");
}

// Without a JWT secret the server says so at start, refuses to sign (500) and accepts no token (401).
TEST(AuthE2EWithoutSecret, RefusesToSignAndToValidate) {
    auto options = testdb::Create("auth_e2e_nosecret", true);
    ASSERT_TRUE(options) << options.error().Message();
    auto db = sql::DB::Open(*options);
    ASSERT_TRUE(db) << db.error().Message();
    // A confirmed account with a known password ("Correct1horse" at cost 4).
    auto hash = crypto::BcryptHash(kPassword, 4);
    ASSERT_TRUE(hash);
    ASSERT_TRUE((*db)->Exec("INSERT INTO kelt_customers (email, password, email_verified) VALUES (?, ?, 1)",
                            {"nosecret@example.com", *hash}));

    testserver::Options serverOptions;
    serverOptions.env = testserver::DatabaseEnv(*options);
    serverOptions.env.emplace_back("AUTH_JWT_EXPIRATION", "900");
    serverOptions.env.emplace_back("AUTH_REFRESH_EXPIRATION", "3600");
    auto server = testserver::Process::Start(serverOptions);
    ASSERT_TRUE(server) << server.error().Message();

    auto login = testhttp::Request(
        (*server)->Port(), "POST", std::string(kAuth) + "/login", {{"Content-Type", "application/json"}},
        R"({"email":"nosecret@example.com","password":")" + std::string(kPassword) + R"("})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 500) << login->body;
    EXPECT_TRUE(login->Headers("Set-Cookie").empty());

    // A token signed with an empty key is refused like any other.
    std::string input =
        crypto::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + crypto::Base64URLEncode(R"({"user_id":1})");
    std::string token = input + "." + crypto::Base64URLEncode(crypto::HMAC(crypto::Digest::SHA256, "", input));
    auto me =
        testhttp::Request((*server)->Port(), "GET", std::string(kAuth) + "/me", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 401);
    EXPECT_EQ(me->body, R"({"error":"invalid or expired token"})");

    (*server)->Stop();
    EXPECT_NE((*server)->Stderr().find("ERROR AUTH_JWT_SECRET is empty"), std::string::npos) << (*server)->Stderr();
}

}  // namespace
