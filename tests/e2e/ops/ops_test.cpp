// The operators' side of the real binary over real sockets: readiness following the database, the
// metrics scrape, the JSON logs with request ids, and a log reader that stops reading.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Overwrites the first entry with this key and appends one when there is none, so a key changed
// here does not end up in the list twice with two values.
void setEnv(Env& env, const std::string& key, const std::string& value) {
    for (auto& [k, v] : env) {
        if (k == key) {
            v = value;
            return;
        }
    }
    env.emplace_back(key, value);
}

// A loopback TCP forwarder in front of the test database that the test can cut (closing its listener
// and every forwarded connection, so the port refuses) and open again on the same port.
class Proxy {
  public:
    // Stores the two ports and opens nothing, so connections to the port are refused until Open is
    // called.
    Proxy(uint16_t port, uint16_t target) : port_(port), target_(target) {}
    // Joins the worker even when a failed ASSERT leaves the test early; destroying a std::thread
    // that is still joinable would end the whole process.
    ~Proxy() { Cut(); }
    // The worker thread holds this object's address, so the object must stay where it was made.
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // Binds and listens on the calling thread and leaves just the forwarding to the worker, so
    // once this returns true a client can connect even if the worker has not run yet. Call it on a
    // new or cut proxy: assigning to thread_ while it is still joinable terminates the process.
    bool Open() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets the same port be bound again right after a Cut, when connections
        // closed on this side may still sit in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = loopback(port_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            return false;
        }
        // Has to be cleared before the thread starts: after an earlier Cut it is still true, and
        // run would leave its loop at once and close the new listener.
        stop_ = false;
        thread_ = std::thread([this, fd] { run(fd); });
        return true;
    }

    // Raises the flag and waits for run to notice it and close its sockets, so the port refuses by
    // the time this returns. A second call, or a call without an Open, finds no joinable thread
    // and does nothing more.
    void Cut() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // A stalled proxy keeps every connection open and forwards nothing, like a server that hangs.
    void Stall(bool stalled) { stalled_ = stalled; }

  private:
    // Address and port go into the structure in network byte order. The same helper serves the
    // listening side and the connection to the target, so both ends stay on this machine.
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    // One loop forwards every connection pair; everything is closed when the proxy is cut.
    void run(int listener) {
        // Owned by this thread alone, so it needs no lock; other threads influence the loop just
        // through the two atomics.
        std::vector<std::pair<int, int>> pairs;  // client, server
        while (!stop_) {
            // Rebuilt each round in a fixed layout: slot 0 is the listener, and pair i has its
            // client in slot 1 + 2i and its server in slot 2 + 2i. Pair 1, for example, sits in
            // slots 3 and 4. The pump calls below rely on this order.
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            // With no events asked for, poll still reports hang-ups and errors, so a stalled pair
            // stays open until one of its sockets breaks. Bytes that arrive meanwhile wait in the
            // kernel and move on after the stall. The listener is still polled, so new connections
            // are accepted during a stall too.
            const short events = stalled_ ? 0 : POLLIN;
            for (auto [client, server] : pairs) {
                fds.push_back({client, events, 0});
                fds.push_back({server, events, 0});
            }
            // The 50 ms limit is there for the flags: without it an idle proxy would sleep in poll
            // and not see a Cut or a change of the stall.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            // Taken before the accept below, because a pair added in this round has no slots in
            // fds yet.
            const size_t polled = pairs.size();
            if (fds[0].revents & POLLIN) {
                int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr = loopback(target_);
                // If the target cannot be reached, the client's connection is closed again, so it
                // sees an accepted connection that ends instead of one that hangs.
                if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    pairs.emplace_back(client, server);
                } else {
                    if (client >= 0) ::close(client);
                    ::close(server);
                }
            }
            std::vector<std::pair<int, int>> open;
            for (size_t i = 0; i < pairs.size(); ++i) {
                auto [client, server] = pairs[i];
                // The index test comes first: for a pair accepted in this round the slots would
                // lie past the end of fds. For the others, data goes client to server and then
                // server to client, and the end of either direction closes both sockets.
                bool alive = i >= polled || (pump(fds[1 + 2 * i], server) && pump(fds[2 + 2 * i], client));
                if (alive) {
                    open.emplace_back(client, server);
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
            pairs = std::move(open);
        }
        // Runs on the worker before it ends, so the join in Cut also waits for these closes. The
        // server under test loses its established connections here, not just the chance to make
        // new ones.
        for (auto [client, server] : pairs) {
            ::close(client);
            ::close(server);
        }
        ::close(listener);
    }

    // Moves what `from` has to `to`; false when either side is done.
    static bool pump(const pollfd& from, int to) {
        // A socket with nothing to report counts as alive. Hang-ups and errors go on to the read,
        // which still hands over remaining bytes before it reports the end.
        if (!(from.revents & (POLLIN | POLLHUP | POLLERR))) return true;
        char buffer[16384];
        // One read per round is enough: whatever exceeds the buffer stays in the socket and makes
        // the next poll return at once.
        ssize_t n = ::read(from.fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        // A write may take less than it was given, so the loop goes on from the offset reached: if
        // 10000 of 16384 bytes are taken, the next write starts at byte 10000 with 6384 left.
        for (ssize_t sent = 0; sent < n;) {
            ssize_t w = ::write(to, buffer + sent, static_cast<size_t>(n - sent));
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    }

    // Kept for the object's whole life so that each Open listens on the number the server was
    // configured with.
    uint16_t port_;
    uint16_t target_;
    // Both flags are written by the test's thread and read by the worker, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};
    // Joinable from a successful Open until the next Cut; Cut uses exactly this to tell whether
    // there is a worker to wait for.
    std::thread thread_;
};

// A failed transport is recorded as a test failure and answered with an empty Response, so callers
// can go on to compare status and body without checking for an error first. EXPECT is used because
// ASSERT works only in functions that return void.
testhttp::Response get(uint16_t port, std::string_view target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = testhttp::Request(port, "GET", target, std::move(headers));
    EXPECT_TRUE(r.ok()) << target << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r.value() : testhttp::Response{};
}

// Asks until the reply satisfies done; the last reply.
testhttp::Response getUntil(uint16_t port, std::string_view target,
                            const std::function<bool(const testhttp::Response&)>& done) {
    testhttp::Response r;
    // The deadline is looked at between requests. When it passes, the last reply comes back
    // although done did not hold, so callers have to check the reply themselves.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        r = get(port, target);
        if (done(r)) break;
        std::this_thread::sleep_for(100ms);
    }
    return r;
}

// Compared byte for byte, so the order of the keys and the absence of blanks are part of the
// expectation.
const char* kReady = R"({"checks":{"database":"ok","translations":"ok"},"status":"ready"})";

// Takes one server process through database states absent, ok, failed, ok, timeout and ok. Each
// phase starts from what the previous one left behind, so the order of the steps matters.
TEST(Readiness, FollowsTheDatabaseThroughABackgroundConnectAndAnOutage) {
    auto db = testdb::Create("e2e_ops_ready", true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // Nothing listens on this port until proxy.Open, which is what makes the database look absent
    // while the server starts.
    uint16_t proxy_port = testserver::FreePort();
    Proxy proxy(proxy_port, static_cast<uint16_t>(db->port));

    // The database port refuses at start: the server comes up without it and keeps trying.
    Env env = testserver::DatabaseEnv(*db);
    // Everything else still describes the real database; just the port is pointed at the proxy, so
    // the proxy decides whether the server can reach it.
    setEnv(env, "DB_PORT", std::to_string(proxy_port));
    // This setting makes the server go on trying after a refused start; the next test leaves it
    // out and stays at 503.
    setEnv(env, "DB_CONNECT_RETRY", "2m");
    testserver::Options options;
    options.env = env;
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    uint16_t port = (*server)->Port();

    // The translations come from the database, so with none reached they are reported as not
    // loaded, next to the absent database.
    auto absent = get(port, "/health/ready");
    EXPECT_EQ(absent.status, 503);
    EXPECT_EQ(absent.body, R"({"checks":{"database":"absent","translations":"not loaded"},"status":"unavailable"})");
    EXPECT_EQ(absent.Header("Content-Type"), "application/json; charset=utf-8");
    auto live = get(port, "/health");
    EXPECT_EQ(live.status, 200) << "liveness does not depend on the database";
    auto no_db_login =
        testhttp::Request(port, "POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}},
                          R"({"email":"nobody@example.com","password":"Whatever123"})");
    ASSERT_TRUE(no_db_login.ok());
    // The same request is repeated once the database is reachable and then gives 401; the change
    // from 500 shows that the sign-in really got to the database.
    EXPECT_EQ(no_db_login->status, 500) << no_db_login->body;

    ASSERT_TRUE(proxy.Open());
    auto ready = getUntil(port, "/health/ready", [](const auto& r) { return r.status == 200; });
    EXPECT_EQ(ready.status, 200) << ready.body << "\n" << (*server)->Stderr();
    EXPECT_EQ(ready.body, kReady);
    EXPECT_TRUE((*server)->WaitForStderr("Translations loaded successfully after connecting", 5s));
    // Services made while the database was absent use it now.
    auto login = testhttp::Request(port, "POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}},
                                   R"({"email":"nobody@example.com","password":"Whatever123"})");
    ASSERT_TRUE(login.ok());
    EXPECT_EQ(login->status, 401) << login->body;

    // Cutting also ends the connections the server already holds, so its next ping cannot succeed
    // over an old one.
    proxy.Cut();
    auto down = getUntil(port, "/health/ready", [](const auto& r) { return r.status == 503; });
    EXPECT_EQ(down.status, 503);
    // After a connection was once made, the check says failed instead of absent, and the
    // translations stay ok because what was loaded survives the outage.
    EXPECT_EQ(down.body, R"({"checks":{"database":"failed","translations":"ok"},"status":"unavailable"})");

    ASSERT_TRUE(proxy.Open());
    auto back = getUntil(port, "/health/ready", [](const auto& r) { return r.status == 200; });
    EXPECT_EQ(back.body, kReady);

    // A database that hangs holds a probe only up to the limit; the next probe waits for the same ping.
    proxy.Stall(true);
    // The connections stay open here, so nothing tells the server at once that the database is
    // gone. Both probes must come back with the timeout instead of waiting for the stall to end.
    for (int probe = 0; probe < 2; ++probe) {
        auto hung = get(port, "/health/ready");
        EXPECT_EQ(hung.status, 503);
        EXPECT_EQ(hung.body, R"({"checks":{"database":"timeout","translations":"ok"},"status":"unavailable"})");
    }
    // Liveness meets nothing that waits on the hung database (without DB_TIMEOUT, /health's language lookup would).
    auto alive = get(port, "/health/live");
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, R"({"app":"Torvel Manager","status":"ok","version":"1.0.0"})");
    proxy.Stall(false);
    auto resumed = getUntil(port, "/health/ready", [](const auto& r) { return r.status == 200; });
    EXPECT_EQ(resumed.body, kReady);
    EXPECT_EQ((*server)->Stop(), 0);
}

TEST(Readiness, WithoutRetryAnAbsentDatabaseStaysAbsent) {
    // The port is free, so a connection to it is refused straight away and the values for user and
    // name never come into play.
    Env env = {{"DB_HOST", "127.0.0.1"},
               {"DB_PORT", std::to_string(testserver::FreePort())},
               {"DB_USER", "nobody"},
               {"DB_NAME", "absent"}};
    testserver::Options options;
    options.env = env;
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    // Leaves time for a background connect to show itself if one were started, before readiness is
    // asked.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(get((*server)->Port(), "/health/ready").status, 503);
    EXPECT_EQ((*server)->Stop(), 0);
    // Looked at after Stop, when the process has ended and its output is complete.
    EXPECT_EQ((*server)->Stderr().find("✓ Database connection established"), std::string::npos);
}

// The value of one sample line ("name{labels} value") of an exposition; -1 when absent.
double sample(const std::string& exposition, const std::string& series) {
    // The series must be spelled as the server prints it, labels in the same order, since names
    // are compared as plain text.
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
        // The blank after the name keeps a series from matching a longer one that begins the same
        // way, as process_open_fds would match process_open_fds_x. The size test comes first so
        // that the index exists.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    }
    return -1;
}

// Scrapes before and after a known set of requests and checks the differences, so requests the
// server answered before the first scrape do not disturb the counts.
TEST(Metrics, CountersMoveWithTheRequestsMade) {
    auto db = testdb::Create("e2e_ops_metrics", true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    Env env = testserver::DatabaseEnv(*db);
    env.emplace_back("METRICS_ENABLED", "true");
    env.emplace_back("METRICS_TOKEN", "scrape-secret-42");
    testserver::Options options;
    options.env = env;
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    uint16_t port = (*server)->Port();
    const std::pair<std::string, std::string> auth{"Authorization", "Bearer scrape-secret-42"};

    auto before = get(port, "/metrics", {auth});
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

    // No header, a wrong token, and the right token without the Bearer scheme. These three
    // refusals are also what the 401 count for /metrics must show further down.
    for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"Authorization", "Bearer wrong"}}, {{"Authorization", "scrape-secret-42"}}}) {
        auto refused = get(port, "/metrics", headers);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, R"({"error":"Unauthorized"})");
    }

    // The raw paths differ; the route pattern does not.
    for (const char* path : {"/health", "/HEALTH/", "/health?x=1"}) EXPECT_EQ(get(port, path).status, 200);
    // An unknown path outside the API is answered with the front end's page and counted under the
    // catch-all pattern.
    EXPECT_EQ(get(port, "/client/side/route-123").status, 200);
    auto wrong = testhttp::Request(port, "POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}},
                                   R"({"email":"nobody@example.com","password":"Whatever123"})");
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ(wrong->status, 401);
    // The method does not fit this path, so the request ends in 405 without a route and is counted
    // as unmatched.
    EXPECT_EQ(testhttp::Request(port, "POST", "/api/v1/langs")->status, 405);
    EXPECT_EQ(get(port, "/api/v1/translations/reload").status, 200);

    auto after = get(port, "/metrics", {auth});
    ASSERT_EQ(after.status, 200);
    const std::string& text = after.body;
    // A series missing from the first scrape reads as -1, and max turns that into 0: a counter
    // that appears with value 3 has moved by 3, not 4. One missing from the second scrape gives a
    // negative result, so an expected 0 also requires the series to be there.
    auto moved = [&](const std::string& series) {
        return sample(text, series) - std::max(0.0, sample(before.body, series));
    };
    EXPECT_EQ(moved(R"(kelt_http_requests_total{method="GET",route="/health",status="200"})"), 3) << text;
    EXPECT_EQ(moved(R"(kelt_http_requests_total{method="GET",route="/*",status="200"})"), 1);
    EXPECT_EQ(moved(R"(kelt_http_requests_total{method="POST",route="/api/v1/public/auth/login",status="401"})"), 1);
    EXPECT_EQ(moved(R"(kelt_http_requests_total{method="POST",route="unmatched",status="405"})"), 1);
    EXPECT_EQ(moved(R"(kelt_http_requests_total{method="GET",route="/metrics",status="401"})"), 3);
    EXPECT_EQ(moved(R"(kelt_http_request_duration_seconds_count{route="/health"})"), 3);
    EXPECT_EQ(moved(R"(kelt_sign_ins_total{outcome="wrong_credentials"})"), 1);
    EXPECT_EQ(moved(R"(kelt_sign_ins_total{outcome="success"})"), 0);
    EXPECT_EQ(moved(R"(kelt_translation_reloads_total{outcome="success"})"), 1);
    // Exactly 0, not -1: the series has to be exposed even though nothing has been counted in it.
    EXPECT_EQ(sample(text, "kelt_sign_ins_total{outcome=\"throttled\"}"), 0);
    EXPECT_EQ(sample(text, "kelt_cpu_pool_dropped_jobs_total"), 0);
    EXPECT_EQ(sample(text, "kelt_http_requests_in_flight"), 1) << "the scrape itself";
    EXPECT_GT(sample(text, "kelt_translations_loaded"), 0);
    EXPECT_GE(sample(text, "kelt_db_pool_open_connections"), 1);
    // For values the test does not control, comparing with 0 checks that the series exists, since
    // a missing one reads as -1.
    EXPECT_GE(sample(text, "kelt_db_statement_errors_total"), 0);
    EXPECT_EQ(sample(text, "kelt_db_deadlock_reruns_total"), 0);
    EXPECT_GE(sample(text, "kelt_db_pool_waits_total"), 0);
    EXPECT_GE(sample(text, "kelt_mails_total{outcome=\"sent\"}"), 0);
    EXPECT_GE(sample(text, "kelt_refresh_rotations_total"), 0);
    EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sample(text, "process_open_fds"), 0);
    EXPECT_GT(sample(text, "process_threads"), 1);
    EXPECT_GE(sample(text, "process_max_fds"), sample(text, "process_open_fds"));
    EXPECT_GT(sample(text, "process_cpu_seconds_total"), 0);
    // The start time is in seconds since the epoch; the extra second allowed below leaves room for
    // rounding between the two clocks' readings.
    double started = sample(text, "process_start_time_seconds");
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(started, now - 600) << "started in the last ten minutes";
    EXPECT_LE(started, now + 1);
    EXPECT_NE(text.find("kelt_build_info{commit=\""), std::string::npos) << text;
    EXPECT_EQ(text.find("route-123"), std::string::npos) << "raw paths never become labels";
    EXPECT_EQ(text.find("HEALTH"), std::string::npos);
    EXPECT_EQ(text.find("scrape-secret-42"), std::string::npos);
    EXPECT_EQ((*server)->Stdout().find("scrape-secret-42"), std::string::npos);
    EXPECT_EQ((*server)->Stderr().find("scrape-secret-42"), std::string::npos);

    // Text logs: no request id is added to the replies.
    EXPECT_EQ(get(port, "/health", {{"X-Request-ID", "abc"}}).Header("X-Request-ID"), "");
    EXPECT_EQ((*server)->Stop(), 0);
}

TEST(Metrics, SignInsWhoseClientsHungUpAreNotHashed) {
    // Far more sign-ins than the server has hashing threads, each from a client that hangs up once it sent
    // it: the hashes queued behind the busy threads are dropped, every sign-in still ends as a failure (none
    // as a success, nothing crashes), and a sign-in that waits for its reply gets it.
    auto db = testdb::Create("e2e_ops_abandoned");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    Env env = testserver::DatabaseEnv(*db);
    env.emplace_back("METRICS_ENABLED", "true");
    // All these sign-ins come from one address with one e-mail, so a limit could turn them away
    // before they reach the hashing.
    env.emplace_back("RATE_LIMITS", "off");
    testserver::Options options;
    options.env = env;
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    uint16_t port = (*server)->Port();
    // Counts the cores this process may run on, a mask that child processes inherit, so the load
    // grows with the machine: 8 cores give 4 * 8 + 16 = 48 abandoned sign-ins.
    cpu_set_t cores;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
    const int abandoned = 4 * CPU_COUNT(&cores) + 16;
    const std::string body = R"({"email":"nobody@example.com","password":"Whatever123"})";
    // Written out by hand because testhttp::Request waits for the reply, while these clients must
    // leave right after sending.
    const std::string request =
        "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // Each connection goes out of scope at the end of its pass, without its reply having been
    // read.
    for (int i = 0; i < abandoned; ++i) {
        auto connection = testhttp::Connection::Open(port);
        ASSERT_TRUE(connection.ok()) << connection.error().Message();
        ASSERT_TRUE(connection->Send(request).ok());
    }
    auto waited =
        testhttp::Request(port, "POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}}, body);
    ASSERT_TRUE(waited.ok()) << waited.error().Message();
    EXPECT_EQ(waited->status, 401);
    const std::string failed = R"(kelt_sign_ins_total{outcome="wrong_credentials"})";
    // The abandoned sign-ins end in their own time, so the counter is polled. The wait accepts an
    // overshoot, but the check after it wants the exact number: with 48 abandoned and the one that
    // waited, 49. No token is configured here, so the scrape needs no header.
    auto metrics = getUntil(port, "/metrics",
                            [&](const testhttp::Response& r) { return sample(r.body, failed) >= abandoned + 1; });
    EXPECT_EQ(sample(metrics.body, failed), abandoned + 1) << metrics.body;
    EXPECT_EQ(sample(metrics.body, R"(kelt_sign_ins_total{outcome="success"})"), 0);
    // How many are dropped depends on how fast the hashing threads take jobs, so the test asks
    // just for some.
    EXPECT_GT(sample(metrics.body, "kelt_cpu_pool_dropped_jobs_total"), 0);
    EXPECT_EQ((*server)->Stop(), 0) << (*server)->Stderr();
}

TEST(Metrics, OffByDefault) {
    auto db = testdb::Create("e2e_ops_metrics_off");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    testserver::Options options;
    options.env = testserver::DatabaseEnv(*db);
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    // Nothing is registered on the path: it is one more client-side route of the front end.
    auto metrics = get((*server)->Port(), "/metrics");
    // A path that surely has no route of its own serves as the reference; the replies are compared
    // with each other, so the page itself may change.
    auto other = get((*server)->Port(), "/some-other-page");
    EXPECT_EQ(metrics.status, other.status);
    EXPECT_EQ(metrics.body, other.body);
    EXPECT_EQ((*server)->Stop(), 0);
}

// Each line of a log as a JSON object; a line that is no object fails the test.
std::vector<boost::json::object> jsonLines(const std::string& log, const std::string& stream) {
    std::vector<boost::json::object> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // The overload with an error code reports a bad line instead of throwing, so the remaining
        // lines are still checked.
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(line, ec);
        if (ec || !v.is_object()) {
            ADD_FAILURE() << stream << " line is no JSON object: " << line;
            continue;
        }
        const auto& o = v.as_object();
        EXPECT_TRUE(o.contains("time") && o.contains("level") && o.contains("msg")) << line;
        if (o.contains("time")) {
            // The shortest accepted form has 20 characters, as in 2024-01-02T03:04:05Z, with the
            // first hyphen at index 4 and the T at index 10. The size is tested first so that both
            // indexes exist.
            std::string time(o.at("time").as_string());
            // RFC 3339 with the date: YYYY-MM-DDTHH:MM:SS...
            EXPECT_TRUE(time.size() >= 20 && time[4] == '-' && time[10] == 'T') << time;
        }
        lines.push_back(o);
    }
    return lines;
}

// A missing key and a value that is no string both give an empty string, so a check on an entry
// that was not found fails by comparison and does not throw.
std::string field(const boost::json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// Standard output a pipe that stops being read, as with a stalled log shipper: requests go on, the lines
// that do not fit are dropped, and once the reader goes on they are reported and counted.
TEST(Logs, AStdoutNobodyReadsHoldsNoRequest) {
    auto db = testdb::Create("e2e_ops_logs", true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    int ends[2];
    // Close-on-exec keeps the raw descriptors from leaking into child processes. The pipe is then
    // shrunk to one small page so that it fills after few lines.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    testserver::Options options;
    options.env = testserver::DatabaseEnv(*db);
    options.env.emplace_back("METRICS_ENABLED", "true");
    options.env.emplace_back("LOG_BUFFER_SIZE", "4096");
    options.stdout_fd = ends[1];
    // The test's own copy of the write end is closed right after the start; while it stayed open,
    // the reader further down would wait for an end of file that does not come.
    auto server = testserver::Process::Start(options);
    ::close(ends[1]);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    uint16_t port = (*server)->Port();

    // About 80 bytes a line: the pipe and the buffer hold a hundred of them. Each request would wait for
    // the reader (until the client gives up after 30 s) if its line were written on its way.
    constexpr int kRequests = 1500;
    for (int i = 0; i < kRequests; ++i) {
        auto r = testhttp::Request(port, "GET", "/health");
        ASSERT_TRUE(r.ok()) << "request " << i << ": " << r.error().Message();
        ASSERT_EQ(r->status, 200) << "request " << i;
    }
    // Taken while nobody has read from the pipe yet, so the counter shows lines dropped so far.
    // The scrape is itself a request and adds one line to the total checked at the end.
    auto scrape = get(port, "/metrics");
    const std::regex counted(R"(kelt_log_lines_dropped_total\{stream="stdout"\} (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(scrape.body, m, counted)) << scrape.body;
    const long dropped_when_scraped = std::stol(m[1].str());
    EXPECT_GT(dropped_when_scraped, 0);

    std::string out;
    // Has to be reading while Stop runs: the server writes out its remaining lines before it
    // exits, and a full pipe would hold it up. The string belongs to this thread until the join.
    std::thread reader([&out, fd = ends[0]] {
        char buf[4096];
        // An interrupted read is tried again; the loop ends when read returns 0, once the write
        // end is closed everywhere, or on another error.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ((*server)->Stop(), 0) << (*server)->Stderr();  // writes what is buffered before it ends
    reader.join();
    ::close(ends[0]);

    // Matches a complete line, with just the status and the two paths this test produces. A line
    // cut short by a drop, or two run together, matches neither pattern and fails the check below.
    const std::regex request_line(
        R"(^\d\d:\d\d:\d\d \| 200 \| [^|]+ \| +127\.0\.0\.1 \| GET     \| /(health|metrics) +$)");
    const std::regex report(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log: (\d+) lines? dropped while the output was blocked$)");
    long logged = 0;
    long reported = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // One report stands for as many lines as its number says, so that number is added instead
        // of counting the report as a line.
        if (std::regex_match(line, m, report)) {
            reported += std::stol(m[1].str());
        } else {
            EXPECT_TRUE(std::regex_match(line, request_line)) << "whole lines only: " << line;
            ++logged;
        }
    }
    // More lines may have been dropped between the scrape and the start of the reader, so the
    // reports can exceed the scraped number.
    EXPECT_GE(reported, dropped_when_scraped);
    // The 1500 health requests and the scrape make 1501 lines; if 110 were written, the reports
    // have to add up to 1391.
    EXPECT_EQ(logged + reported, kRequests + 1) << "every line written or reported";
}

// The lines written through the buffer are those each request would write itself, to the byte but for the
// times: a mixed run of requests (failed statements among them), the last one just before the stop signal.
TEST(Logs, BufferedLinesAreTheLinesWrittenUnbuffered) {
    auto db = testdb::Create("e2e_ops_log_equal", true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // Runs the same requests against a fresh server with the given buffer size and returns its
    // standard output with the changing parts replaced. A failed start gives an empty string, as
    // ASSERT cannot be used in a lambda that returns a value.
    auto run = [&](const std::string& buffer) {
        testserver::Options options;
        options.env = testserver::DatabaseEnv(*db);
        options.env.emplace_back("LOG_BUFFER_SIZE", buffer);
        auto server = testserver::Process::Start(options);
        EXPECT_TRUE(server.ok()) << server.error().Message();
        if (!server.ok()) return std::string();
        const uint16_t port = (*server)->Port();
        for (int round = 0; round < 20; ++round) {
            (void)testhttp::Request(port, "GET", "/health");
            (void)testhttp::Request(port, "POST", "/health");
            (void)testhttp::Request(port, "HEAD", "/health/ready");
            (void)testhttp::Request(port, "OPTIONS", "/api/v1/anything");
            (void)testhttp::Request(port, "GET", "/api/v1/langs");
            (void)testhttp::Request(
                port, "POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}},
                R"({"email":"nobody-)" + std::to_string(round) + R"(@example.com","password":"Whatever123"})");
        }
        (void)testhttp::Request(port, "GET", "/health?last");
        // Stopping straight after the last request may find its line still in the buffer, so the
        // comparison also covers the writing out at exit.
        EXPECT_EQ((*server)->Stop(), 0) << (*server)->Stderr();
        // The clock and the duration of each request line, the date, time and milliseconds of each entry.
        std::string out = (*server)->Stdout();
        // Keeps the status and blanks out the clock and the duration: "12:00:01 | 200 | 1.2ms |"
        // becomes "T | 200 | D |". The newline before the line is captured and put back, so the
        // line count stays the same.
        out = std::regex_replace(out, std::regex(R"((^|\n)\d\d:\d\d:\d\d \| (\d{3}) \| [^|]+ \|)"), "$1T | $2 | D |");
        out = std::regex_replace(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"), "DATE");
        return std::regex_replace(out, std::regex(R"(\[\d+\.\d{3}ms\])"), "[Xms]");
    };
    const std::string unbuffered = run("0");
    const std::string buffered = run("1048576");
    // Each of the 20 rounds gives six request lines and three others, and the last request one
    // more: 120 + 60 + 1 = 181. Without this count, two empty outputs would pass as equal.
    EXPECT_EQ(std::count(unbuffered.begin(), unbuffered.end(), '\n'), 20 * 6 + 20 * 3 + 1) << unbuffered;
    EXPECT_EQ(buffered, unbuffered);
}

TEST(JSONLogs, EveryLineIsAnObjectAndRequestLinesCarryTheRequestID) {
    auto db = testdb::Create("e2e_ops_json", true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    Env env = testserver::DatabaseEnv(*db);
    env.emplace_back("LOG_FORMAT", "json");
    testserver::Options options;
    options.env = env;
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    uint16_t port = (*server)->Port();

    // An acceptable id from the client is kept and sent back; the log lines are searched for the
    // same id further down.
    auto kept = get(port, "/health", {{"X-Request-ID", "trace-42.a"}});
    EXPECT_EQ(kept.Header("X-Request-ID"), "trace-42.a");
    std::vector<std::string> fresh_ids;
    // A blank, a length of 65 and a quote each make an id unacceptable; the server then answers
    // with one of its own, 32 characters long.
    for (std::string bad : {std::string("has blank"), std::string(65, 'a'), std::string("quote\"d")}) {
        auto r = get(port, "/health", {{"X-Request-ID", bad}});
        EXPECT_NE(r.Header("X-Request-ID"), bad);
        EXPECT_EQ(r.Header("X-Request-ID").size(), 32u) << r.Header("X-Request-ID");
        fresh_ids.push_back(r.Header("X-Request-ID"));
    }
    EXPECT_NE(fresh_ids[0], fresh_ids[1]);
    auto error_reply = testhttp::Request(port, "POST", "/health", {{"X-Request-ID", "err-1"}});
    ASSERT_TRUE(error_reply.ok());
    EXPECT_EQ(error_reply->Header("X-Request-ID"), "err-1") << "error replies carry it too";
    // An unknown e-mail makes the lookup log a failed statement while the request runs.
    auto login = testhttp::Request(port, "POST", "/api/v1/public/auth/login",
                                   {{"Content-Type", "application/json"}, {"X-Request-ID", "login-7"}},
                                   R"({"email":"nobody@example.com","password":"Whatever123"})");
    ASSERT_TRUE(login.ok());
    EXPECT_EQ(login->status, 401);
    // The logs are read after the stop, so lines written late, such as the one about the clean
    // exit, are in them.
    EXPECT_EQ((*server)->Stop(), 0);

    auto out = jsonLines((*server)->Stdout(), "stdout");
    auto err = jsonLines((*server)->Stderr(), "stderr");
    // Returns a copy of the first match, or an empty object when nothing matches; field gives
    // empty strings for that, so the checks fail with the log printed instead of crashing.
    auto find = [](const std::vector<boost::json::object>& lines,
                   const std::function<bool(const boost::json::object&)>& p) {
        for (const auto& o : lines)
            if (p(o)) return o;
        return boost::json::object();
    };
    auto request =
        find(out, [](const auto& o) { return field(o, "msg") == "request" && field(o, "request_id") == "trace-42.a"; });
    EXPECT_EQ(field(request, "msg"), "request") << (*server)->Stdout();
    EXPECT_EQ(field(request, "level"), "info");
    EXPECT_EQ(field(request, "method"), "GET");
    EXPECT_EQ(field(request, "path"), "/health");
    // Indexing a missing key adds a null value, which is unequal to 200, so an entry without a
    // status fails here as well.
    EXPECT_EQ(request["status"], 200);
    // The digits must be followed by a comma or a closing brace, so a value such as 1.5e-05 does
    // not match. The search is satisfied by one matching entry.
    EXPECT_TRUE(std::regex_search((*server)->Stdout(), std::regex(R"("duration_ms":[0-9]+(\.[0-9]+)?[,}])")))
        << "plain decimals:\n"
        << (*server)->Stdout();
    auto refused =
        find(out, [](const auto& o) { return field(o, "msg") == "request" && field(o, "request_id") == "err-1"; });
    EXPECT_EQ(refused["status"], 405);
    EXPECT_EQ(field(refused, "error"), "Method Not Allowed");
    auto statement = find(out, [](const auto& o) {
        return field(o, "msg") == "record not found" && field(o, "sql").find("kelt_customers") != std::string::npos;
    });
    // The statement was logged deep inside the sign-in, so finding that request's id on it shows
    // that the id travels along with the request.
    EXPECT_EQ(field(statement, "request_id"), "login-7");
    // A lookup without a row is no failure, and the address it looked for is personal data.
    EXPECT_EQ(field(statement, "level"), "info");
    EXPECT_NE(field(statement, "sql").find("email = ***"), std::string::npos) << field(statement, "sql");
    EXPECT_EQ((*server)->Stdout().find("nobody@example.com"), std::string::npos);
    EXPECT_EQ((*server)->Stdout().find('\x1b'), std::string::npos) << "no colours in JSON";
    // rfind with position 0 tests for a prefix; what follows the prefix changes from run to run
    // with the port.
    EXPECT_FALSE(find(err, [](const auto& o) { return field(o, "msg").rfind("Starting server on ", 0) == 0; }).empty());
    EXPECT_FALSE(find(err, [](const auto& o) { return field(o, "msg") == "Server exited cleanly"; }).empty());
    EXPECT_FALSE(find(err, [](const auto& o) {
                     return field(o, "msg") == "Translations loaded successfully on startup";
                 }).empty());
}

TEST(JSONLogs, StartUpErrorsAreLevelledObjects) {
    Env env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(testserver::FreePort())},
               {"DB_USER", "nobody"},    {"DB_NAME", "absent"},
               {"LOG_FORMAT", "json"},   {"LOG_LEVEL", "warn"}};
    testserver::Options options;
    options.env = env;
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    // The start succeeds without a database, so the process has to be stopped, and its exit is
    // still a clean one.
    EXPECT_EQ((*server)->Stop(), 0);
    auto out = jsonLines((*server)->Stdout(), "stdout");
    auto err = jsonLines((*server)->Stderr(), "stderr");
    // The checks in the loop run just for a matching entry; the flag makes the test fail when
    // there is none.
    bool connect_error = false;
    for (const auto& o : err) {
        if (field(o, "msg") == "⚠️ No connection to database was possible to establish") {
            connect_error = true;
            EXPECT_EQ(field(o, "level"), "error");
            EXPECT_EQ(field(o, "error").rfind("failed to connect to database: ", 0), 0u) << field(o, "error");
        }
    }
    EXPECT_TRUE(connect_error) << (*server)->Stderr();
    // The same failed connection is also logged on standard output, with its own wording, so this
    // stream is searched separately.
    bool orm_entry = false;
    for (const auto& o : out) orm_entry |= field(o, "msg").rfind("failed to initialize database, got error ", 0) == 0;
    EXPECT_TRUE(orm_entry) << (*server)->Stdout();
}

}  // namespace
