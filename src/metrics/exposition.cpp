#include "metrics/exposition.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <type_traits>
#include <utility>

namespace corvanta::metrics {

namespace {

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  out.append(buf, static_cast<std::size_t>(n));
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%" PRId64, v);
  out.append(buf, static_cast<std::size_t>(n));
}

// "# HELP corvanta_<key>_<family> <before><label><after>\n# TYPE corvanta_<key>_<family> <type>\n"
void family_head(std::string& out, std::string_view key, std::string_view family, std::string_view help_before,
                 std::string_view label, std::string_view help_after, std::string_view type) {
  out.append("# HELP corvanta_").append(key).append("_").append(family).append(" ");
  out.append(help_before).append(label).append(help_after).append("\n");
  out.append("# TYPE corvanta_").append(key).append("_").append(family).append(" ").append(type).append("\n");
}

// "corvanta_<key>_<family>[{<labels>}] <value>\n"
template <class V>
void sample(std::string& out, std::string_view key, std::string_view family, std::string_view labels, V value) {
  out.append("corvanta_").append(key).append("_").append(family);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ");
  if constexpr (std::is_signed_v<V>) {
    append_int(out, value);
  } else {
    append_uint(out, value);
  }
  out.append("\n");
}

}  // namespace

void writeModeMetrics(std::string& out, std::string_view k, std::string_view label, const ModeMetricsSnapshot& m) {
  family_head(out, k, "active_clients", "Number of active ", label, " clients.", "gauge");
  sample(out, k, "active_clients", "", m.active_clients);
  family_head(out, k, "active_streams", "Number of active ", label, " streams.", "gauge");
  sample(out, k, "active_streams", "", m.active_streams);
  family_head(out, k, "packets_total", "Total ", label, " packets by direction.", "counter");
  sample(out, k, "packets_total", R"(direction="in")", m.packets_in);
  sample(out, k, "packets_total", R"(direction="out")", m.packets_out);
  family_head(out, k, "control_packets_total", "Total ", label, " control packets by direction.", "counter");
  sample(out, k, "control_packets_total", R"(direction="in")", m.control_in);
  sample(out, k, "control_packets_total", R"(direction="out")", m.control_out);
  family_head(out, k, "voice_frames_total", "Total ", label, " voice frames by direction.", "counter");
  sample(out, k, "voice_frames_total", R"(direction="in")", m.voice_in);
  sample(out, k, "voice_frames_total", R"(direction="out")", m.voice_out);
  family_head(out, k, "sessions_total", "", label, " session lifecycle counters.", "counter");
  sample(out, k, "sessions_total", R"(event="connect")", m.connects);
  sample(out, k, "sessions_total", R"(event="disconnect")", m.disconnects);
  sample(out, k, "sessions_total", R"(event="timeout")", m.session_expiry);
  family_head(out, k, "streams_total", "", label, " stream lifecycle counters.", "counter");
  sample(out, k, "streams_total", R"(event="start")", m.stream_starts);
  sample(out, k, "streams_total", R"(event="end")", m.stream_ends);
  family_head(out, k, "parse_errors_total", "", label, " parser reject count.", "counter");
  sample(out, k, "parse_errors_total", "", m.parse_errors);
}

std::string RenderMetrics(double uptime_seconds, std::string_view version,
                          const std::vector<InstanceSnapshot>& instances, RuntimeMetricsProvider* provider) {
  // Counted per state in the order the states are first met; the order of these lines is
  // not part of the format.
  std::vector<std::pair<InstanceState, std::int64_t>> by_state;
  for (const InstanceSnapshot& s : instances) {
    auto it = std::find_if(by_state.begin(), by_state.end(), [&](const auto& p) { return p.first == s.state; });
    if (it == by_state.end()) {
      by_state.emplace_back(s.state, 1);
    } else {
      ++it->second;
    }
  }

  std::string out;
  out.reserve(provider != nullptr ? 12 * 1024 : 1024);
  out.append("# HELP corvanta_uptime_seconds Uptime for the running process.\n");
  out.append("# TYPE corvanta_uptime_seconds gauge\n");
  {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.0f", uptime_seconds);
    out.append("corvanta_uptime_seconds ").append(buf, static_cast<std::size_t>(n)).append("\n");
  }
  out.append("# HELP corvanta_build_info Build metadata for the running process.\n");
  out.append("# TYPE corvanta_build_info gauge\n");
  out.append("corvanta_build_info{version=\"").append(version).append("\"} 1\n");
  out.append("# HELP corvanta_instances_total Number of tracked instances by state.\n");
  out.append("# TYPE corvanta_instances_total gauge\n");
  for (const auto& [state, count] : by_state) {
    out.append("corvanta_instances_total{state=\"").append(to_string(state)).append("\"} ");
    append_int(out, count);
    out.append("\n");
  }
  if (provider == nullptr) return out;

  const Deadline none = Deadline::none();
  const DStarMetricsSnapshot dstar = provider->DStarMetrics(none);
  const DMRMetricsSnapshot dmr = provider->DMRMetrics(none);
  const M17MetricsSnapshot m17 = provider->M17Metrics(none);
  const NXDNMetricsSnapshot nxdn = provider->NXDNMetrics(none);
  const P25MetricsSnapshot p25 = provider->P25Metrics(none);
  const YSFMetricsSnapshot ysf = provider->YSFMetrics(none);
  const QELBMetricsSnapshot qelb = provider->QELBMetrics(none);
  const AuthMetricsSnapshot auth = provider->AuthMetrics(none);

  writeModeMetrics(out, "dstar", "D-Star", dstar);
  writeModeMetrics(out, "dmr", "DMR", dmr);
  writeModeMetrics(out, "m17", "M17", m17);
  out.append("# HELP corvanta_m17_packet_data_frames_total Total M17 packet-mode (M17P) data frames by direction.\n");
  out.append("# TYPE corvanta_m17_packet_data_frames_total counter\n");
  sample(out, "m17", "packet_data_frames_total", R"(direction="in")", m17.packet_data_in);
  sample(out, "m17", "packet_data_frames_total", R"(direction="out")", m17.packet_data_out);
  writeModeMetrics(out, "nxdn", "NXDN", nxdn);
  writeModeMetrics(out, "p25", "P25", p25);
  writeModeMetrics(out, "ysf", "YSF", ysf);
  writeModeMetrics(out, "qelb", "QELB", qelb);
  out.append("# HELP corvanta_qelb_auth_rejects_total QELB auth rejection count.\n");
  out.append("# TYPE corvanta_qelb_auth_rejects_total counter\n");
  sample(out, "qelb", "auth_rejects_total", "", qelb.auth_rejects);
  out.append("# HELP corvanta_admin_login_attempts_total Total admin login attempts by result.\n");
  out.append("# TYPE corvanta_admin_login_attempts_total counter\n");
  sample(out, "admin", "login_attempts_total", R"(result="failed")", auth.failed_logins);
  sample(out, "admin", "login_attempts_total", R"(result="throttled")", auth.throttled_logins);
  return out;
}

}  // namespace corvanta::metrics
