#pragma once
// IP addresses and ranges (IPv4 and IPv6, with "/prefix" for a range), and the client address of a request
// that may have come through trusted proxies.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netaddr {

// An address as 16 bytes; an IPv4 address (also written IPv4-mapped, "::ffff:a.b.c.d") keeps its IPv4 form.
struct Address {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
    bool operator==(const Address&) const = default;
};
std::optional<Address> ParseAddress(std::string_view text);

// "a.b.c.d", "a.b.c.d/n", "x:y::z" or "x:y::z/n"; an IPv4 range holds no IPv6 address and the reverse.
struct Range {
    Address base;
    int prefix = 0;
    bool Contains(const Address& address) const;
};
std::optional<Range> ParseRange(std::string_view text);

// Every entry of list parsed; the texts of those that are no range go to invalid.
std::vector<Range> ParseRanges(const std::vector<std::string>& list, std::vector<std::string>* invalid = nullptr);

// True when text is an address that one of ranges holds.
bool InRanges(std::string_view text, const std::vector<Range>& ranges);

// The key a limit counts an address under, made from the parsed address and never from its text, so that every
// spelling of one address is one key ("::ffff:10.9.9.9" and "10.9.9.9"; "2001:db8::1" and "2001:DB8:0:0::1"):
// an IPv4 address (also IPv4-mapped) by itself, an IPv6 address by its first v6_prefix bits ("2001:db8::/64"),
// since one client commonly holds a whole /64. Text that is no address is its own key.
std::string LimitKey(std::string_view address, int v6_prefix = 64);

// The address a limit should count: peer itself unless a trusted range holds it; then the X-Forwarded-For
// entries (all header lines in order, each a comma-separated list) are walked from the right, past every
// trusted address, and the first other entry is the client. When every entry is trusted, the leftmost is.
// Nothing left of the client is read: a client can write anything there.
std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<Range>& trusted);

}  // namespace netaddr
