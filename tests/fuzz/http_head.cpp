// The request head as the engine reads it: Beast's parser with the app's limits and the engine's own
// checks, over an in-memory stream. A request it would serve has an origin-form target, a known length
// within the limit, and no field that could split a reply.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/http/internal.hpp"

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    http::AppConfig config;
    config.read_buffer_size = 1024;
    config.body_limit = 2048;
    http::internal::Request request;
    int status = http::internal::ReadRequest(bytes, config, request);
    if (status != 0) return 0;
    if (request.method.empty() || request.body.size() > config.body_limit) std::abort();
    if (!request.target.starts_with('/') && !(request.target == "*" && request.method == "OPTIONS")) std::abort();
    if (HasLineBreak(request.target)) std::abort();
    size_t hosts = 0;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) std::abort();
        if (name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
            (name[3] | 0x20) == 't')
            ++hosts;
    }
    if (hosts > 1) std::abort();
    return 0;
}
