/*
 * Pairs the NXDN table's column names with record members in one shared SettingsRows object, built
 * on the first call and reused afterwards.
 */
#include "storage/nxdn_settings.hpp"

namespace corvanta::storage {

const SettingsRows<NXDNInstanceConfigRecord>& NXDNSettingsRows() {
    static const SettingsRows<NXDNInstanceConfigRecord> rows("nxdn", "nxdn_instance_configs", {
      {"talkgroup", &NXDNInstanceConfigRecord::talkgroup},
      {"listen_addr", &NXDNInstanceConfigRecord::listen_addr},
      {"public_endpoint", &NXDNInstanceConfigRecord::public_endpoint},
  });
  return rows;
}

}  // namespace corvanta::storage
