#pragma once
// Which instances of a mode exist, and which instance a name in a request means. The
// application knows two partial lists: the views of the runtime objects it holds and every
// registered or stored instance with its state. These functions merge the two per mode, find the
// instance a name means by the rule of instance names (core/instance_name.hpp: case folding, the
// byte-equal name first; M17 also through its "m17-" alias, NXDN, P25, YSF, QELB and M17 also
// through readable stored settings) and tell whether a name is taken.
//
// They keep nothing and hold no lock: every call reads the application afresh, so what they
// answer can be out of date by the time the caller acts on it; callers take the application's
// own errors as final.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "modes/frame/read_models.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::web {

// How a mode's lookup goes beyond the merged listing.
enum class InstanceLookup {
  registry,         // the listing, then the instance list (DMR, D-STAR)
  stored_settings,  // ... then readable stored settings under the requested name (NXDN, P25, YSF, QELB)
  m17_alias,        // the listing exact then by alias, the instance list either way, then stored settings
};

// What the web side knows of one mode's instances.
struct InstanceMode {
  std::string_view key;                          // "dmr"
  InstanceLookup lookup = InstanceLookup::registry;
  std::span<const std::string_view> listen_keys;  // the runtime snapshot's listen-address keys
};

// Every mode's lookup rule and listen keys, in the administration's mode order: the instance
// endpoints and the public views read one table, so they find and show instances alike.
inline constexpr std::string_view kSingleListenKeys[] = {"listen_addr"};
inline constexpr std::string_view kDStarListenKeys[] = {"dextra_listen"};
inline constexpr std::string_view kQELBListenKeys[] = {"udp_listen", "tcp_listen", "tls_listen",
                                                       "dtls_listen", "ws_listen", "wss_listen"};
inline constexpr InstanceMode kInstanceModes[] = {
    {"dstar", InstanceLookup::registry, kDStarListenKeys},
    {"dmr", InstanceLookup::registry, kSingleListenKeys},
    {"m17", InstanceLookup::m17_alias, kSingleListenKeys},
    {"nxdn", InstanceLookup::stored_settings, kSingleListenKeys},
    {"p25", InstanceLookup::stored_settings, kSingleListenKeys},
    {"ysf", InstanceLookup::stored_settings, kSingleListenKeys},
    {"qelb", InstanceLookup::stored_settings, kQELBListenKeys},
};

// The mode of a key (exact, lower-case), or nullptr.
constexpr const InstanceMode* findInstanceMode(std::string_view key) {
  for (const InstanceMode& m : kInstanceModes) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// One listed instance: the application's view of its runtime object, or an empty view made
// here for an instance without one: not running, the mode's listen keys with empty addresses,
// zero counters of the mode, no clients or streams.
struct ListedInstance {
  frame::ModeInstanceView view;
  bool has_runtime = false;
};

// Every instance of the mode once (runtime views first, then the instances without one),
// sorted by the name's folded form, then its bytes. Cannot fail.
std::vector<ListedInstance> listModeInstances(RuntimeController& rt, const InstanceMode& mode);

// The instance a name means, or nullopt: a name byte-equal to the request wins over one that
// only folds to it, and a name over the M17 alias. The found view's name, trimmed, is the
// canonical name to pass to the application.
std::optional<ListedInstance> findModeInstance(RuntimeController& rt, const InstanceMode& mode,
                                               std::string_view name);

// The instance name, trimmed, is "m17-" (any letter case) followed by the same name as `query`;
// empty texts never match.
bool m17InstanceAliasMatches(std::string_view instance, std::string_view query);

// An instance of the mode whose name is the same name as `name` (SameInstanceName) is
// registered or stored. A blank name gives false without asking the application.
bool modeInstanceExists(RuntimeController& rt, std::string_view mode, std::string_view name);

// The view as JSON: the application's view unchanged, or an empty view with null lists. The
// listed view's records are moved into the JSON.
nlohmann::ordered_json instanceViewJSON(ListedInstance&& listed);

}  // namespace corvanta::web
