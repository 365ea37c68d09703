/*
 * Checks the HTML that EmailService produces for its verification, password reset and admin
 * notification mails. The first three tests compare a whole document with its expected text, so
 * any change in markup, escaping or order fails them; the rest search a document for one property
 * each. Translations are loaded once for the suite, while each test gets its own configuration and
 * service. Head supplies everything up to the opening body tag, which the three mails share apart
 * from the title.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/config/config.hpp"
#include "app/service/emailService/emailService.hpp"
#include "app/templ/layout/base.hpp"
#include "tests/app/service/emailService/fixture.hpp"

namespace {

// Inserts the title as it stands, so callers pass it already escaped. The style text comes from
// layout::kStyle itself, so editing a rule there does not break the document comparisons; only the
// counts in the last test notice it.
std::string Head(const std::string& escapedTitle) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1.0\"><title>" +
           escapedTitle + "</title><style>" + layout::kStyle +
           "</style></head><body style=\"margin:0;padding:0;background:#f4f4f4;\">";
}

class EmailTemplates : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { emailtest::LoadTranslations(); }
    // service_ is constructed from cfg_ before this body sets FromName, yet the footers are
    // expected to show the name. That works only while the service refers to cfg_ instead of
    // copying it. The ampersand in the name makes the footers prove that it is escaped.
    EmailTemplates() : service_(cfg_) { cfg_.FromName = "Torvel & Co"; }

    // Has to stay declared before service_: members are constructed in declaration order and
    // destroyed in reverse, so the configuration exists for the service's whole life.
    config::EmailConfig cfg_;
    emailService::EmailService service_;
};

TEST_F(EmailTemplates, VerificationDocument) {
    std::string link = "https://app.example.com/en/verify-email?token=a1&x=\"y\"";
    // The same escaped form is expected in the href and in the visible copy of the link. A raw
    // quote would end the attribute early.
    std::string escaped = "https://app.example.com/en/verify-email?token=a1&amp;x=&#34;y&#34;";
    EXPECT_EQ(
        service_.verificationEmailTemplate(link, 1),
        Head("Welcome &lt;aboard&gt;") +
            "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\"><h1>Welcome "
            "&lt;aboard&gt;</h1></div><div class=\"email-body\"><p>Hello,</p><p>Thanks for signing up &amp; "
            "welcome.</p><div style=\"text-align: center;\"><a href=\"" +
            escaped + "\" class=\"button\">Verify</a></div><p>Or copy this link:</p><div class=\"link-container\">" +
            escaped +
            "</div><p><strong>The link is valid for 24 hours.</strong></p><p>If it wasn&#39;t you, ignore this "
            "mail.</p></div><div class=\"email-footer\"><p>© " +
            emailtest::CurrentYear() + " Torvel &amp; Co. All rights reserved.</p></div></div></div></body></html>");
}

TEST_F(EmailTemplates, PasswordResetDocument) {
    std::string link = "https://app.example.com/pl/reset-password?token=t0k";
    // Title and heading are separate texts here, "Password reset" and "Hello,", unlike the
    // verification mail, which uses one for both. This link has no character that needs escaping,
    // so it is expected unchanged.
    EXPECT_EQ(service_.passwordResetEmailTemplate(link, 1),
              Head("Password reset") +
                  "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\"><h1>Hello,</h1>"
                  "</div><div class=\"email-body\"><p>Someone asked to reset your password.</p><div "
                  "style=\"text-align: center;\"><a href=\"" +
                  link +
                  "\" class=\"button\">Reset password</a></div><p>Or copy this link:</p><div "
                  "class=\"link-container\">" +
                  link +
                  "</div><div class=\"warning\"><strong>Warning:</strong> The link expires in 1 hour.</div><p>Ignore "
                  "this mail if you did not ask.</p></div><div class=\"email-footer\"><p>© " +
                  emailtest::CurrentYear() +
                  " Torvel &amp; Co. All rights reserved.</p></div></div></div></body></html>");
}

TEST_F(EmailTemplates, AdminNotificationDocument) {
    // This template takes no language: the title and footer are expected in Polish around an
    // English body. The third argument is only the base address, to which /admin/users is added
    // for the button.
    EXPECT_EQ(service_.newUserAdminNotificationTemplate("eve@example.com", "Eve <script>alert(1)</script>",
                                                        "https://app.example.com"),
              Head("Nowy użytkownik") +
                  "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\"><h1>New User "
                  "Registration</h1></div><div class=\"email-body\"><p>Hello Administrator,</p><p>A new user has "
                  "completed their registration and requires repository access.</p><div class=\"info-box\"><strong>"
                  "User Details:</strong><p><strong>Name:</strong> Eve &lt;script&gt;alert(1)&lt;/script&gt;</p><p>"
                  "<strong>Email:</strong> eve@example.com</p></div><p>Please assign the appropriate repositories to "
                  "this user in the admin panel.</p><div style=\"text-align: center;\"><a "
                  "href=\"https://app.example.com/admin/users\" class=\"button\">Go to Admin Panel</a></div></div>"
                  "<div class=\"email-footer\"><p>© " +
                  emailtest::CurrentYear() +
                  " Torvel &amp; Co. Wszelkie prawa zastrzeżone.</p></div></div></div></body></html>");
}

TEST_F(EmailTemplates, RefusedSchemeBlocksTheButtonButNotTheLinkText) {
    // The trailing // would turn anything appended to the link, such as /admin/users, into a
    // script comment, so the admin link would still be a valid script if its scheme were let
    // through.
    std::string verification = service_.verificationEmailTemplate("javascript:alert('x')//", 1);
    std::string reset = service_.passwordResetEmailTemplate("javascript:alert('x')//", 1);
    std::string admin = service_.newUserAdminNotificationTemplate("e@example.com", "E", "javascript:alert('x')//");
    for (const std::string* doc : {&verification, &reset, &admin})
        EXPECT_NE(doc->find("<a href=\"about:invalid#blocked\" class=\"button\">"), std::string::npos) << *doc;
    // The admin mail is left out because it has no link-container block. In the other two the
    // refused link stays readable as escaped text, where it cannot be clicked.
    for (const std::string* doc : {&verification, &reset})
        EXPECT_NE(doc->find("<div class=\"link-container\">javascript:alert(&#39;x&#39;)//</div>"), std::string::npos);
}

TEST_F(EmailTemplates, MissingTranslationsShowTheirKeys) {
    // Language 3 has no texts at all.
    std::string doc = service_.verificationEmailTemplate("https://x", 3);
    EXPECT_NE(doc.find("<title>email.email_verification_title</title>"), std::string::npos);
    EXPECT_NE(doc.find("<h1>email.email_verification_title</h1>"), std::string::npos);
    // The key stands only in place of the translated part; the year and sender name before it do
    // not come from the translations.
    EXPECT_NE(doc.find(". email.email_footer</p>"), std::string::npos);
}

TEST_F(EmailTemplates, LineBreaksOnlyInsideTheStyleBlock) {
    std::string doc = service_.verificationEmailTemplate("https://x", 1);
    size_t styleStart = doc.find("<style>");
    size_t styleEnd = doc.find("</style>");
    // Equal counts mean that the markup around the style adds no line break of its own; the next
    // two checks then place the first and last break inside the block.
    EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), std::count(layout::kStyle.begin(), layout::kStyle.end(), '\n'));
    EXPECT_GT(doc.find('\n'), styleStart);
    EXPECT_LT(doc.rfind('\n'), styleEnd);
    // Ten rules, forty-two declarations, one per line.
    EXPECT_EQ(std::count(layout::kStyle.begin(), layout::kStyle.end(), '\n') + 1, 42);
    EXPECT_EQ(std::count(layout::kStyle.begin(), layout::kStyle.end(), '{'), 10);
}

}  // namespace
