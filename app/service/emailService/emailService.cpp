/*
 * Composes the account mails as HTML and delivers them over SMTP. The methods for the single mails
 * settle the language, look up a subject, have a template method render the body, and end in
 * SendEmail, which builds the message and talks to the server. Mails with a one-time token get
 * link and language id together from tokenMail; the others call getLangID directly or, for the
 * administrator, use a fixed language. A send is one attempt whose outcome goes back to the caller
 * as a Status, and settings are read through config_.
 */
#include "app/service/emailService/emailService.hpp"

#include <utility>

#include "app/config/config.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/templ/emails/emails.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/view/email.hpp"
#include "platform/html/html.hpp"
#include "platform/smtp/smtp.hpp"
#include "platform/text/text.hpp"

namespace emailService {
namespace {

// Fixed text, not looked up by language like the other subjects: changing kAdminLangID changes the
// language of the body but not this line.
constexpr std::string_view kAdminNotificationSubject = "New User Registration - Repository Assignment Required";
// The administrator notice is written in this language.
constexpr uint64_t kAdminLangID = 2;

// A header value must stay on its line: a line break inside it would start a header of its own.
std::string HeaderValue(std::string_view value) {
    // Each CR and each LF becomes one space, so the length stays the same: "a\r\nb" turns into
    // "a", two spaces, "b".
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// The link and the language of a mail that carries a one-time token to a page of the front end.
struct TokenMail {
    std::string link;
    uint64_t langID;
};

// With code "de", page "verify-email" and token "abc" the link is baseURL followed by
// "/de/verify-email?token=abc". The slash is added here, so baseURL has to come without one at its
// end. Page and token are appended as they are and must already be fit for a URL.
TokenMail tokenMail(std::string_view baseURL, std::string_view langCode, std::string_view page,
                    std::string_view token) {
    std::string_view code = langCode.empty() ? std::string_view("en") : langCode;
    std::string link(baseURL);
    link += '/';
    // The stored language is whatever the account was given: as one encoded segment it cannot move the link.
    link += text::PathSegment(code).value_or("en");
    link += '/';
    link += page;
    link += "?token=";
    link += token;
    // The fallback to "en" for a code that cannot be encoded touches the link only; the language
    // id is still looked up from the code itself.
    return {std::move(link), getLangID(code)};
}

}  // namespace

EmailService NewEmailService() { return EmailService(config::Cfg().Email); }

// Expects the body as finished HTML. While the service is disabled this returns an error before
// anything is built, so callers see a failure and not a silent skip.
errors::Status EmailService::SendEmail(std::string_view to, std::string_view subject, std::string_view body) const {
    const config::EmailConfig& cfg = *config_;
    if (!cfg.Enabled) return errors::Error::New("email service is disabled");

    const smtp::PlainAuth auth{"", cfg.SMTPUser, cfg.SMTPPassword, cfg.SMTPHost};

    std::string message;
    message += "From: " + HeaderValue(cfg.FromName) + " <" + HeaderValue(cfg.FromEmail) + ">\r\n";
    message += "To: " + HeaderValue(to) + "\r\n";
    message += "Subject: " + HeaderValue(subject) + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/html; charset=utf-8\r\n";
    // An empty line must part headers and body. The first branch ends its own header and adds that
    // line, hence two breaks; in the other the Content-Type header has already ended its line, so
    // one break is enough.
    if (smtp::NeedsTransferEncoding(body)) {
        message += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        message += smtp::QuotedPrintable(body);
    } else {
        message += "\r\n";
        message += body;
    }

    // Rounded up, because a plain cast to milliseconds would cut a timeout of 200 microseconds to
    // 0; ceil makes it 1 ms, and 1500 microseconds become 2 ms.
    auto sent = smtp::SendMail(cfg.SMTPHost, cfg.SMTPPort, &auth, cfg.FromEmail, {std::string(to)}, message,
                               std::chrono::ceil<std::chrono::milliseconds>(cfg.SMTPTimeout));
    // Counts successes and failures of real attempts; a send refused because the service is
    // disabled never gets here.
    app_metrics::CountMail(sent.ok());
    if (!sent.ok()) return errors::Error::Wrap("failed to send email: %w", sent.error());
    return errors::Ok();
}

errors::Status EmailService::SendVerificationEmail(std::string_view email, std::string_view token,
                                                   std::string_view baseURL, std::string_view langCode) const {
    const TokenMail mail = tokenMail(baseURL, langCode, "verify-email", token);
    return SendEmail(email, i18n::T_id(mail.langID, "email.email_verification_subject"),
                     verificationEmailTemplate(mail.link, mail.langID));
}

errors::Status EmailService::SendPasswordResetEmail(std::string_view email, std::string_view token,
                                                    std::string_view baseURL, std::string_view langCode) const {
    const TokenMail mail = tokenMail(baseURL, langCode, "reset-password", token);
    return SendEmail(email, i18n::T_id(mail.langID, "email.email_password_reset_subject"),
                     passwordResetEmailTemplate(mail.link, mail.langID));
}

errors::Status EmailService::SendPasswordChangedEmail(std::string_view email, std::string_view langCode) const {
    const uint64_t langID = getLangID(langCode);
    return SendEmail(email, i18n::T_id(langID, "email.email_password_changed_subject"),
                     passwordChangedEmailTemplate(email, langID));
}

errors::Status EmailService::SendNewUserAdminNotification(std::string_view email, std::string_view fullName,
                                                          std::string_view baseURL) const {
    // Without an administrator address the notice is switched off, which counts as success. This
    // is tested before SendEmail looks at Enabled, so the result is Ok even when mail is disabled.
    if (config_->AdminEmail.empty()) return errors::Ok();
    return SendEmail(config_->AdminEmail, kAdminNotificationSubject,
                     newUserAdminNotificationTemplate(email, fullName, baseURL));
}

errors::Status EmailService::SendEmailChangeConfirmation(std::string_view newEmail, std::string_view token,
                                                         std::string_view baseURL, std::string_view langCode) const {
    const TokenMail mail = tokenMail(baseURL, langCode, "confirm-email", token);
    // The Key fields take translation ids, not text. The same notice type serves the address
    // change and the account deletion; each sender sets just the fields its mail needs.
    view::EmailAccountNoticeData data;
    data.TitleKey = "email.email_change_title";
    data.MessageKey = "email.email_change_message1";
    data.LinkURL = mail.link;
    data.ButtonKey = "email.email_change_button";
    data.NoteKey = "email.email_verification_note";
    data.IgnoreKey = "email.email_change_ignore";
    return SendEmail(newEmail, i18n::T_id(mail.langID, "email.email_change_subject"),
                     accountNoticeTemplate(std::move(data), mail.langID));
}

errors::Status EmailService::SendEmailChangeNotice(std::string_view email, std::string_view newEmail,
                                                   std::string_view langCode) const {
    const uint64_t langID = getLangID(langCode);
    view::EmailAccountNoticeData data;
    data.TitleKey = "email.email_change_notice_subject";
    data.MessageKey = "email.email_change_notice_message";
    // The new address itself, not a translation id. This notice goes to the other address, the one
    // in email, and carries no link or button.
    data.Detail = std::string(newEmail);
    data.WarningKey = "email.email_change_notice_warning";
    return SendEmail(email, i18n::T_id(langID, "email.email_change_notice_subject"),
                     accountNoticeTemplate(std::move(data), langID));
}

// Address and language come from the caller and no account is read here, so the notice does not
// depend on the account still being there.
errors::Status EmailService::SendAccountDeletedNotice(std::string_view email, std::string_view langCode) const {
    const uint64_t langID = getLangID(langCode);
    view::EmailAccountNoticeData data;
    data.TitleKey = "email.email_deleted_subject";
    data.MessageKey = "email.email_deleted_message";
    return SendEmail(email, i18n::T_id(langID, "email.email_deleted_subject"),
                     accountNoticeTemplate(std::move(data), langID));
}

std::string EmailService::accountNoticeTemplate(view::EmailAccountNoticeData data, uint64_t langID) const {
    view::EmailLayout<view::EmailAccountNoticeData> layout{langID, std::move(data), config_->FromName};
    return html::Render(emails::EmailAccountNoticeWrapper(layout));
}

std::string EmailService::verificationEmailTemplate(std::string_view verificationURL, uint64_t langID) const {
    view::EmailLayout<view::EmailVerificationData> layout{langID, {std::string(verificationURL)}, config_->FromName};
    return html::Render(emails::EmailVerificationWrapper(layout));
}

std::string EmailService::passwordResetEmailTemplate(std::string_view resetURL, uint64_t langID) const {
    view::EmailLayout<view::EmailPasswordResetData> layout{langID, {std::string(resetURL)}, config_->FromName};
    return html::Render(emails::EmailPasswordResetWrapper(layout));
}

std::string EmailService::passwordChangedEmailTemplate(std::string_view accountEmail, uint64_t langID) const {
    view::EmailLayout<view::EmailPasswordChangedData> layout{langID, {std::string(accountEmail)}, config_->FromName};
    return html::Render(emails::EmailPasswordChangedWrapper(layout));
}

std::string EmailService::newUserAdminNotificationTemplate(std::string_view userEmail, std::string_view userName,
                                                           std::string_view baseURL) const {
    // The fields are filled by position, name before address, the reverse of this method's
    // parameters. Both are strings, so a swap would compile and show them in each other's place.
    view::EmailLayout<view::EmailAdminNotificationData> layout{
        kAdminLangID, {std::string(userName), std::string(userEmail), std::string(baseURL)}, config_->FromName};
    return html::Render(emails::EmailAdminNotificationWrapper(layout));
}

// Never returns 0 and never fails: an unknown code, a failed lookup or a language without an id
// all give 1, so a language problem does not stop a mail. An empty code is looked up as "en" first
// and gets 1 only if that fails too.
uint64_t getLangID(std::string_view isoCode) {
    if (isoCode.empty()) isoCode = "en";
    auto language = langsService::LangSrv().GetLanguageByISOCode(isoCode);
    if (!language.ok() || language->ID == 0) return 1;
    return language->ID;
}

}  // namespace emailService
