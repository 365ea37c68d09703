// The signed-in user's own account: changing the password or the address (and the address's confirmation,
// which anyone with the link may send), the sessions of the account, sign-out everywhere, deleting the
// account; and a new confirmation mail.

#include <boost/json.hpp>

#include <any>
#include <charconv>
#include <cstdint>

#include "app/delivery/web/api/public/auth.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace publicapi {
namespace rerr = responseErrors;
using app_metrics::AccountFlow;
using app_metrics::AccountOutcome;

namespace {

std::string field(const BodyFields& fields, std::string_view key) {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// A request value the guard set, or the type's zero when absent or of another type.
template <typename T>
T local(const http::Ctx& c, std::string_view key) {
    // The pointer form of any_cast gives null on a mismatch instead of throwing. The type must
    // match exactly: a value stored as int reads as 0 when uint64_t is asked for.
    const std::any* value = c.Local(key);
    const T* typed = value ? std::any_cast<T>(value) : nullptr;
    return typed ? *typed : T{};
}

// The "include_current" member of a sign-out-everywhere body: a JSON boolean, or "true"/"1" in a form. No
// body is false.
errors::Result<bool> includeCurrent(const http::Ctx& c) {
    if (c.Body().empty()) return false;
    // JSON is parsed here rather than by DecodeBody, whose fields are strings, so that the type
    // can be checked: true is accepted and "true" in quotes is refused as an invalid body.
    if (text::MediaType(c.Header("Content-Type")) == "application/json") {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(c.Body(), ec);
        if (ec || !v.is_object()) return rerr::ErrInvalidBody;
        const boost::json::value* member = v.as_object().if_contains("include_current");
        // An explicit null counts like a missing member.
        if (member == nullptr || member->is_null()) return false;
        if (!member->is_bool()) return rerr::ErrInvalidBody;
        return member->as_bool();
    }
    auto fields = DecodeBody(c, {"include_current"});
    if (!fields) return fields.error();
    const std::string value = field(*fields, "include_current");
    return value == "true" || value == "1";
}

boost::json::object sessionJSON(const authService::Session& s) {
    boost::json::object o;
    o["id"] = s.ID;
    o["created_at"] = timefmt::RFC3339(s.CreatedAt, true);
    o["last_used_at"] = timefmt::RFC3339(s.LastUsedAt, true);
    o["expires_at"] = timefmt::RFC3339(s.ExpiresAt, true);
    o["user_agent"] = s.UserAgent;
    o["client_address"] = s.ClientAddress;
    o["current"] = s.Current;
    return o;
}

}  // namespace

// Stores the user agent and address of the request with the session of refreshToken. Handlers call
// it with the token the service has just issued, not the one in the request's cookie. Without
// limits_ the address is the direct peer, even behind a proxy.
void AuthHandler::noteClient(const http::Ctx& c, std::string_view refreshToken) const {
    authService::SessionClient client{std::string(c.Header("User-Agent")),
                                      limits_ ? limits_->ClientAddress(c) : std::string(c.IP())};
    service_->NoteSessionClient(refreshToken, client);
}

errors::Status AuthHandler::ChangePassword(http::Ctx& c) const {
    auto body = DecodeBody(c, {"current_password", "new_password", "confirm_password"});
    if (!body) return fail(c, body.error());
    authService::ChangePasswordRequest request;
    request.CustomerID = local<uint64_t>(c, "userID");
    request.CurrentPassword = field(*body, "current_password");
    request.NewPassword = field(*body, "new_password");
    request.ConfirmPassword = field(*body, "confirm_password");
    request.TokenIssuedAt = local<int64_t>(c, "tokenIssuedAt");
    request.RefreshToken = c.Cookie("refresh_token");
    auto user = local<std::shared_ptr<const model::UserSession>>(c, "user");
    // The id names the account to change and the user record supplies the e-mail for the limit
    // below, so both must have been set for this request.
    if (request.CustomerID == 0 || user == nullptr) return fail(c, rerr::ErrNotAuthenticated);
    // The current password may be left out only by an account that has none; the service decides that.
    if (request.NewPassword.empty() || request.ConfirmPassword.empty()) {
        // Refused before the limit is asked, so an incomplete form does not cost the user an
        // attempt.
        app_metrics::CountAccountFlow(AccountFlow::ChangePassword, AccountOutcome::Refused);
        return fail(c, rerr::ErrPasswordFieldsRequired);
    }
    // A guess at the current password is a sign-in attempt of the account, and limited like one.
    const std::string& email = user->Email;
    // The key is the same as in Login, so wrong guesses here and there add up. Any failure after
    // this point leaves the attempt counted, because only the success path calls SignInSucceeded.
    if (auto wait = limits_ ? limits_->SignInAttempt(c, email) : std::nullopt) {
        app_metrics::CountAccountFlow(AccountFlow::ChangePassword, AccountOutcome::Throttled);
        return middleware::WriteTooManyRequests(c, *wait);
    }
    auto result = service_->ChangePassword(request);
    if (!result) {
        app_metrics::CountAccountFlow(AccountFlow::ChangePassword, authService::AccountOutcomeOf(result.error()));
        // Only server-side failures are logged; a refusal such as a wrong password is reported to
        // the client and the metric alone.
        if (rerr::GetErrorStatus(result.error()) >= 500) {
            logging::Plain("Password change error: ", result.error().Message());
        }
        return fail(c, result.error());
    }
    app_metrics::CountAccountFlow(AccountFlow::ChangePassword, AccountOutcome::Success);
    if (limits_) limits_->SignInSucceeded(c, email);
    noteClient(c, result->RefreshToken);
    // The service has issued a new token pair for this session, and the browser must receive it to
    // stay signed in.
    setAuthCookies(c, result->Response.AccessToken, result->RefreshToken);
    return message(c, 200, "auth.auth_password_changed");
}

errors::Status AuthHandler::Sessions(http::Ctx& c) const {
    auto sessions = service_->ListSessions(local<uint64_t>(c, "userID"), c.Cookie("refresh_token"));
    if (!sessions) return fail(c, sessions.error());
    // An account without sessions gives an empty array, not a missing member.
    boost::json::array list;
    for (const auto& s : *sessions) list.emplace_back(sessionJSON(s));
    boost::json::object body;
    body["sessions"] = std::move(list);
    c.Status(200);
    return c.JSON(body);
}

errors::Status AuthHandler::EndSession(http::Ctx& c) const {
    // The route is ".../sessions/*": the id is what follows its prefix, one segment of digits.
    std::string_view route = c.RoutePath();
    std::string_view path = c.Path();
    route.remove_suffix(route.ends_with("*") ? 1 : 0);
    std::string_view segment = path.size() > route.size() ? path.substr(route.size()) : std::string_view();
    // One trailing slash is tolerated, so "42/" means session 42.
    if (segment.ends_with('/')) segment.remove_suffix(1);
    uint64_t id = 0;
    auto parsed = std::from_chars(segment.data(), segment.data() + segment.size(), id);
    // from_chars stops quietly at the first character that is no digit, so the end pointer must be
    // compared too: "42x" and "4/2" parse as far as a number but do not reach the end. A number
    // beyond 64 bits sets ec.
    if (segment.empty() || parsed.ec != std::errc() || parsed.ptr != segment.data() + segment.size() ||
        segment.front() == '+') {
        app_metrics::CountAccountFlow(AccountFlow::EndSession, AccountOutcome::Refused);
        // A malformed id gets the error of a session that cannot be found, not one of its own.
        return fail(c, rerr::ErrSessionNotFound);
    }
    auto ended = service_->EndSession(local<uint64_t>(c, "userID"), id, c.Cookie("refresh_token"));
    app_metrics::CountAccountFlow(AccountFlow::EndSession,
                                  ended ? AccountOutcome::Success : authService::AccountOutcomeOf(ended.error()));
    if (!ended) return fail(c, ended.error());
    // True means the caller's own session was the one ended, so its cookies must go too; for
    // another session they stay.
    if (*ended) clearAuthCookies(c);
    return message(c, 200, "auth.auth_session_ended");
}

errors::Status AuthHandler::LogoutAll(http::Ctx& c) const {
    auto everywhere = includeCurrent(c);
    if (!everywhere) return fail(c, everywhere.error());
    // The result has two layers: an error, or a value that may be empty when no session of the
    // caller was carried on.
    auto kept = service_->EndAllSessions(local<uint64_t>(c, "userID"), c.Cookie("refresh_token"), *everywhere);
    app_metrics::CountAccountFlow(AccountFlow::EndAllSessions,
                                  kept ? AccountOutcome::Success : authService::AccountOutcomeOf(kept.error()));
    if (!kept) return fail(c, kept.error());
    if (*everywhere) {
        clearAuthCookies(c);
        return message(c, 200, "auth.auth_logged_out_everywhere");
    }
    // Ending the other sessions can give the caller a fresh token pair, which replaces the
    // cookies. When the value is empty the cookies are left as they are.
    if (*kept) {
        noteClient(c, (*kept)->RefreshToken);
        setAuthCookies(c, (*kept)->Response.AccessToken, (*kept)->RefreshToken);
    }
    return message(c, 200, "auth.auth_other_sessions_ended");
}

errors::Status AuthHandler::ResendConfirmation(http::Ctx& c) const {
    auto body = DecodeBody(c, {"email"});
    if (!body) return fail(c, body.error());
    const std::string email = field(*body, "email");
    if (email.empty()) {
        app_metrics::CountAccountFlow(AccountFlow::ResendConfirmation, AccountOutcome::Refused);
        return fail(c, rerr::ErrEmailRequired);
    }
    auto st = service_->ResendConfirmation(email);
    // A failure reaches the log and the metric only; the client is not told, since a different
    // reply would reveal something about the address.
    if (!st) logging::Plain("Resend confirmation error: ", st.error().Message());
    app_metrics::CountAccountFlow(AccountFlow::ResendConfirmation,
                                  st ? AccountOutcome::Success : AccountOutcome::Failed);
    // The same reply whether or not the address has an account, or a mail went out.
    return message(c, 200, "auth.auth_confirmation_resent");
}

errors::Status AuthHandler::ChangeEmail(http::Ctx& c) const {
    auto body = DecodeBody(c, {"new_email", "password"});
    if (!body) return fail(c, body.error());
    std::string newEmail = field(*body, "new_email");
    // An empty password is passed on as it is; whether the account needs one is left to the
    // service.
    std::string password = field(*body, "password");
    if (newEmail.empty()) return fail(c, rerr::ErrEmailRequired);
    // This only requests the change, so no cookies are touched; the new address takes effect
    // through ConfirmEmail with its token.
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
    // No user id is passed: the token alone identifies the account. The refresh cookie is there
    // only so that a session of the caller can be carried on, and it may be empty.
    auto kept = service_->ConfirmEmailChange(token, c.Cookie("refresh_token"));
    if (!kept) return fail(c, kept.error());
    // The caller's own session goes on under the new generation; every other one has ended.
    if (*kept) {
        noteClient(c, (*kept)->RefreshToken);
        setAuthCookies(c, (*kept)->Response.AccessToken, (*kept)->RefreshToken);
    }
    return message(c, 200, "auth.auth_email_changed");
}

errors::Status AuthHandler::DeleteAccount(http::Ctx& c) const {
    auto body = DecodeBody(c, {"password"});
    if (!body) return fail(c, body.error());
    // The password may be empty and a missing tokenIssuedAt arrives as 0; the service judges both.
    if (auto st = service_->DeleteAccount(local<uint64_t>(c, "userID"), field(*body, "password"),
                                          local<int64_t>(c, "tokenIssuedAt"));
        !st) {
        if (rerr::GetErrorStatus(st.error()) >= 500) logging::Plain("Account deletion error: ", st.error().Message());
        return fail(c, st.error());
    }
    // Reached only after the deletion succeeded, so a refused one leaves the user signed in.
    clearAuthCookies(c);
    return message(c, 200, "auth.auth_account_deleted");
}

}  // namespace publicapi
