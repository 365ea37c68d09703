#include "platform/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace json {
namespace {

// The position of the next '<', '>', '&' or 0xE2 (the first byte of U+2028 and U+2029) from i, or the
// size. strcspn also stops at a NUL byte, which serialized JSON never holds (it is escaped); one is stepped over.
size_t nextSpecial(const std::string& text, size_t i) {
    while (i < text.size()) {
        i += std::strcspn(text.c_str() + i, "<>&\xE2");
        if (i == text.size() || text[i] != '\0') return i;
        ++i;
    }
    return text.size();
}

bool holdsDouble(const boost::json::value& value) {
    if (value.is_double()) return true;
    if (const auto* array = value.if_array()) return std::any_of(array->begin(), array->end(), holdsDouble);
    if (const auto* object = value.if_object()) {
        return std::any_of(object->begin(), object->end(),
                           [](const auto& member) { return holdsDouble(member.value()); });
    }
    return false;
}

// A finite double as the shortest text that reads back the same: plain decimals from 1e-6 up to 1e21, an
// exponent without leading zeros outside that (2.5e-7, 1e+21); Boost.JSON would write 2.4676E-2.
void appendDouble(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += boost::json::serialize(boost::json::value(v));
        return;
    }
    const double magnitude = std::fabs(v);
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
    size_t n = text.size();
    if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
        out.append(text.substr(0, n - 2));
        out += text[n - 1];
        return;
    }
    out.append(text);
}

// Values of our replies and log lines are a few levels deep; parsed ones are bounded by the parser's depth.
void write(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ',';
                first = false;
                AppendString(out, member.key());
                out += ':';
                write(out, member.value());
            }
            out += '}';
            return;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                write(out, element);
            }
            out += ']';
            return;
        }
        case boost::json::kind::double_:
            appendDouble(out, value.get_double());
            return;
        default:
            out += boost::json::serialize(value);
    }
}

}  // namespace

std::string Serialize(const boost::json::value& value) {
    if (!holdsDouble(value)) return WebSafe(boost::json::serialize(value));
    std::string out;
    write(out, value);
    return WebSafe(std::move(out));
}

void AppendString(std::string& out, std::string_view s) {
    // The serializer escapes only '"', '\\' and the control characters; a text without them is copied.
    bool plain = std::none_of(s.begin(), s.end(),
                              [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    if (!plain) {
        out += boost::json::serialize(boost::json::string_view(s.data(), s.size()));
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

std::string WebSafe(std::string plain) {
    // Outside strings JSON text never holds these characters, so a plain pass over the text is enough. The
    // text between them is copied in whole runs, and a text without them is returned as it is.
    size_t i = nextSpecial(plain, 0);
    if (i == plain.size()) return plain;
    std::string out;
    out.reserve(plain.size() + 16);
    size_t done = 0;
    for (; i < plain.size(); i = nextSpecial(plain, i + 1)) {
        out.append(plain, done, i - done);
        switch (plain[i]) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                if (i + 2 < plain.size() && plain[i + 1] == '\x80' &&
                    (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
                    out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out.push_back(plain[i]);
                }
        }
        done = i + 1;
    }
    out.append(plain, done);
    return out;
}

}  // namespace json
