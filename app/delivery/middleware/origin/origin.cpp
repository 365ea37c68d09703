#include "app/delivery/middleware/origin/origin.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <memory>

#include "app/delivery/middleware/cors/cors.hpp"
#include "app/utils/response/response.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/text/text.hpp"

namespace middleware {
namespace {

// The bodies a page may send to another origin without asking first (the CORS-safelisted content types).
// fetch() sends a body of no declared type (a Blob, an ArrayBuffer) without a Content-Type at all.
bool sendableWithoutPreflight(const http::Ctx& c) {
    std::string_view contentType = c.Header("Content-Type");
    if (contentType.empty()) return !c.Body().empty();
    std::string type = text::MediaType(contentType);
    return type == "application/x-www-form-urlencoded" || type == "multipart/form-data" || type == "text/plain";
}

// The host as the client addressed it, over either scheme: behind a proxy that ends TLS the browser's
// origin is https while the request reaches us over http.
bool isOwnHost(std::string_view origin, std::string_view host) {
    if (host.empty()) return false;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (OriginOf(std::string(scheme) + std::string(host)) == origin) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    // The parser takes "http://host:80.evil.example" as host, port 80 and the path ".evil.example"; after an
    // authority a path must begin with "/".
    if (!parsed || !parsed->has_authority() ||
        !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/'))) {
        return std::nullopt;
    }
    std::string scheme = text::AsciiLower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string host = text::AsciiLower(parsed->encoded_host());
    if (host.empty()) return std::nullopt;
    std::string origin = scheme + "://" + host;
    std::string_view port = parsed->port();
    if (!port.empty() && port != (scheme == "http" ? "80" : "443")) origin += ":" + std::string(port);
    return origin;
}

http::Handler SameOriginForms(std::string_view baseURL, const std::vector<std::string>& allowedOrigins) {
    auto ours = std::make_shared<std::vector<std::string>>();
    if (auto base = OriginOf(baseURL)) ours->push_back(*base);
    for (const auto& listed : AllowedOrigins(allowedOrigins)) {
        if (auto origin = OriginOf(listed)) ours->push_back(*origin);
    }
    return [ours = std::shared_ptr<const std::vector<std::string>>(std::move(ours))](http::Ctx& c) -> errors::Status {
        if (!sendableWithoutPreflight(c)) return c.Next();
        std::string_view named = c.Header("Origin");
        if (named.empty()) named = c.Header("Referer");
        if (named.empty()) return c.Next();
        // "null" (a sandboxed or opaque page) and anything else that is no origin match nothing.
        std::optional<std::string> origin = OriginOf(named);
        if (origin &&
            (isOwnHost(*origin, c.Header("Host")) || std::find(ours->begin(), ours->end(), *origin) != ours->end())) {
            return c.Next();
        }
        return response::WriteError(c, responseErrors::ErrForbidden);
    };
}

}  // namespace middleware
