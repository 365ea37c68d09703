#pragma once
// The guard of routes that need a signed-in user: finds the access token ("Authorization: Bearer <token>",
// else the "access_token" cookie), validates it, re-reads the customer and stores "user"
// (std::shared_ptr<const model::UserSession>), "userID" (uint64_t) and "tokenIssuedAt" (int64_t: the
// token's "iat" in Unix seconds, 0 without one) for the handlers behind it.
// Its refusals are fixed English replies (the ErrAuth... rows of responseErrors::kErrors).

#include <memory>

#include "app/service/authService/authService.hpp"
#include "platform/http/http.hpp"

namespace middleware {

http::Handler AuthMiddleware(std::shared_ptr<const authService::AuthService> service);

}  // namespace middleware
