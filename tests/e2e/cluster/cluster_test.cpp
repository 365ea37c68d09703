// Several instances on a replicated database: scripts/cluster.sh starts three Galera nodes behind a TCP
// balancer, three instances of the test build on it and an HTTP balancer in front of them, in a scratch
// directory; the tests send real requests to single instances and through the balancer, cut a node off,
// freeze and kill parts of it, and read the database through its balancer. The cases run in the order
// written: those before the last two leave all three nodes in step, the last two each kill a part for good.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/sql/sql.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/smtp_server/smtp_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kPassword = "Correct1horse";
constexpr std::string_view kAuth = "/api/v1/public/auth";
constexpr std::string_view kMenu = "/api/v1/translations?lang_id=1&scope=Frontend&components=menu";

// Polls condition until it holds or the deadline passes; the last outcome.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

uint16_t portOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

struct Cluster {
    fs::path base;  // holds the cluster's directory and the instances' .env
    std::unique_ptr<testsmtp::Server> smtp;
    uint16_t lb = 0;
    std::vector<uint16_t> instances;
    std::vector<std::string> nodes;
    sql::Options db;

    fs::path dir() const { return base / "cluster"; }
    std::string script(const std::string& verb) const {
        return "KELT_CLUSTER_DIR=" + testserver::Quoted(dir().string()) +
               " KELT_CLUSTER_ENV=" + testserver::Quoted((base / "instance.env").string()) +
               " KELT_CLUSTER_SERVER=" + testserver::Quoted(testserver::BuildDir() + "/app/cmd/kelt-server") + " " +
               testserver::Quoted(testserver::SourceDir() + "/scripts/cluster.sh") + " " + verb;
    }
    // The process id a pid file of the cluster names ("node2/mariadbd.pid", "instance1/server.pid").
    pid_t pid(const std::string& file) const {
        std::ifstream in(dir() / file);
        pid_t pid = -1;
        in >> pid;
        return pid;
    }
    // Runs a statement (without single quotes) as root on node n (1 to 3) over its socket; what it printed.
    testserver::ShellOutcome nodeSql(int n, const std::string& statement) const {
        const fs::path socket = dir() / ("node" + std::to_string(n)) / "data" / "mysqld.sock";
        return testserver::Shell("mariadb --no-defaults -N -B -uroot --socket=" + testserver::Quoted(socket.string()) +
                                 " -e " + testserver::Quoted(statement));
    }
    // Node n is Synced in a cluster of all three.
    bool synced(int n) const {
        const auto status = nodeSql(
            n, "SHOW GLOBAL STATUS WHERE Variable_name IN (\"wsrep_cluster_size\", \"wsrep_local_state_comment\")");
        return status.status == 0 && status.output.find("wsrep_cluster_size\t3\n") != std::string::npos &&
               status.output.find("wsrep_local_state_comment\tSynced\n") != std::string::npos;
    }
};
Cluster* cluster = nullptr;

class ClusterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cluster = new Cluster();
        std::string pattern = (fs::temp_directory_path() / "kelt-cluster-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        cluster->base = pattern;
        auto smtp = testsmtp::Server::Start({});
        ASSERT_TRUE(smtp) << smtp.error().Message();
        cluster->smtp = std::move(*smtp);
        std::ofstream(cluster->base / "instance.env")
            << "APP_BASE_URL=http://front.example\nEMAIL_ENABLED=true\nEMAIL_SMTP_HOST=127.0.0.1\n"
            << "EMAIL_SMTP_PORT=" << cluster->smtp->Port() << "\nEMAIL_SMTP_USER=mailer\n"
            << "EMAIL_SMTP_PASSWORD=mail-secret\nEMAIL_FROM=noreply@example.com\nEMAIL_ADMIN=admin@example.com\n";

        const testserver::ShellOutcome up = testserver::Shell(cluster->script("up"));
        ASSERT_EQ(up.status, 0) << up.output;
        const testserver::ShellOutcome status = testserver::Shell(cluster->script("status"));
        ASSERT_EQ(status.status, 0) << status.output;
        std::istringstream lines(status.output);
        for (std::string kind, rest; lines >> kind && std::getline(lines, rest);) {
            rest.erase(0, 1);
            if (kind == "lb") cluster->lb = portOf(rest);
            if (kind == "instance") cluster->instances.push_back(portOf(rest));
            if (kind == "node") cluster->nodes.push_back(rest);
            if (kind == "db") {
                std::istringstream fields(rest);
                fields >> cluster->db.host >> cluster->db.port >> cluster->db.user >> cluster->db.password >>
                    cluster->db.database;
            }
        }
        ASSERT_NE(cluster->lb, 0) << status.output;
        ASSERT_EQ(cluster->instances.size(), 3u) << status.output;
        ASSERT_EQ(cluster->nodes.size(), 3u) << status.output;
        ASSERT_FALSE(cluster->db.database.empty()) << status.output;
    }

    static void TearDownTestSuite() {
        if (cluster == nullptr) return;
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && fs::exists(cluster->dir())) {
            for (int i = 1; i <= 3; ++i) {
                const testserver::ShellOutcome tail = testserver::Shell(
                    "tail -n 30 " +
                    testserver::Quoted((cluster->dir() / ("instance" + std::to_string(i)) / "server.err").string()));
                std::fprintf(stderr, "--- instance%d stderr ---\n%s\n", i, tail.output.c_str());
            }
        }
        const testserver::ShellOutcome down = testserver::Shell(cluster->script("down"));
        EXPECT_EQ(down.status, 0) << down.output;
        std::error_code ec;
        fs::remove_all(cluster->base, ec);
        delete cluster;
        cluster = nullptr;
    }

    void SetUp() override {
        if (cluster == nullptr || cluster->lb == 0) GTEST_SKIP() << "the cluster did not start";
    }

    // A fresh pool on the database balancer; statements made through another node may take a moment to
    // show on the one a connection reaches, so readers poll.
    static std::shared_ptr<sql::DB> database() {
        auto db = sql::DB::Open(cluster->db);
        EXPECT_TRUE(db) << db.error().Message();
        return db ? *db : nullptr;
    }

    static testhttp::Response post(uint16_t port, std::string_view route, const std::string& json,
                                   Headers headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        auto r = testhttp::Request(port, "POST", std::string(kAuth) + std::string(route), std::move(headers), json);
        return r ? *r : testhttp::Response{};
    }
    static testhttp::Response get(uint16_t port, std::string_view target) {
        auto r = testhttp::Request(port, "GET", target);
        return r ? *r : testhttp::Response{};
    }

    // A confirmed account of email, made through the instances.
    static void confirmedAccount(const std::string& email) {
        ASSERT_EQ(post(cluster->instances[0], "/register", registerBody(email)).status, 201);
        ASSERT_EQ(post(cluster->instances[1], "/complete-registration", R"({"token":")" + mailedToken(email) + R"("})")
                      .status,
                  201);
    }
    // Of the sign-ups answered 201, those the database does not hold (asked until it holds them all).
    static std::set<std::string> unstored(const std::vector<std::string>& committed) {
        auto db = database();
        std::set<std::string> missing(committed.begin(), committed.end());
        if (!db) return missing;
        eventually(
            [&] {
                auto rows = db->Query("SELECT email FROM kelt_customers");
                if (!rows) return false;
                for (const auto& row : *rows) missing.erase(row.String(0));
                return missing.empty();
            },
            60s);
        return missing;
    }

    static std::string registerBody(const std::string& email) {
        return R"({"email":")" + email + R"(","password":")" + std::string(kPassword) + R"(","confirm_password":")" +
               std::string(kPassword) + R"(","first_name":"Ann","last_name":"Lee"})";
    }
    static std::string loginBody(const std::string& email) {
        return R"({"email":")" + email + R"(","password":")" + std::string(kPassword) + R"("})";
    }
    // The confirmation token of the mail to address (sent before the register reply came).
    static std::string mailedToken(const std::string& address) {
        for (const auto& m : cluster->smtp->Messages()) {
            if (std::find(m.to.begin(), m.to.end(), address) == m.to.end()) continue;
            std::smatch link;
            const std::string body = m.Body();
            if (std::regex_search(body, link, std::regex("verify-email\\?token=([0-9a-f]+)"))) return link[1];
        }
        return "";
    }
    static std::string member(const testhttp::Response& r, std::string_view name) {
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        if (ec || !v.is_object() || !v.as_object().contains(name) || !v.as_object().at(name).is_string()) return "";
        return std::string(v.as_object().at(name).as_string());
    }
    static std::string cookie(const testhttp::Response& r, const std::string& name) {
        for (const auto& c : r.Headers("Set-Cookie")) {
            if (c.rfind(name + "=", 0) == 0) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
        }
        return "";
    }
    // The English text of an error key of the back end ("error.err_invalid_token").
    static std::string text(std::shared_ptr<sql::DB> db, std::string_view key) {
        const size_t dot = key.find('.');
        auto row = db->First(
            "SELECT t.data FROM kelt_translations t JOIN kelt_components c ON c.id = t.component_id "
            "WHERE t.lang_id = 1 AND t.scope_id = 1 AND c.name = ? AND t.`key` = ?",
            {std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))});
        return row ? row->String(0) : std::string(key);
    }
    // The menu's sign-out text an instance serves.
    static std::string signOutText(uint16_t port) {
        auto r = get(port, kMenu);
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        if (ec || r.status != 200) return "";
        const auto* text = v.find_pointer("/items/1/Frontend/menu/sign_out", ec);
        return text && text->is_string() ? std::string(text->as_string()) : "";
    }
};

TEST_F(ClusterTest, SignUpWhoseStepsGoToDifferentInstancesCompletes) {
    const std::string email = "across@example.com";
    auto registered = post(cluster->instances[0], "/register", registerBody(email));
    ASSERT_EQ(registered.status, 201) << registered.body;
    const std::string token = mailedToken(email);
    ASSERT_FALSE(token.empty());
    auto confirmed = post(cluster->instances[1], "/complete-registration", R"({"token":")" + token + R"("})");
    EXPECT_EQ(confirmed.status, 201) << confirmed.body;
    auto signedIn = post(cluster->instances[2], "/login", loginBody(email));
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_FALSE(cookie(signedIn, "refresh_token").empty());
}

TEST_F(ClusterTest, ParallelRefreshesOfOneTokenHaveExactlyOneWinner) {
    const std::string email = "race@example.com";
    confirmedAccount(email);
    if (HasFatalFailure()) return;
    const std::string invalid = text(database(), "error.err_invalid_token");

    // A few rounds, each on a token of a new sign-in: one race may happen to leave no two callers on
    // different nodes at the same moment.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto signedIn = post(cluster->instances[round], "/login", loginBody(email));
        ASSERT_EQ(signedIn.status, 200) << signedIn.body;
        const std::string refresh = cookie(signedIn, "refresh_token");
        ASSERT_FALSE(refresh.empty());

        constexpr int kCallers = 20;
        std::vector<testhttp::Response> replies(kCallers);
        std::atomic<int> waiting{kCallers};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                // All start together, so that the rotations really race.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                replies[i] = post(cluster->instances[i % 3], "/refresh", "", {{"Cookie", "refresh_token=" + refresh}});
            });
        }
        for (auto& t : callers) t.join();

        int winners = 0;
        for (int i = 0; i < kCallers; ++i) {
            SCOPED_TRACE("caller " + std::to_string(i));
            if (replies[i].status == 200) {
                ++winners;
                EXPECT_FALSE(cookie(replies[i], "refresh_token").empty());
            } else {
                EXPECT_EQ(replies[i].status, 401) << replies[i].body;
                EXPECT_EQ(member(replies[i], "error"), invalid) << replies[i].body;
            }
        }
        EXPECT_EQ(winners, 1);
    }
}

TEST_F(ClusterTest, ReloadThroughOneInstanceIsSeenOnAll) {
    for (uint16_t port : cluster->instances) ASSERT_EQ(signOutText(port), "Sign out");
    auto db = database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("UPDATE kelt_translations SET data = 'Leave now' WHERE `key` = 'sign_out' AND lang_id = 1"));
    auto reload = get(cluster->instances[0], "/api/v1/translations/reload");
    ASSERT_EQ(reload.status, 200) << reload.body;
    EXPECT_EQ(signOutText(cluster->instances[0]), "Leave now");
    for (size_t i = 1; i < cluster->instances.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return signOutText(cluster->instances[i]) == "Leave now"; }, 30s))
            << "instance " << i + 1 << " still serves " << signOutText(cluster->instances[i]);
    }
}

TEST_F(ClusterTest, ANodeWithoutQuorumTakesItsInstanceOutOfReadiness) {
    // An instance of its own on node 1 alone, not through the database balancer, which would move it on.
    sql::Options node = cluster->db;
    node.port = portOf(cluster->nodes[0]);
    testserver::Options options;
    options.env = testserver::DatabaseEnv(node);
    options.env.emplace_back("DB_WSREP_SYNC_WAIT", "7");
    auto server = testserver::Process::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    const uint16_t port = (*server)->Port();
    EXPECT_TRUE(eventually([&] { return get(port, "/health/ready").status == 200; }));

    // Cut off from the other two, the node is a component of one, without quorum.
    ASSERT_EQ(cluster->nodeSql(1, "SET GLOBAL wsrep_provider_options = \"gmcast.isolate=1\"").status, 0);
    testhttp::Response cut;
    EXPECT_TRUE(eventually([&] { return (cut = get(port, "/health/ready")).status == 503; }))
        << cut.status << " " << cut.body;
    EXPECT_EQ(cut.body, R"({"checks":{"database":"not synced","translations":"ok"},"status":"unavailable"})");

    ASSERT_EQ(cluster->nodeSql(1, "SET GLOBAL wsrep_provider_options = \"gmcast.isolate=0\"").status, 0);
    EXPECT_TRUE(eventually([&] { return get(port, "/health/ready").status == 200; }));
    EXPECT_TRUE(eventually([&] { return cluster->synced(1); }, 120s));
    (*server)->StopAndReport(HasFailure());
}

TEST_F(ClusterTest, AFrozenDatabaseNodeFailsRequestsOnlyWhileTheClusterEvictsIt) {
    const std::string email = "frozen@example.com";
    confirmedAccount(email);
    if (HasFatalFailure()) return;
    const pid_t node = cluster->pid("node3/mariadbd.pid");
    ASSERT_GT(node, 0);

    // Sign-ups and refreshes through the balancer, paced a little, each reply noted with its time.
    using Clock = std::chrono::steady_clock;
    struct Reply {
        Clock::time_point at;
        std::string what;
        int status = 0;
        std::string body;
    };
    std::mutex mutex;
    std::vector<Reply> failures;
    std::vector<Clock::time_point> successes;
    std::vector<std::string> committed;
    std::atomic<bool> stop{false};
    auto note = [&](std::string what, const testhttp::Response& r, int expected) {
        std::lock_guard lock(mutex);
        if (r.status == expected) {
            successes.push_back(Clock::now());
        } else {
            failures.push_back({Clock::now(), std::move(what), r.status, r.body.substr(0, 200)});
        }
        return r.status == expected;
    };
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            const std::string address = "frozen" + std::to_string(i) + "@example.com";
            if (note("sign-up", post(cluster->lb, "/register", registerBody(address)), 201)) {
                std::lock_guard lock(mutex);
                committed.push_back(address);
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&] {
            std::string refresh;
            while (!stop) {
                // A failed refresh may have spent its token: sign in again.
                if (refresh.empty()) {
                    auto signedIn = post(cluster->lb, "/login", loginBody(email));
                    if (note("sign-in", signedIn, 200)) refresh = cookie(signedIn, "refresh_token");
                } else {
                    auto r = post(cluster->lb, "/refresh", "", {{"Cookie", "refresh_token=" + refresh}});
                    refresh = note("refresh", r, 200) ? cookie(r, "refresh_token") : "";
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }

    // And new connections through the database balancer, as an instance opens when its load grows: the
    // balancer places each one anew.
    clients.emplace_back([&] {
        sql::Options options = cluster->db;
        options.timeout = 10s;
        options.wsrep_sync_wait = 7;
        while (!stop) {
            auto db = sql::DB::Open(options);
            auto rows = db ? (*db)->Query("SELECT COUNT(*) FROM kelt_language")
                           : errors::Result<std::vector<sql::Row>>(db.error());
            note("new connection", testhttp::Response{rows ? 200 : 0, "", {}, rows ? "" : rows.error().Message()}, 200);
            std::this_thread::sleep_for(100ms);
        }
    });

    std::this_thread::sleep_for(3s);
    const Clock::time_point frozen = Clock::now();
    EXPECT_EQ(::kill(node, SIGSTOP), 0);
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(::kill(node, SIGCONT), 0);
    // On past the node's return to the cluster and to the balancer.
    std::this_thread::sleep_for(12s);
    stop = true;
    for (auto& t : clients) t.join();

    // The cluster takes a few seconds to evict the node and the balancer to close the sessions to it;
    // after that, nothing fails, neither while the node is away nor when it comes back.
    constexpr auto kFailover = 8s;
    auto since = [&](Clock::time_point at) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - frozen).count()) + " ms";
    };
    std::ostringstream late;
    for (const auto& f : failures) {
        if (f.at < frozen || f.at >= frozen + kFailover)
            late << f.what << " " << f.status << " at " << since(f.at) << ": " << f.body << "\n";
    }
    EXPECT_TRUE(late.str().empty()) << "failures outside the failover, of " << failures.size() << ":\n" << late.str();
    const auto after = std::count_if(successes.begin(), successes.end(),
                                     [&](Clock::time_point at) { return at >= frozen + kFailover; });
    EXPECT_GE(after, 20) << "requests answered after the failover";
    std::printf("freeze: %zu failures (the last at %s), %zu answered, %td of them after %s\n", failures.size(),
                failures.empty() ? "-" : since(failures.back().at).c_str(), successes.size(), after,
                since(frozen + kFailover).c_str());

    const std::set<std::string> missing = unstored(committed);
    EXPECT_TRUE(missing.empty()) << missing.size() << " sign-ups answered 201 are not stored, " << *missing.begin();
    EXPECT_TRUE(eventually([&] { return cluster->synced(3); }, 120s));
}

TEST_F(ClusterTest, KillingADatabaseNodeLosesNoCommittedSignUp) {
    std::vector<pid_t> servers;
    for (int i = 1; i <= 3; ++i) servers.push_back(cluster->pid("instance" + std::to_string(i) + "/server.pid"));

    // A bounded load of sign-ups through the balancer; one node dies a little way into it.
    constexpr int kSignUps = 60;
    std::atomic<int> next{0};
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::vector<std::string> committed;
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
            for (int i = next++; i < kSignUps; i = next++) {
                const std::string email = "load" + std::to_string(i) + "@example.com";
                auto r = post(cluster->lb, "/register", registerBody(email));
                ++answered;
                if (r.status == 201) {
                    std::lock_guard lock(mutex);
                    committed.push_back(email);
                }
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return answered.load() >= kSignUps / 4; }, 120s));
    const pid_t node = cluster->pid("node2/mariadbd.pid");
    ASSERT_GT(node, 0);
    ASSERT_EQ(::kill(node, SIGKILL), 0);
    for (auto& t : clients) t.join();
    EXPECT_GE(committed.size(), static_cast<size_t>(kSignUps / 4));

    // Each instance, still the same process, is ready and signs users up again.
    int attempt = 0;
    for (size_t i = 0; i < cluster->instances.size(); ++i) {
        const uint16_t port = cluster->instances[i];
        EXPECT_TRUE(eventually([&] { return get(port, "/health/ready").status == 200; }, 120s)) << "instance " << i + 1;
        EXPECT_TRUE(eventually(
            [&] {
                const std::string email = "after" + std::to_string(attempt++) + "@example.com";
                auto r = post(port, "/register", registerBody(email));
                if (r.status != 201) return false;
                committed.push_back(email);
                return true;
            },
            120s))
            << "instance " << i + 1;
        EXPECT_EQ(::kill(servers[i], 0), 0) << "instance " << i + 1 << " is no longer running";
    }

    const std::set<std::string> missing = unstored(committed);
    EXPECT_TRUE(missing.empty()) << missing.size() << " sign-ups answered 201 are not stored, " << *missing.begin();
}

TEST_F(ClusterTest, KillingAnInstanceIsAbsorbedByTheBalancer) {
    std::vector<int> statuses;
    std::atomic<int> sent{0};
    std::atomic<bool> killed{false};
    std::thread client([&] {
        // Requests before the kill, and a hundred after it.
        for (int after = 0; after < 100;) {
            statuses.push_back(get(cluster->lb, "/api/v1/langs").status);
            ++sent;
            if (killed) ++after;
        }
    });
    EXPECT_TRUE(eventually([&] { return sent.load() >= 10; }, 60s));
    const pid_t instance = cluster->pid("instance2/server.pid");
    ASSERT_GT(instance, 0);
    ASSERT_EQ(::kill(instance, SIGKILL), 0);
    killed = true;
    client.join();
    const auto failed = std::count_if(statuses.begin(), statuses.end(), [](int s) { return s != 200; });
    EXPECT_EQ(failed, 0) << "of " << statuses.size() << " requests";
}

}  // namespace
