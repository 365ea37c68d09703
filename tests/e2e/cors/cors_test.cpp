// The CORS allow-list over real sockets: listed origins are echoed with credentials, others get no CORS
// headers at all, preflights included.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

// Starts one server with two allowed origins and sends it a table of requests, with and without an
// Origin header. One loop serves the whole table: it builds the headers, sends the request, checks
// status and Vary, and then expects either the full set of CORS headers or none of the names
// listed here.
const char* const kCORSHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                                    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                    "Access-Control-Expose-Headers"};

TEST(CORSAllowList, ListedOriginsOnlyWithCredentials) {
    auto options = testdb::Create("e2e_cors", true);
    ASSERT_TRUE(options) << options.error().Message();
    testserver::Options serverOptions;
    serverOptions.env = testserver::DatabaseEnv(*options);
    // Entries are compared in the form browsers send: case and a trailing "/" do not matter.
    serverOptions.env.insert(serverOptions.env.end(),
                             {{"AUTH_JWT_SECRET", "e2e-cors-secret"},
                              {"CORS_ALLOWED_ORIGINS", " https://App.example.com/ , http://127.0.0.1:5173"}});
    auto server = testserver::Process::Start(serverOptions);
    ASSERT_TRUE(server) << server.error().Message();
    const uint16_t port = (*server)->Port();

    // One request and its expected reply. allowed picks the branch of header checks and is
    // independent of status: a refused origin still gets 200 from /health.
    struct Case {
        const char* method;
        const char* path;
        const char* origin;  // nullptr: no Origin header
        int status;
        bool allowed;
    };
    // Several refused origins are near misses of a listed one: port 5174 for 5173, a listed host
    // as the start of a longer one, http for https. A comparison by prefix or by host alone would
    // let them through. "null" is the text browsers send for an opaque origin, unlike nullptr.
    const Case cases[] = {
        {"GET", "/health", "https://app.example.com", 200, true},
        {"GET", "/health", "http://127.0.0.1:5173", 200, true},
        {"GET", "/health", "http://127.0.0.1:5174", 200, false},
        {"GET", "/health", "https://app.example.com.evil.test", 200, false},
        {"GET", "/health", "http://app.example.com", 200, false},
        {"GET", "/health", "null", 200, false},
        {"GET", "/health", nullptr, 200, false},
        // Error replies carry the same headers.
        {"GET", "/api/v1/public/auth/me", "https://app.example.com", 401, true},
        {"POST", "/api/v1/public/auth/me", "https://evil.test", 401, false},
        // Preflights are answered at once either way; only a listed origin can read the answer.
        {"OPTIONS", "/api/v1/public/auth/login", "https://app.example.com", 200, true},
        {"OPTIONS", "/api/v1/public/auth/login", "https://evil.test", 200, false},
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.method) + " " + c.path + " from " + (c.origin ? c.origin : "(none)");
        std::vector<std::pair<std::string, std::string>> headers;
        // A null origin must not reach a std::string, so the header is left out for it.
        if (c.origin) headers.emplace_back("Origin", c.origin);
        // An OPTIONS request counts as a CORS preflight only with Access-Control-Request-Method,
        // so these rows send what a browser would.
        if (c.origin && std::string(c.method) == "OPTIONS") {
            headers.emplace_back("Access-Control-Request-Method", "POST");
            headers.emplace_back("Access-Control-Request-Headers", "content-type");
        }
        auto r = testhttp::Request(port, c.method, c.path, headers);
        ASSERT_TRUE(r) << what << ": " << r.error().Message();
        EXPECT_EQ(r->status, c.status) << what;
        // Expected for refused origins and for no origin too: the reply depends on Origin, and a
        // cache must not hand one origin's reply to another.
        EXPECT_EQ(r->Headers("Vary"), std::vector<std::string>{"Origin"}) << what;
        if (c.allowed) {
            // Comparing the whole list also catches a doubled header, which browsers reject. The
            // value is the origin as sent, in lower case and without the slash, although the
            // configured entry reads App.example.com/.
            EXPECT_EQ(r->Headers("Access-Control-Allow-Origin"), std::vector<std::string>{c.origin}) << what;
            EXPECT_EQ(r->Header("Access-Control-Allow-Credentials"), "true") << what;
            EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << what;
            EXPECT_EQ(r->Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Request-ID") << what;
            EXPECT_EQ(r->Header("Access-Control-Expose-Headers"), "Retry-After, X-Request-ID") << what;
        } else {
            // Each name is checked by itself, so a single header left on a refused reply is named
            // in the failure.
            for (const char* name : kCORSHeaders) EXPECT_TRUE(r->Headers(name).empty()) << what << ": " << name;
        }
        if (std::string(c.method) == "OPTIONS") {
            EXPECT_EQ(r->body, "OK") << what;
        }
    }
    EXPECT_EQ((*server)->Stop(), 0);
}

}  // namespace
