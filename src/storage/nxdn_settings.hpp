#pragma once
// The NXDN settings row: table "nxdn_instance_configs", one row per instance, keyed by the
// instance name. Get/Upsert/Delete as settings_rows.hpp states them, e.g.
// NXDNSettingsRows().Get(store, deadline, instance).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/settings_rows.hpp"

namespace corvanta::storage {

struct NXDNInstanceConfigRecord {
  std::string instance;
  std::uint16_t talkgroup = 0;
  std::string listen_addr;
  std::string public_endpoint;
};

const SettingsRows<NXDNInstanceConfigRecord>& NXDNSettingsRows();

}  // namespace corvanta::storage
