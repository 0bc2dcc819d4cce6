#pragma once
// The YSF settings row: table "ysf_instance_configs", one row per instance, keyed by the
// instance name. Get/Upsert/Delete as settings_rows.hpp states them, e.g.
// YSFSettingsRows().Get(store, deadline, instance).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/settings_rows.hpp"

namespace corvanta::storage {

struct YSFInstanceConfigRecord {
  std::string instance;
  std::string designator = "12345";
  std::string room_name;
  std::string description;
  std::string listen_addr;
  std::string public_endpoint;
};

const SettingsRows<YSFInstanceConfigRecord>& YSFSettingsRows();

}  // namespace corvanta::storage
