/*
 * Builds the HTML page that tells an administrator about a newly registered user. The user's name
 * and address go into an info box, followed by a button to the user administration. The whole page
 * is one nested expression handed to the base layout, with the shared footer closing the wrapper.
 */
#include "app/templ/emails/emails.hpp"
#include "app/templ/layout/base.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace emails {

// The heading, paragraphs, labels and button are fixed English text. LangID affects only the title
// passed to the base layout and whatever the footer does with it, so another language id leaves
// the body's wording as it is.
html::Component EmailAdminNotificationWrapper(const view::EmailLayout<view::EmailAdminNotificationData>& layout) {
    using html::Element;
    using html::Text;
    // A reference into layout, so nothing is copied; the strings joined below are new ones.
    const auto& data = layout.Data;
    // The button's target is BaseURL with "/admin/users" appended as is, so BaseURL should come
    // without a trailing slash: one ending in "/" gives "//admin/users". The joined address passes
    // through SanitizeURL before it becomes the href. Name and address each follow their label
    // after a single space, and an empty value still leaves its label in the box.
    return layout::Base(
        i18n::T_id(layout.LangID, "email.email_admin_notification_title"),
        Element(
            "div", {{"class", "container"}},
            {
                Element(
                    "div", {{"class", "email-wrapper"}},
                    {
                        Element("div", {{"class", "email-header"}},
                                {
                                    Element("h1", {}, {Text("New User Registration")}),
                                }),
                        Element(
                            "div", {{"class", "email-body"}},
                            {
                                Element("p", {}, {Text("Hello Administrator,")}),
                                Element("p", {},
                                        {Text("A new user has completed their registration and requires repository "
                                              "access.")}),
                                Element(
                                    "div", {{"class", "info-box"}},
                                    {
                                        Element("strong", {}, {Text("User Details:")}),
                                        Element("p", {},
                                                {Element("strong", {}, {Text("Name:")}), Text(" " + data.UserName)}),
                                        Element("p", {},
                                                {Element("strong", {}, {Text("Email:")}), Text(" " + data.UserEmail)}),
                                    }),
                                Element("p", {},
                                        {Text("Please assign the appropriate repositories to this user in the admin "
                                              "panel.")}),
                                Element("div", {{"style", "text-align: center;"}},
                                        {
                                            Element("a",
                                                    {{"href", html::SanitizeURL(data.BaseURL + "/admin/users")},
                                                     {"class", "button"}},
                                                    {Text("Go to Admin Panel")}),
                                        }),
                            }),
                        Footer(layout.LangID, layout.FromName),
                    }),
            }));
}

}  // namespace emails
