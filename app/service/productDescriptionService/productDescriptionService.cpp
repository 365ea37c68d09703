/*
 * Looks up one product's texts by product, shop and language and copies the row into the model.
 * Each call first logs its four ids, then picks a database handle, runs the prepared text of
 * selectStatement and maps the columns by position. The column list in the header ties the
 * statement to the mapping, so both depend on its order.
 */
#include "app/service/productDescriptionService/productDescriptionService.hpp"

#include <string>

#include "app/db/db.hpp"
#include "platform/log/log.hpp"

namespace productDescriptionService {
namespace {

const std::string& selectStatement() {
    // Built once on first use; the initialization of a function-local static is thread-safe, so
    // concurrent lookups can share the string.
    static const std::string statement =
        "SELECT " + sql::ColumnList(kProductDescriptionColumns) +
        " FROM ps_product_lang WHERE id_product = ? AND id_shop = ? AND id_lang = ? ORDER BY id_product LIMIT 1";
    return statement;
}

}  // namespace

errors::Result<model::ProductDescription> ProductDescriptionService::GetProductDescription(uint64_t userID,
                                                                                           uint64_t productID,
                                                                                           uint64_t shopID,
                                                                                           uint64_t langID) const {
    // One write, so the line never interleaves with the request log on the same stream.
    if (logging::CurrentFormat() == logging::Format::JSON) {
        logging::WriteJSON(logging::Stream::Out, "info", "product description lookup",
                           {{"user_id", userID}, {"product_id", productID}, {"shop_id", shopID}, {"lang_id", langID}});
    } else {
        logging::Write(logging::Stream::Out, std::to_string(userID) + " " + std::to_string(productID) + " " +
                                                 std::to_string(shopID) + " " + std::to_string(langID) + "\n");
    }
    // Made while the database was absent: it may have been connected in the background since.
    std::shared_ptr<sql::DB> db = db_ ? db_ : db::DB();
    if (!db) return errors::Error::Wrap("database error: %w", db::ErrNoDatabase());

    // Values bind to the question marks by position: product, shop, language. Swapping two would
    // still compile, as all are uint64_t, and would read another row.
    auto row = db->First(selectStatement(), {productID, shopID, langID});
    if (!row) return errors::Error::Wrap("database error: %w", row.error());

    const sql::Row& r = *row;  // NULL columns read as ""
    model::ProductDescription p;
    // Each index is a position in kProductDescriptionColumns, from 0 for id_product to 14 for
    // usage. A column inserted in the middle of that list shifts every later index here.
    p.ProductID = r.Uint(0);
    p.ShopID = r.Uint(1);
    p.LangID = r.Uint(2);
    p.Description = r.String(3);
    p.DescriptionShort = r.String(4);
    p.LinkRewrite = r.String(5);
    p.MetaDescription = r.String(6);
    p.MetaKeywords = r.String(7);
    p.MetaTitle = r.String(8);
    p.Name = r.String(9);
    p.AvailableNow = r.String(10);
    p.AvailableLater = r.String(11);
    p.DeliveryInStock = r.String(12);
    p.DeliveryOutStock = r.String(13);
    p.Usage = r.String(14);
    return p;
}

// The handle may be null at this point; a lookup then asks db::DB() again.
std::shared_ptr<ProductDescriptionService> New() { return std::make_shared<ProductDescriptionService>(db::DB()); }

}  // namespace productDescriptionService
