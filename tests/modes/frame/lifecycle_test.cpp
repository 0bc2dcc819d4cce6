/*
 * Takes a Lifecycle through start, stop, failure and restart, with real threads as workers.
 * start() calls open and then hands launch a Run token, and the run lasts as long as some copy of
 * that token is held. So running() and the result of stop() depend on when the workers let go, not
 * on the stop request alone. Each test therefore decides where the token lives: in a thread, in
 * two threads, or nowhere.
 */
#include "modes/frame/lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvanta::frame {
namespace {

using namespace std::chrono_literals;

TEST(LifecycleTest, StartTwiceOpensOnceAndStopEndsTheRun) {
  Lifecycle lc("test");
  std::atomic<int> opens = 0;
  std::thread worker;
  auto open = [&]() -> Status {
    ++opens;
    return {};
  };
  auto launch = [&](Lifecycle::Run run) -> Status {
    // The token moves into the thread's closure, so it is released when the thread finishes and
    // stop() can then return.
    worker = std::thread([run = std::move(run)]() mutable {
      while (!run.stop_requested()) std::this_thread::sleep_for(5ms);
    });
    return {};
  };
  EXPECT_FALSE(lc.running());
  ASSERT_TRUE(lc.start(open, launch));
  ASSERT_TRUE(lc.start(open, launch));
  // The second start must skip launch as well as open: assigning to a std::thread that is still
  // joinable would terminate the program.
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(lc.running());
  ASSERT_TRUE(lc.stop());
  EXPECT_FALSE(lc.running());
  // stop() waits for the token, not for the thread object, which must still be joined before it is
  // assigned again or destroyed.
  worker.join();
  EXPECT_TRUE(lc.stop());  // stopped: no error

  // A stopped lifecycle starts again.
  ASSERT_TRUE(lc.start(open, launch));
  EXPECT_EQ(opens, 2);
  ASSERT_TRUE(lc.stop());
  worker.join();
}

TEST(LifecycleTest, OpenFailureLeavesItStopped) {
  Lifecycle lc("test");
  bool launched = false;
  auto st = lc.start([] { return Status(fail("listen test udp \"x\": boom")); },
                     [&](Lifecycle::Run) { launched = true; return Status(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen test udp \"x\": boom");
  EXPECT_FALSE(launched);
  EXPECT_FALSE(lc.running());
  EXPECT_TRUE(lc.stop());
}

TEST(LifecycleTest, LaunchFailureIsReportedAndLeavesItStopped) {
  Lifecycle lc("test");
  // The launch drops its run token without starting a worker, as a failed thread creation does.
  auto st = lc.start([] { return Status(); },
                     [](Lifecycle::Run) { return Status(fail("start test runtime worker: no threads")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start test runtime worker: no threads");
  EXPECT_FALSE(lc.running());
  EXPECT_TRUE(lc.stop());
  // And it can be started again.
  ASSERT_TRUE(lc.start([] { return Status(); }, [](Lifecycle::Run) { return Status(); }));
  EXPECT_FALSE(lc.running());  // the token was dropped at once: the run is already over
}

TEST(LifecycleTest, StopTimesOutWhileAWorkerLingersAndTheRunEndsWithIt) {
  Lifecycle lc("test");
  std::atomic<bool> release = false;
  std::thread worker;
  ASSERT_TRUE(lc.start([] { return Status(); },
                       [&](Lifecycle::Run run) -> Status {
                         worker = std::thread([&release, run = std::move(run)]() mutable {
                           while (!release) std::this_thread::sleep_for(2ms);
                         });
                         return {};
                       }));
  // The worker watches only `release` and ignores the stop request, so this wait has to run out.
  auto st = lc.stop(50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timeout waiting for test runtime shutdown");
  EXPECT_TRUE(lc.running());
  // Still running: start is a no-op.
  int opens = 0;
  EXPECT_TRUE(lc.start([&] { ++opens; return Status(); }, [](Lifecycle::Run) { return Status(); }));
  EXPECT_EQ(opens, 0);

  release = true;
  // The stop that timed out did not abandon the run. A second call waits for the same worker and
  // succeeds once it lets go.
  EXPECT_TRUE(lc.stop(2s));
  EXPECT_FALSE(lc.running());
  worker.join();
}

TEST(LifecycleTest, TheRunEndsWhenItsLastWorkerLetsGo) {
  Lifecycle lc("test");
  std::thread a, b;
  std::atomic<bool> a_done = false;
  std::atomic<bool> release_b = false;
  ASSERT_TRUE(lc.start([] { return Status(); },
                       [&](Lifecycle::Run run) -> Status {
                         // Copied before the move below, so that each thread owns a token of its
                         // own.
                         Lifecycle::Run copy = run;
                         a = std::thread([&a_done, run = std::move(run)]() mutable {
                           while (!run.stop_requested()) std::this_thread::sleep_for(2ms);
                           a_done = true;
                         });
                         b = std::thread([&release_b, run = std::move(copy)]() mutable {
                           while (!release_b) std::this_thread::sleep_for(2ms);
                         });
                         return {};
                       }));
  // Only asks and does not wait. The first worker obeys and can be joined, while the second
  // ignores the request and its copy alone keeps the run alive.
  lc.request_stop();
  a.join();
  EXPECT_TRUE(a_done);
  EXPECT_TRUE(lc.running());
  release_b = true;
  EXPECT_TRUE(lc.stop(2s));
  EXPECT_FALSE(lc.running());
  b.join();
}

}  // namespace
}  // namespace corvanta::frame
