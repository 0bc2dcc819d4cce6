#include "storage/dstar_settings.hpp"

namespace corvanta::storage {

const SettingsRows<DStarInstanceConfigRecord>& DStarSettingsRows() {
  // dplus_listen and dcs_listen are required columns that no current field fills: written as ''.
  static const SettingsRows<DStarInstanceConfigRecord> rows("dstar", "dstar_instance_configs", {
      {"name", &DStarInstanceConfigRecord::reflector_designator},
      {"dplus_listen", nullptr},
      {"dextra_listen", &DStarInstanceConfigRecord::dextra_listen},
      {"dcs_listen", nullptr},
      {"dextra_public_endpoint", &DStarInstanceConfigRecord::dextra_public_endpoint},
      {"modules_json", &DStarInstanceConfigRecord::modules_enabled},
  });
  return rows;
}

}  // namespace corvanta::storage
