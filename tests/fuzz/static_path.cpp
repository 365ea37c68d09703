// The static-file path cleaner: a cleaned path never climbs out of its root, is relative, and is
// already clean.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto clean = http::internal::CleanFilePath(raw);
    if (!clean) return 0;
    const std::string& path = *clean;
    if (path.starts_with('/') || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
        std::abort();
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) std::abort();
        start = end + 1;
    }
    if (!path.empty()) {
        auto again = http::internal::CleanFilePath(path);
        if (!again || *again != path) std::abort();
    }
    return 0;
}
