#pragma once
// The DMR settings row: table "dmr_instance_configs", one row per instance, keyed by the
// instance name. Get/Upsert/Delete as settings_rows.hpp states them, e.g.
// DMRSettingsRows().Get(store, deadline, instance).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/settings_rows.hpp"

namespace corvanta::storage {

struct DMRInstanceConfigRecord {
  std::string instance;
  std::string listen_addr;
  std::string public_endpoint;
  std::string name;
  std::uint32_t talk_tg = 0;
  std::uint32_t module_command_base = 0;
  std::uint32_t unlink_command = 0;
  std::uint32_t status_command = 0;
  bool user_control = true;
  std::string password;  // kept exactly as written
  std::string default_module;
};

const SettingsRows<DMRInstanceConfigRecord>& DMRSettingsRows();

}  // namespace corvanta::storage
