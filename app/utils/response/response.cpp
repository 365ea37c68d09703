/*
 * Builds the reply envelope in two forms, a Boost.JSON object and directly appended text, and
 * sends prepared and error replies. Both forms add message, items and count in the same order and
 * under the same conditions, so a change to one must be made in the other.
 */
#include "app/utils/response/response.hpp"

#include <boost/json.hpp>

#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/json/json.hpp"

namespace response {
namespace detail {

boost::json::value envelopeValue(std::string_view message, std::optional<boost::json::value> items,
                                 std::optional<int64_t> count) {
    boost::json::object o;
    if (!message.empty()) o["message"] = message;
    if (items) o["items"] = std::move(*items);
    if (count) o["count"] = *count;
    return o;
}

std::string envelopeText(std::string_view message, const std::function<void(std::string&)>* items,
                         std::optional<int64_t> count) {
    std::string out = "{";
    auto member = [&out](std::string_view name) {
        // A size of 1 means only the opening brace is there, so the first member written gets no
        // comma: an empty message, no items and count 0 give {"count":0}.
        if (out.size() > 1) out += ',';
        json::AppendString(out, name);
        out += ':';
    };
    if (!message.empty()) {
        member("message");
        json::AppendString(out, message);
    }
    // The callback must append exactly one complete JSON value, since its output is not checked
    // here.
    if (items) {
        member("items");
        (*items)(out);
    }
    if (count) {
        member("count");
        out += std::to_string(*count);
    }
    out += '}';
    return out;
}

}  // namespace detail

std::string EnvelopeBody(std::string_view message, const std::function<void(std::string&)>* items,
                         std::optional<int64_t> count) {
    return json::WebSafe(detail::envelopeText(message, items, count));
}

errors::Status WritePrepared(http::Ctx& c, const Prepared& reply) {
    if (http::MatchesETag(c.Header("If-None-Match"), reply.etag)) {
        c.Status(304);
        // A 304 carries the same tag as the 200 would, as HTTP expects.
        c.SetHeader("ETag", reply.etag);
        return c.Send({});
    }
    c.Status(200);
    errors::Status sent = c.JSONShared(reply.body);
    c.SetHeader("ETag", reply.etag);
    return sent;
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
