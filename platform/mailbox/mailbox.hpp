#pragma once
// The canonical form of an e-mail address: the key by which two spellings name one mailbox.
//
// The address is trimmed of blanks and tabs and split at its last "@". ASCII letters are lower-cased in
// both parts; the local part is otherwise kept as it is, in Unicode NFC; the domain becomes its IDNA2008
// A-label form (no UTS #46 mapping, so full-width or compatibility letters are refused rather than folded).
// Two addresses are one mailbox exactly when their canonical forms are equal byte for byte.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace mailbox {

// The most octets an address may have, as given and in canonical form (RFC 5321's path limit less its
// angle brackets).
inline constexpr size_t kMaxOctets = 254;

// The canonical form, or an error saying why the text is no address: empty local part or domain, no "@",
// more than kMaxOctets octets, invalid UTF-8, a control, format, unassigned, private-use or
// default-ignorable (zero-width) character, a space other than the ASCII blank, or a domain IDNA refuses.
errors::Result<std::string> Canonical(std::string_view address);

}  // namespace mailbox
