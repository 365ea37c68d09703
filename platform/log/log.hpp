#pragma once
// The process logs on standard error: plain lines and levelled lines, each prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ". Writes are whole lines, so concurrent writers never interleave.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// "YYYY/MM/DD HH:MM:SS ", local time, now.
std::string Prefix();

// One plain line (a trailing line feed is added unless text already ends with one).
void Plain(std::string_view text);

using Attrs = std::vector<std::pair<std::string, std::string>>;

// A levelled line: prefix, level in capitals, message, then key=value attributes; a value is quoted
// (with escapes) when it is empty or holds blanks, quotes, '=' or control characters.
void Error(std::string_view message, const Attrs& attrs = {});
void Warn(std::string_view message, const Attrs& attrs = {});
void Info(std::string_view message, const Attrs& attrs = {});

// Writes text to standard error exactly as given, in one write.
void Raw(std::string_view text);

// Writes all of text to the file descriptor (retrying short and interrupted writes); false, with errno
// set, when a write fails. Callers that cannot do anything about a failed log write ignore the result.
bool WriteAll(int fd, std::string_view text);

}  // namespace logging
