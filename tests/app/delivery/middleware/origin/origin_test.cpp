/*
 * Checks a guard that refuses POST bodies a page can send to another site without a preflight,
 * unless the request's Origin or Referer names a source the application accepts. Each table row
 * becomes a fake request to one fixed host and runs through a shared guard; the next handler's
 * call count and the status show the outcome. A second test pins how a URL is reduced to an
 * origin.
 */
#include "app/delivery/middleware/origin/origin.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

// A request to a server reached as api.example:3000, with the front end's address and one listed origin.
struct Case {
    const char* name;
    const char* contentType;  // nullptr: none
    const char* body;
    const char* origin;   // nullptr: none
    const char* referer;  // nullptr: none
    // True when the request must reach the next handler, false when it must be answered with 403.
    bool passes;
};

const Case kCases[] = {
    // The sources that are ours: the request's own host over either scheme, the front end, the listed origin.
    {"own host", "application/x-www-form-urlencoded", "a=1", "http://api.example:3000", nullptr, true},
    {"own host behind TLS", "application/x-www-form-urlencoded", "a=1", "https://api.example:3000", nullptr, true},
    {"own host in capitals", "application/x-www-form-urlencoded", "a=1", "HTTP://API.example:3000", nullptr, true},
    {"front end", "multipart/form-data; boundary=x", "--x--", "https://portal.example", nullptr, true},
    {"front end, default port written", "text/plain", "a", "https://portal.example:443", nullptr, true},
    {"listed origin", "text/plain;charset=UTF-8", "a", "http://partner.example:8080", nullptr, true},
    // Another site, in each body a page can send without a preflight.
    {"foreign form", "application/x-www-form-urlencoded", "a=1", "https://evil.example", nullptr, false},
    {"foreign multipart", "Multipart/Form-Data; boundary=x", "--x--", "https://evil.example", nullptr, false},
    {"foreign text", " text/plain ; charset=utf-8", "{}", "https://evil.example", nullptr, false},
    {"foreign body without a type", nullptr, "{}", "https://evil.example", nullptr, false},
    {"opaque origin", "application/x-www-form-urlencoded", "a=1", "null", nullptr, false},
    {"own host on another port", "application/x-www-form-urlencoded", "a=1", "http://api.example:3001", nullptr, false},
    {"front end's host over http", "application/x-www-form-urlencoded", "a=1", "http://portal.example", nullptr, false},
    {"suffix of a listed origin", "text/plain", "a", "http://partner.example:8080.evil.example", nullptr, false},
    {"no origin at all", "application/x-www-form-urlencoded", "a=1", "evil.example", nullptr, false},
    // Without Origin the Referer speaks; Origin, when present, wins.
    {"foreign referer", "application/x-www-form-urlencoded", "a=1", nullptr, "https://evil.example/page?x=1", false},
    {"own referer", "application/x-www-form-urlencoded", "a=1", nullptr, "http://api.example:3000/sign-in", true},
    {"front end's referer", "application/x-www-form-urlencoded", "a=1", nullptr, "https://portal.example/en/login",
     true},
    {"origin before referer", "application/x-www-form-urlencoded", "a=1", "https://evil.example",
     "https://portal.example/", false},
    // What passes as before: no browser headers, bodies that need a preflight, no body at all.
    {"neither header", "application/x-www-form-urlencoded", "a=1", nullptr, nullptr, true},
    {"foreign JSON", "application/json", "{}", "https://evil.example", nullptr, true},
    {"foreign JSON with a charset", "application/json; charset=utf-8", "{}", "https://evil.example", nullptr, true},
    {"foreign, no type, no body", nullptr, "", "https://evil.example", nullptr, true},
};

TEST(SameOriginForms, RefusesBodiesSentWithoutPreflightFromOtherOrigins) {
    auto guard = middleware::SameOriginForms("https://portal.example/app", {" http://Partner.example:8080/ "});
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testctx::FakeCtx ctx;
        ctx.method = "POST";
        ctx.headers["host"] = "api.example:3000";
        // A null pointer leaves the header out entirely, which is a different case from an empty
        // or "null" value.
        if (c.contentType) ctx.headers["content-type"] = c.contentType;
        if (c.origin) ctx.headers["origin"] = c.origin;
        if (c.referer) ctx.headers["referer"] = c.referer;
        ctx.body = c.body;
        ctx.next = [](http::Ctx& next) {
            // Nothing else in this test sets 299, so finding it proves that the handler's status
            // survived the guard.
            next.Status(299);
            return errors::Ok();
        };
        // A refusal is a finished reply and not an error, so the guard returns success on both
        // paths.
        ASSERT_TRUE(guard(ctx));
        if (c.passes) {
            EXPECT_EQ(ctx.nextCalls, 1);
            EXPECT_EQ(ctx.status, 299);
        } else {
            EXPECT_EQ(ctx.nextCalls, 0);
            EXPECT_EQ(ctx.status, 403);
            EXPECT_EQ(ctx.responseBody, R"({"error":"error.err_forbidden"})");  // no language: the key
        }
    }
}

TEST(SameOriginForms, OriginsAsBrowsersSerialiseThem) {
    struct {
        const char* url;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://Portal.Example:443/en/login?x#y", "https://portal.example"},
        {"http://portal.example:80", "http://portal.example"},
        {"http://portal.example:443", "http://portal.example:443"},
        {"https://user:pw@portal.example:8443/", "https://portal.example:8443"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"http://portal.example:80.evil.example", std::nullopt},
        {"null", std::nullopt},
        {"ftp://portal.example", std::nullopt},
        {"https:portal.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(middleware::OriginOf(c.url), c.origin) << c.url;
}

}  // namespace
