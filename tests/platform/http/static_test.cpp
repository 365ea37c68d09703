/*
 * Tests static file serving by sending requests to an application whose root is a small temporary
 * directory tree. The fixture builds a new tree for each test, registers the static handler and,
 * behind it on the same pattern, a handler that answers "fallback", then starts the application.
 * The body of an answer therefore shows whether a file was served or the request was passed on.
 * The tests cover path mapping, paths that try to climb out of the root, conditional requests,
 * dates out of range and the content cache.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/http/http.hpp"
#include "tests/platform/http/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using httptest::Served;

// The stream is a temporary, so it is flushed and closed by the end of the statement and a request
// sent afterwards sees the whole content. An existing file is truncated, which lets a test replace
// a served file. A failed open is not reported here.
void WriteFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// <tmp>/secret.txt beside the served root <tmp>/root.
class StaticFiles : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep test processes running at the same time out of each
        // other's trees.
        base = fs::temp_directory_path() / ("kelt-static-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(base);
        WriteFile(base / "secret.txt", "SECRET");
        WriteFile(base / "root/index.html", "<p>index</p>");
        WriteFile(base / "root/app.js", "let a;");
        WriteFile(base / "root/sub2/index.html", "sub2 index");
        fs::create_directories(base / "root/empty-dir");
        root = (base / "root").string();

        http::StaticConfig with_cache;
        // Thirty days: 30 * 86400 = 2592000.
        with_cache.max_age_seconds = 2592000;
        s.app->Get("/assets", http::Static(root));
        s.app->Get("/*", http::Static(root, with_cache));
        s.app->Get("/*", [](http::Ctx& ctx) { return ctx.Send("fallback"); });
        s.Start();
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path base;
    std::string root;
    Served s;
};

TEST_F(StaticFiles, ServesFilesAndPassesMissingOnes) {
    struct Case {
        const char* target;
        const char* body;
        const char* type;  // nullptr: not checked
    } cases[] = {
        {"/", "<p>index</p>", "text/html; charset=utf-8"},
        {"/app.js", "let a;", "text/javascript; charset=utf-8"},
        {"/sub2", "sub2 index", nullptr},
        {"/sub2/", "sub2 index", nullptr},
        {"/./sub2//index.html", "sub2 index", nullptr},
        {"/empty-dir", "fallback", nullptr},  // a directory without its index (403) passes on
        {"/missing.css", "fallback", nullptr},
        {"/assets", "<p>index</p>", nullptr},  // an exact route maps to the root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = s.Get(c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        if (c.type != nullptr) {
            EXPECT_EQ(r.Header("Content-Type"), c.type);
        }
        // The expected body decides which headers to expect: "/app.js" needs both Cache-Control
        // and Last-Modified, "/missing.css" neither, and "/assets" only Last-Modified because its
        // route has no max age.
        bool from_file = std::string_view(c.body) != "fallback";
        EXPECT_EQ(r.Header("Cache-Control"),
                  from_file && std::string_view(c.target) != "/assets" ? "public, max-age=2592000" : "");
        EXPECT_EQ(!r.Header("Last-Modified").empty(), from_file);
    }
}

TEST_F(StaticFiles, HostilePathsNeverLeaveTheRoot) {
    const char* targets[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/%252e%252e%252fsecret.txt",  // encoded twice
        "/%25252e%25252e/secret.txt",  // encoded three times
        "/..\\secret.txt",             // backslash as separator
        "/%5c..%5csecret.txt",         // backslash produced by decoding: invalid
        "/app.js%00.txt",              // NUL: invalid
        "/%zz/app.js",                 // malformed escape: invalid
        "/sub2/../../secret.txt",
        "/assets/../secret.txt",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        auto r = s.Get(target);
        EXPECT_EQ(r.status, 200);
        // Comparing with the fallback text rules out an error answer as well as the secret: a
        // refused path is passed on like a missing file.
        EXPECT_EQ(r.body, "fallback");
    }
    // Resolved lexically inside the root, "/x/../app.js" is simply "/app.js".
    EXPECT_EQ(s.Get("/nope/%2e%2e/app.js").body, "let a;");
}

TEST_F(StaticFiles, ConditionalAndHeadRequests) {
    auto first = s.Get("/app.js");
    std::string modified = first.Header("Last-Modified");
    ASSERT_FALSE(modified.empty());
    // Sends the server's own date back unchanged, so equal times must count as not modified.
    auto again = s.Get("/app.js", {{"If-Modified-Since", modified}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    auto older = s.Get("/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(older.status, 200);
    auto head = s.Call("HEAD", "/app.js");
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length a GET would have: "let a;" is 6 bytes.
    EXPECT_EQ(head.Header("Content-Length"), "6");
    EXPECT_EQ(head.Header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(StaticFiles, DatesBeyondATimePointAreIgnored) {
    // Dates a time point cannot hold count as no If-Modified-Since at all.
    for (const char* since : {"Mon, 21 Dec 26 10:35:53 GMT", "Sat, 01 Jan 1600 00:00:00 GMT",
                              "Fri, 31 Dec 9999 23:59:59 GMT", "Sat Jan  1 00:00:00 1600"}) {
        // Signed 64-bit nanoseconds from 1970 reach only into 2262, so a year such as 9999 would
        // wrap if converted unchecked, and the comparison could go either way.
        auto r = s.Get("/app.js", {{"If-Modified-Since", since}});
        EXPECT_EQ(r.status, 200) << since;
        EXPECT_EQ(r.body, "let a;") << since;
    }
    // A file modified in 2300 has no Last-Modified and is never "not modified".
    WriteFile(base / "root/future.txt", "later");
    // 10413792000 seconds are 120530 days, which is 1 January 2300. UTIME_OMIT leaves the access
    // time alone.
    const timespec times[2] = {{0, UTIME_OMIT}, {10413792000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base / "root/future.txt").c_str(), times, 0), 0);
    // The second date is the last whole second that 64-bit nanoseconds can hold. A file time
    // clamped to that limit would match it and wrongly give 304.
    for (const char* since : {"", "Fri, 11 Apr 2262 23:47:16 GMT"}) {
        auto r = s.Get("/future.txt", {{"If-Modified-Since", since}});
        EXPECT_EQ(r.status, 200) << since;
        EXPECT_EQ(r.body, "later") << since;
        EXPECT_EQ(r.Header("Last-Modified"), "") << since;
    }
}

TEST_F(StaticFiles, ContentIsCachedForAWhile) {
    // This request fills the cache; without it the changed content would be read fresh below.
    EXPECT_EQ(s.Get("/app.js").body, "let a;");
    WriteFile(base / "root/app.js", "changed");
    fs::remove(base / "root/index.html");
    // Within the cache period the old content is served.
    EXPECT_EQ(s.Get("/app.js").body, "let a;");
}

}  // namespace
