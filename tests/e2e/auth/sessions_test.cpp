// A password reset ends every session of the account, also the ones being refreshed while it runs: by many
// clients at once, and by one client that rotates its token in a tight loop on one connection.

#include "tests/e2e/auth/fixture.hpp"

#include <atomic>
#include <thread>

namespace {

using namespace authe2e;

class Sessions : public AuthE2E {
  protected:
    // Every client here shares one address: the per-address limits would answer most of them 429.
    static void SetUpTestSuite() {
        extraServerEnv = {{"RATE_LIMITS", "off"}};
        AuthE2E::SetUpTestSuite();
    }

    static std::string refreshRequest(const std::string& token) {
        return std::string("POST ") + kAuth + "/refresh HTTP/1.1\r\nHost: x\r\nCookie: refresh_token=" + token +
               "\r\nContent-Length: 0\r\n\r\n";
    }
};

TEST_F(Sessions, AResetEndsEverySessionThatIsRefreshedMeanwhile) {
    constexpr int kRounds = 8;
    constexpr int kClients = 40;  // each rotating its own session on connections of its own
    const std::string email = "sessions@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    std::string password(kPassword);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The last of them is the one rotated on a single kept-alive connection.
        std::vector<std::string> tokens(kClients + 1);
        {
            std::vector<testhttp::Response> logins(tokens.size());
            {
                std::vector<std::jthread> threads;
                for (auto& login : logins) {
                    threads.emplace_back([&] { login = post("/login", loginBody(email, password)); });
                }
            }
            for (size_t i = 0; i < tokens.size(); ++i) {
                tokens[i] = cookieValues(logins[i])["refresh_token"];
                ASSERT_EQ(tokens[i].size(), 64u) << logins[i].status << " " << logins[i].body;
            }
        }

        const std::string next = "Brand1new" + std::to_string(round);
        const std::string reset = std::string(63, 'c') + std::to_string(round);
        ASSERT_TRUE(
            env->db->Exec("UPDATE kelt_customers SET password_reset_token = ?, password_reset_expires = NOW(3) "
                          "+ INTERVAL 1 HOUR WHERE email = ?",
                          {reset, email}));

        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kClients; ++i) {
                clients.emplace_back([&, i] {
                    std::string& token = tokens[static_cast<size_t>(i)];
                    while (!go.load()) std::this_thread::yield();
                    while (!done.load()) {
                        auto r = testhttp::Request(env->server->Port(), "POST", std::string(kAuth) + "/refresh",
                                                   {{"Cookie", "refresh_token=" + token}});
                        if (!r || r->status != 200) break;
                        token = cookieValues(*r)["refresh_token"];
                    }
                });
            }
            clients.emplace_back([&] {
                std::string& token = tokens.back();
                auto connection = testhttp::Connection::Open(env->server->Port());
                ASSERT_TRUE(connection) << connection.error().Message();
                while (!go.load()) std::this_thread::yield();
                while (!done.load()) {
                    if (!connection->Send(refreshRequest(token))) break;
                    auto r = connection->Read();
                    if (!r || r->status != 200) break;
                    token = cookieValues(*r)["refresh_token"];
                }
            });
            go = true;
            expectMessage(post("/reset-password", R"({"token":")" + reset + R"(","password":")" + next + R"("})"), 200,
                          "auth.auth_password_reset_successfully");
            done = true;
        }
        password = next;

        // Whatever each client held last, spent or not: no session is left.
        for (size_t i = 0; i < tokens.size(); ++i) {
            expectError(post("/refresh", "", {{"Cookie", "refresh_token=" + tokens[i]}}), 401,
                        "error.err_invalid_token");
        }
        EXPECT_EQ(refreshTokensOf(email), 0u);
        if (HasFailure()) break;
    }
    EXPECT_EQ(post("/login", loginBody(email, password)).status, 200);
}

}  // namespace
