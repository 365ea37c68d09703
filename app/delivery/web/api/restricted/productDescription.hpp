#pragma once
// One product's shop texts for a signed-in user (GET /api/v1/restricted/product-description/
// get-product-description; the guard has already let the request through).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/service/productDescriptionService/productDescriptionService.hpp"
#include "platform/http/http.hpp"

namespace config {
struct Config;
}

namespace restricted {

class ProductDescriptionHandler {
  public:
    ProductDescriptionHandler(std::shared_ptr<productDescriptionService::ProductDescriptionService> service,
                              const config::Config& cfg)
        : service_(std::move(service)), cfg_(&cfg) {}

    // Query productID, productShopID, productLangID (each a signed 64-bit decimal, taken as unsigned);
    // 200 with the record, 400 for a missing user id or a bad parameter, else the error's status.
    errors::Status GetProductDescription(http::Ctx& c) const;

  private:
    std::shared_ptr<productDescriptionService::ProductDescriptionService> service_;
    const config::Config* cfg_;  // not consulted by this endpoint
};

std::shared_ptr<ProductDescriptionHandler> NewProductDescriptionHandler(
    std::shared_ptr<productDescriptionService::ProductDescriptionService> service, const config::Config& cfg);

// An optional sign and decimal digits only, within the signed 64-bit range, as the unsigned value of the
// same bits (so -1 is 2^64-1); nullopt otherwise.
std::optional<uint64_t> parseSignedAsUnsigned(std::string_view text);

}  // namespace restricted
