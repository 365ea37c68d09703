/*
 * Builds the HTML page of an account notice from translation keys and optional parts. The greeting
 * and message come first; the detail, link, note, warning and ignore parts follow in that order,
 * each added only when its field is not empty. The collected body is then moved into the frame
 * between header and footer.
 */
#include "app/templ/emails/emails.hpp"
#include "app/templ/layout/base.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace emails {

html::Component EmailAccountNoticeWrapper(const view::EmailLayout<view::EmailAccountNoticeData>& layout) {
    using html::Element;
    using html::Text;
    const view::EmailAccountNoticeData& data = layout.Data;
    // Looks a key up in the mail's language, not that of a request. It captures layout by
    // reference, which is fine as it is used only during this call.
    auto T = [&](std::string_view key) { return Text(i18n::T_id(layout.LangID, key)); };
    std::vector<html::Component> body{
        Element("p", {}, {T("email.email_greeting")}),
        Element("p", {}, {T(data.MessageKey)}),
    };
    if (!data.Detail.empty()) body.push_back(Element("div", {{"class", "link-container"}}, {Text(data.Detail)}));
    // LinkURL alone decides on the button, the copy hint and the written-out address; ButtonKey is
    // read only here. The href goes through SanitizeURL, while the visible text shows LinkURL
    // unchanged.
    if (!data.LinkURL.empty()) {
        body.push_back(Element(
            "div", {{"style", "text-align: center;"}},
            {
                Element("a", {{"href", html::SanitizeURL(data.LinkURL)}, {"class", "button"}}, {T(data.ButtonKey)}),
            }));
        body.push_back(Element("p", {}, {T("email.email_or_copy")}));
        body.push_back(Element("div", {{"class", "link-container"}}, {Text(data.LinkURL)}));
    }
    if (!data.NoteKey.empty()) body.push_back(Element("p", {}, {Element("strong", {}, {T(data.NoteKey)})}));
    if (!data.WarningKey.empty()) {
        body.push_back(
            Element("div", {{"class", "warning"}},
                    {Element("strong", {}, {T("email.email_warning_title")}), Text(" "), T(data.WarningKey)}));
    }
    if (!data.IgnoreKey.empty()) body.push_back(Element("p", {}, {T(data.IgnoreKey)}));
    // TitleKey serves twice, as the title given to the base layout and as the heading in the
    // header.
    return layout::Base(
        i18n::T_id(layout.LangID, data.TitleKey),
        Element("div", {{"class", "container"}},
                {
                    Element("div", {{"class", "email-wrapper"}},
                            {
                                Element("div", {{"class", "email-header"}}, {Element("h1", {}, {T(data.TitleKey)})}),
                                Element("div", {{"class", "email-body"}}, std::move(body)),
                                Footer(layout.LangID, layout.FromName),
                            }),
                }));
}

}  // namespace emails
