/*
 * Pairs the YSF record's settings members with their names for the shared row code.
 */
#include "storage/ysf_settings.hpp"

namespace corvanta::storage {

const SettingsRows<YSFInstanceConfigRecord>& YSFSettingsRows() {
    // Built on the first call; concurrent first callers wait for that one construction.
    static const SettingsRows<YSFInstanceConfigRecord> rows("ysf", "ysf_instance_configs", {
      {"designator", &YSFInstanceConfigRecord::designator},
      {"room_name", &YSFInstanceConfigRecord::room_name},
      {"description", &YSFInstanceConfigRecord::description},
      {"listen_addr", &YSFInstanceConfigRecord::listen_addr},
      {"public_endpoint", &YSFInstanceConfigRecord::public_endpoint},
  });
  return rows;
}

}  // namespace corvanta::storage
