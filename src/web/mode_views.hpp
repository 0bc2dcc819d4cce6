#pragma once
// The instances of a mode as the public views read them: the instance lookup of the
// administration side (one merged listing, one name resolution, the M17 alias) with each
// runtime view converted into mode-independent records, plus an instance's settings document.
// A mode that is not registered gives no views and "unsupported mode \"<mode>\"" (the
// mode through `quote`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "modes/frame/read_models.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::web {

// One client of any mode: its address (masked by the public detail) and the mode's record.
struct ViewClient {
  std::string remote_addr;
  nlohmann::ordered_json json;  // the mode's ClientSnapshot as JSON

  // `json` with "remote_addr" set to the field; the second form is made from `json` itself.
  nlohmann::ordered_json to_json() const&;
  nlohmann::ordered_json to_json() &&;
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

  // `json` with "sender_addr" (or "sender_key") set to `sender`; the second form is made from
  // `json` itself.
  nlohmann::ordered_json to_json() const&;
  nlohmann::ordered_json to_json() &&;
};

// One instance of any mode. An empty view (an instance without a runtime object) carries only
// its name: not running, no listen address, zero counters, and null client and stream lists.
struct ModeView {
  std::string instance;
  frame::RuntimeSnapshot runtime;
  std::vector<ViewClient> clients;
  std::vector<ViewStream> streams;
  bool empty = false;

  nlohmann::ordered_json to_json() const&;
  nlohmann::ordered_json to_json() &&;  // the same, taking the records' JSON
};

// The runtime views, then an empty view for every instance of the mode that `ListInstances`
// holds under a name not yet seen; sorted by lower-cased name.
std::vector<ModeView> listModeViews(RuntimeController& rt, std::string_view mode);

// The instance a requested name means (letter case ignored, M17 also by its alias, modes other
// than DMR and D-STAR also by a readable stored settings row), or nothing. The found view's
// trimmed name is the canonical name.
std::optional<ModeView> findModeView(RuntimeController& rt, std::string_view mode, std::string_view name);

Result<SettingsJSON> ReadModeSettings(RuntimeController& rt, const Deadline& deadline, std::string_view mode,
                                      std::string_view instance);

}  // namespace corvanta::web
