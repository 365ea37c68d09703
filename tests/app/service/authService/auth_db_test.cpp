// The account flows and the refresh-token machinery against a real database.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "app/service/authService/authService.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/auth_service_peer/auth_service_peer.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

namespace rerr = responseErrors;
// Long enough and with both letter cases and a digit, so it passes the password rule wherever a
// test is about something else.
constexpr std::string_view kPassword = "Correct1horse";

// Shares one database, configuration and service among the tests. Accounts stay in the tables from
// test to test, so each test uses e-mail addresses of its own.
class AuthDB : public ::testing::Test {
  protected:
    // The service is built last because it takes the open database and the finished configuration.
    // The objects are held by pointer so that they come to life here and not during static
    // initialization.
    static void SetUpTestSuite() {
        auto options = testdb::Create("auth_service");
        ASSERT_TRUE(options) << options.error().Message();
        options_ = new sql::Options(*options);
        auto opened = sql::DB::Open(*options);
        ASSERT_TRUE(opened) << opened.error().Message();
        db_ = new std::shared_ptr<sql::DB>(*opened);
        cfg_ = new config::Config();
        cfg_->Auth.JWTSecret = "db-test-secret";
        // Lifetimes are in seconds: 15 minutes for an access token, an hour for a refresh token.
        // Sign-in replies repeat the 900 as ExpiresIn.
        cfg_->Auth.JWTExpiration = 900;
        cfg_->Auth.RefreshExpiration = 3600;
        cfg_->App.BaseURL = "http://front.example";
        cfg_->Email.Enabled = false;  // mails are checked end to end
        service_ = new authService::AuthService(*db_, *cfg_);
    }
    // Deletes in the reverse order of creation, so the service goes before the configuration and
    // the database it was given.
    static void TearDownTestSuite() {
        delete service_;
        delete cfg_;
        delete db_;
        delete options_;
    }

    const authService::AuthService& service() { return *service_; }
    sql::DB& db() { return **db_; }

    // ASSERT_TRUE needs a function returning void and leaves only this one: after a failed
    // statement the calling test is marked as failed but runs on.
    void exec(std::string_view statement, std::vector<sql::Param> params = {}) {
        auto r = db().Exec(statement, std::move(params));
        ASSERT_TRUE(r) << r.error().Message();
    }
    // Tests read the columns by position: 0 id, 1 password, 2 role, 3 provider, 4 active, 5
    // verified, 6 and 7 the verification token and its expiry, 8 and 9 the reset token and its
    // expiry, 10 last reset request, 11 last login, 12 language, 13 and 14 created and updated. A
    // column added anywhere but at the end shifts these numbers in the tests.
    sql::Row customerRow(std::string_view email) {
        auto row = db().First(
            "SELECT id, password, role, provider, is_active, email_verified, email_verification_token, "
            "email_verification_expires, password_reset_token, password_reset_expires, last_password_reset_request, "
            "last_login_at, lang, created_at, updated_at FROM kelt_customers WHERE email = ?",
            {email});
        EXPECT_TRUE(row) << email;
        // A missing customer has already been reported as a failure; the empty row only gives the
        // caller something to hold.
        return row ? *row : sql::Row(nullptr, {});
    }
    uint64_t tokenRows(uint64_t customerID) {
        auto rows = db().Query("SELECT id FROM kelt_refresh_tokens WHERE customer_id = ?", {customerID});
        // A failed query gives a number that no test expects, so it cannot pass for an empty
        // table.
        return rows ? rows->size() : 9999;
    }

    // Gives a request that should be accepted; a test then spoils just the field it is about. Both
    // passwords are set alike, so a test that changes one has to change the other too unless it
    // wants the mismatch.
    model::RegisterRequest registration(std::string email, std::string lang = "") {
        model::RegisterRequest r;
        r.Email = std::move(email);
        r.Password = std::string(kPassword);
        r.ConfirmPassword = std::string(kPassword);
        r.FirstName = "Ann";
        r.LastName = "Lee";
        r.Lang = std::move(lang);
        return r;
    }
    // A registered and confirmed account; its first sign-in.
    authService::SignIn confirmedAccount(const std::string& email) {
        EXPECT_TRUE(service().Register(registration(email)));
        // Mails are switched off, so the token is taken from column 6 of the customer's row.
        auto token = customerRow(email).String(6);
        // Confirming also signs the customer in, so an account from this helper already owns one
        // refresh-token row. The counts in the tests below start from that one.
        auto signIn = service().CompleteRegistration({token});
        EXPECT_TRUE(signIn) << (signIn ? "" : signIn.error().Message());
        return signIn ? *signIn : authService::SignIn{};
    }

    static sql::Options* options_;
    static std::shared_ptr<sql::DB>* db_;
    static config::Config* cfg_;
    static authService::AuthService* service_;
};
sql::Options* AuthDB::options_ = nullptr;
std::shared_ptr<sql::DB>* AuthDB::db_ = nullptr;
config::Config* AuthDB::cfg_ = nullptr;
authService::AuthService* AuthDB::service_ = nullptr;

// Asserts the failure first, because only a failed status has an error to look at. The error is
// matched by identity with Is, not by its text.
void expectError(const errors::Status& st, const errors::Error& named, const char* what) {
    ASSERT_FALSE(st) << what;
    EXPECT_TRUE(st.error().Is(named)) << what << ": " << st.error().Message();
}
// The same check for calls that return a value on success.
template <typename T>
void expectError(const errors::Result<T>& r, const errors::Error& named, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().Is(named)) << what << ": " << r.error().Message();
}

TEST_F(AuthDB, RegistrationStoresAnUnconfirmedAccountWithDefaults) {
    // Taken before the call, so that the expiry can be bounded from both sides.
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(service().Register(registration("new@example.com")));
    sql::Row row = customerRow("new@example.com");
    EXPECT_TRUE(crypto::BcryptCompare(row.String(1), kPassword));
    // The prefix of a bcrypt hash names its variant and its cost, here 10. Comparing it catches a
    // changed cost, which BcryptCompare alone would accept.
    EXPECT_EQ(row.String(1).substr(0, 7), "$2b$10$");
    EXPECT_EQ(row.String(2), "user");
    EXPECT_EQ(row.String(3), "local");
    EXPECT_TRUE(row.Bool(4));
    EXPECT_FALSE(row.Bool(5));
    EXPECT_EQ(row.String(6).size(), 64u);
    auto expires = row.TimeOpt(7);
    ASSERT_TRUE(expires);
    // The token must expire 24 hours after some moment between the start of the call and now, with
    // a second of slack at each end.
    EXPECT_GE(*expires, before + std::chrono::hours(24) - std::chrono::seconds(1));
    EXPECT_LE(*expires, std::chrono::system_clock::now() + std::chrono::hours(24) + std::chrono::seconds(1));
    // The request named no language, so the stored one is the default.
    EXPECT_EQ(row.String(12), "en");
    EXPECT_TRUE(row.TimeOpt(13));
    EXPECT_TRUE(row.TimeOpt(14));

    // Unconfirmed: the state is reported whatever the password.
    expectError(service().Login({"new@example.com", "wrong"}), rerr::ErrEmailNotVerified, "unconfirmed");
}

TEST_F(AuthDB, RegistrationRefusals) {
    ASSERT_TRUE(service().Register(registration("taken@example.com", "pl")));
    EXPECT_EQ(customerRow("taken@example.com").String(12), "pl");

    // One request with two faults shows the order of the checks. With a taken address the address
    // is reported; once the address is free, the differing passwords are.
    auto mismatched = registration("taken@example.com");
    mismatched.ConfirmPassword = "Other1password";
    expectError(service().Register(mismatched), rerr::ErrEmailExists, "existing e-mail beats mismatch");
    mismatched.Email = "fresh@example.com";
    expectError(service().Register(mismatched), rerr::ErrPasswordsDoNotMatch, "mismatch");

    // Each one misses a different part of the rule: the first has both letter cases and a digit
    // but only nine characters, the second has no digit, the third no lower-case letter.
    for (std::string weak : {"Short1abc", "nodigitsHere", "NOLOWER123"}) {
        auto r = registration("weak@example.com");
        r.Password = r.ConfirmPassword = weak;
        expectError(service().Register(r), rerr::ErrInvalidPassword, weak.c_str());
    }
    auto longOne = registration("long@example.com");
    longOne.Password = longOne.ConfirmPassword = "Aa1" + std::string(77, 'x');  // passes the rule, 80 bytes
    // Bcrypt takes at most 72 bytes of password. The rule lets these 80 through, so the refusal
    // comes from the hashing step and is reported as a server error, not as an invalid password.
    auto st = service().Register(longOne);
    ASSERT_FALSE(st);
    EXPECT_EQ(rerr::GetErrorStatus(st.error()), 500);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(st.error().Message().rfind("failed to hash password: ", 0), 0u) << st.error().Message();

    // A soft-deleted row is found by no lookup, but its address stays taken by the unique index.
    exec("INSERT INTO kelt_customers (email, deleted_at) VALUES ('gone@example.com', NOW())");
    expectError(service().Register(registration("gone@example.com")), rerr::ErrEmailExists, "soft-deleted address");
    expectError(service().Login({"gone@example.com", std::string(kPassword)}), rerr::ErrInvalidCredentials,
                "deleted login");
}

TEST_F(AuthDB, ConfirmationThenSignIn) {
    ASSERT_TRUE(service().Register(registration("confirm@example.com")));
    // Read before confirming, because confirmation clears the column.
    std::string token = customerRow("confirm@example.com").String(6);
    auto first = service().CompleteRegistration({token});
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->Response.TokenType, "Bearer");
    EXPECT_EQ(first->Response.ExpiresIn, 900);
    ASSERT_TRUE(first->Response.User);
    EXPECT_EQ(first->Response.User->Email, "confirm@example.com");
    // The reply carries the token in plain form, while the table keeps its SHA-256 hash, as the
    // comparison with token_hash below shows.
    EXPECT_EQ(first->RefreshToken.size(), 64u);
    sql::Row row = customerRow("confirm@example.com");
    EXPECT_TRUE(row.Bool(5));
    EXPECT_EQ(row.String(6), "");
    EXPECT_FALSE(row.TimeOpt(7));
    EXPECT_FALSE(row.TimeOpt(11));  // confirmation is no sign-in
    // The sign-in that comes with the confirmation stores exactly one refresh token.
    EXPECT_EQ(tokenRows(row.Uint(0)), 1u);
    auto stored = db().First("SELECT token_hash FROM kelt_refresh_tokens WHERE customer_id = ?", {row.Uint(0)});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->String(0), crypto::SHA256Hex(first->RefreshToken));

    // The first confirmation cleared the stored token, so the same one no longer matches a row.
    expectError(service().CompleteRegistration({token}), rerr::ErrInvalidVerificationToken, "second confirmation");
    // The column reads as empty once an account is confirmed, so an empty token must not be looked
    // up as if it named one of those accounts.
    expectError(service().CompleteRegistration({""}), rerr::ErrInvalidVerificationToken, "empty token");

    auto claims = service().ValidateToken(first->Response.AccessToken);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->UserID, row.Uint(0));

    // An unknown address and a wrong password give the same error, so the answer does not tell
    // whether the address is registered.
    expectError(service().Login({"nobody@example.com", std::string(kPassword)}), rerr::ErrInvalidCredentials,
                "unknown");
    expectError(service().Login({"confirm@example.com", "Wrong1password"}), rerr::ErrInvalidCredentials, "wrong");
    auto login = service().Login({"confirm@example.com", std::string(kPassword)});
    ASSERT_TRUE(login) << login.error().Message();
    // Unlike the confirmation, a login with the password records the time. It also adds a second
    // refresh token beside the first, so one customer can hold several sessions.
    EXPECT_TRUE(customerRow("confirm@example.com").TimeOpt(11));
    EXPECT_EQ(tokenRows(row.Uint(0)), 2u);

    exec("UPDATE kelt_customers SET is_active = 0 WHERE email = 'confirm@example.com'");
    // Sent with a wrong password on purpose: the inactive state is reported before the password is
    // judged.
    expectError(service().Login({"confirm@example.com", "Wrong1password"}), rerr::ErrUserInactive, "inactive");
}

TEST_F(AuthDB, ExpiredVerificationTokenLeavesTheAccountUnconfirmed) {
    ASSERT_TRUE(service().Register(registration("late@example.com")));
    std::string token = customerRow("late@example.com").String(6);
    // Moves the expiry into the past by the database's own clock, so the test need not wait out 24
    // hours.
    exec("UPDATE kelt_customers SET email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = ?",
         {"late@example.com"});
    // A refusal for age must not spend the token, since the same one is confirmed further down
    // once its expiry is gone.
    expectError(service().CompleteRegistration({token}), rerr::ErrVerificationTokenExpired, "late");
    EXPECT_FALSE(customerRow("late@example.com").Bool(5));

    // Without an expiry time the token is good whatever its age.
    exec("UPDATE kelt_customers SET email_verification_expires = NULL WHERE email = ?", {"late@example.com"});
    EXPECT_TRUE(service().CompleteRegistration({token}));
}

// Follows one refresh token through its life: exchanged for a new one, refused while its owner is
// inactive, expired, and revoked. The number of stored rows after each step shows whether the
// token was replaced, kept or removed.
TEST_F(AuthDB, RefreshRotationExpiryAndInactiveOwner) {
    auto signIn = confirmedAccount("rotate@example.com");
    uint64_t id = signIn.Response.User->UserID;

    auto rotated = service().RefreshToken(signIn.RefreshToken);
    ASSERT_TRUE(rotated) << rotated.error().Message();
    EXPECT_NE(rotated->RefreshToken, signIn.RefreshToken);
    // Rotation leaves one row, not two: the new token takes the place of the one presented.
    EXPECT_EQ(tokenRows(id), 1u);
    expectError(service().RefreshToken(signIn.RefreshToken), rerr::ErrInvalidToken, "spent token");

    exec("UPDATE kelt_customers SET is_active = 0 WHERE id = ?", {id});
    expectError(service().RefreshToken(rotated->RefreshToken), rerr::ErrUserInactive, "inactive owner");
    // Refusing an inactive owner leaves the token unspent. That is why the very same token works
    // again after the account is switched back on.
    EXPECT_EQ(tokenRows(id), 1u);
    exec("UPDATE kelt_customers SET is_active = 1 WHERE id = ?", {id});
    auto again = service().RefreshToken(rotated->RefreshToken);
    ASSERT_TRUE(again);

    exec("UPDATE kelt_refresh_tokens SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE customer_id = ?", {id});
    expectError(service().RefreshToken(again->RefreshToken), rerr::ErrTokenExpired, "expired");
    // Presenting an expired token removes its row. The second attempt therefore finds nothing and
    // reports an invalid token instead of an expired one.
    EXPECT_EQ(tokenRows(id), 0u);
    expectError(service().RefreshToken(again->RefreshToken), rerr::ErrInvalidToken, "expired, again");

    // Revocation: empty and unknown tokens touch nothing.
    auto more = service().Login({"rotate@example.com", std::string(kPassword)});
    // The expired row is gone, so this login's token is the customer's only one and the counts
    // below are 1 and then 0.
    ASSERT_TRUE(more);
    service().RevokeRefreshToken("");
    service().RevokeRefreshToken("unknown");
    EXPECT_EQ(tokenRows(id), 1u);
    service().RevokeRefreshToken(more->RefreshToken);
    EXPECT_EQ(tokenRows(id), 0u);

    exec("UPDATE kelt_customers SET deleted_at = NOW() WHERE id = ?", {id});
    // Soft deletion is enough to hide the customer; the row itself is still in the table.
    expectError(service().GetUserByID(id), rerr::ErrUserNotFound, "deleted customer");
}

// Twenty threads present the same token at once. Exactly one may get a new pair, and the others
// must see it as an invalid token and not as some database error.
TEST_F(AuthDB, ConcurrentPresentationsOfOneRefreshTokenYieldOnePair) {
    auto signIn = confirmedAccount("race@example.com");
    uint64_t id = signIn.Response.User->UserID;
    constexpr int kCallers = 20;
    std::atomic<int> ready{0};
    // Each thread writes only its own element of a vector that never grows, so no lock is needed.
    // The starting error keeps a slot that was never filled from counting as a winner.
    std::vector<errors::Result<authService::SignIn>> results(kCallers, errors::Error::New("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            // Holds each thread back until all twenty have started, which makes the calls overlap
            // as far as possible.
            ready.fetch_add(1);
            while (ready.load() < kCallers) std::this_thread::yield();
            results[i] = service().RefreshToken(signIn.RefreshToken);
        });
    }
    // The results may be read only after all threads have ended.
    for (auto& t : threads) t.join();
    int winners = 0;
    for (const auto& r : results) {
        if (r) {
            ++winners;
        } else {
            EXPECT_TRUE(r.error().Is(rerr::ErrInvalidToken)) << r.error().Message();
        }
    }
    EXPECT_EQ(winners, 1);
    // A second winner would have left a row of its own.
    EXPECT_EQ(tokenRows(id), 1u);
}

// On a cluster the loser of two rotations may find its spending write refused with a deadlock on every run (a
// trigger plays the cluster here): it is refused like any other spent presentation, not with a 500.
TEST_F(AuthDB, ARotationWhoseSpendingIsRefusedWithADeadlockLoses) {
    auto signIn = confirmedAccount("deadlock@example.com");
    // SQLSTATE 40001 with error number 1213 is how MySQL reports a deadlock. The trigger raises it
    // on each update of the table, so no rerun can succeed.
    ASSERT_TRUE(testdb::Run(*options_,
                            "CREATE TRIGGER refuse_token_spend BEFORE UPDATE ON kelt_refresh_tokens FOR EACH ROW "
                            "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found'")
                    .ok());
    // The counter belongs to the shared handle and may already have moved, so only its growth is
    // checked.
    int64_t reruns = db().Stats().deadlock_reruns;
    auto refreshed = service().RefreshToken(signIn.RefreshToken);
    // Dropped before the results are checked, so that a failed check does not leave the trigger in
    // place for later tests.
    ASSERT_TRUE(testdb::Run(*options_, "DROP TRIGGER refuse_token_spend").ok());
    expectError(refreshed, rerr::ErrInvalidToken, "refused spending");
    // Three reruns after the first attempt make four attempts in all before the database layer
    // gives up.
    EXPECT_EQ(db().Stats().deadlock_reruns - reruns, 3);
    // The row of the presented token is still there, because its update never went through, and no
    // new token was stored next to it.
    EXPECT_EQ(tokenRows(signIn.Response.User->UserID), 1u);
}

// A reset's delete can miss a token stored meanwhile (through another cluster node, or the delete failed): the
// generation the reset counted up still refuses it.
TEST_F(AuthDB, ATokenOfAnEndedGenerationIsRefusedWhereItsRowOutlivedTheReset) {
    auto signIn = confirmedAccount("outlived@example.com");
    uint64_t id = signIn.Response.User->UserID;
    // Raises the generation on the customer alone. The stored token keeps the number it was issued
    // under, which is the state after a reset whose delete missed it.
    exec("UPDATE kelt_customers SET sessions_generation = sessions_generation + 1 WHERE id = ?", {id});
    expectError(service().RefreshToken(signIn.RefreshToken), rerr::ErrInvalidToken, "ended generation");
    // The refusal also clears away the leftover row.
    EXPECT_EQ(tokenRows(id), 0u);

    // A new sign-in takes over the current generation, so its token can be refreshed as usual.
    auto later = service().Login({"outlived@example.com", std::string(kPassword)});
    ASSERT_TRUE(later) << later.error().Message();
    EXPECT_TRUE(service().RefreshToken(later->RefreshToken));
}

// Walks through requesting, replacing, using and outliving a reset token. The order matters, since
// each step relies on the token and the times the step before left in the customer's row.
TEST_F(AuthDB, PasswordResetRequestsAndReset) {
    auto signIn = confirmedAccount("reset@example.com");
    uint64_t id = signIn.Response.User->UserID;
    ASSERT_TRUE(service().Login({"reset@example.com", std::string(kPassword)}));
    // One token comes from the confirmation and one from the login; the reset has to remove both.
    EXPECT_EQ(tokenRows(id), 2u);

    // An unknown address is answered with success as well, so the reply does not tell which
    // addresses have an account.
    EXPECT_TRUE(service().RequestPasswordReset("unknown@example.com"));
    ASSERT_TRUE(service().RequestPasswordReset("reset@example.com"));
    sql::Row row = customerRow("reset@example.com");
    std::string token = row.String(8);
    EXPECT_EQ(token.size(), 64u);
    ASSERT_TRUE(row.TimeOpt(9) && row.TimeOpt(10));
    // Both times are written by the same request, so their distance is the token's lifetime of one
    // hour.
    EXPECT_NEAR(std::chrono::duration<double>(*row.TimeOpt(9) - *row.TimeOpt(10)).count(), 3600, 1);

    // Within the hour: no new token.
    ASSERT_TRUE(service().RequestPasswordReset("reset@example.com"));
    EXPECT_EQ(customerRow("reset@example.com").String(8), token);
    // An hour later a new one replaces it.
    exec("UPDATE kelt_customers SET last_password_reset_request = NOW(3) - INTERVAL 3601 SECOND WHERE id = ?", {id});
    // The request time was moved back 3601 seconds, just past the hour during which further
    // requests are ignored.
    ASSERT_TRUE(service().RequestPasswordReset("reset@example.com"));
    std::string newer = customerRow("reset@example.com").String(8);
    EXPECT_NE(newer, token);
    // Kept to show below that the reset itself does not touch the time of the request.
    auto lastRequest = customerRow("reset@example.com").TimeOpt(10);

    // The new password is too weak as well, yet the token is what gets reported: it is checked
    // before the password.
    expectError(service().ResetPassword(token, "weak"), rerr::ErrInvalidResetToken, "replaced token");
    expectError(service().ResetPassword("", "New1password"), rerr::ErrInvalidResetToken, "empty token");
    // A weak password does not use up the token, as the next call succeeds with the same one.
    expectError(service().ResetPassword(newer, "weak"), rerr::ErrInvalidPassword, "weak");
    ASSERT_TRUE(service().ResetPassword(newer, "New1password"));
    row = customerRow("reset@example.com");
    EXPECT_TRUE(crypto::BcryptCompare(row.String(1), "New1password"));
    EXPECT_EQ(row.String(8), "");
    EXPECT_FALSE(row.TimeOpt(9));
    // Since the time stays, a finished reset does not open the way for another request within the
    // same hour.
    EXPECT_EQ(row.TimeOpt(10), lastRequest);
    // The reset ends the stored sessions, so each device has to sign in again to get a refresh
    // token.
    EXPECT_EQ(tokenRows(id), 0u);
    // Access tokens already issued stay valid until they expire.
    EXPECT_TRUE(service().ValidateToken(signIn.Response.AccessToken));
    expectError(service().ResetPassword(newer, "New1password"), rerr::ErrInvalidResetToken, "spent");
    EXPECT_TRUE(service().Login({"reset@example.com", "New1password"}));

    // Writes a token with a past expiry straight into the row, which avoids both the wait and the
    // hourly limit on requests.
    exec(
        "UPDATE kelt_customers SET password_reset_token = 'abc', password_reset_expires = NOW(3) - INTERVAL 1 "
        "SECOND WHERE id = ?",
        {id});
    expectError(service().ResetPassword("abc", "New1password"), rerr::ErrResetTokenExpired, "expired");
}

// Covers three accounts that get no reset token: one that signs in through Google, one not yet
// confirmed and one switched off. The request still reports success for each, and only the empty
// token column shows that nothing was done.
TEST_F(AuthDB, ResetRequestsIgnoredForAccountsThatCannotReset) {
    exec(
        "INSERT INTO kelt_customers (email, provider, email_verified) VALUES ('g@example.com', 'google', 1), "
        "('unconfirmed@example.com', 'local', 0)");
    exec("INSERT INTO kelt_customers (email, email_verified, is_active) VALUES ('off@example.com', 1, 0)");
    for (std::string email : {"g@example.com", "unconfirmed@example.com", "off@example.com"}) {
        ASSERT_TRUE(service().RequestPasswordReset(email)) << email;
        EXPECT_EQ(customerRow(email).String(8), "") << email;
    }
}

// Constructing the service creates the refresh-token table or brings an incomplete one up to the
// expected shape. Both ways must end in the same columns and indexes, so one lambda checks both.
TEST_F(AuthDB, RefreshTokenTableIsCreatedAndCompleted) {
    // The columns and indexes the table has, as the first release made it.
    auto expectFirstRelease = [&](const char* how) {
        // Ordered by position, because the order of the columns is part of what is compared.
        auto columns = db().Query(
            "SELECT column_name, column_type, is_nullable FROM information_schema.columns WHERE table_schema = "
            "DATABASE() AND table_name = 'kelt_refresh_tokens' ORDER BY ordinal_position");
        ASSERT_TRUE(columns) << how;
        std::vector<std::string> got;
        for (const auto& r : *columns) {
            got.push_back(r.String(0) + " " + r.String(1) + " " + r.String(2));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"id bigint(20) unsigned NO", "customer_id bigint(20) unsigned NO",
                                                 "token_hash varchar(64) NO", "expires_at datetime(3) NO",
                                                 "created_at datetime(3) YES"}))
            << how;
        // An index over several columns has one row per column here; collecting the names in a set
        // counts it once. A non_unique value of 0 marks a unique index.
        auto indexes = db().Query(
            "SELECT index_name, non_unique FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
            "table_name = 'kelt_refresh_tokens' ORDER BY index_name");
        ASSERT_TRUE(indexes) << how;
        std::set<std::string> names;
        for (const auto& r : *indexes) names.insert(r.String(0) + (r.Uint(1) == 0 ? " unique" : ""));
        EXPECT_EQ(names, (std::set<std::string>{"PRIMARY unique", "idx_kelt_refresh_tokens_customer_id",
                                                "idx_kelt_refresh_tokens_token_hash unique"}))
            << how;
    };
    // With the table gone, the constructor call in the next block has to create it. That object is
    // destroyed at once, as only its effect on the table matters.
    exec("DROP TABLE kelt_refresh_tokens");
    { authService::AuthService made(*db_, *cfg_); }
    expectFirstRelease("created");

    exec("DROP TABLE kelt_refresh_tokens");
    // A table with too little in it: narrower ids, columns that allow NULL, a wider hash, and
    // neither the time columns nor the secondary indexes.
    exec(
        "CREATE TABLE kelt_refresh_tokens (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, customer_id INT NULL, "
        "token_hash VARCHAR(255) NULL)");
    // One existing row makes sure the columns can be added and changed while the table holds data.
    exec("INSERT INTO kelt_refresh_tokens (customer_id, token_hash) VALUES (1, 'old')");
    { authService::AuthService made(*db_, *cfg_); }
    expectFirstRelease("completed");

    // Completed as the first release had it; the flows work once the migrations have added the generation and
    // the session columns.
    exec(
        "ALTER TABLE kelt_refresh_tokens ADD COLUMN sessions_generation BIGINT UNSIGNED NOT NULL DEFAULT 0 AFTER "
        "customer_id, ADD COLUMN family_id BIGINT UNSIGNED NULL, ADD COLUMN signed_in_at DATETIME(3) NULL, ADD COLUMN "
        "rotated_at DATETIME(3) NULL, ADD COLUMN user_agent VARCHAR(255) NULL, ADD COLUMN client_address VARCHAR(45) "
        "NULL");
    // Runs a registration, a confirmation and a rotation on the completed table. With the added
    // columns it also serves the tests that follow.
    auto signIn = confirmedAccount("table@example.com");
    EXPECT_TRUE(service().RefreshToken(signIn.RefreshToken));
}

// The history table is created without any rows, so its mere presence is what makes the service
// leave the refresh-token table alone.
TEST_F(AuthDB, WithAMigrationHistoryTheRefreshTokenTableIsLeftToTheMigrations) {
    // As a later migration might change it: the service must not turn it back.
    exec("CREATE TABLE kelt_schema_migrations (version INT UNSIGNED NOT NULL PRIMARY KEY)");
    exec("ALTER TABLE kelt_refresh_tokens MODIFY token_hash VARCHAR(128) NOT NULL");
    { authService::AuthService made(*db_, *cfg_); }
    // The type is read first, then both schema changes are undone, and only then is it checked. A
    // failing assertion before the cleanup would leave the altered tables to later tests.
    auto type = db().First(
        "SELECT column_type FROM information_schema.columns WHERE table_schema = DATABASE() AND "
        "table_name = 'kelt_refresh_tokens' AND column_name = 'token_hash'");
    exec("DROP TABLE kelt_schema_migrations");
    exec("ALTER TABLE kelt_refresh_tokens MODIFY token_hash VARCHAR(64) NOT NULL");
    ASSERT_TRUE(type);
    EXPECT_EQ(type->String(0), "varchar(128)");
}

// Two addresses name one account only when they are one mailbox: equal canonical forms (platform/mailbox). The
// column's collation took each spelling below for the first; now each is an account of its own, or no address.
TEST_F(AuthDB, SpellingsTheCollationConfusesAreOtherMailboxes) {
    const std::string address = "vx@strasse.test";
    auto owner = confirmedAccount(address);
    const uint64_t ownerID = owner.Response.User->UserID;
    struct Case {
        const char* name;
        std::string spelling;
        bool separate;  // else refused as no address
    };
    // The NUL case passes its length, 16, because a string built from the bare literal would stop
    // after "vx".
    const Case cases[] = {
        {"sharp s", "vx@straße.test", true},
        {"accented letter", "vx@strasse.tést", true},
        {"combining accent", "vx\u0301@strasse.test", true},
        {"full-width local part", "\uff56x@strasse.test", true},
        {"full-width domain", "vx@\uff53trasse.test", false},
        {"ligature st", "vx@\ufb06rasse.test", false},
        {"zero-width space", "v\u200bx@strasse.test", false},
        {"NUL", std::string("vx\0@strasse.test", 16), false},
        {"no-break space", "vx@strasse.test\u00a0", false},
    };
    for (const auto& c : cases) {
        auto registered = service().Register(registration(c.spelling));
        if (c.separate) {
            EXPECT_TRUE(registered) << c.name << ": " << (registered ? "" : registered.error().Message());
            // Its own account, still unconfirmed.
            expectError(service().Login({c.spelling, std::string(kPassword)}), rerr::ErrEmailNotVerified, c.name);
        } else {
            expectError(registered, rerr::ErrInvalidEmail, c.name);
            // Registration names the bad address, but signing in with it looks the same as signing
            // in with an unknown one.
            expectError(service().Login({c.spelling, std::string(kPassword)}), rerr::ErrInvalidCredentials, c.name);
        }
        // No reset for the owner either.
        ASSERT_TRUE(service().RequestPasswordReset(c.spelling)) << c.name;
        EXPECT_EQ(customerRow(address).String(8), "") << c.name;
    }
    auto signIn = service().Login({address, std::string(kPassword)});
    ASSERT_TRUE(signIn) << signIn.error().Message();
    // After all the look-alikes, the owner's address and password still lead to the same account.
    EXPECT_EQ(signIn->Response.User->UserID, ownerID);
}

// Letter case of ASCII letters, blanks around and composed or decomposed accents are one mailbox, as before.
TEST_F(AuthDB, SpellingsOfOneMailboxAreOneAccount) {
    auto owner = confirmedAccount("Case.Owner@t\u00e9st.example");
    const uint64_t ownerID = owner.Response.User->UserID;
    // The spellings differ in letter case, in surrounding blanks, in an accent written as a letter
    // plus a combining mark, and in the domain's ASCII form beginning with xn--.
    for (std::string spelling :
         {"case.owner@T\u00e9ST.example", " CASE.OWNER@te\u0301st.example\t", "case.owner@xn--tst-bma.example"}) {
        expectError(service().Register(registration(spelling)), rerr::ErrEmailExists, spelling.c_str());
        auto signIn = service().Login({spelling, std::string(kPassword)});
        ASSERT_TRUE(signIn) << spelling << ": " << signIn.error().Message();
        EXPECT_EQ(signIn->Response.User->UserID, ownerID) << spelling;
        // The address is kept as it was typed at registration; the spelling used to sign in does
        // not replace it.
        EXPECT_EQ(signIn->Response.User->Email, "Case.Owner@t\u00e9st.example") << "stored as registered";
    }
}

// The attack the collation allowed: the owner of strasse.tést took the account of vx@strasse.test before its
// owner came, and with it the owner's Google sign-in. Now the owner registers and links as anyone does.
TEST_F(AuthDB, AnAccountOfALookalikeAddressTakesNothingFromTheOwner) {
    // This address differs from the one registered below only by the accent in its domain. It is
    // confirmed first, so it is already a full account when the other one arrives.
    auto attacker = registration("vx@strasse.t\u00e9st.example");
    attacker.Password = attacker.ConfirmPassword = "Attacker1pass";
    ASSERT_TRUE(service().Register(attacker));
    ASSERT_TRUE(service().CompleteRegistration({customerRow(attacker.Email).String(6)}));

    const std::string victim = "vx@strasse.test.example";
    auto victimSignIn = confirmedAccount(victim);
    const uint64_t victimID = victimSignIn.Response.User->UserID;
    // The first account's password must not open the second, which would happen if both addresses
    // led to one row.
    expectError(service().Login({victim, "Attacker1pass"}), rerr::ErrInvalidCredentials, "attacker's password");

    view::GoogleUserInfo google;
    google.ID = "g-victim";
    google.Email = victim;
    // Google vouches for the address, so the lookup may link this identity to an existing account
    // with the same mailbox.
    google.VerifiedEmail = true;
    auto linked = authService::AuthServiceTestPeer::FindOrCreateGoogleUser(service(), google);
    ASSERT_TRUE(linked) << linked.error().Message();
    // Linking must pick the account that was registered with this very address and not create a
    // new one.
    EXPECT_EQ(linked->ID, victimID);
    EXPECT_EQ(customerRow(attacker.Email).String(3), "local") << "the attacker's account is not linked";
}

// Rows written by other means carry no canonical address until a migration gives them one: they are found by
// their exact address only.
TEST_F(AuthDB, ARowWithoutACanonicalAddressIsFoundByItsExactAddress) {
    // Cost 4 is the lowest bcrypt allows and keeps the test quick. The service takes the cost from
    // the stored hash, so it need not match the 10 used at registration.
    auto hash = crypto::BcryptHash(kPassword, 4);
    ASSERT_TRUE(hash);
    // Only the address, hash and verified mark are given, so no canonical form is stored with the
    // row.
    exec("INSERT INTO kelt_customers (email, password, email_verified) VALUES ('Imported@example.com', ?, 1)", {*hash});
    EXPECT_TRUE(service().Login({"Imported@example.com", std::string(kPassword)}));
    expectError(service().Login({"imported@example.com", std::string(kPassword)}), rerr::ErrInvalidCredentials,
                "another spelling");
}

// An address longer than 254 octets is no address: refused at registration, never sent to the database.
TEST_F(AuthDB, AnAddressOfMoreThan254OctetsIsNoAddress) {
    // Adds up to the limit: 64 + 1 + 60 + 1 + 60 + 1 + 62 + 5 = 254. The part before the @ has 64
    // characters and no domain label exceeds 63, so the total length is the only thing at its
    // edge.
    const std::string longest = std::string(64, 'l') + "@" + std::string(60, 'o') + "." + std::string(60, 'n') + "." +
                                std::string(62, 'g') + ".test";
    ASSERT_EQ(longest.size(), 254u);
    ASSERT_TRUE(service().Register(registration(longest)));
    const std::string longer = "x" + longest;
    expectError(service().Register(registration(longer)), rerr::ErrInvalidEmail, "255 octets");
    expectError(service().Register(registration(longer + std::string(100, 'x'))), rerr::ErrInvalidEmail, "355");
    // At sign-in an overlong address is treated like an unknown one, without a separate error.
    expectError(service().Login({longer, std::string(kPassword)}), rerr::ErrInvalidCredentials, "sign-in");
    // The accepted address starts with "ll" and the refused ones with "xl", so this counts only
    // rows that a refused registration would have left.
    auto rows = db().First("SELECT COUNT(*) FROM kelt_customers WHERE email LIKE 'xl%'");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Uint(0), 0u);
}

}  // namespace
