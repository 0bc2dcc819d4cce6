/*
 * Exercises the Supervisor, which keeps a state, a reason and a change time for each pair of mode
 * and instance. A table drives the operations from each listed starting state and checks the
 * returned snapshot as well as the stored one. The other tests cover overwriting, exact keys,
 * sorted listing, removal and use from several threads. A ManualClock moves only when a test
 * advances it, so change times can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

enum class Op { start, stop, restart, enable, disable, unregister };

// Gives the label used in the trace of a table row.
const char* name(Op op) {
  switch (op) {
    case Op::start: return "Start";
    case Op::stop: return "Stop";
    case Op::restart: return "Restart";
    case Op::enable: return "Enable";
    case Op::disable: return "Disable";
    case Op::unregister: return "Unregister";
  }
  // The switch has no default, so a compiler can warn when a new Op is not handled. This return
  // covers values outside the enumeration.
  return "?";
}

// Turns an Op into the matching member call, so that one loop can run the whole table.
Result<InstanceSnapshot> apply(Supervisor& s, Op op, std::string_view mode, std::string_view inst) {
  switch (op) {
    case Op::start: return s.Start(mode, inst);
    case Op::stop: return s.Stop(mode, inst);
    case Op::restart: return s.Restart(mode, inst);
    case Op::enable: return s.Enable(mode, inst);
    case Op::disable: return s.Disable(mode, inst);
    case Op::unregister: return s.Unregister(mode, inst);
  }
  return fail("unreachable");
}

// One row of the transition table: an operation on an entry in a given state (or on no entry).
struct Transition {
  Op op;
  std::optional<InstanceState> from;  // nullopt: no entry
  std::string error = {};             // empty: success
  // This and the fields below are checked only when error is empty; rows for refusals leave them
  // at their defaults.
  InstanceState to = InstanceState::stopped;
  std::string reason = {};
  bool stamped = true;  // a successful result carries a fresh time
};

TEST(Supervisor, TransitionTable) {
  const auto R = InstanceState::running;
  const auto S = InstanceState::stopped;
  const auto D = InstanceState::disabled;
  const auto F = InstanceState::failed;
  // Repeating Start, Stop or Disable in the state it leads to succeeds and stamps a new time.
  // Enable changes only a disabled entry, which becomes stopped and not running; otherwise the old
  // reason "was-set" and the old time stay. Unregister returns the entry as it was before its
  // removal.
  const std::vector<Transition> table = {
      {Op::start, std::nullopt, "instance not found"},
      {Op::start, D, "cannot start disabled instance"},
      {Op::start, S, "", R, "started"},
      {Op::start, R, "", R, "started"},
      {Op::start, F, "", R, "started"},
      {Op::stop, std::nullopt, "instance not found"},
      {Op::stop, D, "instance is disabled"},
      {Op::stop, R, "", S, "stopped"},
      {Op::stop, S, "", S, "stopped"},
      {Op::stop, F, "", S, "stopped"},
      {Op::restart, std::nullopt, "instance not found"},
      {Op::restart, D, "instance is disabled"},
      {Op::restart, S, "", R, "restarted"},
      {Op::restart, R, "", R, "restarted"},
      {Op::restart, F, "", R, "restarted"},
      {Op::enable, std::nullopt, "instance not found"},
      {Op::enable, D, "", S, "enabled"},
      {Op::enable, R, "", R, "was-set", false},
      {Op::enable, F, "", F, "was-set", false},
      {Op::disable, std::nullopt, "instance not found"},
      {Op::disable, D, "", D, "disabled"},
      {Op::disable, R, "", D, "disabled"},
      {Op::disable, S, "", D, "disabled"},
      {Op::unregister, std::nullopt, "instance not found"},
      {Op::unregister, D, "", D, "was-set", false},
      {Op::unregister, R, "", R, "was-set", false},
  };

  for (const auto& row : table) {
    SCOPED_TRACE(std::string(name(row.op)) + " from " +
                 (row.from ? std::string(to_string(*row.from)) : std::string("absent")));
    ManualClock clock;
    Supervisor sup(clock);
    // The marker reason "was-set" shows afterwards whether an operation replaced the reason or
    // kept it. Rows without a starting state leave the supervisor empty.
    if (row.from) sup.SetState("dmr", "main", *row.from, "was-set");
    const auto before = sup.Get("dmr", "main");
    // Without this step a fresh stamp would equal the old one, and the check of stamped could not
    // tell them apart.
    clock.advance(5s);

    auto got = apply(sup, row.op, "dmr", "main");
    if (!row.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.error);
      // A refusal changes nothing.
      auto after = sup.Get("dmr", "main");
      // Also covers the absent case: a refused operation must not create an entry.
      ASSERT_EQ(after.has_value(), before.has_value());
      if (after) {
        EXPECT_EQ(after->state, before->state);
        EXPECT_EQ(after->reason, before->reason);
        EXPECT_EQ(after->changed_at, before->changed_at);
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->mode, "dmr");
    EXPECT_EQ(got->instance, "main");
    EXPECT_EQ(got->state, row.to);
    EXPECT_EQ(got->reason, row.reason);
    ASSERT_TRUE(got->changed_at.has_value());
    // A stamped row expects the time after the advance, and the others the time recorded when the
    // state was set.
    EXPECT_EQ(*got->changed_at, row.stamped ? clock.wall_now() : *before->changed_at);

    auto stored = sup.Get("dmr", "main");
    if (row.op == Op::unregister) {
      // The call returned a snapshot, but the entry itself must be gone.
      EXPECT_FALSE(stored.has_value());
    } else {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->state, got->state);
      EXPECT_EQ(stored->reason, got->reason);
      EXPECT_EQ(stored->changed_at, got->changed_at);
    }
  }
}

TEST(Supervisor, RegisterAndSetStateOverwriteAndStamp) {
  ManualClock clock;
  Supervisor sup(clock);
  EXPECT_FALSE(sup.Get("dmr", "main").has_value());

  sup.SetState("dmr", "main", InstanceState::failed, "listen dmr udp: address in use");
  auto failed = sup.Get("dmr", "main");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "listen dmr udp: address in use");
  EXPECT_EQ(failed->changed_at, clock.wall_now());

  // Registering again clears the reason, so the JSON form loses its "reason" key.
  clock.advance(1s);
  // Register on an existing key overwrites it and does not fail, so a caller can lose a recorded
  // failure this way.
  sup.Register("dmr", "main", InstanceState::stopped);
  auto reg = sup.Get("dmr", "main");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->state, InstanceState::stopped);
  EXPECT_EQ(reg->reason, "");
  EXPECT_EQ(reg->changed_at, clock.wall_now());
  EXPECT_FALSE(reg->to_json().contains("reason"));
  EXPECT_TRUE(reg->to_json().contains("changed_at"));

  // A copy handed out earlier does not follow later changes.
  EXPECT_EQ(failed->state, InstanceState::failed);
}

TEST(Supervisor, KeysAreExactAndListIsSortedByModeThenName) {
  Supervisor sup;
  // Registered out of order on purpose, so that the sorted list below cannot come from insertion
  // order. "A" sorts before "b".
  sup.Register("dstar", "a", InstanceState::stopped);
  sup.Register("dmr", "b", InstanceState::running);
  sup.Register("dmr", "A", InstanceState::disabled);
  EXPECT_FALSE(sup.Get("dmr", "a").has_value());   // letter case counts
  EXPECT_FALSE(sup.Get("dmr", " b").has_value());  // nothing is trimmed
  EXPECT_FALSE(sup.Get("DMR", "b").has_value());

  auto list = sup.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].mode + "/" + list[0].instance, "dmr/A");
  EXPECT_EQ(list[1].mode + "/" + list[1].instance, "dmr/b");
  EXPECT_EQ(list[2].mode + "/" + list[2].instance, "dstar/a");

  EXPECT_TRUE(Supervisor().List().empty());
}

TEST(Supervisor, UnregisterTwiceFailsTheSecondTime) {
  Supervisor sup;
  sup.Register("ysf", "room", InstanceState::running);
  auto first = sup.Unregister("ysf", "room");
  ASSERT_TRUE(first);
  // The snapshot shows the state before removal; a running entry can be removed without being
  // stopped first.
  EXPECT_EQ(first->state, InstanceState::running);
  auto second = sup.Unregister("ysf", "room");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "instance not found");
  EXPECT_TRUE(sup.List().empty());
}

// Readers and writers from many threads at once; run under the sanitizers this catches a
// missing or wrong lock.
TEST(Supervisor, ConcurrentUseKeepsEveryEntryConsistent) {
  // Declared before the threads, so it is destroyed after them and outlives their use of it even
  // if the test returns early.
  Supervisor sup;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The number is captured by value because the loop variable changes while the threads run.
    // Each thread writes its own entry, but all of them read "i0" and the full list, so reads
    // overlap with writes of other threads.
    threads.emplace_back([&sup, t] {
      const std::string inst = "i" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r) {
        sup.Register("m17", inst, InstanceState::stopped);
        (void)sup.Start("m17", inst);
        (void)sup.Get("m17", "i0");
        (void)sup.Disable("m17", inst);
        (void)sup.Enable("m17", inst);
        for (const auto& s : sup.List()) {
          // A failed ASSERT returns only from this lambda, so it ends one thread's work and not
          // the test.
          ASSERT_EQ(s.mode, "m17");
        }
      }
    });
  }
  // Destroying a jthread joins it, so no writer is left when the final list is taken.
  threads.clear();
  auto list = sup.List();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads));
  for (const auto& s : list) {
    // Each round ends with Disable and then Enable, which leads from disabled to stopped with the
    // reason "enabled". After the last round the six entries must therefore all look alike,
    // however the threads interleaved.
    EXPECT_EQ(s.state, InstanceState::stopped);
    EXPECT_EQ(s.reason, "enabled");
  }
}

}  // namespace
}  // namespace corvanta
