#pragma once
// The Prometheus text (exposition format 0.0.4) that "/metrics" answers: uptime, build version,
// instances per lifecycle state, one block of families per mode in frame::kMetricsOrder (the
// eight common families, then the families of the mode's extra counters: M17's packet data,
// QELB's authentication rejections) and the administration login attempts. Every line ends
// with a line feed; there are no blank lines and no end marker.

#include <string>
#include <string_view>
#include <vector>

#include "core/instance.hpp"
#include "modes/frame/mode_keys.hpp"
#include "metrics/provider.hpp"

namespace corvanta::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One mode's block: the two gauges and every counter family the mode reports, each with its
// HELP and TYPE lines, the samples in the order of the counter table.
void writeModeMetrics(std::string& out, const frame::ModeInfo& mode, const ModeMetricsSnapshot& m);

// The whole text. `instances` is the supervisor's list; without a provider the text ends after
// the instance family. The provider is read once per mode, in frame::kMetricsOrder, then
// AuthMetrics, before anything per mode is written.
std::string RenderMetrics(double uptime_seconds, std::string_view version,
                          const std::vector<InstanceSnapshot>& instances, RuntimeMetricsProvider* provider);

}  // namespace corvanta::metrics
