#pragma once
// ASCII text helpers and text-keyed tables shared by the protocol code (HTTP, SMTP, OAuth), the database
// layer and the handlers.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace text {

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// s without leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view s);
// The value of an ASCII hexadecimal digit of either case, or -1 for any other character.
int HexDigitValue(char c);
// The media type of a Content-Type value: parameters dropped, blanks trimmed, lower case.
std::string MediaType(std::string_view content_type);
// A letter, digit, "-", ".", "_" or "~": the characters a URL carries as they are (unreserved, RFC 3986).
bool Unreserved(char c);
// s as one URL path segment: every octet but the unreserved ones (RFC 3986) percent-encoded, so it cannot
// add a path, query or fragment. nullopt for "", "." and "..", which are no segment of their own.
std::optional<std::string> PathSegment(std::string_view s);

// Transparent hash, so a table keyed by text can be searched with a string_view without building a string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace text
