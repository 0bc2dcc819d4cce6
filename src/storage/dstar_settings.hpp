#pragma once
// The DStar settings row: table "dstar_instance_configs", one row per instance, keyed by the
// instance name. Get/Upsert/Delete as settings_rows.hpp states them, e.g.
// DStarSettingsRows().Get(store, deadline, instance).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/settings_rows.hpp"

namespace corvanta::storage {

struct DStarInstanceConfigRecord {
  std::string instance;
  std::string reflector_designator;  // column `name`
  std::string dextra_listen;
  std::string dextra_public_endpoint;
  std::vector<std::string> modules_enabled;  // JSON array text; null/absent reads as empty
};

const SettingsRows<DStarInstanceConfigRecord>& DStarSettingsRows();

}  // namespace corvanta::storage
