#pragma once
// The data the e-mail templates are rendered from.

#include <cstdint>
#include <string>

namespace view {

// One mail: the language its texts are looked up in, the sender's display name (shown in the footer) and
// the mail's own record.
template <typename T>
struct EmailLayout {
    uint64_t LangID = 0;
    T Data;
    std::string FromName;
};

struct EmailVerificationData {
    std::string VerificationURL;
};

struct EmailPasswordResetData {
    std::string ResetURL;
};

// The notice that an account's password was changed; the account's address is shown in it.
struct EmailPasswordChangedData {
    std::string AccountEmail;
};

struct EmailAdminNotificationData {
    std::string UserName;
    std::string UserEmail;
    std::string BaseURL;
};

// Translation keys, except Detail and LinkURL (shown as they are); an empty member leaves its part out.
struct EmailAccountNoticeData {
    std::string TitleKey;
    std::string MessageKey;
    std::string Detail;
    std::string LinkURL;
    std::string ButtonKey;
    std::string NoteKey;
    std::string WarningKey;
    std::string IgnoreKey;
};

}  // namespace view
