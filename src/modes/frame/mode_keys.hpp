#pragma once
// The seven modes as the system's own data: their keys, the names and labels under which they
// appear, which stats keys they report, and the orders in which the places that visit every
// mode visit them. Each order is part of the behaviour of its place, so each place has its own
// list instead of one order for all. A mode's code lives in its folder and its settings file;
// nothing here depends on whether a mode is built in yet.

#include <span>
#include <string_view>

#include "modes/frame/counters.hpp"

namespace corvanta::frame {

struct ModeInfo {
  std::string_view key;    // "dstar": in paths, tables, settings, metric names
  std::string_view name;   // "DStar": the form operation names carry (GetDStarInstanceConfig)
  std::string_view label;  // "D-Star": the display label of the metrics HELP texts
  StatsKeys stats;         // the extra counters the mode reports
};

inline constexpr ModeInfo kModes[] = {
    {"dstar", "DStar", "D-Star", StatsKeys::common},  {"dmr", "DMR", "DMR", StatsKeys::common},
    {"m17", "M17", "M17", StatsKeys::packet_data},    {"nxdn", "NXDN", "NXDN", StatsKeys::common},
    {"p25", "P25", "P25", StatsKeys::common},         {"ysf", "YSF", "YSF", StatsKeys::common},
    {"qelb", "QELB", "QELB", StatsKeys::auth_rejects},
};

// The mode of a key (exact, lower-case), or nullptr.
constexpr const ModeInfo* FindMode(std::string_view key) {
  for (const ModeInfo& m : kModes) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

constexpr bool IsModeKey(std::string_view key) {
  for (const ModeInfo& m : kModes) {
    if (m.key == key) return true;
  }
  return false;
}

using ModeOrder = std::span<const std::string_view>;

// Shutdown stops the runtimes mode by mode in this order.
inline constexpr std::string_view kShutdownOrder[] = {"dstar", "dmr", "m17", "nxdn", "p25", "ysf", "qelb"};
// The metrics text reads the modes and writes their blocks in this order.
inline constexpr std::string_view kMetricsOrder[] = {"dstar", "dmr", "m17", "nxdn", "p25", "ysf", "qelb"};
// The administration mode list (page models, dashboard summary and its client listings, the
// public overview's mode summaries).
inline constexpr std::string_view kAdminModeOrder[] = {"dstar", "dmr", "m17", "nxdn", "p25", "ysf", "qelb"};
// The per-mode view and manage flags of the administration page model.
inline constexpr std::string_view kPagePermissionOrder[] = {"dstar", "m17", "dmr", "ysf", "nxdn", "p25", "qelb"};
// The runtime views that the UDP port search walks after the stored settings: the first hit
// names the owner of a taken port.
inline constexpr std::string_view kUDPPortSearchOrder[] = {"m17", "dmr", "nxdn", "p25", "ysf", "qelb", "dstar"};

}  // namespace corvanta::frame
