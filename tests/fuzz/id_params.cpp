// The numeric request parameters: the language id (query or cookie), the translations' lang_id and the
// product parameters, each checked against the standard library's reading of the same text.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "app/delivery/middleware/language/language.hpp"
#include "app/delivery/web/api/languages.hpp"
#include "app/delivery/web/api/restricted/productDescription.hpp"

namespace {

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// The text as a signed 64-bit decimal with an optional sign; nullopt otherwise.
std::optional<int64_t> Signed(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!AllDigits(digits)) return std::nullopt;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::optional<uint64_t> lang = middleware::parseLangID(text);
    std::optional<uint64_t> expected;
    if (uint64_t v = 0; AllDigits(text)) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && end == text.data() + text.size() && v != 0 && v <= UINT32_MAX) expected = v;
    }
    if (lang != expected) std::abort();

    std::optional<int64_t> reference = Signed(text);
    std::optional<uint64_t> product = restricted::parseSignedAsUnsigned(text);
    if (product.has_value() != reference.has_value()) std::abort();
    if (product && *product != static_cast<uint64_t>(*reference)) std::abort();

    // The translations' lang_id agrees wherever the value fits the signed range.
    if (reference && api::parseTranslationsLangID(text) != static_cast<uint64_t>(*reference)) std::abort();
    return 0;
}
