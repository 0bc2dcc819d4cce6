#pragma once
// The QELB settings row: table "qelb_instance_configs", one row per instance, keyed by the
// instance name. Get/Upsert/Delete as settings_rows.hpp states them, e.g.
// QELBSettingsRows().Get(store, deadline, instance).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/settings_rows.hpp"

namespace corvanta::storage {

struct QELBInstanceConfigRecord {
  std::string instance;
  std::string udp_listen_addr;
  std::string tcp_listen_addr;
  std::string tls_listen_addr;
  std::string dtls_listen_addr;
  std::string ws_listen_addr;
  std::string ws_path;
  std::string wss_listen_addr;
  std::string wss_path;
  std::string cert_file;
  std::string key_file;
  std::string udp_public_endpoint;
  std::string tcp_public_endpoint;
  std::string tls_public_endpoint;
  std::string dtls_public_endpoint;
  std::string ws_public_endpoint;
  std::string wss_public_endpoint;
  std::string name;
  std::string shared_passphrase;  // kept exactly as written
};

const SettingsRows<QELBInstanceConfigRecord>& QELBSettingsRows();

}  // namespace corvanta::storage
