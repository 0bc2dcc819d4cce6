/*
 * Pins the JSON text of stats snapshots and instance views, key order included. The tests fill
 * plain structs, call to_json() and compare either the list of keys or the whole dump, so a
 * renamed, moved or missing key fails.
 */
#include "modes/frame/read_models.hpp"

#include <gtest/gtest.h>

namespace corvanta::frame {
namespace {

// An ordered_json iterates in insertion order, so this returns the keys as to_json() wrote them.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(StatsSnapshotTest, KeysInOrderForEachLayout) {
  StatsSnapshot s;
  s.counters.packets_in = 5;
  s.counters.session_timeouts = 2;
  s.active_streams = 1;
  const std::vector<std::string> common = {"packets_in",    "packets_out", "control_in",  "control_out",
                                           "voice_in",      "voice_out",   "active_streams", "stream_starts",
                                           "stream_ends",   "connects",    "disconnects", "session_timeouts",
                                           "parse_errors"};
  EXPECT_EQ(keys(s.to_json()), common);
  EXPECT_EQ(s.to_json()["packets_in"], 5);
  EXPECT_EQ(s.to_json()["session_timeouts"], 2);
  EXPECT_EQ(s.to_json()["active_streams"], 1);

  s.keys = StatsKeys::packet_data;
  auto m17 = common;
  // Index 6 is the place right after voice_out and before active_streams.
  m17.insert(m17.begin() + 6, {"packet_data_in", "packet_data_out"});
  EXPECT_EQ(keys(s.to_json()), m17);

  // Choosing this layout replaces the previous one: the packet data keys are gone again.
  s.keys = StatsKeys::auth_rejects;
  auto qelb = common;
  qelb.push_back("auth_rejects");
  EXPECT_EQ(keys(s.to_json()), qelb);
}

// The views need no more from an element type than a to_json().
struct Item {
  int n;
  nlohmann::ordered_json to_json() const { return {{"n", n}}; }
};

TEST(InstanceViewTest, WritesEmptyListsAsArrays) {
  InstanceView<Item, Item> v;
  v.instance = "alpha";
  v.runtime.listen.push_back({"listen_addr", "0.0.0.0:62031"});
  v.runtime.client_count = 0;
  // The name of the listen entry becomes a key of its own, and empty vectors must come out as []
  // and not as null.
  EXPECT_EQ(v.to_json().dump(),
            R"({"instance":"alpha","runtime":{"running":false,"listen_addr":"0.0.0.0:62031","client_count":0,)"
            R"("stats":{"packets_in":0,"packets_out":0,"control_in":0,"control_out":0,"voice_in":0,"voice_out":0,)"
            R"("active_streams":0,"stream_starts":0,"stream_ends":0,"connects":0,"disconnects":0,)"
            R"("session_timeouts":0,"parse_errors":0}},"clients":[],"streams":[]})");
  v.clients.push_back(Item{1});
  EXPECT_EQ(v.to_json()["clients"].dump(), R"([{"n":1}])");
  EXPECT_EQ(v.runtime.listen_address(), "0.0.0.0:62031");
  // A name that is not in the list gives an empty string, not an error.
  EXPECT_EQ(v.runtime.listen_address("dextra_listen"), "");
}

}  // namespace
}  // namespace corvanta::frame
