#include "platform/netaddr/netaddr.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Range, ParsesAndContains) {
    struct Case {
        const char* range;
        const char* address;
        bool contained;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // an IPv4 range holds no IPv6 address
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::1", "::1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},  // an IPv4-mapped address is the IPv4 address
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
    };
    for (const auto& c : cases) {
        auto range = netaddr::ParseRange(c.range);
        auto address = netaddr::ParseAddress(c.address);
        ASSERT_TRUE(range) << c.range;
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(range->Contains(*address), c.contained) << c.range << " " << c.address;
    }
}

TEST(Range, RefusesWhatIsNoRange) {
    for (const char* text : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "::/129", "10.0.0",
                             "example.com", "10.0.0.0/8/8", "1.2.3.4 5"}) {
        EXPECT_FALSE(netaddr::ParseRange(text)) << text;
    }
    std::vector<std::string> invalid;
    auto ranges = netaddr::ParseRanges({"10.0.0.0/8", "nonsense", " ::1 "}, &invalid);
    EXPECT_EQ(ranges.size(), 2u);
    EXPECT_EQ(invalid, std::vector<std::string>{"nonsense"});
}

// A limit counts the parsed address: each spelling of one address is one key, an IPv4-mapped address is its IPv4
// address, and an IPv6 address counts by its prefix.
TEST(LimitKey, IsTheParsedAddressOrItsIPv6Prefix) {
    struct Case {
        const char* address;
        int v6_prefix;
        const char* key;
    };
    const Case cases[] = {
        {"10.9.9.9", 64, "10.9.9.9"},
        {"::ffff:10.9.9.9", 64, "10.9.9.9"},
        {"::FFFF:10.9.9.9", 128, "10.9.9.9"},
        {"::ffff:a09:909", 64, "10.9.9.9"},
        {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
        {"2001:0DB8:0001:0002:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
        {"2001:db8:0:0:0:0:0:1", 128, "2001:db8::1/128"},
        {"2001:db8::1", 128, "2001:db8::1/128"},
        {"2001:db8:1:2::1", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2::1", 61, "2001:db8:1::/61"},
        {"2001:db8:1:f::1", 61, "2001:db8:1:8::/61"},
        {"::1", 64, "::/64"},
        {"garbage", 64, "garbage"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netaddr::LimitKey(c.address, c.v6_prefix), c.key) << c.address << " /" << c.v6_prefix;
    }
}

TEST(ClientAddress, TrustsForwardedForOnlyFromTrustedPeers) {
    auto trusted = netaddr::ParseRanges({"10.0.0.0/8", "127.0.0.1"});
    struct Case {
        const char* peer;
        std::vector<std::string_view> forwarded;
        const char* client;
    };
    const Case cases[] = {
        // An untrusted peer is the client, whatever it claims.
        {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
        {"203.0.113.5", {}, "203.0.113.5"},
        // A trusted peer: the last untrusted entry; entries left of it are the client's own words.
        {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
        {"127.0.0.1", {"1.1.1.1, 198.51.100.1"}, "198.51.100.1"},
        {"127.0.0.1", {"1.1.1.1, 198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
        // A second header line, as some proxies add one instead of extending the first.
        {"127.0.0.1", {"1.1.1.1", "198.51.100.1"}, "198.51.100.1"},
        // Every entry trusted: the leftmost; no entry at all: the peer.
        {"127.0.0.1", {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},
        {"127.0.0.1", {}, "127.0.0.1"},
        {"127.0.0.1", {" , "}, "127.0.0.1"},
        // What is no address is not trusted, so it stops the walk.
        {"127.0.0.1", {"1.1.1.1, garbage, 10.0.0.2"}, "garbage"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netaddr::ClientAddress(c.peer, c.forwarded, trusted), c.client) << c.peer;
    }
    EXPECT_EQ(netaddr::ClientAddress("127.0.0.1", {"198.51.100.1"}, {}), "127.0.0.1") << "nothing trusted";
}

}  // namespace
