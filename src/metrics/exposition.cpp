/*
 * Builds the metrics answer by appending to one string. RenderMetrics writes the process-wide
 * families first, then reads every snapshot from the provider, and only then formats them mode by
 * mode. writeModeMetrics joins two tables for this: the families here give names, help and order,
 * and the counter table gives labels and the field to read.
 */
#include "metrics/exposition.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <type_traits>
#include <utility>

namespace corvanta::metrics {

namespace {

void append_uint(std::string& out, std::uint64_t v) {
  // The longest value has 20 digits, so the buffer is never cut short and n is the true length.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  out.append(buf, static_cast<std::size_t>(n));
}

void append_int(std::string& out, std::int64_t v) {
  // The lowest value takes 20 characters with its sign, which also fits.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%" PRId64, v);
  out.append(buf, static_cast<std::size_t>(n));
}

// A family of the per-mode block: its name below corvanta_<mode>_, its HELP text around the
// mode's label and its type. The two gauges come from the mode's sums; every other family's
// samples are the counter table's rows of that family.
struct Family {
  std::string_view name;
  // Either part may be empty. With a label "X", active_clients reads "Number of active X clients."
  // and sessions_total starts with the label itself.
  std::string_view help_before;
  std::string_view help_after;
  std::string_view type;
};

// The order here is the order in the output. Names are matched as text against the counter table's
// families, so a renamed row must change in both places; a row that matches no counter prints
// nothing.
constexpr Family kFamilies[] = {
    {"active_clients", "Number of active ", " clients.", "gauge"},
    {"active_streams", "Number of active ", " streams.", "gauge"},
    {"packets_total", "Total ", " packets by direction.", "counter"},
    {"control_packets_total", "Total ", " control packets by direction.", "counter"},
    {"voice_frames_total", "Total ", " voice frames by direction.", "counter"},
    {"sessions_total", "", " session lifecycle counters.", "counter"},
    {"streams_total", "", " stream lifecycle counters.", "counter"},
    {"parse_errors_total", "", " parser reject count.", "counter"},
    {"packet_data_frames_total", "Total ", " packet-mode (M17P) data frames by direction.", "counter"},
    {"auth_rejects_total", "", " auth rejection count.", "counter"},
};

// "# HELP corvanta_<key>_<family> <before><label><after>\n# TYPE corvanta_<key>_<family> <type>\n"
void family_head(std::string& out, const frame::ModeInfo& mode, const Family& f) {
  out.append("# HELP corvanta_").append(mode.key).append("_").append(f.name).append(" ");
  out.append(f.help_before).append(mode.label).append(f.help_after).append("\n");
  out.append("# TYPE corvanta_").append(mode.key).append("_").append(f.name).append(" ").append(f.type).append("\n");
}

// "corvanta_<key>_<family>[{<labels>}] <value>\n"
template <class V>
void sample(std::string& out, std::string_view key, std::string_view family, std::string_view labels, V value) {
  out.append("corvanta_").append(key).append("_").append(family);
  // Without labels the braces are left out as well, as for the gauges.
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ");
  // The gauges are signed and the login counters unsigned; an unsigned value above the signed
  // maximum would print as negative through append_int.
  if constexpr (std::is_signed_v<V>) {
    append_int(out, value);
  } else {
    append_uint(out, value);
  }
  out.append("\n");
}

}  // namespace

void writeModeMetrics(std::string& out, const frame::ModeInfo& mode, const ModeMetricsSnapshot& m) {
  for (const Family& f : kFamilies) {
    // The gauges have no row in the counter table, so they are taken from the snapshot directly
    // and appear even at zero.
    if (f.name == "active_clients" || f.name == "active_streams") {
      family_head(out, mode, f);
      sample(out, mode.key, f.name, "", f.name == "active_clients" ? m.active_clients : m.active_streams);
      continue;
    }
    // The head waits for the first counter the mode reports, so a family that does not apply to it
    // leaves no HELP or TYPE lines behind.
    bool head = false;
    // The whole table is scanned once per family, which keeps a family's samples together under
    // one head wherever its rows stand.
    for (const frame::CounterInfo& c : frame::kCounters) {
      if (c.family != f.name || !frame::reports(mode.stats, c.set)) continue;
      if (!head) family_head(out, mode, f);
      head = true;
      // c.field is a pointer to a member of the counters, so the table row itself says which value
      // to print.
      sample(out, mode.key, f.name, c.labels, m.counters.*c.field);
    }
  }
}

std::string RenderMetrics(double uptime_seconds, std::string_view version,
                          const std::vector<InstanceSnapshot>& instances, RuntimeMetricsProvider* provider) {
  // Counted per state in the order the states are first met; the order of these lines is
  // not part of the format.
  std::vector<std::pair<InstanceState, std::int64_t>> by_state;
  // States seen as A, B, A give A 2 and B 1. A state that no instance is in gets no line, not a
  // zero.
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
    // Rounded to whole seconds, not cut: 59.6 prints as 60.
    int n = std::snprintf(buf, sizeof buf, "%.0f", uptime_seconds);
    out.append("corvanta_uptime_seconds ").append(buf, static_cast<std::size_t>(n)).append("\n");
  }
  out.append("# HELP corvanta_build_info Build metadata for the running process.\n");
  out.append("# TYPE corvanta_build_info gauge\n");
  // The version goes in unescaped, so it must hold no quote, backslash or line feed. The value is
  // a constant 1; the label carries the information.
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
  std::vector<ModeMetricsSnapshot> modes;
  modes.reserve(std::size(frame::kMetricsOrder));
  // modes[i] belongs to kMetricsOrder[i]; the loop below relies on that to pair each snapshot with
  // its mode.
  for (std::string_view key : frame::kMetricsOrder) modes.push_back(provider->ModeMetrics(none, key));
  const AuthMetricsSnapshot auth = provider->AuthMetrics(none);

  for (std::size_t i = 0; i < modes.size(); ++i) {
    // The result is dereferenced unchecked, so every key in kMetricsOrder must be one that
    // FindMode knows.
    writeModeMetrics(out, *frame::FindMode(frame::kMetricsOrder[i]), modes[i]);
  }
  out.append("# HELP corvanta_admin_login_attempts_total Total admin login attempts by result.\n");
  out.append("# TYPE corvanta_admin_login_attempts_total counter\n");
  // With "admin" in place of a mode key, sample() builds the name declared just above. Both
  // results are written even at zero.
  sample(out, "admin", "login_attempts_total", R"(result="failed")", auth.failed_logins);
  sample(out, "admin", "login_attempts_total", R"(result="throttled")", auth.throttled_logins);
  return out;
}

}  // namespace corvanta::metrics
