#pragma once
// HTML output for generated documents: text escaping, link sanitising and small components. A Component
// appends its markup to a string; elements escape their text and attribute values, so only Raw() inserts
// markup unchanged.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace html {

// "&" "'" "<" ">" and the double quote as &amp; &#39; &lt; &gt; &#34;.
std::string EscapeString(std::string_view text);

// The placeholder that replaces a link with a refused scheme.
inline constexpr std::string_view kBlockedURL = "about:invalid#blocked";

// A link whose scheme (the text before the first ":", when it holds no "/") is not http, https, mailto, tel,
// ftp or ftps, ignoring case, becomes kBlockedURL; any other link passes unchanged. Not escaped.
std::string SanitizeURL(std::string_view url);

using Component = std::function<void(std::string& out)>;
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Escaped text.
Component Text(std::string text);
// Markup inserted as it is.
Component Raw(std::string markup);
// <tag a="v"...>children</tag>; attribute values escaped, in the given order.
Component Element(std::string tag, Attributes attributes, std::vector<Component> children = {});
// <tag a="v"...> without content or end tag (meta, br, ...).
Component VoidElement(std::string tag, Attributes attributes);
// The children one after the other.
Component Fragment(std::vector<Component> children);

// The component's markup.
std::string Render(const Component& component);

}  // namespace html
