// Google sign-in: the authorization URL with its random state, and the callback that turns an
// authorization code into a signed-in customer (found by Google id, linked by e-mail, or created).

#include <boost/json.hpp>
#include <cctype>
#include <chrono>

#include "app/config/config.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/authService/internal.hpp"
#include "app/service/emailService/emailService.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace authService {
namespace {

constexpr const char* kDefaultScopes[] = {"https://www.googleapis.com/auth/userinfo.email",
                                          "https://www.googleapis.com/auth/userinfo.profile"};

}  // namespace

errors::Result<view::GoogleUserInfo> decodeUserInfo(std::string_view body) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    if (ec) return errors::Error::New("invalid user info JSON: " + ec.message());
    view::GoogleUserInfo info;
    if (value.is_null()) return info;
    if (!value.is_object()) return errors::Error::New("invalid user info JSON: not an object");

    struct TextField {
        std::string_view key;
        std::string view::GoogleUserInfo::*field;
    };
    static constexpr TextField kTexts[] = {
        {"id", &view::GoogleUserInfo::ID},
        {"email", &view::GoogleUserInfo::Email},
        {"name", &view::GoogleUserInfo::Name},
        {"given_name", &view::GoogleUserInfo::GivenName},
        {"family_name", &view::GoogleUserInfo::FamilyName},
        {"picture", &view::GoogleUserInfo::Picture},
    };
    const auto& object = value.get_object();
    auto find = [&](std::string_view key) -> const boost::json::value* {
        if (const auto* exact = object.if_contains(key)) return exact;
        const boost::json::value* folded = nullptr;
        for (const auto& member : object) {
            if (text::EqualFold(member.key(), key)) folded = &member.value();
        }
        return folded;
    };
    for (const auto& t : kTexts) {
        const boost::json::value* member = find(t.key);
        if (member == nullptr || member->is_null()) continue;
        if (!member->is_string()) {
            return errors::Error::New("invalid user info JSON: \"" + std::string(t.key) + "\" is not a string");
        }
        info.*t.field = std::string(member->get_string());
    }
    if (const boost::json::value* verified = find("verified_email"); verified != nullptr && !verified->is_null()) {
        if (!verified->is_bool())
            return errors::Error::New("invalid user info JSON: \"verified_email\" is not a boolean");
        info.VerifiedEmail = verified->get_bool();
    }
    return info;
}

oauth2::Config AuthService::googleOAuthConfig() const {
    const config::GoogleOAuthConfig& google = cfg_->OAuth.Google;
    oauth2::Config c;
    c.ClientID = google.ClientID;
    c.ClientSecret = google.ClientSecret;
    c.RedirectURL = google.RedirectURL;
    c.Scopes = google.Scopes;
    if (c.Scopes.empty()) c.Scopes.assign(std::begin(kDefaultScopes), std::end(kDefaultScopes));
    c.AuthURL = google.AuthURL;
    c.TokenURL = google.TokenURL;
    return c;
}

errors::Result<std::string> AuthService::GenerateOAuthState() const { return crypto::RandomHex(16); }

std::string AuthService::GetGoogleAuthURL(std::string_view state) const {
    return oauth2::AuthCodeURL(googleOAuthConfig(), state, "online");
}

errors::Result<view::GoogleUserInfo> AuthService::fetchGoogleUserInfo(const oauth2::TokenClient& client) const {
    // The reply's status is not examined: a refusal decodes to a profile without "verified_email".
    auto response = client.Get(cfg_->OAuth.Google.UserInfoURL);
    if (!response) return response.error();
    return decodeUserInfo(response->body);
}

errors::Result<model::Customer> AuthService::findOrCreateGoogleUser(const view::GoogleUserInfo& info) const {
    // Any failure of a lookup, not only "not found", moves on to the next step.
    if (auto found = findCustomer("provider = ? AND provider_id = ?", {std::string(model::ProviderGoogle), info.ID})) {
        model::Customer customer = std::move(found.value());
        customer.AvatarURL = info.Picture;
        (void)updateCustomer(customer.ID, "avatar_url = ?", {customer.AvatarURL});
        return customer;
    }

    // Linked by the mailbox, never by an address that only the column's collation takes for the same.
    if (auto found = findCustomerByEmail(info.Email)) {
        model::Customer customer = std::move(found.value());
        customer.Provider = model::ProviderGoogle;
        customer.ProviderID = info.ID;
        customer.AvatarURL = info.Picture;
        constexpr std::string_view link = "provider = ?, provider_id = ?, avatar_url = ?";
        // Of concurrent callbacks that link one unconfirmed account, only the one whose update still finds it
        // unconfirmed and not yet linked to this Google account sends the notice. The others, and a link after
        // a confirmation that came in between, are plain updates.
        bool linked = false;
        bool notify = false;
        if (!customer.EmailVerified) {
            auto won = updateCustomer(customer.ID, link, {customer.Provider, customer.ProviderID, customer.AvatarURL},
                                      "email_verified = 0 AND NOT (provider = ? AND provider_id = BINARY ?)",
                                      {customer.Provider, customer.ProviderID});
            linked = won && *won == 1;
            notify = linked || !won;  // a failed save is ignored, as ever
        }
        if (!linked) {
            (void)updateCustomer(customer.ID, link, {customer.Provider, customer.ProviderID, customer.AvatarURL});
        }
        if (notify) (void)email_->SendNewUserAdminNotification(info.Email, info.Name, cfg_->App.BaseURL);
        // Stored together with last_login_at once the sign-in goes through.
        customer.EmailVerified = true;
        return customer;
    }

    model::Customer customer;
    customer.Email = info.Email;
    customer.FirstName = info.GivenName;
    customer.LastName = info.FamilyName;
    customer.Role = model::RoleUser;
    customer.Provider = model::ProviderGoogle;
    customer.ProviderID = info.ID;
    customer.AvatarURL = info.Picture;
    customer.IsActive = true;
    customer.EmailVerified = true;
    customer.Lang = "en";
    if (auto inserted = insertCustomer(customer); !inserted) {
        return errors::Error::Wrap("failed to create user: %w", inserted.error());
    }
    (void)email_->SendNewUserAdminNotification(info.Email, info.Name, cfg_->App.BaseURL);
    return customer;
}

errors::Result<SignIn> AuthService::HandleGoogleCallback(std::string_view code) const {
    auto token = oauth2::Exchange(googleOAuthConfig(), code);
    if (!token) return errors::Error::Wrap("failed to exchange code: %w", token.error());

    auto info = fetchGoogleUserInfo(oauth2::TokenClient(std::move(token.value())));
    if (!info) return errors::Error::Wrap("failed to fetch user info: %w", info.error());
    if (!info->VerifiedEmail) return responseErrors::ErrEmailNotVerified;

    auto found = findOrCreateGoogleUser(*info);
    if (!found) return found.error();
    model::Customer customer = std::move(found.value());
    if (!customer.IsActive) return responseErrors::ErrUserInactive;

    const auto now = std::chrono::system_clock::now();
    customer.LastLoginAt = now;
    // A linked account is confirmed by Google; nothing else turns the flag off, so it is only ever set.
    (void)updateCustomer(customer.ID,
                         customer.EmailVerified ? "last_login_at = ?, email_verified = 1" : "last_login_at = ?", {now});
    return issueTokens(customer);
}

}  // namespace authService
