#pragma once
// The mails, each placed inside layout::Base. Texts come from the translation store in the layout's
// language (looked up while the component is built) and are escaped; links are sanitised before escaping.

#include <cstdint>
#include <string_view>

#include "app/view/email.hpp"
#include "platform/html/html.hpp"

namespace emails {

html::Component EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& layout);
html::Component EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& layout);
html::Component EmailPasswordChangedWrapper(const view::EmailLayout<view::EmailPasswordChangedData>& layout);
// Fixed English texts; only the title and the footer are translated.
html::Component EmailAdminNotificationWrapper(const view::EmailLayout<view::EmailAdminNotificationData>& layout);

// The mails about the account itself (a change of address, its deletion): a title, a message, and where given
// a detail line, a button with its link, a note, a warning and a closing line.
html::Component EmailAccountNoticeWrapper(const view::EmailLayout<view::EmailAccountNoticeData>& layout);

// The footer shared by the mails: "© <current year> <fromName>. " and the translated footer text.
html::Component Footer(uint64_t langID, std::string_view fromName);

}  // namespace emails
