/*
 * Static forwarders that hand their arguments to a caller-supplied AuthService and return its
 * Result unchanged, so failures reach the test as error values.
 */
#pragma once
// The private steps of AuthService that tests drive one at a time.

#include <string>

#include "app/service/authService/authService.hpp"

namespace authService {

// Reaching private members requires AuthService to befriend this struct, so its name and namespace
// must match that declaration.
struct AuthServiceTestPeer {
    static errors::Result<std::string> GenerateAccessToken(const AuthService& service,
                                                           const model::Customer& customer) {
        return service.generateAccessToken(customer);
    }
    static errors::Result<std::string> GenerateVerificationToken(const AuthService& service) {
        return service.generateVerificationToken();
    }
    static errors::Result<model::Customer> FindOrCreateGoogleUser(const AuthService& service,
                                                                  const view::GoogleUserInfo& info) {
        return service.findOrCreateGoogleUser(info);
    }
};

}  // namespace authService
