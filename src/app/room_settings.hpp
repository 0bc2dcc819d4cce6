#pragma once
// The settings of the three single-room modes (NXDN, P25, YSF): one record each for the JSON
// document, the stored row and the runtime's construction values, with their defaults, rules and
// mappings. Pure functions; the mode traits that bind them to ModeInstances build on them.
//
// Defaults are used as they are (a created instance, a start whose row cannot be read, a
// start-up without a row), and they pass the rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "storage/nxdn_settings.hpp"
#include "storage/p25_settings.hpp"
#include "storage/ysf_settings.hpp"

namespace corvanta::app {

// ---- NXDN and P25: a talk group and an address -------------------------------------------

struct NXDNInstanceConfig {
  std::uint16_t talkgroup = 0;  // the one talk group the instance carries
  std::string listen_addr;
  std::string public_endpoint;  // shown by the public status API; not given to the runtime

  bool operator==(const NXDNInstanceConfig&) const = default;
};

// The P25 talk group is stored and shown only; the runtime serves one room whatever it says.
struct P25InstanceConfig {
  std::uint16_t talkgroup = 0;
  std::string listen_addr;
  std::string public_endpoint;

  bool operator==(const P25InstanceConfig&) const = default;
};

// 61000, "0.0.0.0:41400", "".
NXDNInstanceConfig defaultNXDNConfig();
// 61000, "0.0.0.0:41000", "".
P25InstanceConfig defaultP25Config();

// In order: talkgroup not 0 ("talkgroup must be between 1 and 65535"), listen_addr trimmed
// and not empty ("listen_addr is required"), public_endpoint trimmed.
Result<NXDNInstanceConfig> normalizeNXDNConfig(const NXDNInstanceConfig& in);
Result<P25InstanceConfig> normalizeP25Config(const P25InstanceConfig& in);

// A stored row: the talk group as stored, the texts trimmed; not validated again.
NXDNInstanceConfig nxdnConfigFromRecord(const storage::NXDNInstanceConfigRecord& r);
P25InstanceConfig p25ConfigFromRecord(const storage::P25InstanceConfigRecord& r);
storage::NXDNInstanceConfigRecord nxdnRecordFromConfig(std::string_view instance, const NXDNInstanceConfig& c);
storage::P25InstanceConfigRecord p25RecordFromConfig(std::string_view instance, const P25InstanceConfig& c);

// The settings document: talkgroup, listen_addr, public_endpoint.
SettingsJSON encodeNXDNConfig(const NXDNInstanceConfig& c);
SettingsJSON encodeP25Config(const P25InstanceConfig& c);
// A document into an empty record ("invalid config JSON" when it does not decode, such as a
// talk group outside 0..65535).
Result<NXDNInstanceConfig> decodeNXDNConfig(const SettingsJSON& document);
Result<P25InstanceConfig> decodeP25Config(const SettingsJSON& document);

// ---- YSF: a room with a name, a designator and a description -----------------------------

struct YSFInstanceConfig {
  std::string designator;   // five ASCII digits, the directories' number for the room
  std::string room_name;    // 1 to 13 of A-Z, 0-9
  std::string description;  // at most 14 bytes
  std::string listen_addr;
  std::string public_endpoint;

  bool operator==(const YSFInstanceConfig&) const = default;
};

// "12345", "CORKA", "Corvanta", "0.0.0.0:42000", "".
YSFInstanceConfig defaultYSFConfig();

// The room-name rule on a trimmed, upper-cased name: "room_name must be 1 to 13 characters",
// then "room_name contains unsupported character %q" for the first byte outside A-Z, 0-9.
Status validateYSFRoomName(std::string_view name);

// In order, the first failure returned: designator trimmed, five digits ("designator must be
// exactly 5 digits"); room_name trimmed, upper-cased, the room-name rule; description trimmed,
// at most 14 bytes ("description must be at most 14 characters"); listen_addr trimmed, not
// empty ("listen_addr is required"); public_endpoint trimmed.
Result<YSFInstanceConfig> normalizeYSFConfig(const YSFInstanceConfig& in);

// A stored row: texts trimmed, the room name upper-cased; not validated (a designator that is
// still not five digits after the store's repair makes the runtime answer the hashed one).
YSFInstanceConfig ysfConfigFromRecord(const storage::YSFInstanceConfigRecord& r);
storage::YSFInstanceConfigRecord ysfRecordFromConfig(std::string_view instance, const YSFInstanceConfig& c);

// designator, room_name, description, listen_addr, public_endpoint; no derived key.
SettingsJSON encodeYSFConfig(const YSFInstanceConfig& c);
Result<YSFInstanceConfig> decodeYSFConfig(const SettingsJSON& document);

}  // namespace corvanta::app
