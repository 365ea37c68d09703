// Accept-Language reduction: the code it gives is lower case, without blanks, parameters or further entries.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/delivery/middleware/language/language.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    std::string code = middleware::parseAcceptLanguage(header);
    if (code.size() > header.size()) std::abort();
    for (char ch : code) {
        if ((ch >= 'A' && ch <= 'Z') || ch == ',' || ch == ';' || ch == '-') std::abort();
    }
    return 0;
}
