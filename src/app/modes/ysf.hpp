#pragma once
// YSF's settings file: the settings of one YSF instance (the room's designator, name and
// description that the status reply carries, and a listen address), their defaults and rules,
// and the traits (YSFMode) that src/app/modes.cpp registers. The public endpoint is stored and
// shown only.

#include <string>
#include <string_view>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/ysf/runtime.hpp"
#include "storage/ysf_settings.hpp"

namespace corvanta::app {

struct YSFInstanceConfig {
  std::string designator;   // five ASCII digits, the directories' number for the room
  std::string room_name;    // 1 to 13 of A-Z, 0-9
  std::string description;  // at most 14 bytes
  std::string listen_addr;
  std::string public_endpoint;

  bool operator==(const YSFInstanceConfig&) const = default;
};

// "12345", "CORKA", "Corvanta", "0.0.0.0:42000", "". They pass the rules.
YSFInstanceConfig defaultYSFConfig();

// The room-name rule on a trimmed, upper-cased name: "room_name must be 1 to 13 characters",
// then "room_name contains unsupported character \"<c>\"" for the first byte outside A-Z, 0-9
// (the byte through `quotedByte`).
Status validateYSFRoomName(std::string_view name);

// In order, the first failure returned: designator trimmed, five digits ("designator must be
// exactly 5 digits", the rule the store's repair of stored designators applies too); room_name
// trimmed, upper-cased, the room-name rule; description trimmed, at most 14 bytes ("description
// must be at most 14 characters"); listen_addr trimmed, not empty ("listen_addr is required");
// public_endpoint trimmed.
Result<YSFInstanceConfig> normalizeYSFConfig(const YSFInstanceConfig& in);

// A stored row: texts trimmed, the room name upper-cased; not validated (a designator that is
// still not five digits after the store's repair makes the runtime answer the hashed one).
YSFInstanceConfig ysfConfigFromRecord(const storage::YSFInstanceConfigRecord& r);
storage::YSFInstanceConfigRecord ysfRecordFromConfig(std::string_view instance, const YSFInstanceConfig& c);

// designator, room_name, description, listen_addr, public_endpoint; no derived key.
SettingsJSON encodeYSFConfig(const YSFInstanceConfig& c);
Result<YSFInstanceConfig> decodeYSFConfig(const SettingsJSON& document);

struct YSFMode {
  static constexpr std::string_view kKey = "ysf";
  using Settings = YSFInstanceConfig;
  using Record = storage::YSFInstanceConfigRecord;
  using Runtime = ysf::Runtime;

  static const storage::SettingsRows<Record>& Rows() { return storage::YSFSettingsRows(); }
  static Settings Defaults(std::string_view) { return defaultYSFConfig(); }
  static Settings FromRecord(const Record& record) { return ysfConfigFromRecord(record); }
  static Record ToRecord(std::string_view instance, const Settings& s) { return ysfRecordFromConfig(instance, s); }
  static Result<Settings> Decode(const SettingsJSON& document) { return decodeYSFConfig(document); }
  static Result<Settings> Normalize(const Settings& settings) { return normalizeYSFConfig(settings); }
  static Result<SettingsJSON> Encode(const Settings& settings) { return encodeYSFConfig(settings); }
  static Runtime Build(logging::Logger logger, const Settings& s) {
    return ysf::Runtime(std::move(logger), s.listen_addr, s.designator, s.room_name, s.description);
  }
};

}  // namespace corvanta::app
