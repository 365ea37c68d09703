#include "platform/json/json.hpp"

#include <algorithm>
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

}  // namespace

std::string Serialize(const boost::json::value& value) { return WebSafe(boost::json::serialize(value)); }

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
