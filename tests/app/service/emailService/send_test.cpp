/*
 * Sends mails through the email service to a local SMTP server and compares what arrived, down to
 * headers and line ends. The translations are loaded once for the suite, while each test gets its
 * own server and config, so connection and message counts start at zero. A test adjusts the
 * config, builds a service on it, sends, and then reads the server's record. Some tests change the
 * config after building the service and expect the next send to follow it.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/config/config.hpp"
#include "app/service/emailService/emailService.hpp"
#include "tests/app/service/emailService/fixture.hpp"
#include "tests/support/smtp_server/smtp_server.hpp"

// No database here: every language code falls back to language 1.
namespace {

// On the wire every line ends in CR LF, the style block's lines too.
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The carriage return is added without looking at the character before, so the input must
        // have bare line feeds: "a\nb" becomes "a\r\nb", but text already ending in CR LF would
        // get a second CR.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

using testsmtp::Server;

class EmailSend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { emailtest::LoadTranslations(); }

    // The server starts first because its port goes into the config. Tests that need other
    // settings change cfg_ afterwards.
    void SetUp() override {
        auto server = Server::Start(testsmtp::Options{});
        ASSERT_TRUE(server.ok()) << server.error().Message();
        server_ = std::move(*server);
        cfg_.SMTPHost = "localhost";
        cfg_.SMTPPort = server_->Port();
        cfg_.SMTPUser = "mailer";
        cfg_.SMTPPassword = "s3cret";
        cfg_.FromEmail = "noreply@example.com";
        cfg_.FromName = "Torvel Manager";
        cfg_.Enabled = true;
    }

    // The one message the server received.
    testsmtp::Message Only() {
        auto messages = server_->Messages();
        // A fatal ASSERT can't be used in a function that returns a value, so the count is only an
        // EXPECT, and the next line guards against calling front() on an empty list.
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? testsmtp::Message{} : messages.front();
    }

    config::EmailConfig cfg_;
    std::unique_ptr<Server> server_;
};

TEST_F(EmailSend, DisabledSwitchMakesNoConnection) {
    cfg_.Enabled = false;
    // Without an admin address the notification succeeds without sending, as AdminNotification
    // shows; setting one makes the disabled switch the reason for its failure.
    cfg_.AdminEmail = "admin@example.com";
    emailService::EmailService service(cfg_);
    // All four calls run while the list is built, before the first check.
    for (auto status : {service.SendEmail("to@example.com", "s", "b"),
                        service.SendVerificationEmail("to@example.com", "tok", "https://app.example.com", "en"),
                        service.SendPasswordResetEmail("to@example.com", "tok", "https://app.example.com", ""),
                        service.SendNewUserAdminNotification("to@example.com", "To", "https://app.example.com")}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().Message(), "email service is disabled");
    }
    EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(EmailSend, MessageLayout) {
    emailService::EmailService service(cfg_);
    ASSERT_TRUE(service.SendEmail("to@example.com", "Zażółć gęślą jaźń", "<p>.short</p>").ok());
    auto message = Only();
    EXPECT_EQ(message.from, "noreply@example.com");
    EXPECT_EQ(message.to, std::vector<std::string>{"to@example.com"});
    // The credentials contain NUL bytes, so the length must be given: 1 + 6 + 1 + 6 = 14. Without
    // it the string would end at the first NUL and be empty.
    EXPECT_EQ(message.auth, std::string("\0mailer\0s3cret", 14));
    EXPECT_EQ(message.data,
              "From: Torvel Manager <noreply@example.com>\r\n"
              "To: to@example.com\r\n"
              "Subject: Zażółć gęślą jaźń\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "\r\n"
              "<p>.short</p>\r\n");

    // The service already exists, so this works only because it reads cfg_ at sending time. For
    // the same reason cfg_ must outlive the service.
    cfg_.FromName = "";
    ASSERT_TRUE(service.SendEmail("to@example.com", "s\r\nBcc: x@example.com", "b").ok());
    // Two messages have arrived by now, so Only() would fail its count.
    auto second = server_->Messages().back();
    EXPECT_EQ(second.Header("From"), " <noreply@example.com>");
    // CR and LF each turn into one space, which leaves two spaces here and keeps the rest inside
    // the subject, with no Bcc header of its own.
    EXPECT_EQ(second.Header("Subject"), "s  Bcc: x@example.com");
    EXPECT_EQ(second.Header("Bcc"), "");
}

TEST_F(EmailSend, LongLinesTravelQuotedPrintable) {
    emailService::EmailService service(cfg_);
    // The line is far over the 998 characters SMTP allows. The equals sign is the escape character
    // of quoted-printable and é is two bytes in UTF-8, so both have to be encoded and must come
    // back unchanged.
    std::string body = "<p>" + std::string(1500, 'x') + "=é</p>";
    ASSERT_TRUE(service.SendEmail("to@example.com", "s", body).ok());
    auto message = Only();
    EXPECT_EQ(message.Header("Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(message.Body(), body + "\r\n");
    size_t start = 0, longest = 0;
    // Walks the undecoded text from one CR LF to the next; adding 2 skips the pair, so the line
    // end is not counted in the length.
    for (size_t end; (end = message.raw.find("\r\n", start)) != std::string::npos; start = end + 2)
        longest = std::max(longest, end - start);
    // Quoted-printable limits an encoded line to 76 characters.
    EXPECT_LE(longest, 76u);
}

TEST_F(EmailSend, FailuresAreWrapped) {
    // The lambda is called on the spot, which lets one option be changed within the argument.
    auto noAuth = Server::Start([] {
        testsmtp::Options options;
        options.auth = false;
        return options;
    }());
    ASSERT_TRUE(noAuth.ok());
    cfg_.SMTPPort = (*noAuth)->Port();
    emailService::EmailService service(cfg_);
    auto status = service.SendEmail("to@example.com", "s", "b");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), "failed to send email: smtp: server doesn't support AUTH");
    // The wrapper adds a prefix to the message and keeps the original error reachable as its
    // cause.
    ASSERT_TRUE(status.error().Cause().has_value());
    EXPECT_EQ(status.error().Cause()->Message(), "smtp: server doesn't support AUTH");

    status = service.SendEmail("to@example.com\r\nRCPT TO:<x@example.com>", "s", "b");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), "failed to send email: smtp: A line must not contain CR or LF");
    // The one connection belongs to the first attempt, so the address with a line break was
    // refused before connecting.
    EXPECT_EQ((*noAuth)->Connections(), 1);
}

TEST_F(EmailSend, VerificationAndResetLinks) {
    emailService::EmailService service(cfg_);
    struct Case {
        // In link, %s stands for the page name, so one entry serves both mails. The base is joined
        // as given, so a trailing slash yields a double one. An unknown code such as "xx" stays in
        // the link although the texts fall back to language 1.
        std::string base, code, link;
    } cases[] = {
        {"https://app.example.com", "pl", "https://app.example.com/pl/%s?token=tok123"},
        {"https://app.example.com/", "pl", "https://app.example.com//pl/%s?token=tok123"},
        {"https://app.example.com", "", "https://app.example.com/en/%s?token=tok123"},
        {"https://app.example.com", "xx", "https://app.example.com/xx/%s?token=tok123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.code);
        auto link = [&](const std::string& page) {
            std::string out = c.link;
            // The 2 is the length of "%s"; replace would throw if the placeholder were missing.
            return out.replace(out.find("%s"), 2, page);
        };
        ASSERT_TRUE(service.SendVerificationEmail("to@example.com", "tok123", c.base, c.code).ok());
        // Messages pile up over the loop, two for each case, so the latest one is taken.
        auto verification = server_->Messages().back();
        EXPECT_EQ(verification.to, std::vector<std::string>{"to@example.com"});
        EXPECT_EQ(verification.Header("Subject"), "Confirm your address");
        // The expected body is rendered with the expected link, so the comparison covers the whole
        // page. The final CR LF is the line end that closes the message data.
        EXPECT_EQ(verification.Body(), Crlf(service.verificationEmailTemplate(link("verify-email"), 1)) + "\r\n");

        ASSERT_TRUE(service.SendPasswordResetEmail("to@example.com", "tok123", c.base, c.code).ok());
        auto reset = server_->Messages().back();
        EXPECT_EQ(reset.Header("Subject"), "Reset your password");
        EXPECT_EQ(reset.Body(), Crlf(service.passwordResetEmailTemplate(link("reset-password"), 1)) + "\r\n");
    }
}

TEST_F(EmailSend, AdminNotification) {
    emailService::EmailService service(cfg_);
    // With no admin address set, the call reports success and does not even connect.
    EXPECT_TRUE(service.SendNewUserAdminNotification("eve@example.com", "Eve Doe", "https://app.example.com").ok());
    EXPECT_EQ(server_->Connections(), 0);

    // The existing service picks this up on the next call, so it need not be rebuilt.
    cfg_.AdminEmail = "admin@example.com";
    ASSERT_TRUE(service.SendNewUserAdminNotification("eve@example.com", "Eve Doe", "https://app.example.com").ok());
    auto message = Only();
    EXPECT_EQ(message.to, std::vector<std::string>{"admin@example.com"});
    EXPECT_EQ(message.Header("To"), "admin@example.com");
    EXPECT_EQ(message.Header("Subject"), "New User Registration - Repository Assignment Required");
    EXPECT_EQ(message.Body(),
              Crlf(service.newUserAdminNotificationTemplate("eve@example.com", "Eve Doe", "https://app.example.com")) +
                  "\r\n");
}

}  // namespace
