// The token endpoint's reply. The input's first line is the Content-Type, the rest the body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/oauth2/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    oauth2::Response response;
    response.status = 200;
    if (newline != std::string_view::npos) {
        response.content_type = std::string(input.substr(0, newline));
        response.body = std::string(input.substr(newline + 1));
    } else {
        response.content_type = "application/json";
        response.body = std::string(input);
    }
    auto token = oauth2::parseToken(response);
    if (token && token->AccessToken.empty()) std::abort();
    return 0;
}
