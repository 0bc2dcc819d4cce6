#pragma once
// NXDN's settings file: the settings of one NXDN instance (a talk group, the only one it
// carries, and a listen address), their defaults and rules, and the traits (NXDNMode) that
// src/app/modes.cpp registers. The runtime is built from the listen address and the talk group;
// the public endpoint is stored and shown only.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/nxdn/runtime.hpp"
#include "storage/nxdn_settings.hpp"

namespace corvanta::app {

struct NXDNInstanceConfig {
  std::uint16_t talkgroup = 0;
  std::string listen_addr;
  std::string public_endpoint;

  bool operator==(const NXDNInstanceConfig&) const = default;
};

// 61000, "0.0.0.0:41400", "". They pass the rules.
NXDNInstanceConfig defaultNXDNConfig();

// In order: talkgroup not 0 ("talkgroup must be between 1 and 65535"), listen_addr trimmed and
// not empty ("listen_addr is required"), public_endpoint trimmed.
Result<NXDNInstanceConfig> normalizeNXDNConfig(const NXDNInstanceConfig& in);

// A stored row: the talk group as stored, the texts trimmed; not validated again.
NXDNInstanceConfig nxdnConfigFromRecord(const storage::NXDNInstanceConfigRecord& r);
storage::NXDNInstanceConfigRecord nxdnRecordFromConfig(std::string_view instance, const NXDNInstanceConfig& c);

// The settings document: talkgroup, listen_addr, public_endpoint.
SettingsJSON encodeNXDNConfig(const NXDNInstanceConfig& c);
// A document into an empty record ("invalid config JSON" when it does not decode, such as a
// talk group outside 0..65535).
Result<NXDNInstanceConfig> decodeNXDNConfig(const SettingsJSON& document);

struct NXDNMode {
  static constexpr std::string_view kKey = "nxdn";
  using Settings = NXDNInstanceConfig;
  using Record = storage::NXDNInstanceConfigRecord;
  using Runtime = nxdn::Runtime;

  static const storage::SettingsRows<Record>& Rows() { return storage::NXDNSettingsRows(); }
  static Settings Defaults(std::string_view) { return defaultNXDNConfig(); }
  static Settings FromRecord(const Record& record) { return nxdnConfigFromRecord(record); }
  static Record ToRecord(std::string_view instance, const Settings& s) { return nxdnRecordFromConfig(instance, s); }
  static Result<Settings> Decode(const SettingsJSON& document) { return decodeNXDNConfig(document); }
  static Result<Settings> Normalize(const Settings& settings) { return normalizeNXDNConfig(settings); }
  static Result<SettingsJSON> Encode(const Settings& settings) { return encodeNXDNConfig(settings); }
  static Runtime Build(logging::Logger logger, const Settings& settings) {
    return nxdn::Runtime(std::move(logger), settings.listen_addr, settings.talkgroup);
  }
};

}  // namespace corvanta::app
