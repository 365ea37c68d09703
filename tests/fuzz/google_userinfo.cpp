// Google's user-info reply.

#include <cstdint>
#include <string_view>

#include "app/service/authService/internal.hpp"

// The decoded result is discarded: an input fails only by crashing or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)authService::decodeUserInfo(body);
    return 0;
}
