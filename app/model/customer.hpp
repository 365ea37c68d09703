#pragma once
// Account records: the customer (table kelt_customers, soft deletion), the stored refresh token (table
// kelt_refresh_tokens), the public view of a signed-in user, the sign-in reply and the request bodies of
// the authentication endpoints.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boost::json {
class object;
}

namespace model {

using Time = std::chrono::system_clock::time_point;

// Text types of the customer's role and sign-in provider.
using CustomerRole = std::string;
using AuthProvider = std::string;

inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAdmin = "admin";
inline constexpr std::string_view ProviderLocal = "local";
inline constexpr std::string_view ProviderGoogle = "google";

// The public view of a signed-in customer. JSON keys in declaration order, all always written.
struct UserSession {
    uint64_t UserID = 0;    // "user_id"
    std::string Email;      // "email"
    std::string Username;   // "username": always empty in the sessions we build
    CustomerRole Role;      // "role"
    std::string FirstName;  // "first_name"
    std::string LastName;   // "last_name"
    std::string Lang;       // "lang"

    boost::json::object ToJSON() const;
};

struct Customer {
    uint64_t ID = 0;
    std::string Email;
    std::string Password;  // bcrypt hash; empty for accounts made by Google sign-in
    std::string FirstName;
    std::string LastName;
    CustomerRole Role;
    AuthProvider Provider;
    std::string ProviderID;
    std::string AvatarURL;
    bool IsActive = false;
    bool EmailVerified = false;
    std::string EmailVerificationToken;
    std::optional<Time> EmailVerificationExpires;
    std::string PasswordResetToken;
    std::optional<Time> PasswordResetExpires;
    std::optional<Time> LastPasswordResetRequest;
    std::optional<Time> LastLoginAt;
    std::string Lang;
    Time CreatedAt{};
    Time UpdatedAt{};
    std::optional<Time> DeletedAt;
    // Counted up by every password reset; a refresh token works only under the generation it was issued in.
    uint64_t SessionsGeneration = 0;

    static constexpr std::string_view TableName() { return "kelt_customers"; }
    // Exactly the role "admin" (case-sensitive).
    bool IsAdmin() const { return Role == RoleAdmin; }
    bool CanManageUsers() const { return IsAdmin(); }
    // "First Last" when either name is set (so "First " with an empty last name), else the e-mail.
    std::string FullName() const;
    UserSession ToSession() const;

    // The record's serialised form; secrets and token columns are never written, "provider_id" and
    // "avatar_url" only when non-empty, "last_login_at" only when set.
    boost::json::object ToJSON() const;
};

// One issued refresh token; only the SHA-256 hex of the raw token is stored.
struct RefreshToken {
    uint64_t ID = 0;
    uint64_t CustomerID = 0;
    uint64_t SessionsGeneration = 0;  // the customer's when the token was issued
    std::string TokenHash;
    Time ExpiresAt{};
    std::optional<Time> CreatedAt;
    // The session it belongs to: the id of the row its sign-in stored (the column is NULL on that row).
    uint64_t FamilyID = 0;
    std::optional<Time> RotatedAt;   // set on a spent token kept for reuse detection
    std::optional<Time> SignedInAt;  // the session's sign-in
    std::string UserAgent;           // of the client that last used the session
    std::string ClientAddress;

    static constexpr std::string_view TableName() { return "kelt_refresh_tokens"; }
};

// The reply of every sign-in, confirmation and refresh. JSON keys in declaration order.
struct AuthResponse {
    std::string AccessToken;           // "access_token"
    std::string TokenType = "Bearer";  // "token_type"
    int64_t ExpiresIn = 0;             // "expires_in", seconds
    std::optional<UserSession> User;   // "user", null when absent

    boost::json::object ToJSON() const;
};

// Request bodies; each field has the same key in JSON and form bodies.
struct LoginRequest {
    std::string Email;     // "email"
    std::string Password;  // "password"
};

struct RegisterRequest {
    std::string ErrorMsg;         // "error_msg", accepted and never read
    std::string Email;            // "email"
    std::string Password;         // "password"
    std::string ConfirmPassword;  // "confirm_password"
    std::string FirstName;        // "first_name"
    std::string LastName;         // "last_name"
    std::string Lang;             // "lang"
};

struct CompleteRegistrationRequest {
    std::string Token;  // "token"
};

struct ResetPasswordRequest {
    std::string Token;     // "token"
    std::string Password;  // "password"
};

}  // namespace model
