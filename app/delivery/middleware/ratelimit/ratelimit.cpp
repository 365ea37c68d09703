/*
 * Holds the request limits of the authentication endpoints and answers, per request, whether the
 * client may go on or how long it must wait. New checks the settings and builds two backoff tables
 * for sign-ins and two request buckets. Every table is keyed by the client address, for sign-ins
 * also by the mailbox, so the address is worked out first, from the peer or a trusted proxy's
 * header. A sign-in takes two calls: SignInAttempt before the password is checked and
 * SignInSucceeded once it proved right; without the second the attempt stays counted as a failure.
 */
#include "app/delivery/middleware/ratelimit/ratelimit.hpp"

#include "app/config/config.hpp"
#include "app/utils/app_metrics/app_metrics.hpp"
#include "app/utils/response/response.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "platform/log/log.hpp"
#include "platform/mailbox/mailbox.hpp"
#include "platform/text/text.hpp"

namespace middleware {
namespace {

// The same mailbox however its address is written in the body: the canonical form names the account.
std::string emailKey(std::string_view email, std::string_view address) {
    auto canonical = mailbox::Canonical(email);
    // A text that is no address reaches no account; it is counted as written.
    std::string key = canonical ? std::move(*canonical) : text::AsciiLower(text::TrimBlanks(email));
    // The newline marks where the mailbox ends and the address begins, so the two parts do not run
    // together.
    key += '\n';
    key += address;
    return key;
}

// Zero or a negative setting gives a table of one entry; cast directly, -1 would become the
// largest size_t.
size_t tableSize(const config::RateLimitConfig& r) { return r.TableSize > 0 ? static_cast<size_t>(r.TableSize) : 1; }

bool validIPv6Prefix(int64_t bits) { return bits >= 1 && bits <= 128; }

// Peers named in the log at most; a proxy is one or a few, so more only means clients that send the headers.
constexpr size_t kWarnedPeers = 64;

}  // namespace

// Only reports and changes nothing. The fallbacks its texts promise are applied in New, so a
// change to one needs the same change in the other.
std::vector<std::string> RateLimits::Problems(const config::Config& cfg) {
    std::vector<std::string> problems;
    const std::string& mode = cfg.RateLimits.Mode;
    if (mode != "on" && mode != "off") {
        problems.push_back("RATE_LIMITS must be on or off, not \"" + mode + "\"; the limits stay on");
    }
    if (!validIPv6Prefix(cfg.RateLimits.IPv6Prefix)) {
        problems.push_back("RATE_LIMIT_IPV6_PREFIX must be between 1 and 128, not " +
                           std::to_string(cfg.RateLimits.IPv6Prefix) + "; " + std::to_string(kDefaultIPv6Prefix) +
                           " is used");
    }
    // The parsed ranges are dropped here; the call is made for the entries it collects in invalid.
    std::vector<std::string> invalid;
    (void)netaddr::ParseRanges(cfg.Http.TrustedProxies, &invalid);
    for (const auto& entry : invalid) {
        problems.push_back("TRUSTED_PROXIES: \"" + entry + "\" is no address or range; it is ignored");
    }
    return problems;
}

std::shared_ptr<RateLimits> RateLimits::New(const config::Config& cfg, ratelimit::Now now) {
    for (const auto& problem : Problems(cfg)) logging::Error(problem);
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    std::shared_ptr<RateLimits> limits(new RateLimits());
    const config::RateLimitConfig& r = cfg.RateLimits;
    // Only the exact text "off" disables the limits; a misspelling such as "Off" leaves them on.
    limits->enabled_ = r.Mode != "off";
    limits->trusted_ = netaddr::ParseRanges(cfg.Http.TrustedProxies);
    if (validIPv6Prefix(r.IPv6Prefix)) limits->ipv6Prefix_ = static_cast<int>(r.IPv6Prefix);
    // With the limits off the four tables stay null, so every method that uses one must test
    // enabled_ first. The proxies and the prefix are set before this return because ClientAddress
    // works with the limits off too.
    if (!limits->enabled_) return limits;

    ratelimit::BackoffOptions signIn;
    signIn.first_delay = r.SignInDelay;
    signIn.max_delay = r.SignInMaxDelay;
    signIn.forget_after = r.Window;
    signIn.capacity = tableSize(r);
    signIn.free_failures = r.SignInFailures;
    limits->signInPair_ = std::make_unique<ratelimit::Backoff>(signIn, now);
    // The two sign-in tables share delays, expiry and capacity. Only the number of free failures
    // differs, so it is replaced between the two constructions.
    signIn.free_failures = r.SignInAddressFailures;
    limits->signInAddress_ = std::make_unique<ratelimit::Backoff>(signIn, now);
    limits->account_ =
        std::make_unique<ratelimit::Bucket>(ratelimit::BucketOptions{r.AccountRequests, r.Window, tableSize(r)}, now);
    limits->refresh_ =
        std::make_unique<ratelimit::Bucket>(ratelimit::BucketOptions{r.RefreshRequests, r.Window, tableSize(r)}, now);
    return limits;
}

std::string RateLimits::ClientAddress(const http::Ctx& c) const {
    // Any client can write these headers, so from an untrusted peer they are never taken as the
    // address; they only trigger the notice. Forwarded is not read for the address behind a
    // trusted proxy either, only X-Forwarded-For is.
    if (trusted_.empty() || !netaddr::InRanges(c.IP(), trusted_)) {
        if (!c.Header("X-Forwarded-For").empty() || !c.Header("Forwarded").empty()) noticeUntrustedForwarder(c);
        return std::string(c.IP());
    }
    return netaddr::ClientAddress(c.IP(), c.HeaderValues("X-Forwarded-For"), trusted_);
}

std::string RateLimits::clientKey(const http::Ctx& c) const { return netaddr::LimitKey(ClientAddress(c), ipv6Prefix_); }

void RateLimits::noticeUntrustedForwarder(const http::Ctx& c) const {
    // The metric counts every such request, also after the log has gone quiet for this peer.
    app_metrics::CountUntrustedForwarded();
    {
        std::lock_guard lock(warned_mutex_);
        // The size is tested first, so a full set neither grows nor logs: the 65th peer goes
        // unnamed. The lock covers only the set and is released before the log call.
        if (warned_.size() >= kWarnedPeers || !warned_.emplace(c.IP()).second) return;
    }
    logging::Warn(
        "forwarding headers from a peer that is not a trusted proxy: the limits count the peer itself; "
        "name a proxy in front in TRUSTED_PROXIES",
        {{"peer", std::string(c.IP())}});
}

http::Handler RateLimits::PerAddress(std::string route, Allowance allowance) const {
    if (!enabled_) return [](http::Ctx& c) { return c.Next(); };
    ratelimit::Bucket* bucket = allowance == Allowance::Account ? account_.get() : refresh_.get();
    // The handler keeps plain pointers to this object and its bucket, so the RateLimits must
    // outlive every route it is installed on.
    return [this, bucket, route = std::move(route)](http::Ctx& c) -> errors::Status {
        // One table for all routes of an allowance, so each route's key carries its name.
        if (auto wait = bucket->Take(route + '\n' + clientKey(c))) return WriteTooManyRequests(c, *wait);
        return c.Next();
    };
}

ratelimit::Wait RateLimits::SignInAttempt(const http::Ctx& c, std::string_view email) const {
    if (!enabled_) return std::nullopt;
    std::string address = clientKey(c);
    std::string pair = emailKey(email, address);
    // The pair is asked first; when it refuses, the address table is not touched and the attempt
    // costs nothing there.
    if (auto wait = signInPair_->Attempt(pair)) return wait;
    if (auto wait = signInAddress_->Attempt(address)) {
        // The pair has already counted this attempt, but it will not take place, so the count is
        // given back. Without this a client held up by its address would also use up the free
        // failures of the mailbox.
        signInPair_->Refund(pair);
        return wait;
    }
    return std::nullopt;
}

void RateLimits::SignInSucceeded(const http::Ctx& c, std::string_view email) const {
    if (!enabled_) return;
    std::string address = clientKey(c);
    // The pair's failures are forgotten altogether, but the address gets back only this one
    // attempt. After five failures on other accounts and one success, the address still stands at
    // five; a full reset would let one working account wipe them.
    signInPair_->Reset(emailKey(email, address));
    signInAddress_->Refund(address);
}

errors::Status WriteTooManyRequests(http::Ctx& c, std::chrono::nanoseconds wait) {
    c.SetHeader("Retry-After", std::to_string(ratelimit::RetryAfterSeconds(wait)));
    return response::WriteError(c, responseErrors::ErrTooManyRequests);
}

}  // namespace middleware
