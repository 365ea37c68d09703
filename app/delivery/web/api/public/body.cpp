// Decoding the request bodies of the authentication endpoints into their fields.
//
// Field names match keys without regard to case. A JSON body is read member by member: of several members
// for one field the last non-null one counts, a null member changes nothing, and a member of any other type
// than string refuses the body. Invalid UTF-8 inside strings becomes U+FFFD byte by byte, and so does an
// escaped surrogate that is not part of a pair. Nesting deeper than 64 levels refuses the body.

#include <boost/json/basic_parser_impl.hpp>

#include <optional>

#include "app/delivery/web/api/public/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/async/async.hpp"
#include "platform/text/text.hpp"

namespace publicapi {
namespace rerr = responseErrors;

namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
size_t utf8SequenceLength(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < s.size() && byte(i) >= low && byte(i) <= high;
    };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

std::string replaceInvalidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t n = utf8SequenceLength(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out;
}

// The four hex digits at the start of s as a number, or -1.
int hex4(std::string_view s) {
    if (s.size() < 4) return -1;
    int value = 0;
    for (char ch : s.substr(0, 4)) {
        int digit = text::HexDigitValue(ch);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The JSON text with every \u escape of a surrogate that is not part of a valid pair turned into \uFFFD
// (the parser refuses such escapes). Nothing else changes, so a text that does not parse still does not.
std::string replaceLoneSurrogates(std::string_view body) {
    if (body.find("\\u") == std::string_view::npos) return std::string(body);
    std::string out;
    out.reserve(body.size());
    bool inString = false;
    for (size_t i = 0; i < body.size(); ++i) {
        char ch = body[i];
        if (!inString) {
            inString = ch == '"';
            out += ch;
            continue;
        }
        if (ch == '"') {
            inString = false;
            out += ch;
            continue;
        }
        if (ch != '\\' || i + 1 >= body.size()) {
            out += ch;
            continue;
        }
        int unit = body[i + 1] == 'u' ? hex4(body.substr(i + 2)) : -1;
        if (unit < 0xD800 || unit > 0xDFFF) {  // another escape: copied as it is
            out.append(body.substr(i, 2));
            ++i;
            continue;
        }
        bool pair = unit <= 0xDBFF && body.substr(i + 6, 2) == "\\u";
        if (pair) {
            int low = hex4(body.substr(i + 8));
            pair = low >= 0xDC00 && low <= 0xDFFF;
        }
        if (pair) {
            out.append(body.substr(i, 12));
            i += 11;
        } else {
            out += "\\uFFFD";
            i += 5;
        }
    }
    return out;
}

// The key with its letters folded to ASCII lower case. Outside ASCII only the characters whose case
// mapping is an ASCII letter fold: U+017F (long s) to s and U+212A (Kelvin sign) to k, and in JSON keys
// also U+0130 and U+0131 (dotted capital and dotless small i) to i.
std::string foldKey(std::string_view key, bool json) {
    std::string out;
    out.reserve(key.size());
    for (size_t i = 0; i < key.size(); ++i) {
        std::string_view rest = key.substr(i);
        if (rest.substr(0, 2) == "\xC5\xBF") {
            out += 's';
            ++i;
        } else if (rest.substr(0, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else if (json && (rest.substr(0, 2) == "\xC4\xB0" || rest.substr(0, 2) == "\xC4\xB1")) {
            out += 'i';
            ++i;
        } else {
            char ch = key[i];
            out += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        }
    }
    return out;
}

// The listed key that this body key names, if any.
std::optional<std::string_view> matchKey(std::string_view key, const std::vector<std::string_view>& keys, bool json) {
    std::string folded = foldKey(key, json);
    for (std::string_view candidate : keys) {
        if (folded == text::AsciiLower(candidate)) return candidate;
    }
    return std::nullopt;
}

// Events of the JSON parser: collects the string members of the top-level object that name a listed key.
class FieldsHandler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::system::error_code;
    using sv_t = boost::json::string_view;

    explicit FieldsHandler(const std::vector<std::string_view>* keys) : keys_(keys) {}

    BodyFields fields;
    bool refused = false;  // a top level other than an object or null, or a listed key with a wrong type

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        if (depth_ > 0) value();
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        --depth_;
        return true;
    }
    bool on_array_begin(ec_t&) {
        value();
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
        --depth_;
        return true;
    }
    bool on_key_part(sv_t s, std::size_t, ec_t&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv_t s, std::size_t, ec_t&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            current_ = matchKey(replaceInvalidUTF8(key_), *keys_, true);
            key_.clear();
        }
        return true;
    }
    bool on_string_part(sv_t s, std::size_t, ec_t&) {
        if (depth_ == 1 && current_) string_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv_t s, std::size_t, ec_t&) {
        if (depth_ == 0) {
            refused = true;
        } else if (depth_ == 1 && current_) {
            string_.append(s.data(), s.size());
            fields[std::string(*current_)] = replaceInvalidUTF8(string_);
            string_.clear();
            current_.reset();
        }
        return true;
    }
    bool on_number_part(sv_t, ec_t&) { return true; }
    bool on_int64(int64_t, sv_t, ec_t&) { return value(); }
    bool on_uint64(uint64_t, sv_t, ec_t&) { return value(); }
    bool on_double(double, sv_t, ec_t&) { return value(); }
    bool on_bool(bool, ec_t&) { return value(); }
    bool on_null(ec_t&) {
        if (depth_ == 1) current_.reset();
        return true;
    }
    bool on_comment_part(sv_t, ec_t&) { return true; }
    bool on_comment(sv_t, ec_t&) { return true; }

  private:
    // A value other than a string or null: refuses the body at the top level or under a listed key.
    bool value() {
        if (depth_ == 0 || (depth_ == 1 && current_)) refused = true;
        if (depth_ == 1) current_.reset();
        return true;
    }

    const std::vector<std::string_view>* keys_;
    int depth_ = 0;
    std::string key_;
    std::string string_;
    std::optional<std::string_view> current_;
};

// Deepest nesting of arrays and objects a body may have. The parser recurses once per level on the connection's
// stack, so the bound keeps far below what that stack holds; no body of these endpoints needs more than one level.
constexpr std::size_t kMaxDepth = 64;

errors::Result<BodyFields> decodeJSON(std::string_view body, const std::vector<std::string_view>& keys) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;  // replaced after parsing
    boost::json::basic_parser<FieldsHandler> parser(options, &keys);
    boost::system::error_code ec;
    std::string text = replaceLoneSurrogates(body);
    size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done()) return rerr::ErrInvalidBody;
    for (char ch : std::string_view(text).substr(used)) {
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return rerr::ErrInvalidBody;
    }
    if (parser.handler().refused) return rerr::ErrInvalidBody;
    return std::move(parser.handler().fields);
}

errors::Result<BodyFields> decodeBody(const http::Ctx& c, const std::vector<std::string_view>& keys) {
    std::string type = text::MediaType(c.Header("Content-Type"));
    if (type == "application/json") return decodeJSON(c.Body(), keys);
    if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data") {
        auto form = c.Form();
        if (!form) return rerr::ErrInvalidBody;
        BodyFields fields;
        // A repeated key gives its last value.
        for (const auto& [key, value] : *form) {
            if (auto listed = matchKey(key, keys, false)) fields[std::string(*listed)] = value;
        }
        return fields;
    }
    return rerr::ErrInvalidBody;
}

}  // namespace

errors::Result<BodyFields> DecodeBody(const http::Ctx& c, const std::vector<std::string_view>& keys) {
    // On the CPU pool for a large body, whatever its type; Form() called from there parses right there.
    if (c.Body().size() > http::kOffLoopBodySize) return async::Blocking([&] { return decodeBody(c, keys); });
    return decodeBody(c, keys);
}

}  // namespace publicapi
