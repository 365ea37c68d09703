/*
 * Lets a request through only when its token validates and its customer is found and active;
 * otherwise the reply is written here and the handlers behind it don't run. The token's claims
 * supply the user id and issue time, while the stored session is built from the customer fetched
 * for this request, so an inactive account is refused even while its token still validates.
 */
#include "app/delivery/middleware/auth/auth.hpp"

#include <string>
#include <string_view>

#include "app/utils/response/response.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"

namespace middleware {
namespace rerr = responseErrors;

http::Handler AuthMiddleware(std::shared_ptr<const authService::AuthService> service) {
    return [service = std::move(service)](http::Ctx& c) -> errors::Status {
        std::string token;
        std::string_view header = c.Header("Authorization");
        if (!header.empty()) {
            // Exactly "Bearer", one blank, the token (which may be empty); the scheme is case-sensitive.
            size_t blank = header.find(' ');
            // A bare "Bearer" needs the npos test: blank + 1 would otherwise wrap to 0 and the
            // word itself would become the token.
            if (blank == std::string_view::npos || header.substr(0, blank) != "Bearer" ||
                header.find(' ', blank + 1) != std::string_view::npos) {
                return response::WriteError(c, rerr::ErrAuthHeaderFormat);
            }
            token = std::string(header.substr(blank + 1));
        } else {
            // Reached only without a header value: a malformed header is refused above, even if
            // the cookie is good.
            token = c.Cookie("access_token");
            if (token.empty()) return response::WriteError(c, rerr::ErrAuthTokenRequired);
        }

        auto claims = service->ValidateToken(token);
        if (!claims) return response::WriteError(c, rerr::ErrAuthTokenRefused);
        auto customer = service->GetUserByID(claims->UserID);
        if (!customer) return response::WriteError(c, rerr::ErrAuthUserUnknown);
        if (!customer->IsActive) return response::WriteError(c, rerr::ErrAuthUserInactive);

        c.SetLocal("user", std::make_shared<const model::UserSession>(customer->ToSession()));
        c.SetLocal("userID", customer->ID);
        // When the access token was issued (Unix seconds): how fresh the sign-in is behind it.
        c.SetLocal("tokenIssuedAt", claims->IssuedAt.value_or(0));
        return c.Next();
    };
}

}  // namespace middleware
