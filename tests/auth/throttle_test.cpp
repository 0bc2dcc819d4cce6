#include <gtest/gtest.h>

#include "auth/throttle.hpp"

namespace corvanta::auth {
namespace {

using std::chrono::seconds;

TEST(AuthThrottle, BackoffGrowsFromTheFourthFailureAndIsCapped) {
  const std::vector<std::pair<int, int>> table = {{0, 0}, {1, 0}, {3, 0},  {4, 2},  {5, 4},
                                                  {6, 6}, {17, 28}, {18, 30}, {100, 30}, {1 << 30, 30}};
  for (auto [count, want] : table) EXPECT_EQ(LoginThrottle::Backoff(count), seconds(want)) << count;
}

TEST(AuthThrottle, KeyFoldsNameAndTrimsSource) {
  EXPECT_EQ(LoginThrottle::Key("  Alice ", " 10.0.0.1 "), "alice|10.0.0.1");
}

TEST(AuthThrottle, ThresholdsWaitAndReset) {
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
  EXPECT_EQ(t.Size(), 1u);
}

}  // namespace
}  // namespace corvanta::auth
