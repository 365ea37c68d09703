#pragma once
// ASCII text helpers shared by the protocol code (HTTP, SMTP, OAuth) and the handlers.

#include <string>
#include <string_view>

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

}  // namespace text
