/*
 * Maps the M17 settings columns to record members, in one shared description built on first use.
 */
#include "storage/m17_settings.hpp"

namespace corvanta::storage {

const SettingsRows<M17InstanceConfigRecord>& M17SettingsRows() {
    // Each column name must stay paired with its own member; modules_json takes a whole list of
    // strings.
    static const SettingsRows<M17InstanceConfigRecord> rows("m17", "m17_instance_configs", {
      {"reflector_designator", &M17InstanceConfigRecord::reflector_designator},
      {"listen_port", &M17InstanceConfigRecord::listen_port},
      {"public_endpoint", &M17InstanceConfigRecord::public_endpoint},
      {"modules_json", &M17InstanceConfigRecord::modules_enabled},
  });
  return rows;
}

}  // namespace corvanta::storage
