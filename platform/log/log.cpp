#include "platform/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <boost/json/value.hpp>

#include "platform/json/json.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace logging {

namespace {

std::atomic<Format> logFormat{Format::Text};
std::atomic<Level> minimumLevel{Level::Info};
thread_local const boost::json::object* requestFields = nullptr;

bool needsQuoting(std::string_view v) {
    if (v.empty()) return true;
    for (unsigned char c : v) {
        if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
    }
    return false;
}

void appendQuoted(std::string& out, std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : v) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void levelled(Level severity, std::string_view level, std::string_view message, const Attrs& attrs) {
    if (severity < minimumLevel.load(std::memory_order_relaxed)) return;
    if (CurrentFormat() == Format::JSON) {
        boost::json::object fields;
        for (const auto& [key, value] : attrs) fields[key] = value;
        std::string lower(level);
        for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
        WriteJSON(STDERR_FILENO, lower, message, fields);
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
            line.append(value);
        }
    }
    line.push_back('\n');
    WriteAll(STDERR_FILENO, line);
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
        if (text.ends_with('\n')) text.remove_suffix(1);
        WriteJSON(STDERR_FILENO, "info", text);
        return;
    }
    std::string line = Prefix();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    WriteAll(STDERR_FILENO, line);
}

void Error(std::string_view message, const Attrs& attrs) { levelled(Level::Error, "ERROR", message, attrs); }
void Warn(std::string_view message, const Attrs& attrs) { levelled(Level::Warn, "WARN", message, attrs); }
void Info(std::string_view message, const Attrs& attrs) { levelled(Level::Info, "INFO", message, attrs); }
void Debug(std::string_view message, const Attrs& attrs) { levelled(Level::Debug, "DEBUG", message, attrs); }

void Raw(std::string_view text) {
    if (CurrentFormat() == Format::JSON) {
        if (text.ends_with('\n')) text.remove_suffix(1);
        WriteJSON(STDERR_FILENO, "info", text);
        return;
    }
    WriteAll(STDERR_FILENO, text);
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

bool WriteJSON(int fd, std::string_view level, std::string_view message, const boost::json::object& fields) {
    return WriteAll(fd, JSONLine(level, message, fields));
}

RequestScope::RequestScope(const boost::json::object* fields) : previous_(requestFields) { requestFields = fields; }
RequestScope::~RequestScope() { requestFields = previous_; }
const boost::json::object* RequestScope::Current() { return requestFields; }

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace logging
