#pragma once
// The profile that Google's user-info endpoint returns; keys other than these are ignored.

#include <string>

namespace view {

struct GoogleUserInfo {
    std::string ID;              // "id", the Google account id
    std::string Email;           // "email"
    bool VerifiedEmail = false;  // "verified_email"; false when the key is missing
    std::string Name;            // "name"
    std::string GivenName;       // "given_name"
    std::string FamilyName;      // "family_name"
    std::string Picture;         // "picture"
};

}  // namespace view
