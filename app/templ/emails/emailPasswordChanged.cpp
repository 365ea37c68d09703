/*
 * Builds the notice sent after an account's password has changed, with a heading, a message, the
 * account's address and a warning. The component tree is put together in one expression, and its
 * class names must match the selectors in layout::kStyle, which carries the look of the mail.
 */
#include "app/templ/emails/emails.hpp"
#include "app/templ/layout/base.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace emails {

// Unlike the reset and verification mails this one has no button. The address is plain text that
// borrows the link-container box.
html::Component EmailPasswordChangedWrapper(const view::EmailLayout<view::EmailPasswordChangedData>& layout) {
    using html::Element;
    using html::Text;
    // A key the store lacks comes back as the key, so a missing translation shows up in the mail
    // as text such as email.email_greeting.
    auto T = [&](std::string_view key) { return Text(i18n::T_id(layout.LangID, key)); };
    // The title stays a plain string, because head() in base.cpp wraps it in html::Text itself.
    return layout::Base(
        i18n::T_id(layout.LangID, "email.email_password_changed_title"),
        Element(
            "div", {{"class", "container"}},
            {
                Element("div", {{"class", "email-wrapper"}},
                        {
                            Element("div", {{"class", "email-header"}},
                                    {
                                        Element("h1", {}, {T("email.email_greeting")}),
                                    }),
                            Element("div", {{"class", "email-body"}},
                                    {
                                        Element("p", {}, {T("email.email_password_changed_message1")}),
                                        Element("div", {{"class", "link-container"}}, {Text(layout.Data.AccountEmail)}),
                                        Element("div", {{"class", "warning"}},
                                                {
                                                    Element("strong", {}, {T("email.email_warning_title")}),
                                                    Text(" "),
                                                    T("email.email_password_changed_warning"),
                                                }),
                                    }),
                            Footer(layout.LangID, layout.FromName),
                        }),
            }));
}

}  // namespace emails
