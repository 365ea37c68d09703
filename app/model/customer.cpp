/*
 * Builds the JSON objects for customers, sessions and sign-in replies, and derives a session from
 * a customer. A sign-in reply nests the session's own JSON under its user key. Boost.JSON objects
 * keep insertion order, so the sequence of assignments sets the order of the keys.
 */
#include "app/model/customer.hpp"

#include <boost/json.hpp>

#include "platform/timefmt/timefmt.hpp"

namespace model {

std::string Customer::FullName() const {
    // The e-mail stands in only when both names are empty; an empty first name with "Lee" gives "
    // Lee", blank included.
    if (FirstName.empty() && LastName.empty()) return Email;
    return FirstName + " " + LastName;
}

UserSession Customer::ToSession() const {
    UserSession s;
    s.UserID = ID;
    s.Email = Email;
    s.Role = Role;
    s.FirstName = FirstName;
    s.LastName = LastName;
    s.Lang = Lang;
    return s;
}

boost::json::object UserSession::ToJSON() const {
    boost::json::object o;
    o["user_id"] = UserID;
    o["email"] = Email;
    o["username"] = Username;
    o["role"] = Role;
    o["first_name"] = FirstName;
    o["last_name"] = LastName;
    o["lang"] = Lang;
    return o;
}

boost::json::object Customer::ToJSON() const {
    boost::json::object o;
    o["id"] = ID;
    o["email"] = Email;
    o["first_name"] = FirstName;
    o["last_name"] = LastName;
    o["role"] = Role;
    o["provider"] = Provider;
    if (!ProviderID.empty()) o["provider_id"] = ProviderID;
    if (!AvatarURL.empty()) o["avatar_url"] = AvatarURL;
    o["is_active"] = IsActive;
    o["email_verified"] = EmailVerified;
    if (LastLoginAt) o["last_login_at"] = timefmt::RFC3339(*LastLoginAt, true);
    o["lang"] = Lang;
    o["created_at"] = timefmt::RFC3339(CreatedAt, true);
    o["updated_at"] = timefmt::RFC3339(UpdatedAt, true);
    return o;
}

boost::json::object AuthResponse::ToJSON() const {
    boost::json::object o;
    o["access_token"] = AccessToken;
    o["token_type"] = TokenType;
    o["expires_in"] = ExpiresIn;
    if (User) {
        o["user"] = User->ToJSON();
    } else {
        // Written as null rather than left out, so clients find the key in every reply.
        o["user"] = nullptr;
    }
    return o;
}

}  // namespace model
