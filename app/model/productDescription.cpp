/*
 * Copies one row of product texts into a JSON object that owns its strings and so can outlive the
 * record. No member depends on a condition, and since Boost.JSON keeps insertion order, the
 * assignments decide the key order.
 */
#include "app/model/productDescription.hpp"

#include <boost/json.hpp>

namespace model {

boost::json::object ProductDescription::ToJSON() const {
    boost::json::object o;
    o["product_id"] = ProductID;
    o["shop_id"] = ShopID;
    o["lang_id"] = LangID;
    o["description"] = Description;
    o["description_short"] = DescriptionShort;
    o["link_rewrite"] = LinkRewrite;
    o["meta_description"] = MetaDescription;
    o["meta_keywords"] = MetaKeywords;
    o["meta_title"] = MetaTitle;
    o["name"] = Name;
    o["available_now"] = AvailableNow;
    o["available_later"] = AvailableLater;
    o["delivery_in_stock"] = DeliveryInStock;
    o["delivery_out_stock"] = DeliveryOutStock;
    o["usage"] = Usage;
    return o;
}

}  // namespace model
