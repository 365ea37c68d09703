/*
 * Fixes what a customer record shows to the outside: its display name, its admin rights and its
 * JSON forms. The session form made by ToSession travels inside the sign-in reply, while the
 * record's own ToJSON leaves out the password hash and the pending tokens.
 */
#include "app/model/customer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json/json.hpp"

namespace {

TEST(Customer, FullNameAndRoles) {
    model::Customer c;
    c.Email = "a@example.com";
    EXPECT_EQ(c.FullName(), "a@example.com");
    c.FirstName = "Ann";
    // The e-mail stands in only when both names are empty. Otherwise the names are joined by a
    // blank, which stays even if one of them is missing.
    EXPECT_EQ(c.FullName(), "Ann ");
    c.FirstName = "";
    c.LastName = "Lee";
    EXPECT_EQ(c.FullName(), " Lee");

    // The role is compared exactly, so "Admin" gives no rights.
    for (auto [role, admin] : {std::pair{"admin", true}, {"Admin", false}, {"user", false}, {"", false}}) {
        c.Role = role;
        EXPECT_EQ(c.IsAdmin(), admin) << role;
        EXPECT_EQ(c.CanManageUsers(), admin) << role;
    }
    EXPECT_EQ(model::Customer::TableName(), "kelt_customers");
    EXPECT_EQ(model::RefreshToken::TableName(), "kelt_refresh_tokens");
}

TEST(Customer, SessionAndReplyJSON) {
    model::Customer c;
    c.ID = 7;
    c.Email = "a<b>@example.com";
    c.FirstName = "Ann";
    c.LastName = "Lee";
    c.Role = "user";
    c.Lang = "pl";
    model::AuthResponse r;
    r.AccessToken = "tok";
    r.ExpiresIn = 900;
    r.User = c.ToSession();
    EXPECT_EQ(json::Serialize(r.ToJSON()),
              R"({"access_token":"tok","token_type":"Bearer","expires_in":900,"user":{"user_id":7,)"
              R"("email":"a\u003cb\u003e@example.com","username":"","role":"user","first_name":"Ann",)"
              R"("last_name":"Lee","lang":"pl"}})");
    r.User.reset();
    EXPECT_EQ(json::Serialize(r.ToJSON()),
              R"({"access_token":"tok","token_type":"Bearer","expires_in":900,"user":null})");
}

TEST(Customer, RecordJSONLeavesOutSecretsAndEmptyOptionals) {
    model::Customer c;
    c.ID = 1;
    c.Email = "e";
    c.Password = "hash";
    c.EmailVerificationToken = "vt";
    c.PasswordResetToken = "rt";
    auto o = c.ToJSON();
    std::vector<std::string> keys;
    for (auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "first_name", "last_name", "role", "provider", "is_active",
                                              "email_verified", "lang", "created_at", "updated_at"}));
    c.ProviderID = "g1";
    c.AvatarURL = "http://a";
    // A default-constructed time still counts as set: presence decides, not the value.
    c.LastLoginAt = model::Time{};
    o = c.ToJSON();
    EXPECT_TRUE(o.contains("provider_id"));
    EXPECT_TRUE(o.contains("avatar_url"));
    EXPECT_TRUE(o.contains("last_login_at"));
}

}  // namespace
