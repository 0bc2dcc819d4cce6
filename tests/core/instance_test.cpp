/*
 * Checks the text and JSON forms of instance states and snapshots.
 */
#include <gtest/gtest.h>

#include "core/instance.hpp"

namespace corvanta {
namespace {

// Parsing reports no error: unknown text gives stopped. The comparison is exact, so a capital
// letter or a leading blank already makes a text unknown.
TEST(InstanceState, ParseKnowsExactlySixTexts) {
  EXPECT_EQ(ParseInstanceState("running"), InstanceState::running);
  EXPECT_EQ(ParseInstanceState("failed"), InstanceState::failed);
  EXPECT_EQ(ParseInstanceState("stopping"), InstanceState::stopping);
  EXPECT_EQ(ParseInstanceState("Running"), InstanceState::stopped);
  EXPECT_EQ(ParseInstanceState(" running"), InstanceState::stopped);
  EXPECT_EQ(ParseInstanceState("paused"), InstanceState::stopped);
}

TEST(InstanceSnapshot, JsonLeavesOutEmptyReasonAndAbsentTime) {
  InstanceSnapshot s{"dmr", "main", InstanceState::running, "", std::nullopt};
  EXPECT_EQ(s.to_json().dump(), R"({"mode":"dmr","instance":"main","state":"running"})");
  s.reason = "started";
  EXPECT_EQ(s.to_json().dump(), R"({"mode":"dmr","instance":"main","state":"running","reason":"started"})");
  // A default time is still a value, so the key must appear. Only an absent time leaves it out.
  s.changed_at = WallTime{};
  EXPECT_TRUE(s.to_json().contains("changed_at"));
}

}  // namespace
}  // namespace corvanta
