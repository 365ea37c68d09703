// Two server processes on one seeded database: a reload through one of them reaches the other when both
// look for reloads (I18N_RELOAD_POLL), and only the one that received it otherwise.

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using namespace std::chrono_literals;

// A reply served from bytes made once per load: a reload elsewhere must replace them too.
constexpr const char* kMenu = "/api/v1/translations?lang_id=1&scope=Frontend";
constexpr const char* kReloadedElsewhere = "translations reloaded after a reload through another instance";

std::unique_ptr<testserver::Process> start(const sql::Options& db, const char* poll) {
    testserver::Options options;
    options.env = testserver::DatabaseEnv(db);
    if (poll) options.env.emplace_back("I18N_RELOAD_POLL", poll);
    auto server = testserver::Process::Start(options);
    EXPECT_TRUE(server) << server.error().Message();
    return server ? std::move(*server) : nullptr;
}

// The English text of menu.home as the instance serves it.
std::string home(testserver::Process& server) {
    auto r = testhttp::Request(server.Port(), "GET", kMenu);
    if (!r || r->status != 200) return "(failed)";
    boost::system::error_code ec;
    auto parsed = boost::json::parse(r->body, ec);
    if (ec) return "(not JSON)";
    return std::string(parsed.at("items").at("1").at("Frontend").at("menu").at("home").as_string());
}

// Waits, generously, until the instance serves text; the last text served otherwise.
std::string waitForHome(testserver::Process& server, const std::string& text) {
    std::string served;
    for (int i = 0; i < 600 && (served = home(server)) != text; ++i) std::this_thread::sleep_for(50ms);
    return served;
}

testhttp::Response reload(testserver::Process& server) {
    auto r = testhttp::Request(server.Port(), "GET", "/api/v1/translations/reload");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : testhttp::Response{};
}

void setHome(const sql::Options& db, const std::string& text) {
    ASSERT_TRUE(testdb::Run(db, "UPDATE kelt_translations SET data = '" + text +
                                    "' WHERE lang_id = 1 AND `key` = 'home' AND component_id = "
                                    "(SELECT id FROM kelt_components WHERE name = 'menu')"));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SharedReloads, AReloadThroughOneInstanceReachesTheOther) {
    auto db = testdb::Create("e2e_reload_shared", true);
    ASSERT_TRUE(db) << db.error().Message();
    auto a = start(*db, "200ms");
    auto b = start(*db, "200ms");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(home(*b), "Home");

    setHome(*db, "Start");
    auto reloaded = reload(*a);
    EXPECT_EQ(reloaded.status, 200);
    EXPECT_EQ(reloaded.body, R"({"message":"Languages and translations reloaded","items":{"status":"success"}})");
    EXPECT_EQ(home(*a), "Start");
    EXPECT_EQ(waitForHome(*b, "Start"), "Start");

    // And back the other way; each instance learnt its own count from its update and reloaded only for the
    // other's.
    setHome(*db, "Begin");
    EXPECT_EQ(reload(*b).status, 200);
    EXPECT_EQ(waitForHome(*a, "Begin"), "Begin");
    EXPECT_TRUE(a->WaitForStderr(kReloadedElsewhere));
    EXPECT_EQ(count(a->Stderr(), kReloadedElsewhere), 1u) << a->Stderr();
    EXPECT_TRUE(b->WaitForStderr(kReloadedElsewhere));
    EXPECT_EQ(count(b->Stderr(), kReloadedElsewhere), 1u) << b->Stderr();

    // The generation cannot be counted: the reload here goes through, but the caller is told it failed, as
    // the other instance was not reached. The other one logs its failed checks, serves on, and takes up the
    // next reload once the table is back.
    ASSERT_TRUE(testdb::Run(*db, "RENAME TABLE kelt_translation_generation TO kelt_translation_generation_away"));
    setHome(*db, "Here only");
    auto failed = reload(*a);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"message":"Languages and translations could not be reloaded"})");
    EXPECT_EQ(home(*a), "Here only");
    EXPECT_TRUE(a->WaitForStderr("translations reloaded on this instance only")) << a->Stderr();
    EXPECT_TRUE(b->WaitForStderr("translation reload check failed")) << b->Stderr();
    EXPECT_EQ(home(*b), "Begin");
    ASSERT_TRUE(testdb::Run(*db, "RENAME TABLE kelt_translation_generation_away TO kelt_translation_generation"));
    EXPECT_EQ(reload(*a).status, 200);
    EXPECT_EQ(waitForHome(*b, "Here only"), "Here only");

    EXPECT_EQ(a->Stop(), 0);
    EXPECT_EQ(b->Stop(), 0);
}

TEST(SharedReloads, WithoutTheSettingAReloadStaysOnItsInstance) {
    auto db = testdb::Create("e2e_reload_local", true);
    ASSERT_TRUE(db) << db.error().Message();
    auto a = start(*db, nullptr);
    auto b = start(*db, nullptr);
    ASSERT_TRUE(a && b);
    setHome(*db, "Start");
    EXPECT_EQ(reload(*a).status, 200);
    EXPECT_EQ(home(*a), "Start");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(home(*b), "Home");
    auto pool = sql::DB::Open(*db);
    ASSERT_TRUE(pool) << pool.error().Message();
    auto generation = (*pool)->First("SELECT generation FROM kelt_translation_generation WHERE id = 1");
    ASSERT_TRUE(generation) << generation.error().Message();
    EXPECT_EQ(generation->Uint(0), 0u) << "nothing counted";
}

}  // namespace
