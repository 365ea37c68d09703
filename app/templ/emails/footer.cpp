#include <chrono>
#include <ctime>
#include <string>

#include "app/templ/emails/emails.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace emails {

html::Component Footer(uint64_t langID, std::string_view fromName) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // localtime_r fills this local value, so mails built on several threads share no buffer. The
    // year follows the server's time zone.
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900, so 125 gives 2025. Both variable parts are escaped here because
    // Raw below adds no escaping.
    std::string text = "© " + std::to_string(local.tm_year + 1900) + " " + html::EscapeString(fromName) + ". " +
                       html::EscapeString(i18n::T_id(langID, "email.email_footer"));
    return html::Element("div", {{"class", "email-footer"}}, {html::Element("p", {}, {html::Raw(std::move(text))})});
}

}  // namespace emails
