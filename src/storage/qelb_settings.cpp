/*
 * Ties QELB column names to the record members that hold their values, in one SettingsRows object
 * that callers share by reference. The instance member is left out of the list, as it is the row's
 * key.
 */
#include "storage/qelb_settings.hpp"

namespace corvanta::storage {

const SettingsRows<QELBInstanceConfigRecord>& QELBSettingsRows() {
    // The names must match the table's columns. Twelve of them, such as ws_path and cert_file, are
    // not in the base schema and exist only once column migrations 0016 to 0027 have run.
    static const SettingsRows<QELBInstanceConfigRecord> rows("qelb", "qelb_instance_configs", {
      {"udp_listen_addr", &QELBInstanceConfigRecord::udp_listen_addr},
      {"tcp_listen_addr", &QELBInstanceConfigRecord::tcp_listen_addr},
      {"tls_listen_addr", &QELBInstanceConfigRecord::tls_listen_addr},
      {"dtls_listen_addr", &QELBInstanceConfigRecord::dtls_listen_addr},
      {"ws_listen_addr", &QELBInstanceConfigRecord::ws_listen_addr},
      {"ws_path", &QELBInstanceConfigRecord::ws_path},
      {"wss_listen_addr", &QELBInstanceConfigRecord::wss_listen_addr},
      {"wss_path", &QELBInstanceConfigRecord::wss_path},
      {"cert_file", &QELBInstanceConfigRecord::cert_file},
      {"key_file", &QELBInstanceConfigRecord::key_file},
      {"udp_public_endpoint", &QELBInstanceConfigRecord::udp_public_endpoint},
      {"tcp_public_endpoint", &QELBInstanceConfigRecord::tcp_public_endpoint},
      {"tls_public_endpoint", &QELBInstanceConfigRecord::tls_public_endpoint},
      {"dtls_public_endpoint", &QELBInstanceConfigRecord::dtls_public_endpoint},
      {"ws_public_endpoint", &QELBInstanceConfigRecord::ws_public_endpoint},
      {"wss_public_endpoint", &QELBInstanceConfigRecord::wss_public_endpoint},
      {"name", &QELBInstanceConfigRecord::name},
      {"shared_passphrase", &QELBInstanceConfigRecord::shared_passphrase},
  });
  return rows;
}

}  // namespace corvanta::storage
