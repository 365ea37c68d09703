// A real browser against the CORS allow-list: a page on another loopback origin signs in with
// fetch(..., {credentials: "include"}) and then reads /me with the cookies it got; a page on an origin
// that is not listed cannot read the answer. Headless Chromium is found on PATH (or in CHROMIUM).
//   alone: scripts/test.sh -L browser

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

// Drives a real Chromium through two pages served from this process and checks what each page's
// script could read from the API server. The page server starts first, because its port goes into
// CORS_ALLOWED_ORIGINS; then the API starts, an account is registered and confirmed, and the
// browser is launched last. Each page signs in, asks for /me and navigates to /report, whose
// handler stores the outcome under a mutex and sends the browser on to the next page. The test
// thread waits until both outcomes are in and then compares them.
extern char** environ;

namespace {

constexpr const char* kPassword = "Correct1horse";
constexpr const char* kEmail = "browser@example.com";

// Returns CHROMIUM unchecked when it is set and not empty, otherwise the first executable match on
// PATH, otherwise an empty string, which the test turns into a skip. An earlier directory beats a
// later one; within one directory chromium is tried first.
std::string findChromium() {
    if (const char* set = std::getenv("CHROMIUM"); set && *set) return set;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    // With "/a:/b" (size 5) the entries start at 0 and 3; after the last one end is 5, start
    // becomes 6 and the loop stops. An empty entry gives a bare file name, which is looked up in
    // the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        start = end + 1;
    }
    return "";
}

// Headless Chromium in a process group of its own, so that its helpers go with it.
class Browser {
  public:
    Browser(const std::string& program, const std::string& url) {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The new
        // directory gives each run a profile without cookies from an earlier one.
        std::string dirTemplate = (std::filesystem::temp_directory_path() / "kelt-browser-XXXXXX").string();
        if (::mkdtemp(dirTemplate.data()) != nullptr) profile_ = dirTemplate;
        std::vector<std::string> args = {program,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile_};
        // Chromium will not start as root with its sandbox; a normal user keeps it.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back(url);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must neither grow nor go away before
        // posix_spawn has returned. The null pointer pushed next marks the end of the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
        // lets the destructor signal the group through -pid_. The setting has no effect without
        // the POSIX_SPAWN_SETPGROUP flag.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number instead of setting errno, and after a failure the
        // pid is unspecified, so it is put back to -1 for Started() and the destructor.
        if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // Runs at the end of the test's inner block, also when a failed ASSERT leaves it early. The
    // leader is killed and reaped before the profile is removed, so it can no longer write there.
    ~Browser() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        // The error_code overload keeps a file system error from being thrown out of the
        // destructor.
        if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
    }
    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    std::string profile_;
};

// What the pages report back, by report name.
struct Reports {
    // Guards byName, which the /report handler fills while the test thread waits on it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::map<std::string, std::string>> byName;

    // Returns true once at least count different names have reported, false when limit runs out
    // first. The predicate is tested before sleeping, so a report that came in before the call is
    // not missed. A repeated name overwrites its entry and does not raise the number.
    bool WaitFor(size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return byName.size() >= count; });
    }
};

// The page's script: sign in, then /me, both with the cookies; the outcome goes to /report.
std::string page(uint16_t api, const std::string& report, const std::string& next) {
    // out gains a member after each step, so the report shows how far the script came: when the
    // login fetch throws, only error is set. Values are pasted in unescaped, so the email and
    // password must hold no quote and next no & or #.
    return "<!doctype html><html><body><script>\n"
           "const api = 'http://127.0.0.1:" +
           std::to_string(api) +
           "/api/v1/public/auth';\n"
           "async function run() {\n"
           "  const out = {};\n"
           "  try {\n"
           "    let r = await fetch(api + '/login', {method: 'POST', credentials: 'include',\n"
           "      headers: {'Content-Type': 'application/json'},\n"
           "      body: JSON.stringify({email: '" +
           std::string(kEmail) + "', password: '" + kPassword +
           "'})});\n"
           "    out.login = r.status;\n"
           "    r = await fetch(api + '/me', {credentials: 'include', headers: {'X-Request-ID': 'page-request-1'}});\n"
           "    out.me = r.status;\n"
           "    out.request_id = r.headers.get('X-Request-ID');\n"
           "    out.email = (await r.json()).user.email;\n"
           "  } catch (e) { out.error = e.name; }\n"
           "  location.href = '/report?name=" +
           report + "&next=" + next +
           "&' + new URLSearchParams(out);\n"
           "}\n"
           "run();\n"
           "</script></body></html>\n";
}

TEST(BrowserCORS, ACredentialedFrontEndOnAnotherOriginSignsInAndReadsMe) {
    std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/setup.sh installs it)";

    // The front end's own server: the pages and the reports they send back.
    Reports reports;
    http::App pages;
    // The handlers capture both ports by reference while they are still 0. They are filled in once
    // the two servers listen, which must happen before the browser asks for a page.
    uint16_t apiPort = 0;
    uint16_t pagePort = 0;
    pages.Get("/listed", [&](http::Ctx& c) {
        c.SetHeader("Content-Type", "text/html; charset=utf-8");
        // The next page comes from the same listener under the name localhost. Another host name
        // is another origin to the browser, so one server plays both the listed and the unlisted
        // front end.
        return c.Send(page(apiPort, "listed", "http://localhost:" + std::to_string(pagePort) + "/unlisted"));
    });
    pages.Get("/unlisted", [&](http::Ctx& c) {
        c.SetHeader("Content-Type", "text/html; charset=utf-8");
        return c.Send(page(apiPort, "unlisted", ""));
    });
    pages.Get("/report", [&](http::Ctx& c) {
        std::map<std::string, std::string> values;
        // The checks below rely on a key that the page did not send reading as an empty string.
        for (const char* key : {"login", "me", "email", "request_id", "error"}) values[key] = c.Query(key);
        std::string next = c.Query("next");
        {
            // The lock ends with this block, before the notification, so the woken test thread can
            // take the mutex at once.
            std::lock_guard lock(reports.mutex);
            reports.byName[c.Query("name")] = values;
        }
        reports.arrived.notify_all();
        c.SetHeader("Content-Type", "text/html; charset=utf-8");
        // Only the listed page passes a next address, so the browser goes listed, report,
        // unlisted, report and stops at "done".
        return c.Send(next.empty() ? "done" : "<script>location.href = '" + next + "';</script>");
    });
    // Port 0 lets the system pick a free port, which is known only after this call and is needed
    // for the allow-list entry.
    auto listening = pages.Listen("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().Message();
    pagePort = *listening;

    auto options = testdb::Create("e2e_browser_cors", true);
    ASSERT_TRUE(options) << options.error().Message();
    testserver::Options serverOptions;
    serverOptions.env = testserver::DatabaseEnv(*options);
    serverOptions.env.insert(serverOptions.env.end(),
                             {{"AUTH_JWT_SECRET", "e2e-browser-secret"},
                              {"AUTH_JWT_EXPIRATION", "900"},
                              {"AUTH_REFRESH_EXPIRATION", "86400"},
                              {"CORS_ALLOWED_ORIGINS", "http://127.0.0.1:" + std::to_string(pagePort)},
                              // Request ids are given and sent back with JSON logs.
                              {"LOG_FORMAT", "json"}});
    auto server = testserver::Process::Start(serverOptions);
    ASSERT_TRUE(server) << server.error().Message();
    apiPort = (*server)->Port();

    // A confirmed account to sign in with.
    std::string body = std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword +
                       R"(","confirm_password":")" + kPassword + R"(","first_name":"Ann","last_name":"Lee"})";
    auto registered = testhttp::Request(apiPort, "POST", "/api/v1/public/auth/register",
                                        {{"Content-Type", "application/json"}}, body);
    ASSERT_TRUE(registered && registered->status == 201);
    auto db = sql::DB::Open(*options);
    ASSERT_TRUE(db);
    // The confirmation token is read straight from the customer row, so the test needs no mail to
    // finish the registration.
    auto token =
        (*db)->First("SELECT email_verification_token FROM kelt_customers WHERE email = ?", {std::string(kEmail)});
    ASSERT_TRUE(token);
    auto confirmed =
        testhttp::Request(apiPort, "POST", "/api/v1/public/auth/complete-registration",
                          {{"Content-Type", "application/json"}}, R"({"token":")" + token->String(0) + R"("})");
    ASSERT_TRUE(confirmed && confirmed->status == 201);

    {
        Browser browser(chromium, "http://127.0.0.1:" + std::to_string(pagePort) + "/listed");
        ASSERT_TRUE(browser.Started());
        // A limit for a browser that never reports, not a measure of anything.
        ASSERT_TRUE(reports.WaitFor(2, std::chrono::seconds(90))) << "the pages did not report back";
    }
    // Read without the mutex: both reports are in and the browser has been destroyed, so no page
    // is left to send another.
    auto listed = reports.byName["listed"];
    EXPECT_EQ(listed["error"], "");
    EXPECT_EQ(listed["login"], "200");
    EXPECT_EQ(listed["me"], "200") << "the cookies of the sign-in went with /me";
    EXPECT_EQ(listed["email"], kEmail);
    // Sending this header needs Access-Control-Allow-Headers, and reading it in the script needs
    // Access-Control-Expose-Headers; without the latter the page would report "null".
    EXPECT_EQ(listed["request_id"], "page-request-1") << "the page may send its request id and read it back";
    // localhost is another origin than 127.0.0.1 and not listed: the browser refuses to hand over the answer.
    auto unlisted = reports.byName["unlisted"];
    // fetch rejects with a TypeError when the CORS check fails. A JSON content type makes the
    // login need a preflight, so the script already stops there and login stays unset.
    EXPECT_EQ(unlisted["error"], "TypeError");
    EXPECT_EQ(unlisted["login"], "");

    EXPECT_EQ((*server)->Stop(), 0);
    (void)pages.Shutdown(std::chrono::seconds(5));
}

}  // namespace
