/*
 * Pins the text RenderMetrics produces for a scrape: family order, HELP and TYPE lines, labels and
 * number format. Small tests cover rendering without a provider, the rounding of the uptime and
 * the counting of instances. The last test renders with a FixedProvider, whose preset snapshots
 * flow into the per-mode blocks and whose call list shows the order in which the renderer asked
 * for them. Any change to a metric name, help text or position must be made here too, since the
 * complete output is compared.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvanta::metrics {
namespace {

// getline drops the newline and adds no empty entry after a final one, so the result cannot show
// whether the text ended in a newline. Only a comparison of the whole text checks that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets just the three fields named here and leaves the rest of the snapshot at its defaults.
InstanceSnapshot Instance(std::string mode, std::string name, InstanceState state) {
  InstanceSnapshot s;
  s.mode = std::move(mode);
  s.instance = std::move(name);
  s.state = state;
  return s;
}

// Gives fixed values per mode and records the order of the calls.
class FixedProvider final : public RuntimeMetricsProvider {
 public:
  // Both overrides append to this list, so it holds modes and the auth call in one sequence.
  std::vector<std::string> calls;
  // The transparent std::less<> lets find take the string_view of ModeMetrics directly, without
  // building a std::string for each lookup.
  std::map<std::string, ModeMetricsSnapshot, std::less<>> modes;
  AuthMetricsSnapshot auth;

  // The comma operator records the call first and then yields auth, which is returned as a copy.
  AuthMetricsSnapshot AuthMetrics(const Deadline&) override { return calls.push_back("auth"), auth; }
  // A mode missing from the map gets a default snapshot, which renders as a block of zeros. A test
  // therefore fills in only the modes it cares about.
  ModeMetricsSnapshot ModeMetrics(const Deadline&, std::string_view mode) override {
    calls.emplace_back(mode);
    auto it = modes.find(mode);
    return it == modes.end() ? ModeMetricsSnapshot{} : it->second;
  }
};

// With no provider there are no mode blocks and no login counters. With no instances either, the
// instance family still writes its HELP and TYPE lines, but no sample below them.
TEST(MetricsText, WithoutProviderEndsAfterTheInstanceFamily) {
  std::string text = RenderMetrics(12.0, "dev", {}, nullptr);
  EXPECT_EQ(text,
            "# HELP corvanta_uptime_seconds Uptime for the running process.\n"
            "# TYPE corvanta_uptime_seconds gauge\n"
            "corvanta_uptime_seconds 12\n"
            "# HELP corvanta_build_info Build metadata for the running process.\n"
            "# TYPE corvanta_build_info gauge\n"
            "corvanta_build_info{version=\"dev\"} 1\n"
            "# HELP corvanta_instances_total Number of tracked instances by state.\n"
            "# TYPE corvanta_instances_total gauge\n");
}

// The value goes to the nearest whole second, up or down: 59.7 gives 60, while 0.4 gives 0 and
// 3600.2 gives 3600.
TEST(MetricsText, UptimeIsRoundedToWholeSeconds) {
  struct Case {
    double seconds;
    const char* line;
  };
  for (const Case& c : {Case{59.7, "corvanta_uptime_seconds 60"}, Case{0.4, "corvanta_uptime_seconds 0"},
                        Case{3600.2, "corvanta_uptime_seconds 3600"}}) {
    auto lines = Lines(RenderMetrics(c.seconds, "dev", {}, nullptr));
    // Stops before lines[2] is read if the output is too short. Index 2 is the uptime sample,
    // after its HELP and TYPE lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.line) << c.seconds;
  }
}

// Instances are summed by state across modes: a dmr and a ysf instance together make running 2. A
// state that no instance is in gets no sample at all, not a zero.
TEST(MetricsText, InstancesAreCountedPerStateThatOccurs) {
  std::vector<InstanceSnapshot> instances = {
      Instance("dmr", "a", InstanceState::running),
      Instance("dmr", "b", InstanceState::disabled),
      Instance("ysf", "c", InstanceState::running),
  };
  auto lines = Lines(RenderMetrics(1, "dev", instances, nullptr));
  // Eight lines are fixed: three for uptime, three for build info and the HELP and TYPE of the
  // instance family. The two states that occur add one sample each, which makes 10.
  ASSERT_EQ(lines.size(), 10u);
  // Takes the samples after the eight fixed lines and sorts them, so this test does not depend on
  // the order in which states are written.
  std::vector<std::string> samples(lines.begin() + 8, lines.end());
  std::sort(samples.begin(), samples.end());
  EXPECT_EQ(samples, (std::vector<std::string>{"corvanta_instances_total{state=\"disabled\"} 1",
                                               "corvanta_instances_total{state=\"running\"} 2"}));
}

// Covers every family at once: dmr with its common counters set, m17 and qelb with only their
// extra ones, and the other modes all zero.
TEST(MetricsText, FullTextWithProvider) {
  FixedProvider p;
  ModeMetricsSnapshot& dmr = p.modes["dmr"];
  dmr.active_clients = 3;
  dmr.active_streams = 1;
  dmr.counters.packets_in = 100;
  dmr.counters.packets_out = 200;
  dmr.counters.control_in = 10;
  dmr.counters.control_out = 11;
  dmr.counters.voice_in = 90;
  dmr.counters.voice_out = 189;
  dmr.counters.stream_starts = 4;
  dmr.counters.stream_ends = 3;
  dmr.counters.connects = 5;
  dmr.counters.disconnects = 2;
  dmr.counters.parse_errors = 7;
  dmr.counters.session_timeouts = 1;
  // Counters of another mode's extra set never reach a block.
  dmr.counters.auth_rejects = 99;
  dmr.counters.packet_data_in = 99;
  p.modes["m17"].counters.packet_data_in = 8;
  p.modes["m17"].counters.packet_data_out = 16;
  // The largest 64-bit unsigned value. It must appear digit for digit, which would fail if
  // counters passed through a double or a signed type on the way out.
  p.modes["qelb"].counters.auth_rejects = 18446744073709551615ull;
  p.auth.failed_logins = 6;
  p.auth.throttled_logins = 2;

  std::string text = RenderMetrics(5, "1.2.3", {}, &p);
  // Each mode is asked for once, in the order its block appears in the text, and the login
  // counters come last. Modes absent from the map are asked for as well.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"dstar", "dmr", "m17", "nxdn", "p25", "ysf", "qelb", "auth"}));

  // Builds the block of a mode whose common counters are all zero. k is the part used in metric
  // names and label the one shown in help texts, as in "dstar" and "D-Star". Zero samples are
  // written out here, unlike for instance states.
  auto zero_block = [](std::string k, std::string label) {
    return "# HELP corvanta_" + k + "_active_clients Number of active " + label + " clients.\n" +
           "# TYPE corvanta_" + k + "_active_clients gauge\n" + "corvanta_" + k + "_active_clients 0\n" +
           "# HELP corvanta_" + k + "_active_streams Number of active " + label + " streams.\n" +
           "# TYPE corvanta_" + k + "_active_streams gauge\n" + "corvanta_" + k + "_active_streams 0\n" +
           "# HELP corvanta_" + k + "_packets_total Total " + label + " packets by direction.\n" +
           "# TYPE corvanta_" + k + "_packets_total counter\n" + "corvanta_" + k +
           "_packets_total{direction=\"in\"} 0\n" + "corvanta_" + k + "_packets_total{direction=\"out\"} 0\n" +
           "# HELP corvanta_" + k + "_control_packets_total Total " + label + " control packets by direction.\n" +
           "# TYPE corvanta_" + k + "_control_packets_total counter\n" + "corvanta_" + k +
           "_control_packets_total{direction=\"in\"} 0\n" + "corvanta_" + k +
           "_control_packets_total{direction=\"out\"} 0\n" + "# HELP corvanta_" + k + "_voice_frames_total Total " +
           label + " voice frames by direction.\n" + "# TYPE corvanta_" + k + "_voice_frames_total counter\n" +
           "corvanta_" + k + "_voice_frames_total{direction=\"in\"} 0\n" + "corvanta_" + k +
           "_voice_frames_total{direction=\"out\"} 0\n" + "# HELP corvanta_" + k + "_sessions_total " + label +
           " session lifecycle counters.\n" + "# TYPE corvanta_" + k + "_sessions_total counter\n" + "corvanta_" + k +
           "_sessions_total{event=\"connect\"} 0\n" + "corvanta_" + k + "_sessions_total{event=\"disconnect\"} 0\n" +
           "corvanta_" + k + "_sessions_total{event=\"timeout\"} 0\n" + "# HELP corvanta_" + k + "_streams_total " +
           label + " stream lifecycle counters.\n" + "# TYPE corvanta_" + k + "_streams_total counter\n" +
           "corvanta_" + k + "_streams_total{event=\"start\"} 0\n" + "corvanta_" + k +
           "_streams_total{event=\"end\"} 0\n" + "# HELP corvanta_" + k + "_parse_errors_total " + label +
           " parser reject count.\n" + "# TYPE corvanta_" + k + "_parse_errors_total counter\n" + "corvanta_" + k +
           "_parse_errors_total 0\n";
  };

  // Spelled out rather than built from a helper, so names and values can be read side by side. The
  // two directions of each family carry different numbers, such as 90 in and 189 out, so a swap
  // would show.
  const std::string dmr_block =
      "# HELP corvanta_dmr_active_clients Number of active DMR clients.\n"
      "# TYPE corvanta_dmr_active_clients gauge\n"
      "corvanta_dmr_active_clients 3\n"
      "# HELP corvanta_dmr_active_streams Number of active DMR streams.\n"
      "# TYPE corvanta_dmr_active_streams gauge\n"
      "corvanta_dmr_active_streams 1\n"
      "# HELP corvanta_dmr_packets_total Total DMR packets by direction.\n"
      "# TYPE corvanta_dmr_packets_total counter\n"
      "corvanta_dmr_packets_total{direction=\"in\"} 100\n"
      "corvanta_dmr_packets_total{direction=\"out\"} 200\n"
      "# HELP corvanta_dmr_control_packets_total Total DMR control packets by direction.\n"
      "# TYPE corvanta_dmr_control_packets_total counter\n"
      "corvanta_dmr_control_packets_total{direction=\"in\"} 10\n"
      "corvanta_dmr_control_packets_total{direction=\"out\"} 11\n"
      "# HELP corvanta_dmr_voice_frames_total Total DMR voice frames by direction.\n"
      "# TYPE corvanta_dmr_voice_frames_total counter\n"
      "corvanta_dmr_voice_frames_total{direction=\"in\"} 90\n"
      "corvanta_dmr_voice_frames_total{direction=\"out\"} 189\n"
      "# HELP corvanta_dmr_sessions_total DMR session lifecycle counters.\n"
      "# TYPE corvanta_dmr_sessions_total counter\n"
      "corvanta_dmr_sessions_total{event=\"connect\"} 5\n"
      "corvanta_dmr_sessions_total{event=\"disconnect\"} 2\n"
      "corvanta_dmr_sessions_total{event=\"timeout\"} 1\n"
      "# HELP corvanta_dmr_streams_total DMR stream lifecycle counters.\n"
      "# TYPE corvanta_dmr_streams_total counter\n"
      "corvanta_dmr_streams_total{event=\"start\"} 4\n"
      "corvanta_dmr_streams_total{event=\"end\"} 3\n"
      "# HELP corvanta_dmr_parse_errors_total DMR parser reject count.\n"
      "# TYPE corvanta_dmr_parse_errors_total counter\n"
      "corvanta_dmr_parse_errors_total 7\n";

  // The extra families follow directly after the block of their own mode: packet data after m17,
  // auth rejects after qelb. The 99s put into the dmr snapshot must not turn up anywhere. The
  // leading std::string makes the + signs join strings, since two literals cannot be added.
  const std::string expected =
      std::string("# HELP corvanta_uptime_seconds Uptime for the running process.\n"
                  "# TYPE corvanta_uptime_seconds gauge\n"
                  "corvanta_uptime_seconds 5\n"
                  "# HELP corvanta_build_info Build metadata for the running process.\n"
                  "# TYPE corvanta_build_info gauge\n"
                  "corvanta_build_info{version=\"1.2.3\"} 1\n"
                  "# HELP corvanta_instances_total Number of tracked instances by state.\n"
                  "# TYPE corvanta_instances_total gauge\n") +
      zero_block("dstar", "D-Star") + dmr_block + zero_block("m17", "M17") +
      "# HELP corvanta_m17_packet_data_frames_total Total M17 packet-mode (M17P) data frames by direction.\n"
      "# TYPE corvanta_m17_packet_data_frames_total counter\n"
      "corvanta_m17_packet_data_frames_total{direction=\"in\"} 8\n"
      "corvanta_m17_packet_data_frames_total{direction=\"out\"} 16\n" +
      zero_block("nxdn", "NXDN") + zero_block("p25", "P25") + zero_block("ysf", "YSF") + zero_block("qelb", "QELB") +
      "# HELP corvanta_qelb_auth_rejects_total QELB auth rejection count.\n"
      "# TYPE corvanta_qelb_auth_rejects_total counter\n"
      "corvanta_qelb_auth_rejects_total 18446744073709551615\n"
      "# HELP corvanta_admin_login_attempts_total Total admin login attempts by result.\n"
      "# TYPE corvanta_admin_login_attempts_total counter\n"
      "corvanta_admin_login_attempts_total{result=\"failed\"} 6\n"
      "corvanta_admin_login_attempts_total{result=\"throttled\"} 2\n";

  // Line by line first, so a difference points at its line.
  auto got = Lines(text), want = Lines(expected);
  // The loop ends at the shorter text, so neither vector is read past its end, and ASSERT_EQ stops
  // at the first difference instead of reporting every shifted line after it. The printed number
  // counts from 1.
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
  EXPECT_EQ(got.size(), want.size());
  // Still needed after the line comparison, because Lines hides a missing final newline.
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace corvanta::metrics
