/*
 * Converts lifecycle states to text and back, and snapshots to JSON. The parser compares its input
 * with what to_string returns, so each spelling is written once and the two directions can't drift
 * apart.
 */
#include "core/instance.hpp"

#include "core/text.hpp"

namespace corvanta {

std::string_view to_string(InstanceState s) {
  switch (s) {
    case InstanceState::running: return "running";
    case InstanceState::stopped: return "stopped";
    case InstanceState::disabled: return "disabled";
    case InstanceState::failed: return "failed";
    case InstanceState::starting: return "starting";
    case InstanceState::stopping: return "stopping";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "stopped";
}

InstanceState ParseInstanceState(std::string_view text) {
  // A state missing from this list would still be written by to_string but read back as stopped.
  for (auto s : {InstanceState::running, InstanceState::stopped, InstanceState::disabled,
                 InstanceState::failed, InstanceState::starting, InstanceState::stopping}) {
    if (to_string(s) == text) return s;
  }
  return InstanceState::stopped;
}

nlohmann::ordered_json InstanceSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["mode"] = mode;
  j["instance"] = instance;
  j["state"] = std::string(to_string(state));
  if (!reason.empty()) j["reason"] = reason;
  if (changed_at) j["changed_at"] = format_local_time(*changed_at);
  return j;
}

}  // namespace corvanta
