// The account self-service endpoints: password change, the sessions of the account, sign-out everywhere and
// a new confirmation mail.

#include <boost/json.hpp>

#include <charconv>

#include "app/config/config.hpp"
#include "app/delivery/web/api/public/auth.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/response/response.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace publicapi {
namespace rerr = responseErrors;
using app_metrics::AccountFlow;
using app_metrics::AccountOutcome;

namespace {

// The signed-in customer the guard stored; 0 when there is none.
uint64_t customerOf(const http::Ctx& c) {
    const std::any* value = c.Local("userID");
    const auto* id = value ? std::any_cast<uint64_t>(value) : nullptr;
    return id ? *id : 0;
}

std::optional<int64_t> tokenIssuedAt(const http::Ctx& c) {
    const std::any* value = c.Local("tokenIssuedAt");
    const auto* issued = value ? std::any_cast<std::optional<int64_t>>(value) : nullptr;
    return issued ? *issued : std::nullopt;
}

// A refusal the client can mend, or a failure of ours.
AccountOutcome failureOf(const errors::Error& err) {
    return rerr::GetErrorStatus(err) < 500 ? AccountOutcome::Refused : AccountOutcome::Failed;
}

// The "include_current" member of a sign-out-everywhere body: a JSON boolean, or "true"/"1" in a form. No
// body is false.
errors::Result<bool> includeCurrent(const http::Ctx& c) {
    if (c.Body().empty()) return false;
    if (text::MediaType(c.Header("Content-Type")) == "application/json") {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(c.Body(), ec);
        if (ec || !v.is_object()) return rerr::ErrInvalidBody;
        const boost::json::value* member = v.as_object().if_contains("include_current");
        if (member == nullptr || member->is_null()) return false;
        if (!member->is_bool()) return rerr::ErrInvalidBody;
        return member->as_bool();
    }
    auto fields = DecodeBody(c, {"include_current"});
    if (!fields) return fields.error();
    auto found = fields->find("include_current");
    return found != fields->end() && (found->second == "true" || found->second == "1");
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

void AuthHandler::noteClient(const http::Ctx& c, std::string_view refreshToken) const {
    authService::SessionClient client{std::string(c.Header("User-Agent")),
                                      limits_ ? limits_->ClientAddress(c) : std::string(c.IP())};
    service_->NoteSessionClient(refreshToken, client);
}

errors::Status AuthHandler::ChangePassword(http::Ctx& c) const {
    auto body = DecodeBody(c, {"current_password", "new_password", "confirm_password"});
    if (!body) return fail(c, body.error());
    authService::ChangePasswordRequest request;
    request.CustomerID = customerOf(c);
    request.CurrentPassword = (*body)["current_password"];
    request.NewPassword = (*body)["new_password"];
    request.ConfirmPassword = (*body)["confirm_password"];
    request.AccessTokenIssuedAt = tokenIssuedAt(c);
    request.RefreshToken = c.Cookie("refresh_token");
    const std::any* value = c.Local("user");
    const auto* user = value ? std::any_cast<std::shared_ptr<const model::UserSession>>(value) : nullptr;
    if (request.CustomerID == 0 || user == nullptr || *user == nullptr) return fail(c, rerr::ErrNotAuthenticated);
    // The current password may be left out only by an account that has none; the service decides that.
    if (request.NewPassword.empty() || request.ConfirmPassword.empty()) {
        app_metrics::CountAccountFlow(AccountFlow::ChangePassword, AccountOutcome::Refused);
        return fail(c, rerr::ErrPasswordFieldsRequired);
    }
    // A guess at the current password is a sign-in attempt of the account, and limited like one.
    const std::string& email = (*user)->Email;
    if (auto wait = limits_ ? limits_->SignInAttempt(c, email) : std::nullopt) {
        app_metrics::CountAccountFlow(AccountFlow::ChangePassword, AccountOutcome::Throttled);
        return middleware::WriteTooManyRequests(c, *wait);
    }
    auto result = service_->ChangePassword(request);
    if (!result) {
        app_metrics::CountAccountFlow(AccountFlow::ChangePassword, failureOf(result.error()));
        return fail(c, result.error());
    }
    app_metrics::CountAccountFlow(AccountFlow::ChangePassword, AccountOutcome::Success);
    if (limits_) limits_->SignInSucceeded(c, email);
    noteClient(c, result->RefreshToken);
    setAuthCookies(c, result->Response.AccessToken, result->RefreshToken);
    return message(c, 200, "auth.auth_password_changed");
}

errors::Status AuthHandler::Sessions(http::Ctx& c) const {
    auto sessions = service_->ListSessions(customerOf(c), c.Cookie("refresh_token"));
    if (!sessions) return fail(c, sessions.error());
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
    if (segment.ends_with('/')) segment.remove_suffix(1);
    uint64_t id = 0;
    auto parsed = std::from_chars(segment.data(), segment.data() + segment.size(), id);
    if (segment.empty() || parsed.ec != std::errc() || parsed.ptr != segment.data() + segment.size() ||
        segment.front() == '+') {
        app_metrics::CountAccountFlow(AccountFlow::EndSession, AccountOutcome::Refused);
        return fail(c, rerr::ErrSessionNotFound);
    }
    auto ended = service_->EndSession(customerOf(c), id, c.Cookie("refresh_token"));
    app_metrics::CountAccountFlow(AccountFlow::EndSession, ended ? AccountOutcome::Success : failureOf(ended.error()));
    if (!ended) return fail(c, ended.error());
    if (*ended) clearAuthCookies(c);
    return message(c, 200, "auth.auth_session_ended");
}

errors::Status AuthHandler::LogoutAll(http::Ctx& c) const {
    auto everywhere = includeCurrent(c);
    if (!everywhere) return fail(c, everywhere.error());
    auto kept = service_->EndAllSessions(customerOf(c), c.Cookie("refresh_token"), *everywhere);
    app_metrics::CountAccountFlow(AccountFlow::EndAllSessions,
                                  kept ? AccountOutcome::Success : failureOf(kept.error()));
    if (!kept) return fail(c, kept.error());
    if (*everywhere) {
        clearAuthCookies(c);
        return message(c, 200, "auth.auth_logged_out_everywhere");
    }
    if (*kept) {
        noteClient(c, (*kept)->RefreshToken);
        setAuthCookies(c, (*kept)->Response.AccessToken, (*kept)->RefreshToken);
    }
    return message(c, 200, "auth.auth_other_sessions_ended");
}

errors::Status AuthHandler::ResendConfirmation(http::Ctx& c) const {
    auto body = DecodeBody(c, {"email"});
    if (!body) return fail(c, body.error());
    const std::string email = (*body)["email"];
    if (email.empty()) {
        app_metrics::CountAccountFlow(AccountFlow::ResendConfirmation, AccountOutcome::Refused);
        return fail(c, rerr::ErrEmailRequired);
    }
    auto st = service_->ResendConfirmation(email);
    if (!st) logging::Plain("Resend confirmation error: ", st.error().Message());
    app_metrics::CountAccountFlow(AccountFlow::ResendConfirmation,
                                  st ? AccountOutcome::Success : AccountOutcome::Failed);
    // The same reply whether or not the address has an account, or a mail went out.
    return message(c, 200, "auth.auth_confirmation_resent");
}

}  // namespace publicapi
