#pragma once
// Sends the system's HTML mails over SMTP. SendEmail hands one finished message to one recipient; the mail
// operations compose their message (link, language, subject, body) and pass it to SendEmail. Every call
// is synchronous and keeps no state, so one service may be used from many threads at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/view/email.hpp"
#include "platform/errors/errors.hpp"

namespace config {
struct EmailConfig;
}

namespace emailService {

class EmailService {
  public:
    // Bound to the given settings by reference: each send reads them as they stand at that moment.
    explicit EmailService(const config::EmailConfig& config) : config_(&config) {}

    // Sends one HTML message. "email service is disabled" (no connection) when the switch is off; otherwise
    // "failed to send email: %w" around the SMTP failure.
    errors::Status SendEmail(std::string_view to, std::string_view subject, std::string_view body) const;

    // The address verification mail, link "<baseURL>/<lang>/verify-email?token=<token>"; an empty language
    // code counts as "en".
    errors::Status SendVerificationEmail(std::string_view email, std::string_view token, std::string_view baseURL,
                                         std::string_view langCode) const;
    // The password reset mail, link "<baseURL>/<lang>/reset-password?token=<token>".
    errors::Status SendPasswordResetEmail(std::string_view email, std::string_view token, std::string_view baseURL,
                                          std::string_view langCode) const;
    // The notice to the account's address that its password was changed.
    errors::Status SendPasswordChangedEmail(std::string_view email, std::string_view langCode) const;
    // The notice to the administrator about a new user; no error and nothing sent when no administrator
    // address is configured.
    errors::Status SendNewUserAdminNotification(std::string_view email, std::string_view fullName,
                                                std::string_view baseURL) const;
    // The confirmation of a new address, to that address; link "<baseURL>/<lang>/confirm-email?token=<token>".
    errors::Status SendEmailChangeConfirmation(std::string_view newEmail, std::string_view token,
                                               std::string_view baseURL, std::string_view langCode) const;
    // To the current address: a change to newEmail waits for its confirmation.
    errors::Status SendEmailChangeNotice(std::string_view email, std::string_view newEmail,
                                         std::string_view langCode) const;
    // To the address of an account just deleted.
    errors::Status SendAccountDeletedNotice(std::string_view email, std::string_view langCode) const;

    // The rendered documents (complete HTML pages).
    std::string verificationEmailTemplate(std::string_view verificationURL, uint64_t langID) const;
    std::string passwordResetEmailTemplate(std::string_view resetURL, uint64_t langID) const;
    std::string passwordChangedEmailTemplate(std::string_view accountEmail, uint64_t langID) const;
    std::string newUserAdminNotificationTemplate(std::string_view userEmail, std::string_view userName,
                                                 std::string_view baseURL) const;
    std::string accountNoticeTemplate(view::EmailAccountNoticeData data, uint64_t langID) const;

  private:
    const config::EmailConfig* config_;
};

// A service bound to the e-mail section of the process-wide configuration.
EmailService NewEmailService();

// The id of the language with the given ISO code ("" counts as "en"); 1 when there is none or the lookup fails.
uint64_t getLangID(std::string_view isoCode);

}  // namespace emailService
