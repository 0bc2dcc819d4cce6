#pragma once
// The lifecycle state of an instance and the supervisor's record of it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace corvanta {

// Held as its text: stored values outside the six known ones read as "stopped".
enum class InstanceState { running, stopped, disabled, failed, starting, stopping };

std::string_view to_string(InstanceState s);
// Exactly one of the six texts (case and blanks count), else stopped.
InstanceState ParseInstanceState(std::string_view text);

struct InstanceSnapshot {
  std::string mode;
  std::string instance;
  InstanceState state = InstanceState::stopped;
  std::string reason;                  // left out of JSON when empty
  std::optional<WallTime> changed_at;  // left out of JSON when absent

  // {"mode","instance","state"[,"reason"][,"changed_at"]}
  nlohmann::ordered_json to_json() const;
};

}  // namespace corvanta
