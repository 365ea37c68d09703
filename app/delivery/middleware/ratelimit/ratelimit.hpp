#pragma once
// The brute-force and mail-flood limits of the authentication endpoints, per process and in memory:
// failed sign-ins per e-mail and client address and per client address (answered at once at first, then
// only after a delay that doubles, so nobody can lock another person's account from elsewhere), and a
// number of requests per window and client address for the other endpoints that mail or spend tokens.
// A refused request gets 429 with Retry-After and the translated "too many requests" error; the reply
// depends only on what the client itself sent before, never on whether an account exists.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/netaddr/netaddr.hpp"
#include "platform/ratelimit/ratelimit.hpp"

namespace config {
struct Config;
}

namespace middleware {

class RateLimits {
  public:
    static constexpr int kDefaultIPv6Prefix = 64;

    // The limits the configuration asks for (none at all with RATE_LIMITS=off); each problem of the
    // settings is logged, and the setting at fault left out.
    static std::shared_ptr<RateLimits> New(const config::Config& cfg, ratelimit::Now now = ratelimit::Clock::now);
    // What is wrong in the limit and proxy settings: a RATE_LIMITS other than "on" or "off", a
    // RATE_LIMIT_IPV6_PREFIX outside 1 to 128, a TRUSTED_PROXIES entry that is no address or range.
    static std::vector<std::string> Problems(const config::Config& cfg);

    // The client address of this request, which the limits count by its netaddr::LimitKey: the peer, or behind a
    // trusted proxy the client it names.
    // Forwarding headers from a peer that is not trusted are counted, and logged once per peer: a proxy in front
    // that TRUSTED_PROXIES does not name makes every client share its address.
    std::string ClientAddress(const http::Ctx& c) const;

    // Middleware for one route: a request counts against the route's allowance for the client address.
    enum class Allowance { Account, Refresh };
    http::Handler PerAddress(std::string route, Allowance allowance) const;

    // A sign-in attempt for email: counted as a failure at once, until SignInSucceeded says otherwise; the
    // wait when the client must wait first (nothing is counted then).
    ratelimit::Wait SignInAttempt(const http::Ctx& c, std::string_view email) const;
    void SignInSucceeded(const http::Ctx& c, std::string_view email) const;

  private:
    RateLimits() = default;
    void noticeUntrustedForwarder(const http::Ctx& c) const;
    // The key of ClientAddress: every spelling of one address, and each IPv6 address of one prefix, count as one.
    std::string clientKey(const http::Ctx& c) const;
    bool enabled_ = false;
    int ipv6Prefix_ = kDefaultIPv6Prefix;
    std::vector<netaddr::Range> trusted_;
    mutable std::mutex warned_mutex_;
    mutable std::unordered_set<std::string> warned_;  // peers logged; bounded, as peers are outside input
    std::unique_ptr<ratelimit::Backoff> signInPair_;
    std::unique_ptr<ratelimit::Backoff> signInAddress_;
    std::unique_ptr<ratelimit::Bucket> account_;
    std::unique_ptr<ratelimit::Bucket> refresh_;
};

// 429 with Retry-After (whole seconds) and the "too many requests" error in the request's language.
errors::Status WriteTooManyRequests(http::Ctx& c, std::chrono::nanoseconds wait);

}  // namespace middleware
