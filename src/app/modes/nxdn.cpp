/*
 * Ties NXDN's settings and stored-row types to the shared talk group templates, which do the
 * checking and converting; only the default values are set here.
 */
#include "app/modes/nxdn.hpp"

#include "app/modes/talkgroup_settings.hpp"

namespace corvanta::app {

// Filled by position: talk group, listen address, public endpoint.
NXDNInstanceConfig defaultNXDNConfig() { return NXDNInstanceConfig{61000, "0.0.0.0:41400", ""}; }

Result<NXDNInstanceConfig> normalizeNXDNConfig(const NXDNInstanceConfig& in) {
  return talkgroup_settings::Normalize(in);
}

NXDNInstanceConfig nxdnConfigFromRecord(const storage::NXDNInstanceConfigRecord& r) {
  // The settings type is named because the record argument alone does not tell it.
  return talkgroup_settings::FromRecord<NXDNInstanceConfig>(r);
}

storage::NXDNInstanceConfigRecord nxdnRecordFromConfig(std::string_view instance, const NXDNInstanceConfig& c) {
  return talkgroup_settings::ToRecord<storage::NXDNInstanceConfigRecord>(instance, c);
}

SettingsJSON encodeNXDNConfig(const NXDNInstanceConfig& c) { return talkgroup_settings::Encode(c); }

Result<NXDNInstanceConfig> decodeNXDNConfig(const SettingsJSON& document) {
  return talkgroup_settings::Decode<NXDNInstanceConfig>(document);
}

}  // namespace corvanta::app
