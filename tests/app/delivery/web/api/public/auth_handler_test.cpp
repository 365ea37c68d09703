// The authentication endpoints and the guard on fake requests: body decoding, required fields, cookies and
// the guard's replies that need no database (the account flows run against a real database elsewhere).

#include "app/delivery/web/api/public/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/delivery/middleware/auth/auth.hpp"
#include "platform/timefmt/timefmt.hpp"
#include "tests/support/auth_service_peer/auth_service_peer.hpp"
#include "tests/support/coroutine/coroutine.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

using Clock = std::chrono::system_clock;

// The cookie tests repeat the lifetimes of 900 and 86400 seconds as literals, so a change here has
// to be made there too.
config::Config testConfig(std::string environment = "development") {
    config::Config cfg;
    cfg.Auth.JWTSecret = "handler-secret";
    cfg.Auth.JWTExpiration = 900;
    cfg.Auth.RefreshExpiration = 86400;
    cfg.App.Environment = std::move(environment);
    return cfg;
}

// Nesting of `levels` arrays, objects or both, in a member "x" beside the e-mail field: the body's depth is
// levels + 1.
std::string nested(const std::string& shape, size_t levels) {
    // Openers are appended and closers put in front, so the brackets mirror each other.
    // nested("mixed", 2) gives {"x":[{"a":0}],"email":"a@b"}, which is three levels deep including
    // the outer object.
    std::string open, close;
    for (size_t i = 0; i < levels; ++i) {
        bool array = shape == "arrays" || (shape == "mixed" && i % 2 == 0);
        open += array ? "[" : R"({"a":)";
        close.insert(0, array ? "]" : "}");
    }
    // An empty innermost array is valid by itself, but an object member needs a value, hence the
    // 0. The e-mail comes after the nesting, so a decoder has to get through all of it before it
    // finds the field.
    return R"({"x":)" + open + (shape == "arrays" ? "" : "0") + close + R"(,"email":"a@b"})";
}

// One reply can carry several Set-Cookie headers, so they are gathered from the whole list. Their
// order is kept, and the tests below address them by position.
std::vector<std::string> setCookies(const testctx::FakeCtx& c) {
    std::vector<std::string> out;
    for (const auto& [name, value] : c.responseHeaders) {
        if (name == "Set-Cookie") out.push_back(value);
    }
    return out;
}

TEST(Cookies, ExactText) {
    auto at = Clock::time_point(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
    // The two flags are HttpOnly and then secure; this case sets the first and the next one the
    // second. An empty value still leaves "name=" in the text, which the clearing of cookies
    // relies on.
    EXPECT_EQ(publicapi::CookieText({"access_token", "abc", at, true, false}),
              "access_token=abc; expires=Sun, 06 Nov 1994 08:49:37 GMT; path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(publicapi::CookieText({"is_authenticated", "1", at, false, true}),
              "is_authenticated=1; expires=Sun, 06 Nov 1994 08:49:37 GMT; path=/; secure; SameSite=Lax");
    EXPECT_EQ(publicapi::CookieText({"refresh_token", "", at, true, true}),
              "refresh_token=; expires=Sun, 06 Nov 1994 08:49:37 GMT; path=/; HttpOnly; secure; SameSite=Lax");
}

TEST(Cookies, SignInAndClearingSets) {
    // "Production" with a capital is here to show that the environment is compared exactly: only
    // "production" adds the secure attribute.
    for (std::string environment : {"development", "production", "Production"}) {
        config::Config cfg = testConfig(environment);
        // Setting and clearing cookies needs the configuration alone, so the handler gets no
        // service.
        publicapi::AuthHandler handler(nullptr, cfg);
        testctx::FakeCtx c;
        // Read before the handler reads its own clock, so the expected expiry can be too early but
        // not too late. The clearing calls further down are measured from the same moment.
        auto before = Clock::now();
        handler.setAuthCookies(c, "ACCESS", "REFRESH");
        auto cookies = setCookies(c);
        ASSERT_EQ(cookies.size(), 3u);
        std::string secure = environment == "production" ? "; secure" : "";
        // The expiry is whole seconds: accept the second before and after the call.
        auto expect = [&](const std::string& got, const std::string& name, const std::string& value, int seconds,
                          bool httpOnly) {
            bool matched = false;
            // If before is 10.95 s and the handler reads 11.02 s, 900 seconds later they are
            // 910.95 and 911.02, printed as 910 and 911. The second round accepts that step.
            for (int slack = 0; slack <= 1 && !matched; ++slack) {
                matched = got == name + "=" + value +
                                     "; expires=" + timefmt::HTTPDate(before + std::chrono::seconds(seconds + slack)) +
                                     "; path=/" + (httpOnly ? "; HttpOnly" : "") + secure + "; SameSite=Lax";
            }
            EXPECT_TRUE(matched) << got;
        };
        expect(cookies[0], "access_token", "ACCESS", 900, true);
        expect(cookies[1], "refresh_token", "REFRESH", 86400, true);
        // This cookie lacks HttpOnly, so scripts in a page can read it. It holds a bare "1" and
        // lasts as long as the access token, not as long as the refresh token.
        expect(cookies[2], "is_authenticated", "1", 900, false);

        testctx::FakeCtx noRefresh;
        handler.setAuthCookies(noRefresh, "ACCESS", "");
        // An empty refresh token drops its cookie instead of sending an empty one, which would
        // overwrite a token the browser still holds. The marker then moves up to position 1.
        ASSERT_EQ(setCookies(noRefresh).size(), 2u);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(setCookies(noRefresh)[1].rfind("is_authenticated=1;", 0), 0u);

        testctx::FakeCtx cleared;
        handler.clearAuthCookies(cleared);
        cookies = setCookies(cleared);
        ASSERT_EQ(cookies.size(), 3u);
        // A browser deletes a cookie when it receives the same name and path with an expiry in the
        // past, here one hour back. The lifetime in the configuration plays no part in this.
        expect(cookies[0], "access_token", "", -3600, true);
        expect(cookies[1], "refresh_token", "", -3600, true);
        expect(cookies[2], "is_authenticated", "", -3600, false);
    }
}

// The checks are in a plain function so that they can be run on another stack. It must return
// void, because a failing ASSERT leaves it with a bare return.
void decodingByContentType() {
    // nested() adds one level for the outer object, so 63 levels make a depth of 64, which is
    // accepted, and 64 levels make 65, which is refused. A body of "null" decodes to no fields,
    // while an empty body is an error. Unknown members may hold any valid JSON within the depth
    // bound, but a number or object in a wanted field fails the whole body.
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        bool ok;
        std::string email;
    } cases[] = {
        {"json", "application/json", R"({"email":"a@b","other":[1]})", true, "a@b"},
        {"json with charset, any case", "Application/JSON; charset=utf-8", R"({"email":"a@b"})", true, "a@b"},
        {"json null member", "application/json", R"({"email":null})", true, ""},
        {"json null body", "application/json", "null", true, ""},
        {"json number member", "application/json", R"({"email":5})", false, ""},
        {"json array", "application/json", R"(["email"])", false, ""},
        {"json broken", "application/json", R"({"email":)", false, ""},
        {"json empty", "application/json", "", false, ""},
        {"text", "text/plain", R"({"email":"a@b"})", false, ""},
        {"missing", "", R"({"email":"a@b"})", false, ""},
        {"vendor json", "application/vnd.api+json", R"({"email":"a@b"})", false, ""},
        // Keys match without regard to case; of several members for one field the last non-null one counts.
        {"json key in upper case", "application/json", R"({"EMAIL":"a@b"})", true, "a@b"},
        {"json key in mixed case", "application/json", R"({"eMail":"a@b"})", true, "a@b"},
        {"json dotless i folds to i", "application/json", "{\"ema\xc4\xb1l\":\"a@b\"}", true, "a@b"},
        {"json later member wins", "application/json", R"({"email":"x","Email":"a@b"})", true, "a@b"},
        {"json repeated key, later wins", "application/json", R"({"email":"x","email":"a@b"})", true, "a@b"},
        {"json null keeps the earlier value", "application/json", R"({"email":"a@b","EMAIL":null})", true, "a@b"},
        {"json number under another case", "application/json", R"({"Email":5})", false, ""},
        {"json object member", "application/json", R"({"email":{"email":"a@b"}})", false, ""},
        {"json nested key is no field", "application/json", R"({"x":{"email":"no"},"y":[{"email":"no"}]})", true, ""},
        {"json deep nesting elsewhere", "application/json", nested("arrays", 40), true, "a@b"},
        {"json arrays at the depth bound", "application/json", nested("arrays", 63), true, "a@b"},
        {"json arrays beyond the depth bound", "application/json", nested("arrays", 64), false, ""},
        {"json objects at the depth bound", "application/json", nested("objects", 63), true, "a@b"},
        {"json objects beyond the depth bound", "application/json", nested("objects", 64), false, ""},
        {"json mixed at the depth bound", "application/json", nested("mixed", 63), true, "a@b"},
        {"json mixed beyond the depth bound", "application/json", nested("mixed", 64), false, ""},
        {"json nesting deeper than the stack", "application/json", nested("mixed", 100000), false, ""},
        {"json unclosed nesting", "application/json", std::string(100000, '['), false, ""},
        {"json invalid UTF-8 replaced", "application/json", "{\"email\":\"M\xfcller\xe2\x82\"}", true,
         "M\xef\xbf\xbdller\xef\xbf\xbd\xef\xbf\xbd"},
        {"json lone surrogate escapes replaced", "application/json",
         R"({"email":"a\ud800b\uDC00c\ud83d\ude00\ud83d\ud83d\ude00"})", true,
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd"
         "c\xf0\x9f\x98\x80\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"json escaped backslash before u", "application/json", R"({"email":"\\ud800"})", true, "\\ud800"},
        {"json trailing blanks", "application/json", "{\"email\":\"a@b\"} \r\n", true, "a@b"},
        {"json trailing data", "application/json", R"({"email":"a@b"} {})", false, ""},
        {"json top-level string", "application/json", R"("a@b")", false, ""},
    };
    for (const auto& c : cases) {
        testctx::FakeCtx ctx;
        // An empty type in the table stands for a request without the header.
        if (!c.contentType.empty()) ctx.headers["content-type"] = c.contentType;
        ctx.body = c.body;
        auto fields = publicapi::DecodeBody(ctx, {"email", "password"});
        ASSERT_EQ(fields.ok(), c.ok) << c.name;
        if (fields) {
            // A field that is absent and one that holds an empty string count as the same here, so
            // a null member may be decoded either way.
            EXPECT_EQ(fields->count("email") ? fields->at("email") : "", c.email) << c.name;
            // Only the names asked for may come back, even when the body holds more members.
            EXPECT_EQ(fields->count("other"), 0u) << c.name;
        }
    }

    // Form fields reach the decoder already split into pairs through the context, so no body bytes
    // are given. Key folding is not the same as for JSON: the dotless i matches "email" in a JSON
    // key but not in a form key, where that field stays empty. The long s does match in a form, so
    // the password is still found.
    struct FormCase {
        const char* name;
        std::string contentType;
        http::FormValues form;
        std::string email;
        std::string password;
    } formCases[] = {
        {"urlencoded", "application/x-www-form-urlencoded", {{"email", "a@b"}, {"password", "pw"}}, "a@b", "pw"},
        {"multipart, keys in another case",
         "multipart/form-data; boundary=x",
         {{"EMAIL", "a@b"}, {"Password", "pw"}},
         "a@b",
         "pw"},
        {"repeated key: the last value",
         "application/x-www-form-urlencoded",
         {{"email", "x"}, {"email", "a@b"}, {"password", "pw"}},
         "a@b",
         "pw"},
        {"long s folds to s, dotless i does not fold",
         "application/x-www-form-urlencoded",
         {{"ema\xc4\xb1l", "a@b"}, {"pa\xc5\xbf\xc5\xbfword", "pw"}},
         "",
         "pw"},
    };
    for (const auto& c : formCases) {
        testctx::FakeCtx ctx;
        ctx.headers["content-type"] = c.contentType;
        ctx.form = c.form;
        auto fields = publicapi::DecodeBody(ctx, {"email", "password"});
        ASSERT_TRUE(fields.ok()) << c.name;
        EXPECT_EQ(fields->count("email") ? fields->at("email") : "", c.email) << c.name;
        EXPECT_EQ(fields->count("password") ? fields->at("password") : "", c.password) << c.name;
    }
}

// Decoding runs on a connection's stack, as in the server: nesting beyond the bound is refused, never a crash.
TEST(Body, DecodingByContentType) { testcoroutine::OnConnectionStack(decodingByContentType); }

struct Reply {
    int status;
    std::string body;
    // The number of Set-Cookie headers, enough to tell an untouched browser state from a full
    // clearing, which sends three.
    size_t cookies;
};

// Calls one endpoint through a member pointer on a fresh POST request, without any routing or
// guard in front of it. It also holds each reply to two common rules: the method returns success
// even when it refuses, and the body is JSON.
Reply run(const publicapi::AuthHandler& handler, errors::Status (publicapi::AuthHandler::*method)(http::Ctx&) const,
          std::string body, std::string contentType = "application/json") {
    testctx::FakeCtx c;
    c.method = "POST";
    c.headers["content-type"] = contentType;
    c.body = std::move(body);
    auto st = (handler.*method)(c);
    EXPECT_TRUE(st);
    EXPECT_EQ(c.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    return {c.status, c.responseBody, setCookies(c).size()};
}

TEST(Handlers, RefusalsBeforeTheService) {
    config::Config cfg = testConfig();
    publicapi::AuthHandler handler(nullptr, cfg);  // no service: nothing below may reach it
    using H = publicapi::AuthHandler;
    // Each row lacks just enough to stop at one check, and the replies fix the order of those
    // checks. Registration reports the names before the e-mail: the "names first" row lacks an
    // e-mail too but gets the name error. An empty string counts as missing. RefreshToken is the
    // exception for unreadable bodies: it answers that the token is required, not that the body is
    // invalid.
    struct Case {
        const char* name;
        errors::Status (H::*method)(http::Ctx&) const;
        std::string body;
        std::string contentType;
        int status;
        std::string reply;
    } cases[] = {
        {"login text/plain", &H::Login, R"({"email":"a","password":"b"})", "text/plain", 400,
         R"({"error":"error.err_invalid_body"})"},
        {"login no password", &H::Login, R"({"email":"a"})", "application/json", 400,
         R"({"error":"error.err_email_password_required"})"},
        {"login nested deeper than the stack", &H::Login, nested("arrays", 4000), "application/json", 400,
         R"({"error":"error.err_invalid_body"})"},
        {"register nested deeper than the stack", &H::Register, nested("objects", 100000), "application/json", 400,
         R"({"error":"error.err_invalid_body"})"},
        {"register names first", &H::Register, R"({"first_name":"","password":"x"})", "application/json", 400,
         R"({"error":"error.err_first_last_name_required"})"},
        {"register no last name", &H::Register, R"({"first_name":"A","email":"a","password":"x"})", "application/json",
         400, R"({"error":"error.err_first_last_name_required"})"},
        {"register no e-mail", &H::Register, R"({"first_name":"A","last_name":"B","password":"x"})", "application/json",
         400, R"({"error":"error.err_email_password_required"})"},
        {"complete no token", &H::CompleteRegistration, "{}", "application/json", 400,
         R"({"error":"error.err_token_required"})"},
        {"forgot no e-mail", &H::ForgotPassword, R"({"email":""})", "application/json", 400,
         R"({"error":"error.err_email_required"})"},
        {"forgot bad body", &H::ForgotPassword, "x", "application/json", 400, R"({"error":"error.err_invalid_body"})"},
        {"reset no password", &H::ResetPassword, R"({"token":"t"})", "application/json", 400,
         R"({"error":"error.err_token_password_required"})"},
        {"refresh nothing", &H::RefreshToken, "{}", "application/json", 400,
         R"({"error":"error.err_refresh_token_required"})"},
        {"refresh undecodable", &H::RefreshToken, "x", "text/plain", 400,
         R"({"error":"error.err_refresh_token_required"})"},
        {"me without user", &H::Me, "", "", 401, R"({"error":"error.err_not_authenticated"})"},
    };
    for (const auto& c : cases) {
        Reply r;
        // Run on a connection's stack because two rows nest thousands of levels deep and must end
        // in a reply. The lambda borrows r and c by reference, so it has to be finished before the
        // helper returns.
        testcoroutine::OnConnectionStack([&] { r = run(handler, c.method, c.body, c.contentType); });
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.reply) << c.name;
        // A refused request must leave the cookies in the browser as they are.
        EXPECT_EQ(r.cookies, 0u) << c.name;
    }
}

TEST(Handlers, LogoutWithoutCookieAndMe) {
    config::Config cfg = testConfig();
    auto service = std::make_shared<authService::AuthService>(nullptr, cfg);
    publicapi::AuthHandler handler(service, cfg);
    // The empty body would be refused as JSON by DecodeBody, yet logging out succeeds, so a client
    // needs no valid body to sign out.
    Reply r = run(handler, &publicapi::AuthHandler::Logout, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"auth.auth_logged_out_successfully"})");
    // The three clearing cookies are sent even though the request brought none, so markers left in
    // the browser go as well.
    EXPECT_EQ(r.cookies, 3u);

    testctx::FakeCtx c;
    model::UserSession session;
    session.UserID = 3;
    session.Email = "a@b";
    // The session is stored as a shared pointer to a const object. A reader of the local has to
    // ask for exactly this type, so both sides must change together.
    c.SetLocal("user", std::make_shared<const model::UserSession>(session));
    ASSERT_TRUE(handler.Me(c));
    EXPECT_EQ(c.status, 200);
    // Fields that were not filled in are written as empty strings and not left out, so a client
    // can count on every member shown here.
    EXPECT_EQ(
        c.responseBody,
        R"({"user":{"user_id":3,"email":"a@b","username":"","role":"","first_name":"","last_name":"","lang":""}})");
}

TEST(Guard, RepliesThatNeedNoCustomer) {
    config::Config cfg = testConfig();
    auto service = std::make_shared<authService::AuthService>(nullptr, cfg);
    model::Customer customer;
    customer.ID = 9;
    // The token is made by the same service the guard checks with, so its signature and expiry are
    // good. Only then does "user not found" in the last rows prove that the token itself was
    // accepted.
    std::string valid = *authService::AuthServiceTestPeer::GenerateAccessToken(*service, customer);
    auto guard = middleware::AuthMiddleware(service);

    // The header is judged before the cookie and is not a mere preference: a wrong scheme, or
    // "Bearer " with nothing after it, fails although a valid cookie is present. The scheme must
    // be spelled "Bearer" and be followed by exactly one blank. The cookie is read when there is
    // no header.
    struct Case {
        const char* name;
        std::string header;
        std::string cookie;
        int status;
        std::string reply;
    } cases[] = {
        {"lower-case scheme", "bearer " + valid, "", 401, R"({"error":"invalid authorization header format"})"},
        {"two blanks", "Bearer  " + valid, "", 401, R"({"error":"invalid authorization header format"})"},
        {"no blank", "Bearer" + valid, "", 401, R"({"error":"invalid authorization header format"})"},
        {"basic beside a valid cookie", "Basic abc", valid, 401, R"({"error":"invalid authorization header format"})"},
        {"nothing", "", "", 401, R"({"error":"authorization token required"})"},
        {"bearer and nothing", "Bearer ", valid, 401, R"({"error":"invalid or expired token"})"},
        {"bad cookie", "", "nope", 401, R"({"error":"invalid or expired token"})"},
        // Without a database the customer cannot be read.
        {"valid header", "Bearer " + valid, "", 401, R"({"error":"user not found"})"},
        {"valid cookie", "", valid, 401, R"({"error":"user not found"})"},
    };
    for (const auto& c : cases) {
        testctx::FakeCtx ctx;
        if (!c.header.empty()) ctx.headers["authorization"] = c.header;
        if (!c.cookie.empty()) ctx.cookies["access_token"] = c.cookie;
        // The guard's refusal is a written reply, so its own result is a success and the status
        // tells the outcome.
        ASSERT_TRUE(guard(ctx)) << c.name;
        EXPECT_EQ(ctx.status, c.status) << c.name;
        EXPECT_EQ(ctx.responseBody, c.reply) << c.name;
        EXPECT_EQ(ctx.nextCalls, 0) << c.name;
        // The user must be absent as well as the call to the next handler, so that later code
        // cannot take a refused request for a signed-in one.
        EXPECT_EQ(ctx.locals.count("user"), 0u) << c.name;
    }
}

}  // namespace
