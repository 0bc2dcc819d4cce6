#pragma once
// The P25 settings row: table "p25_instance_configs", one row per instance, keyed by the
// instance name. Get/Upsert/Delete as settings_rows.hpp states them, e.g.
// P25SettingsRows().Get(store, deadline, instance).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/settings_rows.hpp"

namespace corvanta::storage {

struct P25InstanceConfigRecord {
  std::string instance;
  std::uint16_t talkgroup = 0;
  std::string listen_addr;
  std::string public_endpoint;
};

const SettingsRows<P25InstanceConfigRecord>& P25SettingsRows();

}  // namespace corvanta::storage
