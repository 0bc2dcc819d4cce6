/*
 * Ties P25's settings and stored-row types to the same shared talk group templates as NXDN, adding
 * only its own default values.
 */
#include "app/modes/p25.hpp"

#include "app/modes/talkgroup_settings.hpp"

namespace corvanta::app {

// Port 41000 differs from NXDN's default 41400, so default instances of both modes do not compete
// for one port.
P25InstanceConfig defaultP25Config() { return P25InstanceConfig{61000, "0.0.0.0:41000", ""}; }

Result<P25InstanceConfig> normalizeP25Config(const P25InstanceConfig& in) {
  return talkgroup_settings::Normalize(in);
}

P25InstanceConfig p25ConfigFromRecord(const storage::P25InstanceConfigRecord& r) {
  return talkgroup_settings::FromRecord<P25InstanceConfig>(r);
}

storage::P25InstanceConfigRecord p25RecordFromConfig(std::string_view instance, const P25InstanceConfig& c) {
  return talkgroup_settings::ToRecord<storage::P25InstanceConfigRecord>(instance, c);
}

SettingsJSON encodeP25Config(const P25InstanceConfig& c) { return talkgroup_settings::Encode(c); }

Result<P25InstanceConfig> decodeP25Config(const SettingsJSON& document) {
  return talkgroup_settings::Decode<P25InstanceConfig>(document);
}

}  // namespace corvanta::app
