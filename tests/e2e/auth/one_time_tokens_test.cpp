// One-time values end to end: confirmation and reset tokens match only byte for byte, each is spent by
// exactly one of many concurrent requests, and flows that overlap on one account keep each other's writes.

#include "tests/e2e/auth/fixture.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace authe2e;

class OneTimeTokens : public AuthE2E {
  protected:
    // Every column of every customer, and the refresh tokens: what a refused request must leave alone.
    static std::string snapshot() {
        std::string out;
        auto customers = env->db->Query(
            "SELECT id, password, is_active, email_verified, email_verification_token, email_verification_expires, "
            "password_reset_token, password_reset_expires, last_password_reset_request, last_login_at, updated_at "
            "FROM kelt_customers ORDER BY id");
        EXPECT_TRUE(customers);
        for (const auto& row : customers ? *customers : std::vector<sql::Row>{}) {
            for (size_t i = 0; i < row.size(); ++i) out += (row.IsNull(i) ? "NULL" : row.String(i)) + "|";
            out += "\n";
        }
        auto tokens = env->db->Query("SELECT id, customer_id, token_hash FROM kelt_refresh_tokens ORDER BY id");
        EXPECT_TRUE(tokens);
        for (const auto& row : tokens ? *tokens : std::vector<sql::Row>{}) {
            out += row.String(0) + "," + row.String(1) + "," + row.String(2) + "\n";
        }
        return out;
    }

    static std::string jsonText(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }
    static std::string formText(const std::string& text) {
        return boost::urls::encode(text, boost::urls::unreserved_chars);
    }
    static testhttp::Response postForm(std::string_view route, const std::string& form) {
        return send("POST", std::string(kAuth) + std::string(route), form,
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
    }

    // Runs request n times at once; the statuses, in no particular order.
    static std::vector<int> concurrently(int n, const std::function<testhttp::Response(int)>& request) {
        std::vector<int> statuses(static_cast<size_t>(n));
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                statuses[static_cast<size_t>(i)] = request(i).status;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        return statuses;
    }
    static size_t countOf(const std::vector<int>& statuses, int status) {
        return static_cast<size_t>(std::count(statuses.begin(), statuses.end(), status));
    }
    static size_t adminNoticesFor(const std::string& email) {
        size_t n = 0;
        for (const auto& m : mailsTo("admin@example.com")) n += m.Body().find(email) != std::string::npos;
        return n;
    }
    static size_t resetMailsTo(const std::string& email) {
        size_t n = 0;
        for (const auto& m : mailsTo(email)) n += m.Body().find("/reset-password?token=") != std::string::npos;
        return n;
    }
    // A reset token set straight into the row, valid for an hour.
    static std::string grantResetToken(const std::string& email, const std::string& token) {
        auto set = env->db->Exec(
            "UPDATE kelt_customers SET password_reset_token = ?, password_reset_expires = NOW(3) + INTERVAL 1 HOUR "
            "WHERE email = ?",
            {token, email});
        EXPECT_TRUE(set && set->affected_rows == 1);
        return token;
    }
};

TEST_F(OneTimeTokens, OnlyTheExactStoredTextMatches) {
    // Confirmed, deactivated and unconfirmed accounts: their token columns hold "" or a pending token.
    ASSERT_EQ(signUp("confirmed@example.com").status, 201);
    ASSERT_EQ(signUp("deactivated@example.com").status, 201);
    ASSERT_TRUE(env->db->Exec("UPDATE kelt_customers SET is_active = 0 WHERE email = 'deactivated@example.com'"));
    ASSERT_EQ(post("/register", registerBody("unconfirmed@example.com")).status, 201);
    // The pending token starts with a letter, so that the full-width row has one to widen.
    std::string pending = column("SELECT email_verification_token", "unconfirmed@example.com");
    ASSERT_EQ(pending.size(), 64u);
    pending[0] = 'a';
    ASSERT_TRUE(env->db->Exec("UPDATE kelt_customers SET email_verification_token = ? WHERE email = ?",
                              {pending, std::string("unconfirmed@example.com")}));
    // One account has a pending reset; the others hold "" with a NULL expiry.
    const std::string reset = grantResetToken("confirmed@example.com", std::string(64, 'a'));

    // Texts the column's collation takes for "" or for a stored token: blanks, NUL, NO-BREAK SPACE, the byte
    // order mark, letter case, a trailing blank, an ignorable character, full-width letters.
    auto lookalikes = [](const std::string& token) {
        std::string upper = token;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        std::string wide = "\xEF\xBD\x81" + token.substr(1);  // U+FF41 for the leading "a"
        return std::vector<std::string>{" ",
                                        "   ",
                                        std::string(1, '\0'),
                                        "\xC2\xA0",
                                        "\xEF\xBB\xBF",
                                        upper,
                                        token + " ",
                                        token + std::string(1, '\0'),
                                        token + "\xE2\x80\x8B",
                                        wide};
    };

    const std::string stored = snapshot();
    const size_t mailsBefore = env->smtp->Messages().size();
    for (const auto& token : lookalikes(pending)) {
        SCOPED_TRACE(testing::PrintToString(token));
        expectError(post("/complete-registration", R"({"token":)" + jsonText(token) + "}"), 400,
                    "error.err_invalid_verification_token");
        expectError(postForm("/complete-registration", "token=" + formText(token)), 400,
                    "error.err_invalid_verification_token");
    }
    for (const auto& token : lookalikes(reset)) {
        SCOPED_TRACE(testing::PrintToString(token));
        expectError(post("/reset-password", R"({"token":)" + jsonText(token) + R"(,"password":"Brand1newpass"})"), 400,
                    "error.err_invalid_reset_token");
        expectError(postForm("/reset-password", "token=" + formText(token) + "&password=Brand1newpass"), 400,
                    "error.err_invalid_reset_token");
    }
    EXPECT_EQ(snapshot(), stored);
    EXPECT_EQ(env->smtp->Messages().size(), mailsBefore);

    // The genuine texts still work.
    EXPECT_EQ(post("/complete-registration", R"({"token":")" + pending + R"("})").status, 201);
    expectMessage(post("/reset-password", R"({"token":")" + reset + R"(","password":"Brand1newpass"})"), 200,
                  "auth.auth_password_reset_successfully");
}

TEST_F(OneTimeTokens, ConcurrentRequestsSpendEachTokenOnce) {
    constexpr int kParallel = 20;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string email = "race" + std::to_string(round) + "@example.com";

        // Registrations of one address: one account, the others told the address exists.
        auto registered = concurrently(kParallel, [&](int) { return post("/register", registerBody(email)); });
        EXPECT_EQ(countOf(registered, 201), 1u);
        EXPECT_EQ(countOf(registered, 409), static_cast<size_t>(kParallel - 1));
        EXPECT_EQ(mailsTo(email).size(), 1u);

        // Confirmations with one token: one sign-in, one refresh token, one notice.
        const std::string verification = column("SELECT email_verification_token", email);
        auto confirmed = concurrently(
            kParallel, [&](int) { return post("/complete-registration", R"({"token":")" + verification + R"("})"); });
        EXPECT_EQ(countOf(confirmed, 201), 1u);
        EXPECT_EQ(countOf(confirmed, 400), static_cast<size_t>(kParallel - 1));
        EXPECT_EQ(refreshTokensOf(email), 1u);
        EXPECT_EQ(adminNoticesFor(email), 1u);

        // Reset requests: one mail within the hour.
        auto requested =
            concurrently(kParallel, [&](int) { return post("/forgot-password", R"({"email":")" + email + R"("})"); });
        EXPECT_EQ(countOf(requested, 200), static_cast<size_t>(kParallel));
        EXPECT_EQ(resetMailsTo(email), 1u);

        // Resets with one token, each with its own password: one wins, and its password is the one that works.
        const std::string token = column("SELECT password_reset_token", email);
        ASSERT_EQ(token.size(), 64u);
        auto password = [](int i) { return "Brand1new" + std::to_string(100 + i); };
        auto reset = concurrently(kParallel, [&](int i) {
            return post("/reset-password", R"({"token":")" + token + R"(","password":")" + password(i) + R"("})");
        });
        ASSERT_EQ(countOf(reset, 200), 1u);
        EXPECT_EQ(countOf(reset, 400), static_cast<size_t>(kParallel - 1));
        int winner = static_cast<int>(std::find(reset.begin(), reset.end(), 200) - reset.begin());
        for (int i = 0; i < kParallel; ++i) {
            EXPECT_EQ(post("/login", loginBody(email, password(i))).status, i == winner ? 200 : 401) << i;
        }
    }
}

TEST_F(OneTimeTokens, ASignInOverlappingAResetKeepsTheNewPassword) {
    const std::string email = "overlap@example.com";
    ASSERT_EQ(signUp(email).status, 201);
    std::string current(kPassword);
    int round = 0;
    for (auto offset : {0, 5, 15, 30, 60}) {
        SCOPED_TRACE("login " + std::to_string(offset) + " ms after the reset");
        const std::string next = "Brand1new" + std::to_string(round);
        const std::string token = grantResetToken(email, std::string(63, 'b') + std::to_string(round++ % 10));
        std::thread resetter([&] {
            expectMessage(post("/reset-password", R"({"token":")" + token + R"(","password":")" + next + R"("})"), 200,
                          "auth.auth_password_reset_successfully");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(offset));
        // Either side of the reset is a fine answer; what matters is the row afterwards.
        (void)post("/login", loginBody(email, current));
        resetter.join();
        EXPECT_EQ(refreshTokensOf(email), 0u) << "a sign-in with the old password left a session";
        EXPECT_EQ(post("/login", loginBody(email, next)).status, 200);
        EXPECT_EQ(post("/login", loginBody(email, current)).status, 401);
        current = next;
    }
}

}  // namespace
