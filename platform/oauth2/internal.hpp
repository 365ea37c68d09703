#pragma once
// Shared between the package's source files and its tests only.

#include "platform/errors/errors.hpp"
#include "platform/oauth2/oauth2.hpp"

namespace oauth2 {

// The token endpoint's reply. Token replies come as JSON; some servers answer with a form-encoded body
// instead. A reply without "access_token" is an error.
errors::Result<Token> parseToken(const Response& response);

}  // namespace oauth2
