/*
 * Byte-wise ASCII helpers that do not depend on the locale: case folding and comparison, trimming,
 * hex digits, media types and percent-encoding. Both case functions map only the 26 ASCII letters,
 * so the bytes of multi-byte UTF-8 characters pass through unchanged. TrimBlanks returns a view
 * into its argument, whose text must outlive it; the functions that build new text return a string
 * of their own.
 */
#include "platform/text/text.hpp"

namespace text {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string MediaType(std::string_view content_type) {
    // Without a ';' find returns npos and substr keeps the whole value. "Text/HTML ;
    // charset=utf-8" is cut to "Text/HTML ", trimmed and lowered to "text/html".
    return AsciiLower(TrimBlanks(content_type.substr(0, content_type.find(';'))));
}

bool Unreserved(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::optional<std::string> PathSegment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Unsigned, so that a byte of 0x80 or more gives table indexes from 0 to 15 and not a
        // negative one: 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (Unreserved(ch)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace text
