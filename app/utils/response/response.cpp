#include "app/utils/response/response.hpp"

#include <boost/json.hpp>

#include "app/utils/responseErrors/responseErrors.hpp"

namespace response {

boost::json::value envelope_json(std::string_view message, std::optional<boost::json::value> items,
                                 std::optional<int64_t> count) {
    boost::json::object o;
    if (!message.empty()) o["message"] = message;
    if (items) o["items"] = std::move(*items);
    if (count) o["count"] = *count;
    return o;
}

errors::Status WriteError(http::Ctx& c, int status, std::string_view message) {
    boost::json::object body;
    body["error"] = message;
    c.Status(status);
    return c.JSON(body);
}

errors::Status WriteError(http::Ctx& c, const errors::Error& err) {
    return WriteError(c, responseErrors::GetErrorStatus(err), responseErrors::GetErrorCode(c, err));
}

}  // namespace response
