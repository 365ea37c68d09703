#pragma once
// The JSON replies of the API: the envelope of the language and settings endpoints, {"message", "items",
// "count"}, each member written only when set ("message" when non-empty, "items" and "count" when present,
// so a count of 0 is written); and the error reply {"error": message}.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace response {

// Message keys of replies; texts under their own type name, translated with i18n::T_.
struct ResponseMessage {
    std::string_view text;
    constexpr operator std::string_view() const { return text; }  // NOLINT: used as a key
};
inline constexpr ResponseMessage MessageOK{"message_ok"};
inline constexpr ResponseMessage MessageNOK{"message_nok"};

// Message keys of the language service.
struct LangServiceMessage {
    std::string_view text;
    constexpr operator std::string_view() const { return text; }  // NOLINT: used as a key
};
inline constexpr LangServiceMessage TranslationsLoaded{"translations_loaded"};
inline constexpr LangServiceMessage TranslationsNotLoaded{"translations_not_loaded"};
inline constexpr LangServiceMessage LangsLoaded{"langs_loaded"};
inline constexpr LangServiceMessage LangsNotLoaded{"langs_not_loaded"};

template <typename T>
struct Response {
    std::string Message;
    std::optional<T> Items;
    std::optional<int64_t> Count;
};

// The envelope; sets the reply's status.
template <typename T>
Response<T> Make(http::Ctx& c, int status, std::optional<T> items, std::optional<int64_t> count, std::string message) {
    c.Status(status);
    return Response<T>{std::move(message), std::move(items), count};
}

// The two forms of the envelope for ToJSON and Write; not for other callers, which build an envelope with Make.
namespace detail {
// The envelope object from its parts.
boost::json::value envelopeValue(std::string_view message, std::optional<boost::json::value> items,
                                 std::optional<int64_t> count);
// The envelope as JSON text, the same as envelopeValue gives; items appends the items (absent: none).
std::string envelopeText(std::string_view message, const std::function<void(std::string&)>* items,
                         std::optional<int64_t> count);
}  // namespace detail

// Items are converted with boost::json::value_from (types provide tag_invoke).
template <typename T>
boost::json::value ToJSON(const Response<T>& envelope) {
    std::optional<boost::json::value> items;
    if (envelope.Items) items = boost::json::value_from(*envelope.Items);
    return detail::envelopeValue(envelope.Message, std::move(items), envelope.Count);
}

// Items that append their own JSON text (a free AppendJSON(std::string&, const T&)) skip the value: for
// large tables building it costs several times the writing.
template <typename T>
concept AppendsJSON = requires(std::string& out, const T& items) {
    AppendJSON(out, items);
};

// Writes the envelope as the JSON body (status as set by Make).
template <typename T>
errors::Status Write(http::Ctx& c, const Response<T>& envelope) {
    if constexpr (AppendsJSON<T>) {
        const std::function<void(std::string&)> items = [&](std::string& out) { AppendJSON(out, *envelope.Items); };
        return c.JSONText(detail::envelopeText(envelope.Message, envelope.Items ? &items : nullptr, envelope.Count));
    } else {
        return c.JSON(ToJSON(envelope));
    }
}

// A 200 reply computed once and served as its bytes: the JSON body as Write would send it, and the entity tag
// of that body ("..." quoted).
struct Prepared {
    std::shared_ptr<const std::string> body;
    std::string etag;
};

// The envelope's JSON body exactly as Write sends it, for a reply to be prepared once.
std::string EnvelopeBody(std::string_view message, const std::function<void(std::string&)>* items,
                         std::optional<int64_t> count);

// Writes a prepared reply with its "ETag": 304 without a body when the request's If-None-Match names the tag,
// else 200 with the body.
errors::Status WritePrepared(http::Ctx& c, const Prepared& reply);

// Sets the status and writes {"error": message}; headers already set on the reply stay.
errors::Status WriteError(http::Ctx& c, int status, std::string_view message);
// The error reply for an error of the vocabulary: its status and its message in the request's language.
errors::Status WriteError(http::Ctx& c, const errors::Error& err);

}  // namespace response
