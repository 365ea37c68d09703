/*
 * Turns an e-mail address into one canonical spelling, or an error that says what is wrong with
 * it. Canonical checks length, encoding and characters before it splits the text, because the
 * later steps rely on valid UTF-8 without NULs. The local part then goes through NFC and the
 * domain through libidn2, and the two are joined again with "@".
 */
#include "platform/mailbox/mailbox.hpp"

#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdlib>
#include <memory>

#include "platform/text/text.hpp"

namespace mailbox {
namespace {

// libunistring and libidn2 return malloc'ed buffers, which must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Characters that look like nothing or like a blank: each would let one visible address stand for several.
bool invisible(ucs4_t c) {
    // The ASCII blank is itself in category Z, so it has to be let through first.
    if (c == ' ') return false;
    return uc_is_general_category(c, UC_CATEGORY_C) || uc_is_general_category(c, UC_CATEGORY_Z) ||
           uc_is_property_default_ignorable_code_point(c);
}

errors::Result<std::string> nfc(std::string_view s) {
    size_t length = 0;
    std::unique_ptr<uint8_t, FreeDeleter> normal(u8_normalize(UNINORM_NFC, bytes(s), s.size(), nullptr, &length));
    if (!normal) return errors::Error::New("cannot be normalised");
    return std::string(reinterpret_cast<const char*>(normal.get()), length);
}

}  // namespace

errors::Result<std::string> Canonical(std::string_view address) {
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (address.size() > kMaxOctets) return errors::Error::New("longer than 254 octets");
    std::string_view trimmed = text::TrimBlanks(address);
    if (u8_check(bytes(trimmed), trimmed.size()) != nullptr) return errors::Error::New("not valid UTF-8");
    const uint8_t* at = bytes(trimmed);
    const uint8_t* end = at + trimmed.size();
    while (at < end) {
        ucs4_t c = 0;
        at += u8_mbtouc(&c, at, static_cast<size_t>(end - at));
        if (invisible(c)) return errors::Error::New("holds a control, invisible or space character");
    }
    size_t split = trimmed.rfind('@');
    if (split == std::string_view::npos || split == 0 || split + 1 == trimmed.size()) {
        return errors::Error::New("not of the form local@domain");
    }

    auto local = nfc(text::AsciiLower(trimmed.substr(0, split)));
    if (!local) return local.error();
    // A NUL cannot be in the text (it is a control character), so the C string is the whole domain.
    std::string domain = text::AsciiLower(trimmed.substr(split + 1));
    char* ascii = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NO_TR46);
    // Takes ownership before rc is examined, so the error return frees the buffer too.
    std::unique_ptr<char, FreeDeleter> owned(ascii);
    if (rc != IDN2_OK) return errors::Error::New(std::string("domain refused by IDNA: ") + idn2_strerror(rc));

    std::string canonical = std::move(*local);
    canonical += '@';
    canonical += owned.get();  // A-labels are lower case
    // Checked again because A-labels can be longer than their input: "ü.de" has 5 octets,
    // "xn--tda.de" has 10.
    if (canonical.size() > kMaxOctets) return errors::Error::New("longer than 254 octets in canonical form");
    return canonical;
}

}  // namespace mailbox
