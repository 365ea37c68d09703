#include "platform/json/json.hpp"

namespace json {

std::string Serialize(const boost::json::value& value) {
    std::string plain = boost::json::serialize(value);
    // Outside strings JSON text never holds these characters, so a plain pass over the text is enough.
    std::string out;
    out.reserve(plain.size() + 16);
    for (size_t i = 0; i < plain.size(); ++i) {
        char c = plain[i];
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\xE2':
                if (i + 2 < plain.size() && plain[i + 1] == '\x80' && (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
                    out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                    break;
                }
                out.push_back(c);
                break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace json
