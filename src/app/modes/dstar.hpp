#pragma once
// D-STAR's settings file: the record of one D-STAR instance (its JSON document, its stored row
// and the runtime's ListenerConfig are made from it), its defaults and rules, and the traits
// (DStarMode) that src/app/modes.cpp registers.
//
// Only the listen address and the reflector callsign ("COR" + designator) reach the runtime:
// it serves every module a station names, and the module list is only stored and shown.

#include <string>
#include <string_view>
#include <vector>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/dstar/runtime.hpp"
#include "storage/dstar_settings.hpp"

namespace corvanta::app {

struct DStarInstanceConfig {
  std::string reflector_designator;
  std::string dextra_listen;
  std::string dextra_public_endpoint;  // shown by the public status API; not given to the runtime
  std::vector<std::string> modules_enabled;

  bool operator==(const DStarInstanceConfig&) const = default;
};

// The 26 one-letter texts "A" to "Z".
std::vector<std::string> defaultDStarModules();
// "KA", "0.0.0.0:30001", "", the 26 letters.
DStarInstanceConfig defaultDStarConfig();

// Each entry trimmed and upper-cased, kept when it is one letter A-Z and not a repeat; the
// survivors sorted. Digits and longer texts are dropped without a word.
std::vector<std::string> normalizeModulesEnabled(const std::vector<std::string>& modules);

// The trimmed, upper-cased designator: 1 to 4 bytes of A-Z and 0-9.
Status validateDStarReflectorDesignator(std::string_view designator);
// "COR" + the designator trimmed and upper-cased.
std::string dstarReflectorCallsign(std::string_view designator);

// The rules, in order, the first broken one returned: designator, dextra_listen, modules
// ("modules_enabled must contain at least one module"); the public endpoint is trimmed.
Result<DStarInstanceConfig> normalizeDStarConfig(const DStarInstanceConfig& in);

// A stored row as settings: texts trimmed, designator upper-cased (not validated), modules
// normalised and all 26 when none is left.
DStarInstanceConfig dstarConfigFromRecord(const storage::DStarInstanceConfigRecord& record);
storage::DStarInstanceConfigRecord dstarRecordFromConfig(std::string_view instance, const DStarInstanceConfig& c);

dstar::ListenerConfig dstarRuntimeConfigFromInstance(const DStarInstanceConfig& c);

// The four keys in order, then "reflector_callsign" (computed, never stored).
SettingsJSON encodeDStarConfig(const DStarInstanceConfig& c);
// A document into an empty record ("invalid config JSON" when it does not decode); unknown keys,
// "reflector_callsign" among them, are ignored.
Result<DStarInstanceConfig> decodeDStarConfig(const SettingsJSON& document);

// Defaults are used as they are: they pass the rules and need no secret.
struct DStarMode {
  static constexpr std::string_view kKey = "dstar";
  using Settings = DStarInstanceConfig;
  using Record = storage::DStarInstanceConfigRecord;
  using Runtime = dstar::Runtime;

  static const storage::SettingsRows<Record>& Rows() { return storage::DStarSettingsRows(); }
  static Settings Defaults(std::string_view) { return defaultDStarConfig(); }
  static Settings FromRecord(const Record& record) { return dstarConfigFromRecord(record); }
  static Record ToRecord(std::string_view instance, const Settings& s) { return dstarRecordFromConfig(instance, s); }
  static Result<Settings> Decode(const SettingsJSON& document) { return decodeDStarConfig(document); }
  static Result<Settings> Normalize(const Settings& settings) { return normalizeDStarConfig(settings); }
  static Result<SettingsJSON> Encode(const Settings& settings) { return encodeDStarConfig(settings); }
  static Runtime Build(logging::Logger logger, const Settings& settings) {
    return dstar::Runtime(std::move(logger), dstarRuntimeConfigFromInstance(settings));
  }
};

}  // namespace corvanta::app
