/*
 * Builds the mail that asks a user to confirm an address by following a link. It has the same
 * frame as the password reset mail, with a button and the link as copyable text, but ends in a
 * highlighted note and a line for readers who did not expect it. The frame is repeated in each
 * mail, so a change to the shared structure has to be made in each of them.
 */
#include "app/templ/emails/emails.hpp"
#include "app/templ/layout/base.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace emails {

// Here the heading is the title and the greeting opens the body, while the two password mails put
// the greeting in the heading.
html::Component EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& layout) {
    using html::Element;
    using html::Text;
    auto T = [&](std::string_view key) { return Text(i18n::T_id(layout.LangID, key)); };
    // Both the button and the copyable line read this one reference, so they cannot point to
    // different links.
    const std::string& link = layout.Data.VerificationURL;
    // The same title key is looked up twice, once for the document's head and once for the h1.
    return layout::Base(
        i18n::T_id(layout.LangID, "email.email_verification_title"),
        Element(
            "div", {{"class", "container"}},
            {
                Element(
                    "div", {{"class", "email-wrapper"}},
                    {
                        Element("div", {{"class", "email-header"}},
                                {
                                    Element("h1", {}, {T("email.email_verification_title")}),
                                }),
                        Element("div", {{"class", "email-body"}},
                                {
                                    Element("p", {}, {T("email.email_greeting")}),
                                    Element("p", {}, {T("email.email_verification_message1")}),
                                    Element("div", {{"style", "text-align: center;"}},
                                            {
                                                Element("a", {{"href", html::SanitizeURL(link)}, {"class", "button"}},
                                                        {T("email.email_verify_button")}),
                                            }),
                                    Element("p", {}, {T("email.email_or_copy")}),
                                    Element("div", {{"class", "link-container"}}, {Text(link)}),
                                    Element("p", {}, {Element("strong", {}, {T("email.email_verification_note")})}),
                                    Element("p", {}, {T("email.email_ignore")}),
                                }),
                        Footer(layout.LangID, layout.FromName),
                    }),
            }));
}

}  // namespace emails
