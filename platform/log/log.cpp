#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/timefmt/timefmt.hpp"

namespace logging {

namespace {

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

void levelled(std::string_view level, std::string_view message, const Attrs& attrs) {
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

std::string Prefix() { return timefmt::LogDateTime(std::chrono::system_clock::now()) + " "; }

void Plain(std::string_view text) {
    std::string line = Prefix();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    WriteAll(STDERR_FILENO, line);
}

void Error(std::string_view message, const Attrs& attrs) { levelled("ERROR", message, attrs); }
void Warn(std::string_view message, const Attrs& attrs) { levelled("WARN", message, attrs); }
void Info(std::string_view message, const Attrs& attrs) { levelled("INFO", message, attrs); }

void Raw(std::string_view text) { WriteAll(STDERR_FILENO, text); }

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
