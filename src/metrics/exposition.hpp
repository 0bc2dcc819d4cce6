#pragma once
// The Prometheus text (exposition format 0.0.4) that "/metrics" answers: uptime, build version,
// instances per lifecycle state, one block of eight families per mode (dstar, dmr, m17, nxdn,
// p25, ysf, qelb; M17 and QELB with one extra family each) and the administration login
// attempts. Every line ends with a line feed; there are no blank lines and no end marker.

#include <string>
#include <string_view>
#include <vector>

#include "core/instance.hpp"
#include "metrics/provider.hpp"

namespace corvanta::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One mode's block: the eight families with their HELP and TYPE lines. `label` is the display
// name used in the HELP texts ("D-Star", "DMR", ...).
void writeModeMetrics(std::string& out, std::string_view mode_key, std::string_view label,
                      const ModeMetricsSnapshot& m);

// The whole text. `instances` is the supervisor's list; without a provider the text ends after
// the instance family. The provider is read once per operation, in the order DStar, DMR, M17,
// NXDN, P25, YSF, QELB, Auth, before anything per mode is written.
std::string RenderMetrics(double uptime_seconds, std::string_view version,
                          const std::vector<InstanceSnapshot>& instances, RuntimeMetricsProvider* provider);

}  // namespace corvanta::metrics
