#include "core/memory_return.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta {
namespace {

using namespace std::chrono_literals;

// The pass that gives what ended work freed back, poll by poll on a ManualClock (settle 1 s,
// pause 5 s): none before anything has ended; a pass for the endings counted at least a second
// before it, at most one per pause, and always one more for endings that the last pass did not
// cover, also for an ending counted right after a pass.
TEST(MemoryReturnTest, PassesForEndingsASecondOldAtMostOncePerPauseUntilTheLastIsCovered) {
  struct Step {
    std::string what;
    int ended;                       // pieces of work that end before the poll
    std::chrono::milliseconds wait;  // the clock moves this much before the poll
    bool pass;                       // whether the poll makes a pass
  };
  const std::vector<Step> steps = {
      {"nothing has ended yet", 0, 0ms, false},
      {"nothing has ended, much later", 0, 60000ms, false},
      {"an ending is seen", 1, 0ms, false},
      {"less than the settle time after it", 0, 999ms, false},
      {"settled: given back", 0, 1ms, true},
      {"nothing since", 0, 10000ms, false},
      {"a burst", 1000, 0ms, false},
      {"it goes on", 1000, 500ms, false},
      {"a second after its start its first part is given back", 1000, 500ms, true},
      {"the rest has settled, but within the pause", 0, 1000ms, false},
      {"the pause is over: the rest is given back", 0, 4000ms, true},
      {"an ending counted right after the pass (a thread's own teardown)", 1, 0ms, false},
      {"settled, but within the pause", 0, 1000ms, false},
      {"the pause is over: given back", 0, 4000ms, true},
      {"and only once", 0, 60000ms, false},
  };
  ManualClock clock;
  int passes = 0;
  MemoryReturn memory([&] { ++passes; }, MemoryReturnTiming{1s, 5s});
  int expected = 0;
  for (const Step& s : steps) {
    for (int i = 0; i < s.ended; ++i) memory.ended();
    clock.advance(s.wait);
    EXPECT_EQ(memory.poll(clock.steady_now()), s.pass) << s.what;
    expected += s.pass ? 1 : 0;
    EXPECT_EQ(passes, expected) << s.what;
    EXPECT_EQ(memory.passes(), static_cast<std::uint64_t>(expected)) << s.what;
  }

  // Work that never stops ending (one ending per half second, polled after each) gets a pass
  // once its first ending is a second old, then one per pause.
  std::vector<int> passes_at;  // in half seconds
  for (int i = 1; i <= 40; ++i) {
    memory.ended();
    clock.advance(500ms);
    if (memory.poll(clock.steady_now())) passes_at.push_back(i);
  }
  EXPECT_EQ(passes_at, (std::vector<int>{3, 13, 23, 33}));
}

}  // namespace
}  // namespace corvanta
