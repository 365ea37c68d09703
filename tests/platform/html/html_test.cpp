/*
 * Checks that the HTML helpers keep outside text from becoming markup or a script link. Escaping,
 * URL filtering and element rendering are each compared with exact output, so a change of entity
 * spelling or attribute order fails here.
 */
#include "platform/html/html.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Html, EscapeString) {
    EXPECT_EQ(html::EscapeString(R"(<a href="x">Tom & Jerry's</a>)"),
              "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    // Multi-byte UTF-8 letters pass through unescaped.
    EXPECT_EQ(html::EscapeString("zażółć"), "zażółć");
}

TEST(Html, SanitizeURL) {
    // The scheme must match a permitted one in full, in any letter case: "httpx" fails despite
    // starting with "http", and a leading space does not hide "javascript". A text with no scheme
    // is kept as relative.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://app.example.com/en/verify-email?token=abc", "https://app.example.com/en/verify-email?token=abc"},
        {"HTTP://x", "HTTP://x"},
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"tel:+48123", "tel:+48123"},
        {"ftp://x", "ftp://x"},
        {"ftps://x", "ftps://x"},
        {"javascript:alert(1)//x", "about:invalid#blocked"},
        {"JavaScript:alert(1)", "about:invalid#blocked"},
        {"data:text/html,<b>x</b>", "about:invalid#blocked"},
        {" javascript:alert(1)", "about:invalid#blocked"},
        {"httpx://x", "about:invalid#blocked"},
        {"/en/verify-email?token=a:b", "/en/verify-email?token=a:b"},  // "/" before the first ":"
        {"relative/path", "relative/path"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html::SanitizeURL(c.in), c.out) << c.in;
}

TEST(Html, ElementsEscapeTextAndAttributes) {
    // Text is escaped and Raw goes in verbatim, while a void element gets no closing tag.
    auto doc = html::Element(
        "a", {{"href", "https://x/?a=1&b=\"2\""}, {"class", "button"}},
        {html::Text("<b>go</b>"), html::Raw("<i>raw</i>"), html::VoidElement("meta", {{"charset", "utf-8"}})});
    EXPECT_EQ(html::Render(doc),
              "<a href=\"https://x/?a=1&amp;b=&#34;2&#34;\" class=\"button\">&lt;b&gt;go&lt;/b&gt;<i>raw</i>"
              "<meta charset=\"utf-8\"></a>");
}

}  // namespace
