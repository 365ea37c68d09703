#include "app/service/emailService/emailService.hpp"

#include "app/config/config.hpp"

namespace emailService {

EmailService NewEmailService() { return EmailService(config::Cfg().Email); }

errors::Status EmailService::SendEmail(std::string_view, std::string_view, std::string_view) const {
    if (!config_->Enabled) return errors::Error::New("email service is disabled");
    return errors::Error::New("failed to send email: not implemented yet");
}

errors::Status EmailService::SendVerificationEmail(std::string_view email, std::string_view, std::string_view,
                                                   std::string_view) const {
    return SendEmail(email, "", "");
}

errors::Status EmailService::SendPasswordResetEmail(std::string_view email, std::string_view, std::string_view,
                                                    std::string_view) const {
    return SendEmail(email, "", "");
}

errors::Status EmailService::SendNewUserAdminNotification(std::string_view, std::string_view, std::string_view) const {
    if (config_->AdminEmail.empty()) return errors::Ok();
    return SendEmail(config_->AdminEmail, "", "");
}

std::string EmailService::verificationEmailTemplate(std::string_view, uint64_t) const { return {}; }
std::string EmailService::passwordResetEmailTemplate(std::string_view, uint64_t) const { return {}; }
std::string EmailService::newUserAdminNotificationTemplate(std::string_view, std::string_view, std::string_view) const {
    return {};
}

uint64_t getLangID(std::string_view) { return 1; }

}  // namespace emailService
