/*
 * Lets mail code look up texts without a database: a constant table is turned into translation
 * rows, which go to the store in a single call. A separate helper gives the current local year as
 * text. Both functions are inline so that several test sources can include the header.
 */
#pragma once
// Translation texts for the mail tests, loaded into the process-wide store: language 1 in English, 2 in
// Polish; a few texts carry markup or an apostrophe so that escaping shows.

#include <string>
#include <vector>

#include "app/utils/i18n/store.hpp"

namespace emailtest {

inline void LoadTranslations() {
    struct Text {
        uint64_t lang;
        const char* key;
        const char* data;
    };
    // Language 2 has only four of the keys, so a test that needs any other text has to use
    // language 1.
    static const Text kTexts[] = {
        {1, "email_verification_subject", "Confirm your address"},
        {1, "email_verification_title", "Welcome <aboard>"},
        {1, "email_greeting", "Hello,"},
        {1, "email_verification_message1", "Thanks for signing up & welcome."},
        {1, "email_verify_button", "Verify"},
        {1, "email_or_copy", "Or copy this link:"},
        {1, "email_verification_note", "The link is valid for 24 hours."},
        {1, "email_ignore", "If it wasn't you, ignore this mail."},
        {1, "email_footer", "All rights reserved."},
        {1, "email_password_reset_subject", "Reset your password"},
        {1, "email_password_reset_title", "Password reset"},
        {1, "email_password_reset_message1", "Someone asked to reset your password."},
        {1, "email_reset_button", "Reset password"},
        {1, "email_warning_title", "Warning:"},
        {1, "email_password_reset_warning", "The link expires in 1 hour."},
        {1, "email_ignore_reset", "Ignore this mail if you did not ask."},
        {1, "email_admin_notification_title", "New user"},
        {2, "email_verification_subject", "Potwierdź swój adres"},
        {2, "email_password_reset_subject", "Zresetuj hasło"},
        {2, "email_footer", "Wszelkie prawa zastrzeżone."},
        {2, "email_admin_notification_title", "Nowy użytkownik"},
    };
    std::vector<model::Translation> rows;
    for (const auto& t : kTexts) {
        model::Translation row;
        row.LangID = t.lang;
        // All rows share one scope and one component, with ids and names both filled in, so a text
        // is told apart by language and key alone.
        row.ScopeID = 1;
        row.ComponentID = 1;
        row.Key = t.key;
        row.Data = t.data;
        row.Scope.Name = "Backend";
        row.Component.Name = "email";
        rows.push_back(row);
    }
    (void)i18n::TransStore().LoadTranslations(rows);
}

inline std::string CurrentYear() {
    std::time_t now = std::time(nullptr);
    // localtime_r writes into this local struct, not into a buffer shared by the process.
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900, so 2024 is stored as 124.
    return std::to_string(local.tm_year + 1900);
}

}  // namespace emailtest
