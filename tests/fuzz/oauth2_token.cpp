// The token endpoint's reply. The input's first line is the Content-Type, the rest the body. A lifetime
// given as a number outside the 64-bit range saturates (NaN gives 0): checked here, because g++'s
// sanitizer, unlike clang's, does not report an out-of-range conversion.

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "platform/oauth2/internal.hpp"
#include "platform/text/text.hpp"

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
    if (!token) return 0;
    if (token->AccessToken.empty()) std::abort();
    const std::string type = text::MediaType(response.content_type);
    if (type == "application/x-www-form-urlencoded" || type == "text/plain") return 0;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(response.body, ec);
    if (ec || !value.is_object()) return 0;
    const auto* expires = value.get_object().if_contains("expires_in");
    if (expires == nullptr || !expires->is_double()) return 0;
    const double seconds = expires->get_double();
    if (std::isnan(seconds) && token->ExpiresIn != 0) std::abort();
    if (seconds >= 0x1p63 && token->ExpiresIn != std::numeric_limits<int64_t>::max()) std::abort();
    if (seconds < -0x1p63 && token->ExpiresIn != std::numeric_limits<int64_t>::min()) std::abort();
    return 0;
}
