// The SMTP client's reply reader, fed the lines of the input as the connection splits them. A reply it
// completes has a three-digit code and carries every line it took.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/smtp/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    smtp::ReplyReader reader;
    size_t lines = 0;
    while (!reader.Done() && !rest.empty() && lines < 100) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!reader.Add(line).ok()) return 0;
        ++lines;
    }
    if (!reader.Done()) return 0;
    const smtp::Reply& reply = reader.Result();
    if (reply.code < 100 || reply.code > 999) std::abort();
    size_t breaks = 0;
    for (char ch : reply.message) breaks += ch == '\n';
    if (breaks < lines - 1) std::abort();
    return 0;
}
