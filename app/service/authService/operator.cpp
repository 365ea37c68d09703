// What the operator's command does to accounts: find, list, disable and enable, end the sessions, confirm.

#include <string>

#include "app/service/authService/authService.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"

namespace authService {
namespace rerr = responseErrors;

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The customer row count an update changed: 1, else the account is gone.
errors::Status changedOne(const errors::Result<uint64_t>& changed, std::string_view what) {
    if (!changed) return errors::Error::Wrap(std::string("failed to ") + std::string(what) + ": %w", changed.error());
    if (*changed != 1) return rerr::ErrUserNotFound;
    return errors::Ok();
}

}  // namespace

errors::Result<model::Customer> AuthService::FindAccount(std::string_view emailOrID) const {
    if (allDigits(emailOrID)) return GetUserByID(std::stoull(std::string(emailOrID)));
    auto customer = findCustomerByEmail(emailOrID);
    if (!customer) {
        if (customer.error().Is(sql::ErrRecordNotFound())) return rerr::ErrUserNotFound;
        return errors::Error::Wrap("database error: %w", customer.error());
    }
    return customer;
}

errors::Result<std::vector<model::Customer>> AuthService::ListAccounts(AccountFilter filter, uint64_t limit) const {
    std::vector<model::Customer> out;
    uint64_t after = 0;
    // One row per lookup, by id: the lookups of the service read one row, and the operator lists few.
    while (out.size() < limit) {
        auto next = findCustomer("id > ? AND (? = 0 OR email_verified = 0) AND (? = 0 OR is_active = 0)",
                                 {after, filter.unconfirmedOnly, filter.inactiveOnly});
        if (!next) {
            if (next.error().Is(sql::ErrRecordNotFound())) break;
            return errors::Error::Wrap("database error: %w", next.error());
        }
        after = next->ID;
        out.push_back(std::move(*next));
    }
    return out;
}

errors::Status AuthService::SetActive(uint64_t customerID, bool active) const {
    // The guard reads is_active on every request, so a disabled account's access tokens stop at once; its
    // refresh tokens are refused while it stays disabled.
    return changedOne(updateCustomer(customerID, "is_active = ?", {active}), "update user");
}

errors::Status AuthService::RevokeSessions(uint64_t customerID) const {
    auto ended = EndAllSessions(customerID, {}, true);
    if (!ended) return ended.error();
    return errors::Ok();
}

errors::Status AuthService::ConfirmAddress(uint64_t customerID) const {
    return changedOne(updateCustomer(customerID,
                                     "email_verified = 1, email_verification_token = '', "
                                     "email_verification_expires = NULL",
                                     {}),
                      "update user");
}

}  // namespace authService
