/*
 * Holds the single column-to-member mapping for P25 settings rows; the first call builds it, and
 * later calls return the same object.
 */
#include "storage/p25_settings.hpp"

namespace corvanta::storage {

const SettingsRows<P25InstanceConfigRecord>& P25SettingsRows() {
    static const SettingsRows<P25InstanceConfigRecord> rows("p25", "p25_instance_configs", {
      {"talkgroup", &P25InstanceConfigRecord::talkgroup},
      {"listen_addr", &P25InstanceConfigRecord::listen_addr},
      {"public_endpoint", &P25InstanceConfigRecord::public_endpoint},
  });
  return rows;
}

}  // namespace corvanta::storage
