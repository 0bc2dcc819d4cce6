/*
 * Checks a limiter that admits a fixed number of records per window and counts the rest. The times
 * are passed in, so no clock is needed. The count is handed over once, by admit() or
 * take_left_out(), whichever asks first after the window.
 */
#include "modes/frame/record_limiter.hpp"

#include <gtest/gtest.h>

namespace corvanta::frame {
namespace {

using namespace std::chrono_literals;

TEST(RecordLimiterTest, WritesAFewPerWindowAndReportsTheRestOnce) {
  RecordLimiter limiter(3, 1s);
  const SteadyTime t0{};
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    auto v = limiter.admit(t0 + std::chrono::microseconds(i));
    EXPECT_EQ(v.left_out, 0u);
    written += v.write;
  }
  // All 1000 calls fall within the first millisecond, so one window sees them all: 3 are written
  // and 997 left out.
  EXPECT_EQ(written, 3);
  EXPECT_EQ(limiter.take_left_out(t0 + 500ms), 0u) << "the window is not over yet";

  // The first record of the next window carries the count of the one before, once.
  auto v = limiter.admit(t0 + 1s);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(v.left_out, 997u);
  v = limiter.admit(t0 + 1s + 1ms);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(v.left_out, 0u);
}

TEST(RecordLimiterTest, ABurstThatStopsIsReportedAtTheNextTick) {
  RecordLimiter limiter(1, 1s);
  const SteadyTime t0{};
  EXPECT_TRUE(limiter.admit(t0).write);
  EXPECT_FALSE(limiter.admit(t0 + 1ms).write);
  EXPECT_FALSE(limiter.admit(t0 + 2ms).write);
  EXPECT_EQ(limiter.take_left_out(t0 + 10s), 2u);
  EXPECT_EQ(limiter.take_left_out(t0 + 20s), 0u);
  auto v = limiter.admit(t0 + 21s);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(v.left_out, 0u) << "already reported";
}

}  // namespace
}  // namespace corvanta::frame
