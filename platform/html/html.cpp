/*
 * Turns trees of closures into markup. Building a component only captures its strings and
 * children; nothing is written until Render calls the outermost one with an empty string, which is
 * passed down by reference so that parents and children append in document order. Checking links
 * is a separate step: elements escape attribute values but do not call SanitizeURL, so callers
 * apply it before storing a URL as an attribute.
 */
#include "platform/html/html.hpp"

#include <array>

#include "platform/text/text.hpp"

namespace html {

std::string EscapeString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // A single pass over the input never escapes its own entities again, but text that arrives
    // escaped is: "&lt;" becomes "&amp;lt;".
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string SanitizeURL(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string_view scheme = url.substr(0, colon);
    // In "/a:b" the colon belongs to the path, so the link is relative and has no scheme.
    if (scheme.find('/') != std::string_view::npos) return std::string(url);
    static constexpr std::array<std::string_view, 6> kAllowed = {"http", "https", "mailto", "tel", "ftp", "ftps"};
    for (std::string_view allowed : kAllowed)
        if (text::EqualFold(scheme, allowed)) return std::string(url);
    return std::string(kBlockedURL);
}

namespace {

void OpenTag(std::string& out, const std::string& tag, const Attributes& attributes) {
    out += '<';
    out += tag;
    // Only values are escaped; the tag and attribute names must already be valid markup.
    for (const auto& [name, value] : attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        out += EscapeString(value);
        out += '"';
    }
    out += '>';
}

}  // namespace

Component Text(std::string text) {
    return [text = std::move(text)](std::string& out) { out += EscapeString(text); };
}

Component Raw(std::string markup) {
    return [markup = std::move(markup)](std::string& out) { out += markup; };
}

Component Element(std::string tag, Attributes attributes, std::vector<Component> children) {
    return
        [tag = std::move(tag), attributes = std::move(attributes), children = std::move(children)](std::string& out) {
            OpenTag(out, tag, attributes);
            // Children write between the tags, straight into the parent's string.
            for (const auto& child : children) child(out);
            out += "</";
            out += tag;
            out += '>';
        };
}

Component VoidElement(std::string tag, Attributes attributes) {
    return
        [tag = std::move(tag), attributes = std::move(attributes)](std::string& out) { OpenTag(out, tag, attributes); };
}

Component Fragment(std::vector<Component> children) {
    return [children = std::move(children)](std::string& out) {
        for (const auto& child : children) child(out);
    };
}

std::string Render(const Component& component) {
    std::string out;
    component(out);
    return out;
}

}  // namespace html
