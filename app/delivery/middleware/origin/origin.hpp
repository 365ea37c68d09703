#pragma once
// Sign-in forms only from our own pages (login CSRF): a page of any site can make the visitor's browser send
// a form, multipart or text/plain body without a preflight, and the cookies such a reply sets would sign the
// visitor into whatever account the page chose. SameSite=Lax does not stop that for a top-level form post.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace middleware {

// Refuses, with the forbidden reply of the error vocabulary, a request whose body a page can send without a
// preflight (media type application/x-www-form-urlencoded, multipart/form-data or text/plain, or no
// Content-Type with a body) when it names an origin that is not ours: its Origin, or without one the origin
// of its Referer. Ours are the request's own host (Host, over http or https), the origin of baseURL and
// allowedOrigins. A request without either header (no browser sent it) and every other body pass.
http::Handler SameOriginForms(std::string_view baseURL, const std::vector<std::string>& allowedOrigins);

// The origin of an http or https URL as browsers serialise it: "scheme://host[:port]" in lower case, the
// scheme's default port left out. nullopt for anything else ("null" included).
std::optional<std::string> OriginOf(std::string_view url);

}  // namespace middleware
