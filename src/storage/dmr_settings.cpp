/*
 * Maps the columns of the DMR settings table to record members, in one table description that all
 * callers share.
 */
#include "storage/dmr_settings.hpp"

namespace corvanta::storage {

// The description is built on the first call and lives until the program ends, so the returned
// reference may be kept. The instance member is not listed because it is the row's key.
const SettingsRows<DMRInstanceConfigRecord>& DMRSettingsRows() {
    static const SettingsRows<DMRInstanceConfigRecord> rows("dmr", "dmr_instance_configs", {
      {"listen_addr", &DMRInstanceConfigRecord::listen_addr},
      {"public_endpoint", &DMRInstanceConfigRecord::public_endpoint},
      {"name", &DMRInstanceConfigRecord::name},
      {"talk_tg", &DMRInstanceConfigRecord::talk_tg},
      {"module_command_base", &DMRInstanceConfigRecord::module_command_base},
      {"unlink_command", &DMRInstanceConfigRecord::unlink_command},
      {"status_command", &DMRInstanceConfigRecord::status_command},
      {"user_control", &DMRInstanceConfigRecord::user_control},
      {"password", &DMRInstanceConfigRecord::password},
      {"default_module", &DMRInstanceConfigRecord::default_module},
  });
  return rows;
}

}  // namespace corvanta::storage
