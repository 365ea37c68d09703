/*
 * Wraps a mail's content in a complete HTML document with its styles inside. Base joins raw
 * opening tags, the head, the content and raw closing tags in sequence, and head() supplies the
 * title and the style block. The mail builders rely on the class names defined in kStyle, so
 * renaming a rule there means changing them too.
 */
#include "app/templ/layout/base.hpp"

#include <utility>

namespace layout {

// Mail clients drop linked style sheets, so the rules travel inside the document.
const std::string kStyle =
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, sans-serif;\n"
    "line-height: 1.6;\n"
    "color: #333333;\n"
    "margin: 0;\n"
    "padding: 0;\n"
    "background-color: #f4f4f4; }\n"
    ".container { max-width: 600px;\n"
    "margin: 0 auto;\n"
    "padding: 20px; }\n"
    ".email-wrapper { background-color: #ffffff;\n"
    "border-radius: 8px;\n"
    "border: 2px solid #dddddd;\n"
    "overflow: hidden; }\n"
    ".email-header { background-color: #4A90E2;\n"
    "color: #ffffff;\n"
    "padding: 30px;\n"
    "text-align: center; }\n"
    ".email-header h1 { margin: 0;\n"
    "font-size: 24px;\n"
    "font-weight: 600; }\n"
    ".email-body { padding: 30px; }\n"
    ".email-body p { margin: 0 0 16px 0; }\n"
    ".button { display: inline-block;\n"
    "background-color: #4A90E2;\n"
    "color: #ffffff;\n"
    "padding: 14px 28px;\n"
    "text-decoration: none;\n"
    "border-radius: 6px;\n"
    "font-weight: 500;\n"
    "margin: 20px 0; }\n"
    ".email-footer { background-color: #f8f8f8;\n"
    "padding: 20px 30px;\n"
    "text-align: center;\n"
    "font-size: 12px;\n"
    "color: #666666; }\n"
    ".link-container { word-break: break-all;\n"
    "font-size: 12px;\n"
    "color: #666666;\n"
    "background-color: #f8f8f8;\n"
    "padding: 10px;\n"
    "border-radius: 4px;\n"
    "margin: 10px 0; }";

namespace {

html::Component head(std::string title) {
    using html::Element;
    using html::VoidElement;
    // The title varies and goes through Text, while the style rules are a constant and go in raw.
    // Escaping them could turn the quotes around 'Segoe UI' into entities, which browsers do not
    // decode inside a style element.
    return Element(
        "head", {},
        {
            VoidElement("meta", {{"charset", "utf-8"}}),
            VoidElement("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1.0"}}),
            Element("title", {}, {html::Text(std::move(title))}),
            Element("style", {}, {html::Raw(kStyle)}),
        });
}

}  // namespace

html::Component Base(std::string title, html::Component content) {
    // The order matters, since the raw pieces open html and body and the last one closes them. The
    // body's inline style repeats the margin, padding and background of the body rule in kStyle,
    // so a new background colour has to be set in both places.
    return html::Fragment({
        html::Raw("<!doctype html><html>"),
        head(std::move(title)),
        html::Raw("<body style=\"margin:0;padding:0;background:#f4f4f4;\">"),
        std::move(content),
        html::Raw("</body></html>"),
    });
}

}  // namespace layout
