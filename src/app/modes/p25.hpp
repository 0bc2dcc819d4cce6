#pragma once
// P25's settings file: the settings of one P25 instance, their defaults and rules, and the
// traits (P25Mode) that src/app/modes.cpp registers. The runtime is built from the listen
// address alone: the talk group and the public endpoint are stored and shown only (a P25
// instance is one room).

#include <cstdint>
#include <string>
#include <string_view>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/p25/runtime.hpp"
#include "storage/p25_settings.hpp"

namespace corvanta::app {

struct P25InstanceConfig {
  std::uint16_t talkgroup = 0;
  std::string listen_addr;
  std::string public_endpoint;

  bool operator==(const P25InstanceConfig&) const = default;
};

// 61000, "0.0.0.0:41000", "". They pass the rules.
P25InstanceConfig defaultP25Config();

// In order: talkgroup not 0 ("talkgroup must be between 1 and 65535"), listen_addr trimmed and
// not empty ("listen_addr is required"), public_endpoint trimmed.
Result<P25InstanceConfig> normalizeP25Config(const P25InstanceConfig& in);

// A stored row: the talk group as stored, the texts trimmed; not validated again.
P25InstanceConfig p25ConfigFromRecord(const storage::P25InstanceConfigRecord& r);
storage::P25InstanceConfigRecord p25RecordFromConfig(std::string_view instance, const P25InstanceConfig& c);

// The settings document: talkgroup, listen_addr, public_endpoint.
SettingsJSON encodeP25Config(const P25InstanceConfig& c);
// A document into an empty record ("invalid config JSON" when it does not decode, such as a
// talk group outside 0..65535).
Result<P25InstanceConfig> decodeP25Config(const SettingsJSON& document);

struct P25Mode {
  static constexpr std::string_view kKey = "p25";
  using Settings = P25InstanceConfig;
  using Record = storage::P25InstanceConfigRecord;
  using Runtime = p25::Runtime;

  static const storage::SettingsRows<Record>& Rows() { return storage::P25SettingsRows(); }
  static Settings Defaults(std::string_view) { return defaultP25Config(); }
  static Settings FromRecord(const Record& record) { return p25ConfigFromRecord(record); }
  static Record ToRecord(std::string_view instance, const Settings& s) { return p25RecordFromConfig(instance, s); }
  static Result<Settings> Decode(const SettingsJSON& document) { return decodeP25Config(document); }
  static Result<Settings> Normalize(const Settings& settings) { return normalizeP25Config(settings); }
  static Result<SettingsJSON> Encode(const Settings& settings) { return encodeP25Config(settings); }
  static Runtime Build(logging::Logger logger, const Settings& settings) {
    return p25::Runtime(std::move(logger), settings.listen_addr);
  }
};

}  // namespace corvanta::app
