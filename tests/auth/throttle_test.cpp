/*
 * Tests the table that counts failed logins per key and makes further attempts wait. Key joins the
 * folded name and the source, RecordFailure counts and drops stale entries, IsThrottled checks the
 * wait, and Clear forgets a key. A ManualClock supplies the time, so limits are tested to the
 * millisecond without sleeping.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "auth/throttle.hpp"

namespace corvanta::auth {
namespace {

using std::chrono::seconds;

TEST(AuthThrottle, BackoffGrowsFromTheFourthFailureAndIsCapped) {
  // From the fourth failure on the wait is 2 * (count - 3) seconds, capped at 30: 17 failures give
  // 28, 18 give 30. The last row checks that a huge count stays at the cap.
  const std::vector<std::pair<int, int>> table = {{0, 0}, {1, 0}, {3, 0},  {4, 2},  {5, 4},
                                                  {6, 6}, {17, 28}, {18, 30}, {100, 30}, {1 << 30, 30}};
  for (auto [count, want] : table) EXPECT_EQ(LoginThrottle::Backoff(count), seconds(want)) << count;
}

TEST(AuthThrottle, KeyFoldsNameAndTrimsSource) {
  EXPECT_EQ(LoginThrottle::Key("  Alice ", " 10.0.0.1 "), "alice|10.0.0.1");
}

TEST(AuthThrottle, ThresholdsWaitAndReset) {
  // Declared before the throttle, which follows its later advances, so the clock is also destroyed
  // after it.
  ManualClock clock;
  LoginThrottle t(clock);
  const std::string key = "alice|10.0.0.1";
  for (int i = 0; i < 3; ++i) t.RecordFailure(key);
  EXPECT_FALSE(t.IsThrottled(key)) << "three failures bring no delay";

  t.RecordFailure(key);  // 4th: 2 s
  EXPECT_TRUE(t.IsThrottled(key));
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(t.IsThrottled(key));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(t.IsThrottled(key));

  // The count outlives an elapsed wait: this failure is the fifth, not a new first, and its 4 s
  // run from now.
  t.RecordFailure(key);  // 5th: 4 s
  clock.advance(seconds(3));
  EXPECT_TRUE(t.IsThrottled(key));
  EXPECT_FALSE(t.IsThrottled("alice|10.0.0.2")) << "another source is not throttled";

  t.Clear(key);
  EXPECT_FALSE(t.IsThrottled(key));
  EXPECT_EQ(t.Failures(key), 0);
}

TEST(AuthThrottle, EntriesOlderThanFifteenMinutesAreForgottenAtTheNextFailure) {
  ManualClock clock;
  LoginThrottle t(clock);
  for (int i = 0; i < 5; ++i) t.RecordFailure("a|x");
  t.RecordFailure("b|x");
  clock.advance(std::chrono::minutes(15));
  t.RecordFailure("b|x");
  EXPECT_EQ(t.Failures("a|x"), 5) << "exactly 15 minutes is not more than 15 minutes";
  clock.advance(std::chrono::minutes(1));
  t.RecordFailure("a|x");
  EXPECT_EQ(t.Failures("a|x"), 1) << "a failure 16 minutes later starts again at one";
  EXPECT_EQ(t.Failures("b|x"), 2);
  clock.advance(std::chrono::minutes(16));
  t.RecordFailure("c|x");
  // At 32 minutes the last failure of "a|x" is 16 minutes old and that of "b|x" 17, so recording
  // "c|x" drops both.
  EXPECT_EQ(t.Size(), 1u);
}

TEST(AuthThrottle, ConcurrentRequestThreadsLoseNoFailure) {
  // Every request thread of a listener checks and records at once; the table is shared.
  ManualClock clock;
  LoginThrottle t(clock);
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      const std::string own = "user" + std::to_string(n) + "|10.0.0.1";
      for (int i = 0; i < kRounds; ++i) {
        (void)t.IsThrottled("shared|10.0.0.1");
        t.RecordFailure("shared|10.0.0.1");
        t.RecordFailure(own);
        // Clears at rounds 49, 99 and so on up to 399, the last one, so each thread's own key must
        // end at 0.
        if (i % 50 == 49) t.Clear(own);
        (void)t.Size();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 400 rounds make 3200; a lost update would leave fewer.
  EXPECT_EQ(t.Failures("shared|10.0.0.1"), kThreads * kRounds);
  EXPECT_TRUE(t.IsThrottled("shared|10.0.0.1"));
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(t.Failures("user" + std::to_string(n) + "|10.0.0.1"), 0);
}

TEST(AuthThrottle, LongNamesAreThrottledWithoutHoldingTheirText) {
  // A client chooses the user name, up to the request body cap; failed logins with fresh long
  // names must not pile up megabytes in the table.
  ManualClock clock;
  LoginThrottle t(clock);
  const std::string big(1 << 20, 'n');
  for (int i = 0; i < 50; ++i) t.RecordFailure(LoginThrottle::Key(std::to_string(i) + big, "10.0.0.1"));
  EXPECT_EQ(t.Size(), 50u) << "distinct long names stay distinct keys";
  // The 50 names hold over 50 MiB of text, so this bound fails if keys are stored in full.
  EXPECT_LE(t.KeyBytes(), 50 * LoginThrottle::kMaxStoredKeyBytes);

  // A long key is throttled, counted and cleared like any other.
  const std::string key = LoginThrottle::Key("x" + big, "10.0.0.1");
  for (int i = 0; i < 4; ++i) t.RecordFailure(key);
  EXPECT_EQ(t.Failures(key), 4);
  EXPECT_TRUE(t.IsThrottled(key));
  EXPECT_FALSE(t.IsThrottled(LoginThrottle::Key("y" + big, "10.0.0.1")));
  t.Clear(key);
  EXPECT_EQ(t.Failures(key), 0);

  // A key at the bound is held as it is.
  const std::string edge(LoginThrottle::kMaxStoredKeyBytes, 'e');
  t.RecordFailure(edge);
  EXPECT_EQ(t.Failures(edge), 1);
}

}  // namespace
}  // namespace corvanta::auth
