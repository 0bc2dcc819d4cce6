#pragma once
// The instance endpoints of the administration API, one family for every mode the application
// has registered: list, create, read one, read settings, replace settings, lifecycle action.
// What differs per mode is described here once per mode (instances_<mode>.cpp adds the
// creation, whose body and checks are the mode's own).

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/instance_lookup.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::web {

class AdminAPI;
class Context;

// Which listeners a settings update checks before it writes. Every mode refuses a port that
// another instance holds (409). DMR and QELB also refuse a missing or portless address; D-STAR,
// NXDN, P25 and YSF refuse an address that is given but names no valid port, and leave a
// missing one to the application's rules, as M17 does with its port number.
enum class UpdateListenerChecks {
  port_if_given,     // the mode's one UDP listener, searched when it names a port (M17)
  address_if_given,  // the same, and an address given must include a valid port
  port_required,     // the same, and required with a valid port (DMR)
  qelb,              // the six QELB listeners
};

struct InstanceModeEntry {
  InstanceMode mode;                  // key, lookup, listen keys of the runtime snapshot
  std::string_view secret;            // the settings member never sent back ("" when none)
  std::string_view encode_failure;    // "failed to encode dmr config"
  UpdateListenerChecks update_checks = UpdateListenerChecks::port_if_given;
  void (AdminAPI::*create)(Context&) = nullptr;
};

// The modes the web side knows how to serve, in the administration's mode order.
std::span<const InstanceModeEntry> instanceModeEntries();
const InstanceModeEntry* findInstanceModeEntry(std::string_view key);

// A refusal of one of a creation's own checks: 400 for a broken rule, 409 for a taken name,
// port or designator.
struct Refusal {
  int status = 400;
  std::string message;
};
inline std::unexpected<Refusal> refuse(int status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

// A mode's creation checks, run in order under the instance-change lock; they give the
// settings object to write, or the first refusal.
using CreationChecks = std::function<std::expected<SettingsJSON, Refusal>()>;

// The settings with the secret member's value, whatever its type, replaced by "" and the
// members in ascending byte order of their names; without such a member (or when the settings
// are not an object) they are returned as they came. The secret is blanked before anything is
// encoded, so no failure on the way can hand the original back.
SettingsJSON redactSecretMember(const SettingsJSON& settings, std::string_view key);

// The port of the UDP listen address that a creation or a settings update gives in `member`,
// the one rule both hold it to: 400 "<member> is required" when nothing is left after
// trimming, 400 "<member> must include a valid UDP port" when parseUDPPort finds no port from
// 1 to 65535 in it.
std::expected<int, Refusal> listenUDPPort(std::string_view member, std::string_view address);

// "listen_addr port 62031 is already in use by dmr/main"; M17's member names the port itself:
// "listen_port 17000 is already in use by m17/east".
std::string portInUse(std::string_view member, int port, std::string_view owner);

// D-STAR and M17 creation: an absent or empty list means every module from A to Z; a list with
// members is passed on as sent (the application checks it).
nlohmann::ordered_json modulesOrAll(const std::vector<std::string>& modules);

// The ASCII letters upper-cased.
std::string upperASCII(std::string_view s);

}  // namespace corvanta::web
