/*
 * Builds the mail that lets a user choose a new password through a link. The link appears twice,
 * as a button and as text to copy, and is followed by a warning and a line for readers who did not
 * ask for the reset. Class names tie the elements to the rules in layout::kStyle.
 */
#include "app/templ/emails/emails.hpp"
#include "app/templ/layout/base.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace emails {

html::Component EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& layout) {
    using html::Element;
    using html::Text;
    // Captures the layout by reference, which holds because each call is made while the tree is
    // being built, before the function returns.
    auto T = [&](std::string_view key) { return Text(i18n::T_id(layout.LangID, key)); };
    // Refers to the caller's data without a copy. The href gets the link through SanitizeURL,
    // while the copyable line shows it as given, so the two can differ if sanitising changes it.
    const std::string& link = layout.Data.ResetURL;
    // The first argument is the document's title. The visible heading is the greeting, so this
    // title text appears only in the head.
    return layout::Base(
        i18n::T_id(layout.LangID, "email.email_password_reset_title"),
        Element(
            "div", {{"class", "container"}},
            {
                Element(
                    "div", {{"class", "email-wrapper"}},
                    {
                        Element("div", {{"class", "email-header"}},
                                {
                                    Element("h1", {}, {T("email.email_greeting")}),
                                }),
                        Element("div", {{"class", "email-body"}},
                                {
                                    Element("p", {}, {T("email.email_password_reset_message1")}),
                                    Element("div", {{"style", "text-align: center;"}},
                                            {
                                                Element("a", {{"href", html::SanitizeURL(link)}, {"class", "button"}},
                                                        {T("email.email_reset_button")}),
                                            }),
                                    Element("p", {}, {T("email.email_or_copy")}),
                                    Element("div", {{"class", "link-container"}}, {Text(link)}),
                                    Element("div", {{"class", "warning"}},
                                            {
                                                Element("strong", {}, {T("email.email_warning_title")}),
                                                Text(" "),
                                                T("email.email_password_reset_warning"),
                                            }),
                                    Element("p", {}, {T("email.email_ignore_reset")}),
                                }),
                        Footer(layout.LangID, layout.FromName),
                    }),
            }));
}

}  // namespace emails
