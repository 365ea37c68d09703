// The .env reader: any text either fails as a whole or gives each key once, none of them empty.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "app/config/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pairs = config::parseDotenv(text);
    if (!pairs) return 0;
    std::set<std::string_view> keys;
    for (const auto& [key, value] : *pairs) {
        if (key.empty() || !keys.insert(key).second) std::abort();
    }
    return 0;
}
