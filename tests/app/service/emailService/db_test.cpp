/*
 * Checks against a real test database how a language code turns into a language id, and how that
 * choice reaches the subject, text and link of a mail. The suite creates the database once,
 * installs it as the process-wide handle and loads the translations, and both tests share that
 * state. The first test removes the handle for a moment and must put it back for the second. The
 * second sends its mails through a local SMTP server and reads back what arrived.
 */
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/db/db.hpp"
#include "app/service/emailService/emailService.hpp"
#include "app/service/langsService/langsService.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/smtp_server/smtp_server.hpp"
#include "tests/support/testdb/testdb.hpp"

// The seed's languages (1 English, 2 Polish) and texts, with one more language.
namespace {

class EmailLanguages : public ::testing::Test {
  protected:
    // The order matters: the extra row goes in before the handle is opened and installed, and the
    // translations load last. Each ASSERT leaves the function at the first failure, so no later
    // step dereferences a failed result.
    static void SetUpTestSuite() {
        auto options = testdb::Create("email_service", true);
        ASSERT_TRUE(options.ok()) << options.error().Message();
        // The row has active = 0, yet "de" must still resolve to 7, so the lookup does not depend
        // on that flag.
        auto status = testdb::Run(*options,
                                  "INSERT INTO kelt_language (id, created_at, name, iso_code, lang_code, date_format, "
                                  "date_format_short, active, flag) VALUES (7, NOW(), 'Deutsch', 'de', 'de-DE', "
                                  "'d.m.Y', 'd.m.Y', 0, 'de')");
        ASSERT_TRUE(status.ok()) << status.error().Message();
        auto handle = sql::DB::Open(*options);
        ASSERT_TRUE(handle.ok()) << handle.error().Message();
        db::SetDB(*handle);
        auto loaded = langsService::LangSrv().LoadTranslations();
        ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    }
    static void TearDownTestSuite() { db::SetDB(nullptr); }
};

TEST_F(EmailLanguages, GetLangID) {
    struct Case {
        const char* code;
        // Empty and unknown codes fall back to 1. Since "en" is 1 as well, only "pl" and "de"
        // prove that a row was really found.
        uint64_t id;
    } cases[] = {{"en", 1}, {"pl", 2}, {"", 1}, {"de", 7}, {"xx", 1}};
    for (const auto& c : cases) EXPECT_EQ(emailService::getLangID(c.code), c.id) << c.code;

    auto saved = db::DB();
    db::SetDB(nullptr);  // the lookup fails
    // With the database "pl" gives 2, so a 1 here can only come from the fallback.
    EXPECT_EQ(emailService::getLangID("pl"), 1u);
    db::SetDB(saved);
}

TEST_F(EmailLanguages, SubjectsAndTextsFollowTheLanguage) {
    auto server = testsmtp::Server::Start(testsmtp::Options{});
    ASSERT_TRUE(server.ok());
    config::EmailConfig cfg;
    cfg.SMTPHost = "localhost";
    // The server's port is known only once it has started, so the config is filled in afterwards.
    cfg.SMTPPort = (*server)->Port();
    cfg.FromEmail = "noreply@example.com";
    cfg.FromName = "Torvel Manager";
    cfg.Enabled = true;
    emailService::EmailService service(cfg);

    ASSERT_TRUE(service.SendVerificationEmail("to@example.com", "t1", "https://app.example.com", "pl").ok());
    ASSERT_TRUE(service.SendPasswordResetEmail("to@example.com", "t2", "https://app.example.com", "pl").ok());
    ASSERT_TRUE(service.SendPasswordResetEmail("to@example.com", "t3", "https://app.example.com", "").ok());
    // The language is the account's own text: it stays one segment of the link.
    ASSERT_TRUE(service.SendVerificationEmail("to@example.com", "t4", "https://app.example.com", "x/../?a#").ok());
    // Percent-encoding leaves dots alone, so ".." would survive as a path step; the link must use
    // "en" instead.
    ASSERT_TRUE(service.SendVerificationEmail("to@example.com", "t5", "https://app.example.com", "..").ok());
    auto messages = (*server)->Messages();
    // The checks below index by sending order, t1 at 0 up to t5 at 4, so a wrong count has to stop
    // the test.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].Header("Subject"), "Potwierdź swój adres e-mail");
    EXPECT_NE(messages[0].Body().find("<title>Potwierdź swój adres e-mail</title>"), std::string::npos);
    EXPECT_NE(messages[0].Body().find("https://app.example.com/pl/verify-email?token=t1"), std::string::npos);
    EXPECT_EQ(messages[1].Header("Subject"), "Zresetuj hasło");
    EXPECT_NE(messages[1].Body().find("<h1>Dzień dobry!</h1>"), std::string::npos);
    EXPECT_EQ(messages[2].Header("Subject"), "Reset your password");
    EXPECT_NE(messages[2].Body().find("https://app.example.com/en/reset-password?token=t3"), std::string::npos);
    // Slash, question mark and hash become %2F, %3F and %23, while the dots stay as they are.
    EXPECT_NE(messages[3].Body().find("https://app.example.com/x%2F..%2F%3Fa%23/verify-email?token=t4"),
              std::string::npos);
    EXPECT_NE(messages[4].Body().find("https://app.example.com/en/verify-email?token=t5"), std::string::npos);
}

}  // namespace
