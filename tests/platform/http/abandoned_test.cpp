#include "platform/http/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/async.hpp"
#include "tests/platform/http/fixture.hpp"
#include "tests/support/tally/tally.hpp"

namespace {

using httptest::Served;
using namespace std::chrono_literals;

using testtally::Tally;

// Closes our ends once the server's ends have taken the close in (they acknowledged our FIN), so that
// the server sees clients that have gone, as ones that hung up long ago.
void HangUp(std::vector<testhttp::Connection> connections) {
    for (auto& connection : connections) ASSERT_EQ(::shutdown(connection.fd(), SHUT_WR), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& connection : connections) {
        for (;;) {
            tcp_info info{};
            socklen_t size = sizeof info;
            ASSERT_EQ(::getsockopt(connection.fd(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
            if (info.tcpi_state == TCP_FIN_WAIT2) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never acknowledged the close";
            std::this_thread::sleep_for(1ms);
        }
    }
}

TEST(Connections, PoolWorkForClientsThatHaveGoneIsDropped) {
    // Every pool thread is busy, and requests queue work behind them; then their clients hang up. Once the
    // threads are free, a further request's work runs without the queued work of the gone clients before it.
    const int threads = static_cast<int>(async::CpuPool().size());
    constexpr int kGone = 32;
    Served s;
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    Tally holding, entered;
    std::atomic<int> ran{0};
    s.app->Get("/hold", [&](http::Ctx& ctx) {
        async::Blocking([&] {
            holding.Add();
            std::unique_lock lock(mutex);
            opened.wait(lock, [&] { return open; });
        });
        return ctx.Send("held");
    });
    s.app->Get("/work", [&](http::Ctx& ctx) {
        entered.Add();
        async::Blocking([&] { ran.fetch_add(1); });
        return ctx.Send("done");
    });
    s.Start();
    auto request = [&](const char* target) {
        auto connection = testhttp::Connection::Open(s.port);
        EXPECT_TRUE(connection.ok());
        EXPECT_TRUE(connection->Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n").ok());
        return std::move(*connection);
    };
    std::vector<testhttp::Connection> held;
    for (int i = 0; i < threads; ++i) held.push_back(request("/hold"));
    ASSERT_TRUE(holding.Reaches(threads));
    std::vector<testhttp::Connection> gone;
    for (int i = 0; i < kGone; ++i) gone.push_back(request("/work"));
    ASSERT_TRUE(entered.Reaches(kGone));
    HangUp(std::move(gone));
    const uint64_t dropped_before = async::CpuPool().dropped();
    testhttp::Connection last = request("/work");
    ASSERT_TRUE(entered.Reaches(kGone + 1));
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    auto reply = last.Read();
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->body, "done");
    for (auto& connection : held) {
        auto answer = connection.Read();
        ASSERT_TRUE(answer.ok()) << answer.error().Message();
        EXPECT_EQ(answer->body, "held");
    }
    EXPECT_EQ(ran.load(), 1) << "work of clients that had gone ran";
    EXPECT_EQ(async::CpuPool().dropped() - dropped_before, static_cast<uint64_t>(kGone));
}

}  // namespace
