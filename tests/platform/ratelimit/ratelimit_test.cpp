/*
 * Checks the two limiters, one that delays repeated failures per key and one that spends a
 * refilling allowance per key, along with the table bound they work under. Both answer a call with
 * nothing when it is allowed and with the time to wait when it is refused, so EXPECT_FALSE reads
 * as "allowed" in these tests. Most tests move a manual clock by hand, which makes the exact
 * boundaries testable without sleeping.
 */
#include "platform/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A clock the test moves by hand.
struct ManualClock {
    ratelimit::Clock::time_point now{seconds(1000)};
    // The function reads the clock through this pointer, so the clock must outlive the limiter and
    // stay in place. The tests declare it first, so it is destroyed last.
    ratelimit::Now fn() {
        return [this] { return now; };
    }
};

// With these values the delays run 1, 2, 4, 8 seconds, and the next doubling, 16, is cut to 10.
ratelimit::BackoffOptions backoffOptions() {
    ratelimit::BackoffOptions o;
    o.free_failures = 3;
    o.first_delay = seconds(1);
    o.max_delay = seconds(10);
    o.forget_after = hours(1);
    o.capacity = 100;
    return o;
}

TEST(Backoff, FreeFailuresThenADelayThatDoublesUpToTheMaximum) {
    ManualClock clock;
    ratelimit::Backoff backoff(backoffOptions(), clock.fn());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(backoff.Attempt("a")) << i;
    // Each further attempt waits twice as long as the one before, from the last counted failure.
    for (int64_t delay : {1, 2, 4, 8, 10, 10}) {
        auto wait = backoff.Attempt("a");
        ASSERT_TRUE(wait) << delay;
        EXPECT_EQ(*wait, seconds(delay));
        // One nanosecond short of the end is still refused; the end itself is allowed. That
        // allowed attempt counts as a failure too and starts the next, longer delay.
        clock.now += seconds(delay) - nanoseconds(1);
        EXPECT_TRUE(backoff.Attempt("a")) << "refused just before the delay ends, " << delay;
        clock.now += nanoseconds(1);
        EXPECT_FALSE(backoff.Attempt("a")) << delay;
    }
}

TEST(Backoff, KeysAreIndependentAndRefusedAttemptsAreNotCounted) {
    ManualClock clock;
    ratelimit::Backoff backoff(backoffOptions(), clock.fn());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(backoff.Attempt("a"));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(backoff.Attempt("a"));
    EXPECT_FALSE(backoff.Attempt("b"));
    // Fifty refused attempts did not lengthen the delay.
    clock.now += seconds(1);
    EXPECT_FALSE(backoff.Attempt("a"));
}

TEST(Backoff, RefundResetAndForgetting) {
    ManualClock clock;
    ratelimit::Backoff backoff(backoffOptions(), clock.fn());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(backoff.Attempt("a"));
    // The count goes from 3 back to 2, so one more attempt passes and the one after it is refused.
    backoff.Refund("a");
    EXPECT_FALSE(backoff.Attempt("a")) << "a refunded attempt gives its place back";
    EXPECT_TRUE(backoff.Attempt("a"));
    backoff.Reset("a");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(backoff.Attempt("a")) << "after a reset, " << i;
    EXPECT_TRUE(backoff.Attempt("a"));
    // Exactly forget_after since the last counted attempt is enough to bring all three free
    // attempts back.
    clock.now += hours(1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(backoff.Attempt("a")) << "after a quiet hour, " << i;
}

TEST(Backoff, ParallelAttemptsCannotSlipPastTheCount) {
    // This one runs on the default clock, so the threads have to finish within the first delay of
    // one second, after which a fourth attempt would be allowed.
    ratelimit::Backoff backoff(backoffOptions());
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            if (!backoff.Attempt("a")) ++allowed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 3);
}

TEST(Bucket, BurstThenOneRequestPerShareOfThePeriod) {
    ManualClock clock;
    // Four requests per four minutes means one comes back each minute, hence the wait of 60
    // seconds once the burst is spent.
    ratelimit::Bucket bucket({4, minutes(4), 100}, clock.fn());
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(bucket.Take("a")) << i;
    auto wait = bucket.Take("a");
    ASSERT_TRUE(wait);
    EXPECT_EQ(ratelimit::RetryAfterSeconds(*wait), 60);
    EXPECT_FALSE(bucket.Take("b"));
    // Half a share is not enough, and the refused call must not use it up: another 30 seconds
    // complete exactly one request.
    clock.now += seconds(30);
    EXPECT_TRUE(bucket.Take("a"));
    clock.now += seconds(30);
    EXPECT_FALSE(bucket.Take("a"));
    EXPECT_TRUE(bucket.Take("a"));
    // A long pause fills the bucket again, never beyond the burst.
    clock.now += hours(10);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(bucket.Take("a")) << i;
    EXPECT_TRUE(bucket.Take("a"));
}

TEST(Limits, ZeroMeansNoLimit) {
    ratelimit::Bucket bucket({0, minutes(1), 10});
    ratelimit::BackoffOptions o = backoffOptions();
    o.free_failures = 0;
    ratelimit::Backoff backoff(o);
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(bucket.Take("a"));
        EXPECT_FALSE(backoff.Attempt("a"));
    }
    // A switched-off limiter stores no entry for the keys it sees.
    EXPECT_EQ(bucket.Size(), 0u);
    EXPECT_EQ(backoff.Size(), 0u);
}

TEST(Limits, TheTableStaysWithinItsCapacityAndDropsTheLeastRecentlyUsedKey) {
    ManualClock clock;
    ratelimit::Bucket bucket({1, hours(1), 3}, clock.fn());
    EXPECT_FALSE(bucket.Take("a"));
    EXPECT_FALSE(bucket.Take("b"));
    EXPECT_FALSE(bucket.Take("c"));
    EXPECT_TRUE(bucket.Take("a"));  // "a" is now the most recent
    // The number at the end makes all 1000 keys distinct, so each call asks for a new entry.
    for (int i = 0; i < 1000; ++i) (void)bucket.Take(std::string(i % 7 + 1, 'x') + std::to_string(i));
    EXPECT_EQ(bucket.Size(), 3u);

    ratelimit::Bucket small({1, hours(1), 2}, clock.fn());
    EXPECT_FALSE(small.Take("a"));
    EXPECT_FALSE(small.Take("b"));
    // A refused call still counts as use, which makes "b" the oldest entry.
    EXPECT_TRUE(small.Take("a"));
    EXPECT_FALSE(small.Take("c"));  // drops "b", the least recently used
    EXPECT_TRUE(small.Take("a"));
    // The spent allowance of "b" went with its entry, so it starts again with a full bucket, while
    // "a" above is still refused.
    EXPECT_FALSE(small.Take("b"));
}

TEST(Limits, RetryAfterRoundsUp) {
    EXPECT_EQ(ratelimit::RetryAfterSeconds(nanoseconds(1)), 1);
    EXPECT_EQ(ratelimit::RetryAfterSeconds(seconds(2)), 2);
    EXPECT_EQ(ratelimit::RetryAfterSeconds(seconds(2) + nanoseconds(1)), 3);
    // Even a zero wait is reported as one second.
    EXPECT_EQ(ratelimit::RetryAfterSeconds(nanoseconds(0)), 1);
}

}  // namespace
