#pragma once
// DMR's settings file: the settings record of one DMR instance (its JSON document, its stored
// row and the runtime's Config are all made from it), its defaults and rules, and the traits
// (DMRMode) that src/app/modes.cpp registers.
//
// Defaults are used as they are, without the rules: a created instance, a start whose row
// cannot be read and a start-up without a row all run on them, and their empty password does
// not pass the rules. Such an instance accepts no peer at all (the runtime refuses every login
// while its password is empty) until an operator sets one.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/dmr/config.hpp"
#include "modes/dmr/runtime.hpp"
#include "storage/dmr_settings.hpp"

namespace corvanta::app {

struct DMRInstanceConfig {
  std::string listen_addr;
  std::string public_endpoint;  // shown by the public status API; not given to the runtime
  std::string name;
  std::uint32_t talk_tg = 0;
  std::uint32_t module_command_base = 0;
  std::uint32_t unlink_command = 0;
  std::uint32_t status_command = 0;
  bool user_control = false;
  std::string password;
  std::string default_module;

  bool operator==(const DMRInstanceConfig&) const = default;
};

// "0.0.0.0:62031", "", "CORKA", 7, 64000, 64000, 65000, true, "", "A".
DMRInstanceConfig defaultDMRConfig();

// The rules, in order; the first broken one is returned and nothing is changed:
// listen_addr, name (then validateInstanceName), talk_tg, module_command_base,
// unlink_command, status_command, password (then the weak-secret check), default_module.
// The result holds the trimmed texts, the upper-cased name and default module.
Result<DMRInstanceConfig> normalizeDMRConfig(const DMRInstanceConfig& in);

// A stored row as settings: texts trimmed, name and default module upper-cased, the rest as
// stored. Not validated again.
DMRInstanceConfig dmrConfigFromRecord(const storage::DMRInstanceConfigRecord& record);
storage::DMRInstanceConfigRecord dmrRecordFromConfig(std::string_view instance, const DMRInstanceConfig& c);

// The runtime's Config: the default module's first byte (upper-cased) or 0 when empty; the
// public endpoint is not passed.
dmr::Config dmrRuntimeConfigFromInstance(const DMRInstanceConfig& c);

// The settings document, every key in order, the password in clear.
SettingsJSON encodeDMRConfig(const DMRInstanceConfig& c);
// A document into an empty record ("invalid config JSON" when it does not decode).
Result<DMRInstanceConfig> decodeDMRConfig(const SettingsJSON& document);

struct DMRMode {
  static constexpr std::string_view kKey = "dmr";
  using Settings = DMRInstanceConfig;
  using Record = storage::DMRInstanceConfigRecord;
  using Runtime = dmr::Runtime;

  static const storage::SettingsRows<Record>& Rows() { return storage::DMRSettingsRows(); }
  static Settings Defaults(std::string_view) { return defaultDMRConfig(); }
  static Settings FromRecord(const Record& record) { return dmrConfigFromRecord(record); }
  static Record ToRecord(std::string_view instance, const Settings& s) { return dmrRecordFromConfig(instance, s); }
  static Result<Settings> Decode(const SettingsJSON& document) { return decodeDMRConfig(document); }
  static Result<Settings> Normalize(const Settings& settings) { return normalizeDMRConfig(settings); }
  static Result<SettingsJSON> Encode(const Settings& settings) { return encodeDMRConfig(settings); }
  static Runtime Build(logging::Logger logger, const Settings& settings) {
    return dmr::Runtime(std::move(logger), dmrRuntimeConfigFromInstance(settings));
  }
};

}  // namespace corvanta::app
