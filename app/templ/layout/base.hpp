#pragma once
// The document around every mail: head with title and style block, body with the mail's content.

#include <string>

#include "platform/html/html.hpp"

namespace layout {

// "<!doctype html><html>", the head, <body style=...> with content, "</body></html>"; no white space between.
html::Component Base(std::string title, html::Component content);

// The style block's rules, one declaration per line.
extern const std::string kStyle;

}  // namespace layout
