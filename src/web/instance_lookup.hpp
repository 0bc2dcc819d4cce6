#pragma once
// Which instances of a mode exist and which one a name in a request means, for the views of
// the web side. The application offers two partial sources: the views of the runtime objects
// it holds (an instance gets one at its first start or settings update) and the list of all
// instances with their states. `listModeInstances` merges them into one list per mode, sorted
// case-insensitively; `findModeInstance` resolves a requested name without regard to letter
// case (M17 also through the "m17-" prefix, NXDN/P25/YSF/QELB/M17 also through a readable
// stored settings row). Nothing is cached and no lock is held: every call reads the
// application afresh, so a lookup and the call after it are not atomic.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "modes/frame/read_models.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::web {

// One client of any mode: its address (masked by the public detail) and the mode's record.
struct ViewClient {
  std::string remote_addr;
  nlohmann::ordered_json json;  // the mode's ClientSnapshot as JSON

  // `json` with "remote_addr" set to the field.
  nlohmann::ordered_json to_json() const;
};

// One stream of any mode, with the fields the public views read.
struct ViewStream {
  std::uint64_t id = 0;
  std::string sender;  // sender_addr, or QELB's sender_key
  std::string callsign;
  std::string module;    // empty for modes without modules
  std::string protocol;  // D-STAR's protocol, else empty
  WallTime started_at{};
  WallTime last_frame_at{};
  std::uint64_t frames = 0;
  nlohmann::ordered_json json;  // the mode's StreamSnapshot as JSON

  // `json` with "sender_addr" (or "sender_key") set to `sender`.
  nlohmann::ordered_json to_json() const;
};

// One instance of any mode. An empty view (an instance without a runtime object) carries only
// its name: not running, no listen address, zero counters, and null client and stream lists.
struct ModeView {
  std::string instance;
  frame::RuntimeSnapshot runtime;
  std::vector<ViewClient> clients;
  std::vector<ViewStream> streams;
  bool empty = false;

  nlohmann::ordered_json to_json() const;
};

// The application's runtime views of one mode key, converted; nothing for a mode that is not
// registered.
std::vector<ModeView> readModeViews(RuntimeController& rt, const Deadline& deadline, std::string_view mode);

// The runtime views, then an empty view for every instance of the mode that `ListInstances`
// holds under a name not yet seen (lower-cased, trimmed); sorted by lower-cased name.
std::vector<ModeView> listModeInstances(RuntimeController& rt, const Deadline& deadline, std::string_view mode);

// The instance a requested name means, or nothing. The found view's trimmed name is the
// canonical name.
std::optional<ModeView> findModeInstance(RuntimeController& rt, const Deadline& deadline, std::string_view mode,
                                         std::string_view name);

// The instance name, trimmed and lower-cased, is "m17-" followed by exactly the query (which
// comes trimmed and lower-cased). An empty name or query never matches.
bool m17InstanceAliasMatches(std::string_view instance, std::string_view query);

}  // namespace corvanta::web
