#pragma once
// Reads one product's texts from the shop's table for a signed-in user.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/model/productDescription.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"

namespace productDescriptionService {

// The columns of ps_product_lang in the order the lookup names and reads them (reserved words in
// backquotes).
inline constexpr auto kProductDescriptionColumns = std::to_array<std::string_view>(
    {"id_product", "id_shop", "id_lang", "description", "description_short", "link_rewrite", "meta_description",
     "meta_keywords", "meta_title", "name", "available_now", "available_later", "delivery_in_stock",
     "delivery_out_stock", "`usage`"});

class ProductDescriptionService {
  public:
    // db may be null (no database): every lookup then fails without querying.
    explicit ProductDescriptionService(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}

    // Writes "<userID> <productID> <shopID> <langID>" as one line to standard output, then reads the row
    // with those three key values. No row, or any database failure: "database error: %w". The user id does
    // not restrict the lookup.
    errors::Result<model::ProductDescription> GetProductDescription(uint64_t userID, uint64_t productID,
                                                                    uint64_t shopID, uint64_t langID) const;

  private:
    std::shared_ptr<sql::DB> db_;
};

// A service over the process-wide database handle as it is now.
std::shared_ptr<ProductDescriptionService> New();

}  // namespace productDescriptionService
