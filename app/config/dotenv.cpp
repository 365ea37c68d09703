// The .env reader: the common dotenv syntax, with values expanded only from earlier keys of the same file.

#include "app/config/loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace config {

namespace {

// Bounds what expansion may build for one value. From a 1 KB value, lines that each name the
// previous value twice reach exactly 65536 bytes after six doublings, which is accepted; the
// seventh fails.
constexpr size_t kMaxExpanded = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// Unlike isSpace, excludes line ends, so skipping blanks after "KEY=" cannot run on into the next
// line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
// Narrower than isKeyChar: a key such as "db.host" can be stored, but "$db" is not a reference and
// stays as written. Digits count, so "$5" is a reference to a name "5".
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Makes one forward pass over the text, with pos_ as the cursor and pairs_ as both the result and
// the source for expansion.
class Parser {
  public:
    explicit Parser(std::string text) : text_(std::move(text)) {}

    // Stops at the first error and then returns no pairs at all. The pairs are moved out at the
    // end, so a Parser serves for one Run.
    errors::Result<EnvPairs> Run() {
        for (;;) {
            skipSpaceAndComments();
            if (pos_ >= text_.size()) break;
            auto key = readKey();
            if (!key) return key.error();
            auto value = readValue();
            if (!value) return value.error();
            // Stored before the next entry is read, which is what lets later values refer to this
            // one.
            store(*key, std::move(*value));
        }
        return std::move(pairs_);
    }

  private:
    errors::Error fail(const std::string& reason) const {
        return errors::Error::New("line " + std::to_string(line_) + ": " + reason);
    }

    // Every move of pos_ goes through here, which keeps line_ right for error messages; it stops
    // at the end of the text.
    void advance(size_t n = 1) {
        for (size_t i = 0; i < n && pos_ < text_.size(); ++i) {
            if (text_[pos_] == '\n') ++line_;
            ++pos_;
        }
    }

    // Loops because a comment may be followed by more space and further comments.
    void skipSpaceAndComments() {
        for (;;) {
            while (pos_ < text_.size() && isSpace(text_[pos_])) advance();
            if (pos_ >= text_.size() || text_[pos_] != '#') return;
            while (pos_ < text_.size() && text_[pos_] != '\n') advance();
        }
    }

    void skipBlanks() {
        while (pos_ < text_.size() && isBlank(text_[pos_])) advance();
    }

    errors::Result<std::string> readKey() {
        std::string_view rest = std::string_view(text_).substr(pos_);
        // "export" is a prefix only when a blank follows, so "export=1" and "exported=1" define
        // ordinary keys.
        if (rest.substr(0, 6) == "export" && rest.size() > 6 && isBlank(rest[6])) {
            advance(6);
            skipBlanks();
        }
        size_t start = pos_;
        while (pos_ < text_.size() && isKeyChar(text_[pos_])) advance();
        std::string key = text_.substr(start, pos_ - start);
        skipBlanks();
        if (pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r') {
            return fail(key.empty() ? "missing key" : "key " + key + " has no '=' or ':'");
        }
        char c = text_[pos_];
        // If skipBlanks moved past the end of the key and another key character follows, the key
        // was split: in "MY KEY=1" the key ends at 2 and pos_ is 3, on "K". "MY =1" is accepted.
        if (!key.empty() && pos_ > start + key.size() && isKeyChar(c)) return fail("blank inside key");
        if (c != '=' && c != ':') {
            // Control and non-ASCII bytes are shown as numbers to keep the message printable; a
            // UTF-8 "é" is reported as "byte 195".
            std::string shown = (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                                    ? "byte " + std::to_string(static_cast<unsigned char>(c))
                                    : "'" + std::string(1, c) + "'";
            return fail("unexpected character " + shown + " in key");
        }
        if (key.empty()) return fail("missing key");
        advance();
        skipBlanks();
        return key;
    }

    errors::Result<std::string> readValue() {
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) return readQuoted(text_[pos_]);
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') advance();
        std::string_view raw = std::string_view(text_).substr(start, pos_ - start);
        // A "#" starts a comment only after a blank: "a#b" is kept whole, "a #b" becomes "a". The
        // scan starts at 1, so a "#" in first place belongs to the value.
        for (size_t i = 1; i < raw.size(); ++i) {
            if (raw[i] == '#' && isBlank(raw[i - 1])) {
                raw = raw.substr(0, i);
                break;
            }
        }
        while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
        // Unquoted values are expanded but not unescaped, so "\n" stays two characters.
        return expand(raw);
    }

    errors::Result<std::string> readQuoted(char quote) {
        // Remembered because a quoted value may span lines, and a missing end quote is noticed
        // only at the end of the text.
        int openedOn = line_;
        advance();
        size_t start = pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == quote) break;
            // Steps over the escaped character so that \" does not close the value; the backslash
            // stays in the text for unescape.
            if (quote == '"' && c == '\\' && pos_ + 1 < text_.size()) advance();
            advance();
        }
        if (pos_ >= text_.size()) {
            return errors::Error::New("line " + std::to_string(openedOn) + ": unterminated quoted value");
        }
        std::string_view inner = std::string_view(text_).substr(start, pos_ - start);
        advance();  // the closing quote
        // Single quotes keep everything literal, with neither escapes nor references.
        if (quote == '\'') return std::string(inner);
        return expand(unescape(inner));
    }

    // Inside double quotes: \n and \r become control characters, a backslash before any other character but "$"
    // yields that character; "\$" stays for expand() to turn into a literal dollar sign.
    static std::string unescape(std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            // A lone backslash at the very end has nothing to escape and is kept.
            if (s[i] != '\\' || i + 1 >= s.size()) {
                out.push_back(s[i]);
                continue;
            }
            char next = s[++i];
            if (next == 'n')
                out.push_back('\n');
            else if (next == 'r')
                out.push_back('\r');
            else if (next == '$')
                out += "\\$";
            else
                out.push_back(next);
        }
        return out;
    }

    // Replaces $NAME and ${NAME} by the value of NAME given earlier in this file (nothing when there is none);
    // "\$" is a literal dollar sign.
    errors::Result<std::string> expand(std::string_view s) const {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
                out.push_back('$');
                ++i;
                continue;
            }
            if (s[i] != '$') {
                out.push_back(s[i]);
                continue;
            }
            size_t j = i + 1;
            bool braced = j < s.size() && s[j] == '{';
            if (braced) ++j;
            size_t nameStart = j;
            while (j < s.size() && isNameChar(s[j])) ++j;
            std::string_view name = s.substr(nameStart, j - nameStart);
            // Not a complete reference, so only the dollar sign is copied and the scan goes on
            // after it: "${AB" without its brace comes out unchanged.
            if (name.empty() || (braced && (j >= s.size() || s[j] != '}'))) {
                out.push_back('$');
                continue;
            }
            if (braced) ++j;
            if (const std::string* v = find(name)) {
                // Values that name each other can double at every line; text written out is not limited.
                if (out.size() + v->size() > kMaxExpanded)
                    return fail("expanded value longer than " + std::to_string(kMaxExpanded) + " bytes");
                // The inserted text is not scanned again, so a dollar sign inside it stays
                // literal.
                out += *v;
            }
            // The loop's ++i then lands on j: for "${A}" at 0, j is 4 and i becomes 3.
            i = j - 1;
        }
        return out;
    }

    // The pointer leads into pairs_ and holds only until the next store.
    const std::string* find(std::string_view key) const {
        for (const auto& [k, v] : pairs_) {
            if (k == key) return &v;
        }
        return nullptr;
    }

    // The last value of a repeated key wins, at the key's first position. Values already expanded
    // from the earlier one keep its text.
    void store(const std::string& key, std::string value) {
        for (auto& [k, v] : pairs_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        pairs_.emplace_back(key, std::move(value));
    }

    std::string text_;
    size_t pos_ = 0;
    int line_ = 1;
    EnvPairs pairs_;
};

// Makes strerror texts fit after a colon, as in "open .env: no such file or directory".
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

}  // namespace

errors::Result<EnvPairs> parseDotenv(std::string_view text) {
    std::string normalised;
    normalised.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Turns CRLF into LF so that multi-line quoted values carry no stray carriage returns; a
        // lone one is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalised.push_back(text[i]);
    }
    return Parser(std::move(normalised)).Run();
}

errors::Status applyDotenv(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::Error::New("open " + path + ": " + lowerFirst(std::strerror(errno)));
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return errors::Error::New("read " + path + ": " + lowerFirst(std::strerror(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto pairs = parseDotenv(text);
    if (!pairs) return pairs.error();
    // Reached only once the whole file has parsed, so a malformed file changes nothing. setenv
    // must not run while other threads read the environment, which ties this to start-up.
    for (const auto& [key, value] : *pairs) {
        if (lookupEnv(key)) continue;  // the environment always wins, even with an empty value
        ::setenv(key.c_str(), value.c_str(), 1);
    }
    return errors::Ok();
}

}  // namespace config
