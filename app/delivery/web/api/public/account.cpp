// The signed-in user's own account: changing the address (and its confirmation, which anyone with the link
// may send) and deleting the account.

#include <any>
#include <cstdint>

#include "app/delivery/web/api/public/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/log/log.hpp"

namespace publicapi {
namespace rerr = responseErrors;

namespace {

std::string field(const BodyFields& fields, std::string_view key) {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// A request value the guard set, or the type's zero when absent or of another type.
template <typename T>
T local(const http::Ctx& c, std::string_view key) {
    const std::any* value = c.Local(key);
    const T* typed = value ? std::any_cast<T>(value) : nullptr;
    return typed ? *typed : T{};
}

}  // namespace

errors::Status AuthHandler::ChangeEmail(http::Ctx& c) const {
    auto body = DecodeBody(c, {"new_email", "password"});
    if (!body) return fail(c, body.error());
    std::string newEmail = field(*body, "new_email");
    std::string password = field(*body, "password");
    if (newEmail.empty()) return fail(c, rerr::ErrEmailRequired);
    if (auto st = service_->RequestEmailChange(local<uint64_t>(c, "userID"), newEmail, password); !st) {
        if (rerr::GetErrorStatus(st.error()) >= 500) logging::Plain("Email change error: ", st.error().Message());
        return fail(c, st.error());
    }
    return message(c, 200, "auth.auth_email_change_requested");
}

errors::Status AuthHandler::ConfirmEmail(http::Ctx& c) const {
    auto body = DecodeBody(c, {"token"});
    if (!body) return fail(c, body.error());
    std::string token = field(*body, "token");
    if (token.empty()) return fail(c, rerr::ErrTokenRequired);
    auto kept = service_->ConfirmEmailChange(token, c.Cookie("refresh_token"));
    if (!kept) return fail(c, kept.error());
    // The caller's own session goes on under the new generation; every other one has ended.
    if (*kept) setAuthCookies(c, (*kept)->Response.AccessToken, (*kept)->RefreshToken);
    return message(c, 200, "auth.auth_email_changed");
}

errors::Status AuthHandler::DeleteAccount(http::Ctx& c) const {
    auto body = DecodeBody(c, {"password"});
    if (!body) return fail(c, body.error());
    if (auto st = service_->DeleteAccount(local<uint64_t>(c, "userID"), field(*body, "password"),
                                          local<int64_t>(c, "tokenIssuedAt"));
        !st) {
        if (rerr::GetErrorStatus(st.error()) >= 500) logging::Plain("Account deletion error: ", st.error().Message());
        return fail(c, st.error());
    }
    clearAuthCookies(c);
    return message(c, 200, "auth.auth_account_deleted");
}

}  // namespace publicapi
