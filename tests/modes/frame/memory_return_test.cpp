#include "modes/frame/memory_return.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::frame {
namespace {

using namespace std::chrono_literals;

// The pass that gives ended connections' memory back, step by step on a ManualClock: none
// before anything has ended, one per pause however many end, and always one after the last
// ending of a burst once the pause is over.
TEST(MemoryReturnTest, PassesAfterConnectionsEndAtMostOncePerPause) {
  struct Step {
    std::string what;
    int ended;                      // connections that end before the poll
    std::chrono::milliseconds wait;  // the clock moves this much before the poll
    bool pass;                      // whether the poll makes a pass
  };
  const std::vector<Step> steps = {
      {"nothing has ended yet", 0, 0ms, false},
      {"nothing has ended, much later", 0, 60000ms, false},
      {"the first ending is given back at once", 1, 0ms, true},
      {"no ending since", 0, 1000ms, false},
      {"a burst a second after a pass waits", 1000, 0ms, false},
      {"still within the pause", 0, 999ms, false},
      {"the pause is over: the burst is given back", 0, 1ms, true},
      {"a burst ending across the pause", 500, 1000ms, false},
      {"the rest of it", 500, 999ms, false},
      {"its last ending is given back once the pause is over", 0, 1ms, true},
      {"and only once", 0, 1ms, false},
      {"one ending long after", 1, 30000ms, true},
  };
  ManualClock clock;
  int passes = 0;
  MemoryReturn memory([&] { ++passes; }, 2s);
  int expected = 0;
  for (const Step& s : steps) {
    for (int i = 0; i < s.ended; ++i) memory.connection_ended();
    clock.advance(s.wait);
    EXPECT_EQ(memory.poll(clock.steady_now()), s.pass) << s.what;
    expected += s.pass ? 1 : 0;
    EXPECT_EQ(passes, expected) << s.what;
  }
}

}  // namespace
}  // namespace corvanta::frame
