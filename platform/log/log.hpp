#pragma once
// The process logs on standard error: plain lines and levelled lines, each prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ". Writes are whole lines, so concurrent writers never interleave.
//
// In JSON format every line any part of the process writes (these logs, the request log, the database
// logs) is one JSON object instead: "time" (RFC 3339), "level", "msg", the line's own fields, and the
// fields of the request being served on this thread, if any.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace logging {

enum class Format { Text, JSON };
enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Set once at start-up, before other threads log; text and info until then.
void Configure(Format format, Level minimum);
Format CurrentFormat();

// "YYYY/MM/DD HH:MM:SS ", local time, now.
std::string Prefix();

// One plain line (a trailing line feed is added unless text already ends with one).
void Plain(std::string_view text);
// One plain line of text and then `outside`, a text that may hold what a client sent (an error's message), cut at
// kMessageBytes and escaped as AppendValue does.
void Plain(std::string_view text, std::string_view outside);

using Attrs = std::vector<std::pair<std::string, std::string>>;

// A levelled line: prefix, level in capitals, message, then key=value attributes; a value is quoted
// (with escapes) when it is empty or holds blanks, quotes, '=' or control characters. Lines below the
// configured level are dropped.
void Error(std::string_view message, const Attrs& attrs = {});
void Warn(std::string_view message, const Attrs& attrs = {});
void Info(std::string_view message, const Attrs& attrs = {});
void Debug(std::string_view message, const Attrs& attrs = {});

// Writes text to standard error exactly as given, as one piece.
void Raw(std::string_view text);

// Most bytes of one value from outside (a bound value, a request path) and of one error text that a line shows,
// so that a request cannot make a line as long as its body.
inline constexpr size_t kValueBytes = 256;
inline constexpr size_t kMessageBytes = 1024;

// Appends text with every control character escaped, so that nothing from outside can move the cursor, recolour
// or clear the terminal of someone reading the log: \n, \r and \t; \xNN for the other C0 characters, DEL and
// bytes that are no UTF-8; \u00NN for the C1 characters (U+0080 to U+009F, which some terminals obey as they do
// ESC). The characters of `quoted`, and then the backslash too, get a backslash in front.
void AppendEscaped(std::string& out, std::string_view text, std::string_view quoted = {});

// Appends at most `limit` bytes of text, cut at a character boundary, escaped as AppendEscaped does and between
// two `quote`s when one is given; a value that was cut is followed by "... (N bytes)", N its whole length.
void AppendValue(std::string& out, std::string_view text, char quote = 0, size_t limit = kValueBytes);

// text cut as AppendValue cuts it, with the same note, and not escaped: for JSON lines, which escape by themselves.
std::string Bounded(std::string_view text, size_t limit = kValueBytes);

// Writes all of text to the file descriptor (retrying short and interrupted writes, waiting while a
// non-blocking descriptor is full); false, with errno set, when a write fails.
bool WriteAll(int fd, std::string_view text);

// The process's two log streams: standard output (the request log, the failed-statement log) and
// standard error (plain and levelled lines, database driver notes).
enum class Stream { Out, Err };

// Writes text, one or more whole lines, to the stream as one piece, so that lines never interleave. While
// a BufferedOutput exists the text is only appended to the stream's buffer; otherwise it is written at
// once. When standard output fails to take a text, the error's text is written there instead, and when
// that fails too, "Failed to write to log, <error>" goes to standard error.
void Write(Stream stream, std::string_view text);

// The JSON form of one line: {"time", "level", "msg", fields..., request fields...} and a line feed.
std::string JSONLine(std::string_view level, std::string_view message, const boost::json::object& fields = {});
// Writes JSONLine(...) to the stream.
void WriteJSON(Stream stream, std::string_view level, std::string_view message, const boost::json::object& fields = {});

// While one exists (the server creates one while it serves), every text written to a stream is appended
// to that stream's buffer and written in batches by a thread of the stream's own, so that no caller ever
// waits for the output: a log reader that stops reading holds no request. A text that does not fit the
// stream's bound (bytes buffered and not yet written) is dropped and counted; once the output takes lines
// again, a line saying how many were dropped follows the lines it missed. The destructor writes everything
// buffered, waiting for the output as long as it takes; texts are then written by their callers again.
class BufferedOutput {
  public:
    explicit BufferedOutput(size_t bound_bytes);
    ~BufferedOutput();
    BufferedOutput(const BufferedOutput&) = delete;
    BufferedOutput& operator=(const BufferedOutput&) = delete;

  private:
    bool started_ = false;
};

// Waits until every text written to either stream before the call has been written out.
void Flush();

// Texts dropped on each stream since the process started, because its buffer was full.
struct DroppedLines {
    uint64_t out = 0;
    uint64_t err = 0;
};
DroppedLines Dropped();

// The fields of the request this thread is serving, added to each JSON line written meanwhile. A scope
// installs them for its lifetime (scopes nest); code that moves a request to another thread or suspends
// it can carry them over with Current() and a new scope.
class RequestScope {
  public:
    explicit RequestScope(const boost::json::object* fields);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
    static const boost::json::object* Current();

  private:
    const boost::json::object* previous_;
};

}  // namespace logging
