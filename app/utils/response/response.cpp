#include "app/utils/response/response.hpp"

#include <boost/json.hpp>

namespace response {

boost::json::value envelope_json(std::string_view message, std::optional<boost::json::value> items,
                                 std::optional<int64_t> count) {
    boost::json::object o;
    if (!message.empty()) o["message"] = message;
    if (items) o["items"] = std::move(*items);
    if (count) o["count"] = *count;
    return o;
}

}  // namespace response
