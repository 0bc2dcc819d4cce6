#pragma once
// The M17 settings row: table "m17_instance_configs", one row per instance, keyed by the
// instance name. Get/Upsert/Delete as settings_rows.hpp states them, e.g.
// M17SettingsRows().Get(store, deadline, instance).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/settings_rows.hpp"

namespace corvanta::storage {

struct M17InstanceConfigRecord {
  std::string instance;
  std::string reflector_designator;
  std::int64_t listen_port = 0;
  std::string public_endpoint;
  std::vector<std::string> modules_enabled;
};

const SettingsRows<M17InstanceConfigRecord>& M17SettingsRows();

}  // namespace corvanta::storage
