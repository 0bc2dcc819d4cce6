#pragma once
// M17's settings file: the record of one M17 instance (its JSON document, its stored row and
// the runtime's Config are made from it), the defaults derived from the instance's name, the
// rules, the "m17-" alias under which an instance is also found, and the traits (M17Mode) that
// src/app/modes.cpp registers.
//
// The runtime listens on every local address ("0.0.0.0:<listen_port>"); the public endpoint is
// only stored and shown.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "core/instance_name.hpp"
#include "logging/logger.hpp"
#include "modes/m17/runtime.hpp"
#include "storage/m17_settings.hpp"

namespace corvanta::app {

struct M17InstanceConfig {
  std::string reflector_designator;
  std::int64_t listen_port = 0;
  std::string public_endpoint;
  std::vector<std::string> modules_enabled;

  bool operator==(const M17InstanceConfig&) const = default;
};

// The name trimmed and upper-cased, every character but A-Z, 0-9, '-', '/' and '.' dropped,
// then its first 5 characters, or padded with "A" to 5: alpha gives ALPHA, m17-test M17-T,
// x XAAAA, "" AAAAA.
std::string defaultM17Designator(std::string_view instance);
// That designator, port 17000, no public endpoint, the 26 letters.
M17InstanceConfig defaultM17ConfigForInstance(std::string_view instance);

// "COR" + the designator trimmed and upper-cased.
std::string m17ReflectorCallsign(std::string_view designator);
// "0.0.0.0:<port>".
std::string m17ListenAddr(std::int64_t port);

// The rules, in order, the first broken one returned: designator length (1 to 5 bytes), its
// characters (the M17 callsign alphabet, blank included), the port, a non-empty module list,
// each module one letter A-Z ("modules_enabled contains invalid module \"<entry>\"", the
// entry as given through `quote`). The result holds the trimmed upper-case designator, the trimmed endpoint and the
// letters without repeats, sorted.
Result<M17InstanceConfig> normalizeM17Config(const M17InstanceConfig& in);

// A stored row as settings, through the same rules; a row that no longer passes them gives the
// whole default of the row's instance name instead.
M17InstanceConfig m17ConfigFromRecord(const storage::M17InstanceConfigRecord& record);
storage::M17InstanceConfigRecord m17RecordFromConfig(std::string_view instance, const M17InstanceConfig& c);

m17::Config m17RuntimeConfigFromInstance(const M17InstanceConfig& c);

// The four keys in order, then "reflector_callsign" (computed, never stored).
SettingsJSON encodeM17Config(const M17InstanceConfig& c);
// A document into an empty record ("invalid config JSON" when it does not decode).
Result<M17InstanceConfig> decodeM17Config(const SettingsJSON& document);

// How the stored name answers to the request through the "m17-" prefix: M17-Alpha answers to
// alpha (the rest compared by the rule of instance names; an empty name or request never
// matches).
NameMatch m17InstanceAliasMatch(std::string_view stored, std::string_view request);
// The same as a yes or no.
bool m17InstanceAliasMatches(std::string_view stored, std::string_view lowered_request);

struct M17Mode {
  static constexpr std::string_view kKey = "m17";
  using Settings = M17InstanceConfig;
  using Record = storage::M17InstanceConfigRecord;
  using Runtime = m17::Runtime;

  static const storage::SettingsRows<Record>& Rows() { return storage::M17SettingsRows(); }
  static Settings Defaults(std::string_view instance) { return defaultM17ConfigForInstance(instance); }
  static Settings FromRecord(const Record& record) { return m17ConfigFromRecord(record); }
  static Record ToRecord(std::string_view instance, const Settings& s) { return m17RecordFromConfig(instance, s); }
  static Result<Settings> Decode(const SettingsJSON& document) { return decodeM17Config(document); }
  static Result<Settings> Normalize(const Settings& settings) { return normalizeM17Config(settings); }
  static Result<SettingsJSON> Encode(const Settings& settings) { return encodeM17Config(settings); }
  static Runtime Build(logging::Logger logger, const Settings& settings) {
    return m17::Runtime(std::move(logger), m17RuntimeConfigFromInstance(settings));
  }
  // The registry's name resolution (settings reads and writes) also finds M17-North as north.
  static NameMatch AliasMatch(std::string_view stored, std::string_view request) {
    return m17InstanceAliasMatch(stored, request);
  }
};

}  // namespace corvanta::app
