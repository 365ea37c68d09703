/*
 * Answers a product description request as JSON. The user id from the request's locals and three
 * parsed query ids go to the service. The first step that fails ends the request with its own
 * error, so the service is called only once all four ids are known.
 */
#include "app/delivery/web/api/restricted/productDescription.hpp"

#include <boost/json.hpp>
#include <limits>

#include "app/config/config.hpp"
#include "app/utils/response/response.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"

namespace restricted {

std::optional<uint64_t> parseSignedAsUnsigned(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Magnitude limit: 2^63-1 for positive numbers, 2^63 for negative ones.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Tested before multiplying, so magnitude never passes limit or wraps. For
        // "9223372036854775808" the last digit gives (2^63-1-8)/10 = 922337203685477579, below the
        // magnitude 922337203685477580, so it is refused; with a minus sign it passes.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // Unsigned subtraction wraps modulo 2^64, so even 2^63 negates without signed overflow.
    return negative ? uint64_t{0} - magnitude : magnitude;
}

errors::Status ProductDescriptionHandler::GetProductDescription(http::Ctx& c) const {
    const std::any* user = c.Local("userID");
    // The pointer form of any_cast gives null for another stored type instead of throwing, so only
    // an exact uint64_t passes.
    const uint64_t* userID = user != nullptr ? std::any_cast<uint64_t>(user) : nullptr;
    if (userID == nullptr) return response::WriteError(c, responseErrors::ErrInvalidBody);

    uint64_t ids[3] = {0, 0, 0};
    const std::string_view names[3] = {"productID", "productShopID", "productLangID"};
    for (int i = 0; i < 3; ++i) {
        const std::optional<uint64_t> id = parseSignedAsUnsigned(c.Query(names[i]));
        if (!id) return response::WriteError(c, responseErrors::ErrBadAttribute);
        ids[i] = *id;
    }

    auto product = service_->GetProductDescription(*userID, ids[0], ids[1], ids[2]);
    if (!product) return response::WriteError(c, product.error());
    c.Status(200);
    return c.JSON(product->ToJSON());
}

std::shared_ptr<ProductDescriptionHandler> NewProductDescriptionHandler(
    std::shared_ptr<productDescriptionService::ProductDescriptionService> service, const config::Config& cfg) {
    return std::make_shared<ProductDescriptionHandler>(std::move(service), cfg);
}

}  // namespace restricted
