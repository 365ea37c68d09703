/*
 * Turns address texts into 16-byte values and answers range, limit-key and client-address
 * questions from those values rather than from the spelling. ParseAddress is where text comes in:
 * ranges, range checks and limit keys go through it, and text it refuses lies in no range.
 * ClientAddress takes ranges that are already parsed and returns the chosen hop as written, which
 * LimitKey can then reduce to one key. No function keeps state between calls.
 */
#include "platform/netaddr/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace netaddr {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
    // inet_pton needs a terminated string; anything longer than an IPv6 text is no address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string terminated(text);
    Address a;
    // IPv4 fills the first four bytes and the rest stay zero from the initialiser, which the
    // defaulted == relies on.
    if (inet_pton(AF_INET, terminated.c_str(), a.bytes.data()) == 1) {
        a.v4 = true;
        return a;
    }
    if (inet_pton(AF_INET6, terminated.c_str(), a.bytes.data()) != 1) return std::nullopt;
    constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) {
        std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
        std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
        a.v4 = true;
    }
    return a;
}

bool Range::Contains(const Address& address) const {
    if (address.v4 != base.v4) return false;
    int whole = prefix / 8;
    if (!std::equal(base.bytes.begin(), base.bytes.begin() + whole, address.bytes.begin())) return false;
    int rest = prefix % 8;
    // Must return before the masked comparison: for a /128 whole is 16, one past the last byte.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    // Both sides are masked because ParseRange keeps any bits of the base beyond the prefix.
    return (base.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

std::optional<Range> ParseRange(std::string_view text) {
    text = trim(text);
    size_t slash = text.find('/');
    auto address = ParseAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    int bits = address->v4 ? 32 : 128;
    int prefix = bits;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // The digits must be used up to the end, so "/8x", "/ 8" and a bare "/" are refused, as is
        // a number too large for int.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
            prefix > bits) {
            return std::nullopt;
        }
    }
    return Range{*address, prefix};
}

bool InRanges(std::string_view text, const std::vector<Range>& ranges) {
    auto address = ParseAddress(text);
    if (!address) return false;
    return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return r.Contains(*address); });
}

std::string LimitKey(std::string_view text, int v6_prefix) {
    auto address = ParseAddress(text);
    if (!address) return std::string(text);
    char written[INET6_ADDRSTRLEN];
    if (address->v4) return inet_ntop(AF_INET, address->bytes.data(), written, sizeof written);
    const int prefix = std::clamp(v6_prefix, 0, 128);
    // Clears the bits from prefix on, the highest bit of a byte first: with 60, bits 60 to 63 are
    // the low half of byte 7. The clamp keeps the index inside the array.
    for (int bit = prefix; bit < 128; ++bit) address->bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    return std::string(inet_ntop(AF_INET6, address->bytes.data(), written, sizeof written)) + "/" +
           std::to_string(prefix);
}

std::vector<Range> ParseRanges(const std::vector<std::string>& list, std::vector<std::string>* invalid) {
    std::vector<Range> ranges;
    for (const auto& entry : list) {
        if (auto range = ParseRange(entry)) {
            ranges.push_back(*range);
        } else if (invalid != nullptr) {
            invalid->push_back(entry);
        }
    }
    return ranges;
}

std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<Range>& trusted) {
    if (!InRanges(peer, trusted)) return std::string(peer);
    std::vector<std::string_view> hops;
    for (std::string_view line : forwardedFor) {
        while (!line.empty()) {
            size_t comma = line.find(',');
            std::string_view entry = trim(line.substr(0, comma));
            if (!entry.empty()) hops.push_back(entry);
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
        }
    }
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        if (!InRanges(*hop, trusted)) return std::string(*hop);
    }
    return hops.empty() ? std::string(peer) : std::string(hops.front());
}

}  // namespace netaddr
