// Duration texts: whatever parses is printed again in a form that parses back to the same value.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/timefmt/timefmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = timefmt::ParseDuration(text)) {
        auto again = timefmt::ParseDuration(timefmt::FormatDuration(*parsed));
        if (!again || *again != *parsed) std::abort();
    }
    // Any count of nanoseconds is printed in a form that parses back.
    if (size >= sizeof(int64_t)) {
        int64_t count = 0;
        std::memcpy(&count, data, sizeof count);
        std::chrono::nanoseconds d(count);
        auto again = timefmt::ParseDuration(timefmt::FormatDuration(d));
        if (!again || *again != d) std::abort();
    }
    return 0;
}
