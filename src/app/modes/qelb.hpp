#pragma once
// QELB's settings file: the record of one QELB instance (its JSON document, its stored row and
// the runtime's Config are all made from it), its defaults and its rules with their messages,
// and the traits (QELBMode) that src/app/modes.cpp registers.
//
// The shared passphrase is a secret: the settings document carries it in clear (hiding it from
// users is the administration API's business), and nothing here or in the runtime logs it.

#include <string>
#include <string_view>

#include "app/mode_adapter.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/qelb/config.hpp"
#include "modes/qelb/runtime.hpp"
#include "storage/qelb_settings.hpp"

namespace corvanta::app {

struct QELBInstanceConfig {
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
  // Shown by the public status API; not given to the runtime.
  std::string udp_public_endpoint;
  std::string tcp_public_endpoint;
  std::string tls_public_endpoint;
  std::string dtls_public_endpoint;
  std::string ws_public_endpoint;
  std::string wss_public_endpoint;
  std::string name;
  std::string shared_passphrase;

  bool operator==(const QELBInstanceConfig&) const = default;
};

// "0.0.0.0:43000", "0.0.0.0:43001", name "CORKA", everything else empty.
QELBInstanceConfig defaultQELBConfig();

// A WebSocket or secure WebSocket address without a path gets "/qelb".
void applyQELBDefaultPaths(QELBInstanceConfig& c);

// The rules, in order; the first broken one is returned and nothing is changed:
// udp_listen_addr, tcp_listen_addr, name (upper-cased, then validateInstanceName), every other
// field trimmed, the certificate files when TLS, DTLS or WSS is set, the passphrase when WS or
// WSS is set, the weak-value test of a given passphrase; then the default paths.
Result<QELBInstanceConfig> normalizeQELBConfig(const QELBInstanceConfig& in);

// A stored row as settings: every field trimmed (the passphrase too), the name upper-cased,
// the default paths filled. Not validated.
QELBInstanceConfig qelbConfigFromRecord(const storage::QELBInstanceConfigRecord& record);
storage::QELBInstanceConfigRecord qelbRecordFromConfig(std::string_view instance, const QELBInstanceConfig& c);

// The runtime's Config: the ten transport fields, the name and the passphrase; no endpoints.
qelb::Config qelbRuntimeConfigFromInstance(const QELBInstanceConfig& c);

// The settings document, every key in order, empty values included, the passphrase in clear.
SettingsJSON encodeQELBConfig(const QELBInstanceConfig& c);
// A document into an empty record ("invalid config JSON" when it does not decode).
Result<QELBInstanceConfig> decodeQELBConfig(const SettingsJSON& document);

struct QELBMode {
  static constexpr std::string_view kKey = "qelb";
  using Settings = QELBInstanceConfig;
  using Record = storage::QELBInstanceConfigRecord;
  using Runtime = qelb::Runtime;

  static const storage::SettingsRows<Record>& Rows() { return storage::QELBSettingsRows(); }
  static Settings Defaults(std::string_view) { return defaultQELBConfig(); }
  static Settings FromRecord(const Record& record) { return qelbConfigFromRecord(record); }
  static Record ToRecord(std::string_view instance, const Settings& s) { return qelbRecordFromConfig(instance, s); }
  static Result<Settings> Decode(const SettingsJSON& document) { return decodeQELBConfig(document); }
  static Result<Settings> Normalize(const Settings& settings) { return normalizeQELBConfig(settings); }
  static Result<SettingsJSON> Encode(const Settings& settings) { return encodeQELBConfig(settings); }
  static Runtime Build(logging::Logger logger, const Settings& settings) {
    return qelb::Runtime(std::move(logger), qelbRuntimeConfigFromInstance(settings));
  }
};

}  // namespace corvanta::app
