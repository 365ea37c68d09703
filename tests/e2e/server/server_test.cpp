// The server binary over real sockets: the middleware chain, the error replies, the front-end files,
// the documentation routes, the command line and the lifecycle from start to a clean exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string readSourceFile(const std::string& relative) {
    std::ifstream in(std::filesystem::path(testserver::SourceDir()) / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Database settings that point at a loopback port and at a login that does not exist.
Env databaseAt(uint16_t port) {
    return {{"DB_HOST", "127.0.0.1"},
            {"DB_PORT", std::to_string(port)},
            {"DB_USER", "nobody"},
            {"DB_PASSWORD", "wrong"},
            {"DB_NAME", "absent"}};
}

// Settings under which the database connection fails at once: nothing listens on the port.
Env unreachableDatabase() { return databaseAt(testserver::FreePort()); }

using testserver::SilentListener;

testserver::Options options(Env env, std::vector<std::string> args = {}, bool wait_until_listening = true) {
    testserver::Options o;
    o.env = std::move(env);
    o.args = std::move(args);
    o.wait_until_listening = wait_until_listening;
    return o;
}

testhttp::Response mustRequest(uint16_t port, std::string_view method, std::string_view target,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::string_view body = {}) {
    auto r = testhttp::Request(port, method, target, std::move(headers), body);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r.value() : testhttp::Response{};
}

void expectCORSHeaders(const testhttp::Response& r, const std::string& what) {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization") << what;
    EXPECT_TRUE(r.Headers("Access-Control-Expose-Headers").empty()) << what;
}

// The request-log lines (standard output) of one method and path.
std::vector<std::string> logLines(const std::string& out, const std::string& method, const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("| " + method + " ") != std::string::npos && line.find("| " + path + " ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// One server with a real (empty) database shared by the tests that only talk HTTP to it.
class ServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto db = testdb::Create("e2e_server");
        ASSERT_TRUE(db.ok()) << db.error().Message();
        auto p = testserver::Process::Start(options(testserver::DatabaseEnv(db.value())));
        ASSERT_TRUE(p.ok()) << p.error().Message();
        server_ = p.value().release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr); }
    static uint16_t port() { return server_->Port(); }

    // Standard output once the lines of the requests answered so far are written: they come before the
    // line of a request made now to a path of its own.
    static std::string settledStdout() {
        static int marks = 0;
        const std::string path = "/log-mark-" + std::to_string(++marks);
        mustRequest(port(), "GET", path);
        EXPECT_TRUE(server_->WaitForStdout("| " + path + " ")) << server_->Stdout();
        return server_->Stdout();
    }

    static testserver::Process* server_;
};
testserver::Process* ServerTest::server_ = nullptr;

TEST_F(ServerTest, OptionsIsAnsweredByCORSOnAnyPath) {
    for (const char* path : {"/", "/health", "/api/v1/restricted/anything", "/no/such/path"}) {
        auto r = mustRequest(port(), "OPTIONS", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "OK") << path;
        expectCORSHeaders(r, path);
    }
    const std::string out = settledStdout();
    EXPECT_FALSE(logLines(out, "OPTIONS", "/no/such/path").empty()) << out;
}

TEST_F(ServerTest, WrongMethodIs405WithAllowAndCORS) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        for (const char* path : {"/health", "/api/v1/no-such-route"}) {
            auto r = mustRequest(port(), method, path);
            std::string what = std::string(method) + " " + path;
            EXPECT_EQ(r.status, 405) << what;
            EXPECT_EQ(r.body, R"({"error":"Method Not Allowed"})") << what;
            EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << what;
            EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << what;
            expectCORSHeaders(r, what);
        }
    }
}

TEST_F(ServerTest, UnknownMethodIs501BeforeAnyMiddleware) {
    auto r = mustRequest(port(), "PROPFIND", "/health");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "Not Implemented");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
    // The line of a request made after it is written, so the missing line is no delay.
    const std::string out = settledStdout();
    EXPECT_EQ(out.find("PROPFIND"), std::string::npos) << out;
}

TEST_F(ServerTest, OversizedHeadAndBodyAreRefused) {
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(5000, 'a') + "\r\n\r\n";
    auto big_head = testhttp::Raw(port(), head);
    ASSERT_TRUE(big_head.ok()) << big_head.error().Message();
    EXPECT_EQ(big_head->status, 431);
    EXPECT_EQ(big_head->body, R"({"error":"Request Header Fields Too Large"})");

    std::string body(5 * 1024 * 1024, 'x');
    auto big_body = testhttp::Request(port(), "POST", "/health", {{"Content-Type", "text/plain"}}, body);
    ASSERT_TRUE(big_body.ok()) << big_body.error().Message();
    EXPECT_EQ(big_body->status, 413);
    EXPECT_EQ(big_body->body, R"({"error":"Request Entity Too Large"})");
}

// One anonymous request nested deeper than a connection's stack could follow is refused like any bad body,
// on every route that decodes one, and the server serves on.
TEST_F(ServerTest, DeeplyNestedBodiesAreRefused) {
    auto nested = [](size_t levels) {
        std::string open, close;
        for (size_t i = 0; i < levels; ++i) {
            open += i % 2 == 0 ? "[" : R"({"a":)";
            close.insert(0, i % 2 == 0 ? "]" : "}");
        }
        return R"({"x":)" + open + "0" + close + R"(,"email":"a@b","password":"p"})";
    };
    for (const char* route :
         {"login", "register", "forgot-password", "reset-password", "complete-registration", "refresh"}) {
        for (size_t levels : {4000, 100000}) {
            std::string what = std::string(route) + ", " + std::to_string(levels) + " levels";
            auto r = testhttp::Request(port(), "POST", std::string("/api/v1/public/auth/") + route,
                                       {{"Content-Type", "application/json"}}, nested(levels));
            ASSERT_TRUE(r.ok()) << what << ": " << r.error().Message();
            EXPECT_EQ(r->status, 400) << what;
            if (std::string_view(route) == "login") {
                EXPECT_EQ(r->body, R"({"error":"error.err_invalid_body"})");
            }
        }
    }
    EXPECT_EQ(mustRequest(port(), "GET", "/health").status, 200);
}

TEST_F(ServerTest, RequestWithoutATrustedBodyLengthEndsTheConnection) {
    // The body holds a second request: a server that lost track of the body's end would run it.
    struct Case {
        const char* coding;
        int status;
        const char* body;
    } cases[] = {
        {"xchunked", 400, R"({"error":"Bad Request"})"},
        {"gzip, chunked", 501, R"({"error":"Not Implemented"})"},
    };
    for (const auto& c : cases) {
        auto conn = testhttp::Connection::Open(port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->Send(std::string("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + c.coding +
                               "\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                        .ok());
        auto r = conn->Read();
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->status, c.status) << c.coding;
        EXPECT_EQ(r->body, c.body) << c.coding;
        EXPECT_EQ(r->Header("Connection"), "close") << c.coding;
        EXPECT_FALSE(conn->Read().ok()) << c.coding << ": the hidden request was answered";
    }
}

TEST_F(ServerTest, HealthAnswersWithTheDefaults) {
    for (const char* path : {"/health", "/HEALTH/", "/health?x=1"}) {
        auto r = mustRequest(port(), "GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, R"({"app":"Torvel Manager","status":"ok","version":"1.0.0"})") << path;
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << path;
        expectCORSHeaders(r, path);
    }
}

TEST_F(ServerTest, FrontEndFilesAndSinglePageFallback) {
    const std::string index = readSourceFile("assets/public/dist/index.html");
    ASSERT_FALSE(index.empty());
    struct Case {
        const char* path;
        const char* cache_control;
    };
    for (const Case& c :
         {Case{"/", "public, max-age=2592000"}, Case{"/index.html", "public, max-age=2592000"},
          Case{"/some/client/route", ""}, Case{"/api/v1/no-such-route", ""}, Case{"/api/v1/public/unknown", ""}}) {
        auto r = mustRequest(port(), "GET", c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, index) << c.path;
        EXPECT_EQ(r.Header("Cache-Control"), c.cache_control) << c.path;
        EXPECT_EQ(r.Header("Content-Type").rfind("text/html", 0), 0u) << c.path;
    }

    // A file of the first root, with its caching and a conditional request for it.
    auto icon = mustRequest(port(), "GET", "/img/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body, readSourceFile("assets/public/img/favicon.ico"));
    EXPECT_EQ(icon.Header("Cache-Control"), "public, max-age=2592000");
    ASSERT_NE(icon.Header("Last-Modified"), "");
    auto again = mustRequest(port(), "GET", "/img/favicon.ico", {{"If-Modified-Since", icon.Header("Last-Modified")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // A date no time point can hold is no condition at all.
    auto ancient =
        mustRequest(port(), "GET", "/img/favicon.ico", {{"If-Modified-Since", "Sat, 01 Jan 1600 00:00:00 GMT"}});
    EXPECT_EQ(ancient.status, 200);
    EXPECT_EQ(ancient.body, icon.body);
}

TEST_F(ServerTest, EncodedDotDotNeverLeavesTheRoot) {
    const std::string index = readSourceFile("assets/public/dist/index.html");
    // assets/public/../../CMakeLists.txt would be the checkout's top-level build file.
    for (const char* path :
         {"/../../CMakeLists.txt", "/%2e%2e/%2e%2e/CMakeLists.txt", "/%2E%2E%2F%2E%2E%2FCMakeLists.txt",
          "/%252e%252e/%252e%252e/CMakeLists.txt", "/..%5c..%5cCMakeLists.txt", "/img/..%2f..%2f..%2fCMakeLists.txt",
          "/%2e%2e/%00/CMakeLists.txt", "/%zz/CMakeLists.txt"}) {
        auto r = mustRequest(port(), "GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, index) << path;
        EXPECT_EQ(r.body.find("cmake_minimum_required"), std::string::npos) << path;
    }
}

TEST_F(ServerTest, IconAndDocumentation) {
    auto icon = mustRequest(port(), "GET", "/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body, readSourceFile("assets/public/img/favicon.ico"));
    EXPECT_EQ(icon.Header("Cache-Control"), "");

    auto swagger = mustRequest(port(), "GET", "/swagger");
    EXPECT_EQ(swagger.status, 302);
    EXPECT_EQ(swagger.Header("Location"), "/swagger/index.html");
    EXPECT_EQ(swagger.body, "");

    auto page = mustRequest(port(), "GET", "/swagger/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html");
    EXPECT_EQ(page.body.rfind("\n<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.body.find("<title>API Documentation</title>"), std::string::npos);
    EXPECT_NE(page.body.find("swagger-ui/5.11.0/swagger-ui-bundle.js"), std::string::npos);
    EXPECT_NE(page.body.find("url: \"/openapi.json\""), std::string::npos);

    auto doc = mustRequest(port(), "GET", "/openapi.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.Header("Content-Type"), "application/json");
    boost::system::error_code ec;
    auto parsed = boost::json::parse(doc.body, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parsed.at("openapi"), "3.0.3");

    auto head = testhttp::Raw(port(), "HEAD /openapi.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
    ASSERT_TRUE(head.ok()) << head.error().Message();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "application/json");
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(doc.body.size()));
    EXPECT_EQ(head->body, "");

    auto assets = mustRequest(port(), "GET", "/swagger/assets");
    EXPECT_EQ(assets.status, 200);
    EXPECT_EQ(assets.body, readSourceFile("app/api/swagger/assets/index.html"));
}

TEST_F(ServerTest, RequestLogLineLayout) {
    mustRequest(port(), "GET", "/health?layout=1");
    mustRequest(port(), "POST", "/health");
    const std::string out = settledStdout();

    // time | status(3) | duration(13) | ip(15) | method(7) | path padded to W>=15, one blank [| error]
    const std::regex layout(R"(^\d\d:\d\d:\d\d \| (.{3}) \| ([^|]+) \| (.{15}) \| (.{7}) \| (/health *) ( \| .*)?$)");
    auto get_lines = logLines(out, "GET", "/health");
    ASSERT_FALSE(get_lines.empty()) << out;
    std::smatch m;
    const std::string get_line = get_lines.back();
    ASSERT_TRUE(std::regex_match(get_line, m, layout)) << get_line;
    EXPECT_EQ(m[1].str(), "200");
    // The duration column is 13 characters wide; "µ" takes two bytes.
    const std::string duration = m[2].str();
    const auto characters = std::count_if(duration.begin(), duration.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    EXPECT_EQ(characters, 13) << duration;
    EXPECT_TRUE(std::regex_match(duration, std::regex(R"( *[0-9.hms]+(ns|µs|ms|s))"))) << duration;
    EXPECT_EQ(m[3].str(), "      127.0.0.1");
    EXPECT_EQ(m[4].str(), "GET    ");
    EXPECT_GE(m[5].str().size(), 15u + 1u) << "path padded to at least 15, then one blank";
    EXPECT_FALSE(m[6].matched);
    const size_t path_width = m[5].length();

    auto post_lines = logLines(out, "POST", "/health");
    ASSERT_FALSE(post_lines.empty()) << out;
    ASSERT_TRUE(std::regex_match(post_lines.back(), m, layout)) << post_lines.back();
    EXPECT_EQ(m[1].str(), "405");
    EXPECT_EQ(m[4].str(), "POST   ");
    EXPECT_EQ(m[5].length(), path_width) << "the path column has one width";
    EXPECT_EQ(m[6].str(), " | Method Not Allowed");
}

// Opens a connection and sends a request whose body is only half there; true once the server has read its head
// and waits for the body (it then holds the body's room in the budget).
bool startHalfARequest(uint16_t port, std::optional<testhttp::Connection>& conn) {
    auto opened = testhttp::Connection::Open(port);
    if (!opened.ok() || !opened->Send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello").ok()) {
        return false;
    }
    conn.emplace(std::move(*opened));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto scrape = testhttp::Request(port, "GET", "/metrics");
        if (scrape.ok() && testserver::Metric(scrape->body, "kelt_http_body_budget_bytes") == 10) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Env withMetrics(Env env) {
    env.emplace_back("METRICS_ENABLED", "true");
    return env;
}

// A request still arriving when SIGTERM comes is served to the end before the process exits.
TEST(ServerLifecycle, StopSignalLetsARunningRequestFinish) {
    auto p = testserver::Process::Start(options(withMetrics(unreachableDatabase())));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto& server = *p.value();

    std::optional<testhttp::Connection> conn;
    ASSERT_TRUE(startHalfARequest(server.Port(), conn));

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForStderr("Shutting down server...")) << server.Stderr();
    // Room for a wrong exit to happen before the rest of the body comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server.Running()) << "exited with the request still open";
    ASSERT_TRUE(conn->Send("world").ok());
    auto r = conn->Read();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"app":"Torvel Manager","status":"ok","version":"1.0.0"})");

    EXPECT_EQ(server.Wait(), 0) << server.Stderr();
    const std::string err = server.Stderr();
    EXPECT_NE(err.find("Server exited cleanly"), std::string::npos) << err;
    EXPECT_EQ(err.find("Shutdown error:"), std::string::npos) << err;
}

// A request that never completes holds the shutdown until its limit: the process then exits with 1.
TEST(ServerLifecycle, ShutdownLimitEndsWithStatusOne) {
    auto p = testserver::Process::Start(options(withMetrics(unreachableDatabase())));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto& server = *p.value();
    std::optional<testhttp::Connection> conn;
    ASSERT_TRUE(startHalfARequest(server.Port(), conn));

    EXPECT_EQ(server.Stop(SIGTERM), 1) << server.Stderr();
    const std::string err = server.Stderr();
    EXPECT_NE(err.find(" Shutdown error:context deadline exceeded\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Server exited cleanly"), std::string::npos) << err;
}

// Without a database the server starts anyway, on the configured port, and answers what needs none.
TEST(ServerLifecycle, StartsWithoutDatabaseOnTheConfiguredPort) {
    const uint16_t port = testserver::FreePort();
    Env env = unreachableDatabase();
    env.emplace_back("SERVER_PORT", std::to_string(port));
    auto p = testserver::Process::Start(options(env));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto& server = *p.value();
    EXPECT_EQ(server.Port(), port);
    const std::vector<uint16_t> listening = testserver::ListeningPorts(server.Pid());
    EXPECT_FALSE(listening.empty());
    for (uint16_t each : listening) EXPECT_EQ(each, port);  // one acceptor per loop, all on the one port

    auto r = mustRequest(port, "GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"app":"Torvel Manager","status":"ok","version":"1.0.0"})");

    const std::string err = server.Stderr();
    const std::string address = "0.0.0.0:" + std::to_string(port);
    EXPECT_NE(err.find("ERROR ⚠️ No connection to database was possible to establish"), std::string::npos) << err;
    EXPECT_NE(err.find(" Starting server on " + address + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" Swagger UI available at http://" + address + "/swagger/index.html\n"), std::string::npos);
    EXPECT_NE(err.find(" OpenAPI JSON available at http://" + address + "/openapi.json\n"), std::string::npos);
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Stderr();
}

// A directory of the test's own that is removed with it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelt-assets-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    void Write(const std::string& relative, const std::string& content) const {
        const auto file = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

  private:
    std::string path_;
};

// A working directory without the front end, the icon or the documentation assets, and an ASSETS_DIR
// without them: the errors name the files as seen from the assets directory, never where it lies.
TEST(ServerLifecycle, MissingFilesGiveJSONErrors) {
    TempDir empty;
    ASSERT_FALSE(empty.Path().empty());
    for (const std::string& assets_dir : {std::string(), empty.Path()}) {
        Env env = unreachableDatabase();
        if (!assets_dir.empty()) env.emplace_back("ASSETS_DIR", assets_dir);
        testserver::Options o = options(env);
        o.with_assets = false;
        auto p = testserver::Process::Start(o);
        ASSERT_TRUE(p.ok()) << p.error().Message();
        const uint16_t port = p.value()->Port();

        struct Case {
            const char* path;
            const char* body;
        };
        for (const Case& c :
             {Case{"/some/client/route", R"({"error":"sendfile: file ./assets/public/dist/index.html not found"})"},
              Case{"/", R"({"error":"sendfile: file ./assets/public/dist/index.html not found"})"},
              Case{"/swagger/assets", R"({"error":"sendfile: file ./assets/public/dist/index.html not found"})"},
              Case{"/swagger-ui/5.11.0/swagger-ui.css",
                   R"({"error":"sendfile: file ./assets/public/dist/index.html not found"})"},
              Case{"/favicon.ico", R"({"error":"sendfile: file img/favicon.ico not found"})"}}) {
            const std::string what = std::string(c.path) + " with ASSETS_DIR=" + assets_dir;
            auto r = mustRequest(port, "GET", c.path);
            EXPECT_EQ(r.status, 404) << what;
            EXPECT_EQ(r.body, c.body) << what;
            EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << what;
            expectCORSHeaders(r, what);
        }
        EXPECT_EQ(mustRequest(port, "GET", "/health").status, 200);
        EXPECT_EQ(p.value()->Stop(), 0);
    }
}

// An installed server's files lie in ASSETS_DIR, not in its working directory. The documentation page
// loads the viewer from this server once its files are there, and from the CDN until then.
TEST(ServerLifecycle, AssetsDirHoldsTheFilesAndTheDocumentationViewer) {
    TempDir assets;
    ASSERT_FALSE(assets.Path().empty());
    assets.Write("assets/public/dist/index.html", "<p>front end</p>");
    assets.Write("assets/public/img/favicon.ico", "icon");
    assets.Write("app/api/swagger/assets/index.html", "<p>documentation assets</p>");
    Env env = unreachableDatabase();
    env.emplace_back("ASSETS_DIR", assets.Path());
    testserver::Options o = options(env);
    o.with_assets = false;
    auto p = testserver::Process::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    const uint16_t port = p.value()->Port();

    EXPECT_EQ(mustRequest(port, "GET", "/some/client/route").body, "<p>front end</p>");
    EXPECT_EQ(mustRequest(port, "GET", "/favicon.ico").body, "icon");
    EXPECT_EQ(mustRequest(port, "GET", "/swagger/assets").body, "<p>documentation assets</p>");

    const std::string cdn = "https://cdnjs.cloudflare.com/ajax/libs/swagger-ui/5.11.0/";
    auto page = mustRequest(port, "GET", "/swagger/index.html");
    EXPECT_NE(page.body.find("href=\"" + cdn + "swagger-ui.css\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("src=\"" + cdn + "swagger-ui-bundle.js\""), std::string::npos);
    EXPECT_NE(page.body.find("src=\"" + cdn + "swagger-ui-standalone-preset.js\""), std::string::npos);

    // Two of the three files are not enough.
    assets.Write("assets/swagger-ui/5.11.0/swagger-ui.css", "/* css */");
    assets.Write("assets/swagger-ui/5.11.0/swagger-ui-bundle.js", "// bundle");
    EXPECT_NE(mustRequest(port, "GET", "/swagger/index.html").body.find(cdn), std::string::npos);

    assets.Write("assets/swagger-ui/5.11.0/swagger-ui-standalone-preset.js", "// preset");
    auto local = mustRequest(port, "GET", "/swagger/index.html");
    EXPECT_EQ(local.Header("Content-Type"), "text/html");
    EXPECT_EQ(local.body.find("https://"), std::string::npos) << local.body;
    // The page differs from the CDN one in the three addresses only.
    std::string expected = page.body;
    for (size_t at; (at = expected.find(cdn)) != std::string::npos;) {
        expected.replace(at, cdn.size(), "/swagger-ui/5.11.0/");
    }
    EXPECT_EQ(local.body, expected);

    struct Case {
        const char* path;
        const char* body;
        const char* type_prefix;
    };
    for (const Case& c : {Case{"/swagger-ui/5.11.0/swagger-ui.css", "/* css */", "text/css"},
                          Case{"/swagger-ui/5.11.0/swagger-ui-bundle.js", "// bundle", "text/javascript"},
                          Case{"/swagger-ui/5.11.0/swagger-ui-standalone-preset.js", "// preset", "text/javascript"}}) {
        auto r = mustRequest(port, "GET", c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.Header("Content-Type").rfind(c.type_prefix, 0), 0u) << c.path << ": " << r.Header("Content-Type");
        EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=2592000") << c.path;
    }
    // Other paths there end in the front end as before; nothing outside the viewer's directory is reached.
    for (const char* path : {"/swagger-ui/5.11.0/absent.js", "/swagger-ui/%2e%2e/public/img/favicon.ico"}) {
        auto r = mustRequest(port, "GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "<p>front end</p>") << path;
    }
    EXPECT_EQ(p.value()->Stop(), 0);
}

// Under a low descriptor limit, one client that opens connections and keeps them idle does not lock others
// out: the longest-idle connections make room, and a request under way is left alone.
TEST(ServerLifecycle, IdleConnectionsMakeRoomUnderALowDescriptorLimit) {
    constexpr int kDescriptors = 600;  // far fewer connections than the clients below open
    constexpr int kClients = 500;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < kDescriptors || own.rlim_cur < kClients + 64)
        GTEST_SKIP() << "the descriptor limit is too low for this test";
    // Soft and hard limit both, so that the server cannot raise its own.
    TempDir bin;
    bin.Write("limited", "#!/bin/sh\nulimit -n " + std::to_string(kDescriptors) + " || exit 1\nexec " +
                             testserver::Quoted(testserver::BuildDir() + "/app/cmd/kelt-server") + " \"$@\"\n");
    const std::string wrapper = bin.Path() + "/limited";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    Env env = unreachableDatabase();
    env.emplace_back("METRICS_ENABLED", "true");
    auto o = options(env);
    o.binary = wrapper;
    auto p = testserver::Process::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto& server = *p.value();

    auto serves = [](testhttp::Connection& connection) {
        if (!connection.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").ok()) return false;
        auto reply = connection.Read();
        return reply.ok() && reply->status == 200;
    };
    auto head = testhttp::Connection::Open(server.Port());
    ASSERT_TRUE(head.ok()) << head.error().Message();
    ASSERT_TRUE(head->Send("GET /health HTTP/1.1\r\nHo").ok());
    std::vector<testhttp::Connection> idle;
    for (int i = 0; i < kClients; ++i) {
        auto connection = testhttp::Connection::Open(server.Port());
        ASSERT_TRUE(connection.ok()) << connection.error().Message();
        idle.push_back(std::move(*connection));
        ASSERT_TRUE(serves(idle.back())) << "client " << i << " of " << kClients;
    }
    EXPECT_FALSE(serves(idle.front())) << "the longest-idle connection made room";
    EXPECT_TRUE(serves(idle.back()));

    ASSERT_TRUE(head->Send("st: x\r\n\r\n").ok());
    auto reply = head->Read();
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->status, 200);
    auto metrics = mustRequest(server.Port(), "GET", "/metrics");
    std::smatch closed;
    ASSERT_TRUE(std::regex_search(metrics.body, closed, std::regex("\nkelt_http_idle_connections_closed_total (\\d+)")))
        << metrics.body;
    // The table holds the limit less 256 kept back; every connection beyond it, the scrape's too, closed one.
    EXPECT_EQ(std::stoi(closed[1].str()), 1 + kClients + 1 - (kDescriptors - 256));
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

// A port already taken: the listener fails, the process stays up until the signal and exits cleanly.
TEST(ServerLifecycle, ListenerFailureKeepsTheProcessUntilTheSignal) {
    SilentListener taken;
    ASSERT_NE(taken.Port(), 0);

    Env env = unreachableDatabase();
    env.emplace_back("SERVER_PORT", std::to_string(taken.Port()));
    auto p = testserver::Process::Start(options(env, {}, false));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto& server = *p.value();
    EXPECT_TRUE(server.WaitForStderr("Server stopped: ")) << server.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
    EXPECT_NE(server.Stderr().find("Server exited cleanly"), std::string::npos) << server.Stderr();
}

// A server section that fails to convert leaves the port at 0 and the host empty, which would listen on a
// random port of every interface; it takes the path of a listener that cannot be opened instead.
TEST(ServerLifecycle, AServerSectionThatFailsToConvertOpensNoListener) {
    for (const char* port : {"abc", "3000 "}) {
        SCOPED_TRACE(std::string("SERVER_PORT=\"") + port + "\"");
        Env env = unreachableDatabase();
        env.insert(env.end(), {{"SERVER_HOST", "127.0.0.1"}, {"SERVER_PORT", port}});
        auto p = testserver::Process::Start(options(env, {}, false));
        ASSERT_TRUE(p.ok()) << p.error().Message();
        auto& server = *p.value();
        EXPECT_TRUE(server.WaitForStderr(
            std::string(" Server stopped: no listener, the server settings did not load: env SERVER_PORT: invalid "
                        "integer \"") +
            port + "\"\n"))
            << server.Stderr();
        EXPECT_EQ(testserver::ListeningPorts(server.Pid()), std::vector<uint16_t>{});
        EXPECT_TRUE(server.Running());
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
        EXPECT_NE(server.Stderr().find("Server exited cleanly"), std::string::npos) << server.Stderr();
    }
}

// A secret anyone can guess lets anyone sign a session for any user: a production start refuses it, before
// it opens the database; other environments start and log it.
TEST(ServerLifecycle, AGuessableSecretRefusesAProductionStart) {
    const std::string refused =
        ": not starting with APP_ENVIRONMENT=production; set a random value of at least 32 bytes";
    struct Case {
        std::string environment;
        std::string secret;
        int status;
        std::string logged;  // empty: no line about the secret
    };
    const std::vector<Case> cases = {
        {"production", "", 1, "ERROR AUTH_JWT_SECRET is empty" + refused},
        {"production", "CHANGE_ME", 1, "ERROR AUTH_JWT_SECRET is shorter than 32 bytes" + refused},
        {"production", "CHANGE_ME_CHANGE_ME_CHANGE_ME_CHANGE_ME", 1,
         "ERROR AUTH_JWT_SECRET is a placeholder (such as CHANGE_ME), not a random value" + refused},
        {"development", "CHANGE_ME", 0,
         "ERROR AUTH_JWT_SECRET is shorter than 32 bytes: anyone who guesses it can sign access tokens for any user\n"},
        {"production", "9d3c0e7a41b85f26c3e19a0d7b4f5e28a6c1d9e03b7f4a52", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment + " with \"" + c.secret + "\"");
        Env env = unreachableDatabase();
        env.insert(env.end(), {{"APP_ENVIRONMENT", c.environment}, {"AUTH_JWT_SECRET", c.secret}});
        auto p = testserver::Process::Start(options(env, {}, c.status == 0));
        ASSERT_TRUE(p.ok()) << p.error().Message();
        auto& server = *p.value();
        if (c.status == 0) {
            EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
        } else {
            ASSERT_TRUE(server.WaitForExit(std::chrono::seconds(60))) << "started; stderr:\n" << server.Stderr();
            EXPECT_EQ(server.Wait(), c.status) << server.Stderr();
        }
        const std::string err = server.Stderr();
        if (c.logged.empty()) {
            EXPECT_EQ(err.find("AUTH_JWT_SECRET"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(c.logged), std::string::npos) << err;
        }
        if (c.status != 0) {
            EXPECT_EQ(err.find("No connection to database"), std::string::npos) << err;
            EXPECT_EQ(err.find("Starting server"), std::string::npos) << err;
        }
    }
}

// A database port that accepts and never greets holds start-up in the handshake, which has no time limit:
// the log says every few seconds that it waits, and where; a stop signal ends the process with the signal's
// default action.
TEST(ServerLifecycle, StopSignalDuringStartUpEndsTheProcess) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        SilentListener database;
        ASSERT_NE(database.Port(), 0);
        auto p = testserver::Process::Start(options(databaseAt(database.Port()), {}, false));
        ASSERT_TRUE(p.ok()) << p.error().Message();
        auto& server = *p.value();
        ASSERT_TRUE(database.AcceptOne(std::chrono::seconds(60))) << server.Stderr();
        if (signal == SIGTERM) {
            EXPECT_TRUE(server.WaitForStderr("WARN still waiting for the database address=127.0.0.1:" +
                                                 std::to_string(database.Port()) + " database=absent waited=",
                                             std::chrono::seconds(60)))
                << server.Stderr();
        }

        server.Signal(signal);
        if (!server.WaitForExit(std::chrono::seconds(60))) {
            server.Signal(SIGKILL);
            server.Wait();
            FAIL() << "still running after the stop signal; stderr:\n" << server.Stderr();
        }
        EXPECT_EQ(server.Wait(), 128 + signal) << server.Stderr();
        EXPECT_EQ(server.Stderr().find("Starting server"), std::string::npos) << server.Stderr();
    }
}

// The version and the usage never wait on the database, not even on one that accepts and never answers.
TEST(CommandLine, VersionAndUsageNeverTouchTheDatabase) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> expected;  // texts standard error must hold
    };
    const std::vector<Case> cases = {
        {{"-version"}, 0, {"Version: "}},
        {{"-h"},
         0,
         {"  -check\n", "  -h, -help\n", "  -version\n", "environment variable",
          "\"Configuration reference\" in the README"}},
        {{"-x"}, 2, {"flag provided but not defined: -x\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        SilentListener database;
        ASSERT_NE(database.Port(), 0);
        auto p = testserver::Process::Start(options(databaseAt(database.Port()), c.args, false));
        ASSERT_TRUE(p.ok()) << p.error().Message();
        auto& process = *p.value();
        ASSERT_TRUE(process.WaitForExit(std::chrono::seconds(30))) << "still waiting; stderr:\n" << process.Stderr();
        EXPECT_EQ(process.Wait(), c.status) << process.Stderr();
        for (const std::string& text : c.expected) EXPECT_NE(process.Stderr().find(text), std::string::npos) << text;
        EXPECT_FALSE(database.AcceptOne(std::chrono::milliseconds(0))) << "it connected to the database";
    }
}

TEST(CommandLine, OptionsAndExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* expected;  // text standard error must hold
    };
    const std::vector<Case> cases = {
        {{"-version"}, 0, "Version: "},
        {{"--version"}, 0, "Version: "},
        {{"-version=true"}, 0, "Version: "},
        {{"-h"}, 0, "Usage of "},
        {{"--help"}, 0, "  -version\n    \tShow version information\n"},
        {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
        {{"-version", "--port=1"}, 2, "flag provided but not defined: -port\n"},
        {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
    };
    for (const Case& c : cases) {
        std::string what = c.args.front();
        auto p = testserver::Process::Start(options(unreachableDatabase(), c.args, false));
        ASSERT_TRUE(p.ok()) << p.error().Message();
        EXPECT_EQ(p.value()->Wait(), c.status) << what << "\n" << p.value()->Stderr();
        const std::string err = p.value()->Stderr();
        EXPECT_NE(err.find(c.expected), std::string::npos) << what << "\n" << err;
        EXPECT_EQ(err.find("Starting server"), std::string::npos) << what;
    }

    // The version text: three labelled lines, the first after the log's date and time.
    auto p = testserver::Process::Start(options(unreachableDatabase(), {"-version"}, false));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.value()->Wait(), 0);
    const std::regex text(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Version: [^\n]*\nCommit: [^\n]*\nBuild Date: [^\n]+\n)");
    EXPECT_TRUE(std::regex_search(p.value()->Stderr(), text)) << p.value()->Stderr();
}

}  // namespace
