#pragma once
// One row of the shop's product texts (table ps_product_lang, read only). The three ids form the table's
// primary key; the shop's language ids are its own numbering, unrelated to kelt_language.

#include <cstdint>
#include <string>
#include <string_view>

namespace boost::json {
class object;
}

namespace model {

struct ProductDescription {
    uint64_t ProductID = 0;        // id_product, "product_id"
    uint64_t ShopID = 0;           // id_shop, "shop_id"
    uint64_t LangID = 0;           // id_lang, "lang_id"
    std::string Description;       // "description"
    std::string DescriptionShort;  // "description_short"
    std::string LinkRewrite;       // "link_rewrite"
    std::string MetaDescription;   // "meta_description"
    std::string MetaKeywords;      // "meta_keywords"
    std::string MetaTitle;         // "meta_title"
    std::string Name;              // "name"
    std::string AvailableNow;      // "available_now"
    std::string AvailableLater;    // "available_later"
    std::string DeliveryInStock;   // "delivery_in_stock"
    std::string DeliveryOutStock;  // "delivery_out_stock"
    std::string Usage;             // "usage"

    static constexpr std::string_view TableName() { return "ps_product_lang"; }

    // All fifteen members in declaration order, texts written even when empty.
    boost::json::object ToJSON() const;
};

}  // namespace model
