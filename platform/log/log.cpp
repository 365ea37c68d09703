/*
 * Builds log lines as text or JSON and hands them to one Output object per standard stream. The
 * levelled, plain and raw functions make a complete string first, and Write passes it to the
 * stream's Output, which either writes it on the calling thread or appends it to a buffer that a
 * writer thread empties in batches. Format and minimum level are shared by the whole process,
 * while request fields belong to one thread, so a JSON line must be built on the thread serving
 * the request. BufferedOutput switches both streams to buffering and, when destroyed, drains them
 * with standard output first.
 */
#include "platform/log/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json/value.hpp>

#include "platform/json/json.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace logging {

namespace {

std::atomic<Format> logFormat{Format::Text};
std::atomic<Level> minimumLevel{Level::Info};
// Borrowed, not owned: the object must outlive the RequestScope that installed it. It stays null
// in the writer threads, so a notice about dropped lines carries no request fields.
thread_local const boost::json::object* requestFields = nullptr;

bool needsQuoting(std::string_view v) {
    if (v.empty()) return true;
    // The unsigned type matters: as a negative signed char, a byte from 0x80 up would pass c <= '
    // ' and force quotes around UTF-8 words that need none.
    for (unsigned char c : v) {
        if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
    }
    return false;
}

void appendQuoted(std::string& out, std::string_view v) {
    out.push_back('"');
    AppendEscaped(out, v, "\"");
    out.push_back('"');
}

// The length of the well-formed UTF-8 sequence at text[i] (which is not ASCII), or 0 when there is none.
size_t utf8Length(std::string_view text, size_t i) {
    // Past the end this yields 0, which lies in none of the ranges below, so a sequence cut off by
    // the end of text is refused without separate length checks.
    auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    auto within = [](unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; };
    const unsigned lead = at(0);
    // The leads 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes; they
    // fall through to the final 0.
    if (within(lead, 0xC2, 0xDF)) return within(at(1), 0x80, 0xBF) ? 2 : 0;
    if (within(lead, 0xE0, 0xEF)) {
        // The second byte has a narrower range after two leads: below 0xA0 after 0xE0 the form
        // would be overlong, and above 0x9F after 0xED it would be a surrogate. ED A0 80 (U+D800)
        // therefore gives 0.
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return within(at(1), low, high) && within(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (within(lead, 0xF0, 0xF4)) {
        // Likewise, F0 followed by less than 0x90 is overlong, and F4 followed by more than 0x8F
        // lies beyond U+10FFFF.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return within(at(1), low, high) && within(at(2), 0x80, 0xBF) && within(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The first `limit` bytes of text, less the start of a character they would split.
std::string_view head(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut is inside a
    // character and moves back. For "abcé" (5 bytes) and limit 4, text[4] is 0xA9, so cut becomes
    // 3 and "abc" remains. Three steps are enough for a four-byte character, and they bound the
    // loss when the bytes are not UTF-8.
    for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    return text.substr(0, cut);
}

void appendCutNote(std::string& out, size_t whole) {
    out += "... (";
    out += std::to_string(whole);
    out += " bytes)";
}

void levelled(Level severity, std::string_view level, std::string_view message, const Attrs& attrs) {
    if (severity < minimumLevel.load(std::memory_order_relaxed)) return;
    if (CurrentFormat() == Format::JSON) {
        boost::json::object fields;
        // When a key occurs twice the last value wins here, while the text form shows both.
        for (const auto& [key, value] : attrs) fields[key] = value;
        std::string lower(level);
        // Works only for the capitals A to Z, which is what the four callers pass as level.
        for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
        WriteJSON(Stream::Err, lower, message, fields);
        return;
    }
    std::string line = Prefix();
    line.append(level).push_back(' ');
    line.append(message);
    for (const auto& [key, value] : attrs) {
        line.push_back(' ');
        line.append(key).push_back('=');
        if (needsQuoting(value)) {
            appendQuoted(line, value);
        } else {
            AppendEscaped(line, value);  // no C0 character, but perhaps a C1 one
        }
    }
    line.push_back('\n');
    Write(Stream::Err, line);
}

// One stream's output. Unbuffered, a text is written by its caller. Buffered, it is appended under the lock
// (a copy, nothing more) and a writer thread writes what gathered in one write.
class Output {
  public:
    explicit Output(Stream stream) : stream_(stream), fd_(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO) {}

    void Write(std::string_view text) {
        {
            // The lock covers only the choice and the append. A direct write happens after it is
            // released, so a blocked descriptor does not hold up the mutex.
            std::lock_guard lock(mutex_);
            if (bound_ > 0) {
                append(text);
                return;
            }
        }
        if (!WriteAll(fd_, text)) failed(errno);
    }

    // Returns false for a zero bound, when a writer is already running, or when no thread can be
    // created. The new thread waits for mutex_ until this returns, so it sees bound_ and stopping_
    // already set.
    bool Start(size_t bound) {
        std::lock_guard lock(mutex_);
        if (bound == 0 || bound_ > 0) return false;
        bound_ = bound;
        stopping_ = false;
        try {
            writer_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            bound_ = 0;  // no writer: callers go on writing themselves
            return false;
        }
        return true;
    }

    // Writes out everything buffered, then lets callers write again.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that the writer cannot miss the wake-up between testing its
            // condition and going to sleep. On a stream whose writer never started there is
            // nothing to join, and the next Start clears the flag.
            stopping_ = true;
            wake_.notify_one();
        }
        if (writer_.joinable()) writer_.join();
    }

    void Flush() {
        std::unique_lock lock(mutex_);
        // The target is fixed at entry, so texts that other threads append later do not prolong
        // the wait. Dropped texts are not in appended_ and are not waited for.
        const uint64_t target = appended_;
        if (bound_ == 0 || written_ >= target) return;
        // A count rather than a flag, because several threads may flush at once; while it is above
        // zero the writer skips its gathering pause.
        ++flushes_;
        wake_.notify_one();
        written_cv_.wait(lock, [&] { return written_ >= target || bound_ == 0; });
        --flushes_;
    }

    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    // Holding mutex_.
    void append(std::string_view text) {
        // With a bound of 100 and 90 bytes pending, a text of 10 fits and one of 20 is dropped
        // whole. The batch being written has already left pending_ and does not count.
        if (pending_.size() + text.size() > bound_) {
            // unreported_ goes back to zero with each notice, whereas dropped_ is the running
            // total that Dropped() reads without the lock.
            ++unreported_;
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const size_t half = bound_ / 2;
        const bool first = pending_.empty();
        // True just for the text that crosses the mark: with a bound of 100, going from 40 to 55
        // bytes notifies and going from 55 to 70 does not.
        const bool crosses_half = pending_.size() < half && pending_.size() + text.size() >= half;
        pending_.append(text);
        ++appended_;
        // A sleeping writer wakes for the first text; a gathering one for a buffer half full.
        if ((sleeping_ && first) || crosses_half) wake_.notify_one();
    }

    void run() {
        std::string batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            // Lines gather for a tick before they are written: one write for many.
            if (!stopping_ && flushes_ == 0 && pending_.size() < bound_ / 2) {
                wake_.wait_for(lock, kGather,
                               [&] { return stopping_ || flushes_ > 0 || pending_.size() >= bound_ / 2; });
            }
            // The stop is honoured only once the buffer is empty, so texts appended before or
            // during the stop are still written.
            if (pending_.empty()) {
                if (stopping_) break;
                // A tick without lines: sleep until the next one. Only then does a caller have to wake the
                // writer, so under load the loops make no system call for their lines.
                sleeping_ = true;
                wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
                sleeping_ = false;
                continue;
            }
            // The swap leaves the emptied batch string as the new pending_, so its capacity is
            // reused.
            batch.swap(pending_);
            // Marks the last text in this batch. If 5 texts were appended when it is taken and 3
            // more arrive during the write, written_ becomes 5, and a Flush with target 8 waits
            // for the next round.
            const uint64_t end = appended_;
            const uint64_t missed = std::exchange(unreported_, 0);
            // Callers must be able to append while the write blocks; holding the lock here would
            // make them wait for the output.
            lock.unlock();

            // The output took the previous batch: the lines missed meanwhile are reported behind this one.
            if (missed > 0) batch += droppedLine(missed);
            if (!WriteAll(fd_, batch)) failed(errno);
            batch.clear();
            if (batch.capacity() > kKeptCapacity) std::string().swap(batch);  // a burst's buffer goes back

            lock.lock();
            // Advances even when the write failed, since the batch is not retried and a waiting
            // Flush would otherwise never return.
            written_ = end;
            written_cv_.notify_all();
        }
        // The lock is still held after the break, so callers change over to direct writes at one
        // point, with nothing left in pending_.
        bound_ = 0;
        written_ = appended_;
        written_cv_.notify_all();
        std::string().swap(pending_);
    }

    static std::string droppedLine(uint64_t missed) {
        std::string text = "log: " + std::to_string(missed) + (missed == 1 ? " line" : " lines") +
                           " dropped while the output was blocked";
        if (CurrentFormat() == Format::JSON) return JSONLine("warn", text, {{"dropped", missed}});
        return Prefix() + text + "\n";
    }

    // Must be called without mutex_ held, as it writes to the descriptor. Plain ends in the
    // standard error Output, whose own failures return at the first line, so the two cannot call
    // each other endlessly.
    void failed(int error) {
        if (stream_ != Stream::Out) return;  // standard error has nowhere else to go
        std::string failure = std::string(std::strerror(error)) + "\n";
        if (!WriteAll(fd_, failure)) Plain("Failed to write to log, " + failure);
    }

    static constexpr auto kGather = std::chrono::milliseconds(1);
    static constexpr size_t kKeptCapacity = 64 * 1024;

    const Stream stream_;
    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;        // the writer: texts arrived, a flush or the stop is asked for
    std::condition_variable written_cv_;  // Flush: a batch was written
    std::string pending_;
    size_t bound_ = 0;  // 0: unbuffered
    bool stopping_ = false;
    bool sleeping_ = false;
    int flushes_ = 0;
    uint64_t appended_ = 0;  // texts appended so far
    uint64_t written_ = 0;   // texts of those written out
    uint64_t unreported_ = 0;
    std::atomic<uint64_t> dropped_{0};
    std::thread writer_;
};

// Never destroyed: any thread may log until the process ends.
Output& output(Stream stream) {
    static Output* const outputs[2] = {new Output(Stream::Out), new Output(Stream::Err)};
    return *outputs[stream == Stream::Out ? 0 : 1];
}
}  // namespace

void Configure(Format format, Level minimum) {
    logFormat.store(format, std::memory_order_relaxed);
    minimumLevel.store(minimum, std::memory_order_relaxed);
}

Format CurrentFormat() { return logFormat.load(std::memory_order_relaxed); }

std::string Prefix() { return timefmt::LogDateTime(std::chrono::system_clock::now()) + " "; }

void Plain(std::string_view text) {
    if (CurrentFormat() == Format::JSON) {
        // JSONLine ends the line itself; a line feed kept here would show up inside "msg".
        if (text.ends_with('\n')) text.remove_suffix(1);
        WriteJSON(Stream::Err, "info", text);
        return;
    }
    std::string line = Prefix();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    Write(Stream::Err, line);
}

void Plain(std::string_view text, std::string_view outside) {
    std::string line(text);
    if (CurrentFormat() == Format::JSON) {
        line += Bounded(outside, kMessageBytes);  // JSON escapes by itself
    } else {
        AppendValue(line, outside, 0, kMessageBytes);
    }
    Plain(line);
}

void Error(std::string_view message, const Attrs& attrs) { levelled(Level::Error, "ERROR", message, attrs); }
void Warn(std::string_view message, const Attrs& attrs) { levelled(Level::Warn, "WARN", message, attrs); }
void Info(std::string_view message, const Attrs& attrs) { levelled(Level::Info, "INFO", message, attrs); }
void Debug(std::string_view message, const Attrs& attrs) { levelled(Level::Debug, "DEBUG", message, attrs); }

void Raw(std::string_view text) {
    if (CurrentFormat() == Format::JSON) {
        if (text.ends_with('\n')) text.remove_suffix(1);
        WriteJSON(Stream::Err, "info", text);
        return;
    }
    Write(Stream::Err, text);
}

void AppendEscaped(std::string& out, std::string_view text, std::string_view quoted) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&out](std::string_view prefix, unsigned c) {
        out += prefix;
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t n = utf8Length(text, i);
            if (n == 0) {
                escape("\\x", c);
                // Only one byte is skipped, so the next one is examined afresh: E2 28 becomes \xe2
                // followed by "(".
                ++i;
                continue;
            }
            // Index i + 1 is in range because a non-zero length is at least 2.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xC2 && second < 0xA0) {
                escape("\\u00", second);
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
            continue;
        }
        ++i;
        if (!quoted.empty() && (c == '\\' || quoted.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            escape("\\x", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

void AppendValue(std::string& out, std::string_view text, char quote, size_t limit) {
    // The cut comes before the escaping, so limit counts input bytes; one ESC byte becomes the
    // four characters \x1b, and the result can be longer than limit.
    const std::string_view kept = head(text, limit);
    const std::string_view quoted = quote != 0 ? std::string_view(&quote, 1) : std::string_view();
    out += quoted;
    AppendEscaped(out, kept, quoted);
    out += quoted;
    if (kept.size() < text.size()) appendCutNote(out, text.size());
}

std::string Bounded(std::string_view text, size_t limit) {
    const std::string_view kept = head(text, limit);
    std::string out(kept);
    if (kept.size() < text.size()) appendCutNote(out, text.size());
    return out;
}

std::string JSONLine(std::string_view level, std::string_view message, const boost::json::object& fields) {
    boost::json::object line;
    line["time"] = timefmt::RFC3339(std::chrono::system_clock::now(), true);
    line["level"] = level;
    line["msg"] = message;
    // The line's own fields first; a request field never replaces one of them.
    for (const auto& field : fields) line.emplace(field.key(), field.value());
    if (const auto* request = requestFields) {
        for (const auto& field : *request) line.emplace(field.key(), field.value());
    }
    std::string text = json::Serialize(line);
    text.push_back('\n');
    return text;
}

void WriteJSON(Stream stream, std::string_view level, std::string_view message, const boost::json::object& fields) {
    Write(stream, JSONLine(level, message, fields));
}

void Write(Stream stream, std::string_view text) { output(stream).Write(text); }

BufferedOutput::BufferedOutput(size_t bound_bytes) {
    started_ = output(Stream::Out).Start(bound_bytes);
    // A failure here is tolerated: standard error then keeps being written by its callers, and
    // stopping it later does nothing.
    if (started_) (void)output(Stream::Err).Start(bound_bytes);
}

BufferedOutput::~BufferedOutput() {
    // An object that did not start the buffering, such as a second one created while the first
    // exists, must not stop it.
    if (!started_) return;
    // Standard output's writer may still report a failure on standard error.
    output(Stream::Out).Stop();
    output(Stream::Err).Stop();
}

void Flush() {
    // Standard output goes first: its writer reports a failed batch before marking it written, so
    // a report sent to standard error is already there for the second flush.
    output(Stream::Out).Flush();
    output(Stream::Err).Flush();
}

DroppedLines Dropped() { return {output(Stream::Out).Dropped(), output(Stream::Err).Dropped()}; }

// Scopes must end in reverse order on the thread that created them, since each puts back the
// pointer it found.
RequestScope::RequestScope(const boost::json::object* fields) : previous_(requestFields) { requestFields = fields; }
RequestScope::~RequestScope() { requestFields = previous_; }
const boost::json::object* RequestScope::Current() { return requestFields; }

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                // Waits without a time limit, then tries the write again, which reveals any error
                // on the descriptor. If poll itself fails, errno is left for the caller.
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace logging
