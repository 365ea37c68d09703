// HTTP dates: whatever parses is a whole second, and within the years the fixed format can carry it
// formats to a date that parses back to the same time.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/timefmt/timefmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = timefmt::ParseHTTPDate(text);
    if (!parsed) return 0;
    auto since = parsed->time_since_epoch();
    if (since != std::chrono::duration_cast<std::chrono::seconds>(since)) std::abort();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // 0001-01-01 to 9999-12-31: four-digit years.
    if (seconds >= -62135596800 && seconds <= 253402300799) {
        auto again = timefmt::ParseHTTPDate(timefmt::HTTPDate(*parsed));
        if (!again || *again != *parsed) std::abort();
    }
    return 0;
}
