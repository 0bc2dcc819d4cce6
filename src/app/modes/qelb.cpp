#include "app/modes/qelb.hpp"

#include "app/instance_name.hpp"
#include "app/settings_json.hpp"
#include "config/weak_secret.hpp"
#include "core/text.hpp"
#include "modes/qelb/websocket.hpp"

namespace corvanta::app {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// Every text field of the record, in order, so that trimming misses none.
template <class F>
void each_field(QELBInstanceConfig& c, F&& f) {
  for (std::string* s : {&c.udp_listen_addr, &c.tcp_listen_addr, &c.tls_listen_addr, &c.dtls_listen_addr,
                         &c.ws_listen_addr, &c.ws_path, &c.wss_listen_addr, &c.wss_path, &c.cert_file, &c.key_file,
                         &c.udp_public_endpoint, &c.tcp_public_endpoint, &c.tls_public_endpoint,
                         &c.dtls_public_endpoint, &c.ws_public_endpoint, &c.wss_public_endpoint, &c.name,
                         &c.shared_passphrase}) {
    f(*s);
  }
}

}  // namespace

QELBInstanceConfig defaultQELBConfig() {
  QELBInstanceConfig c;
  c.udp_listen_addr = "0.0.0.0:43000";
  c.tcp_listen_addr = "0.0.0.0:43001";
  c.name = "CORKA";
  return c;
}

void applyQELBDefaultPaths(QELBInstanceConfig& c) {
  if (!c.ws_listen_addr.empty() && c.ws_path.empty()) c.ws_path = qelb::kDefaultWSPath;
  if (!c.wss_listen_addr.empty() && c.wss_path.empty()) c.wss_path = qelb::kDefaultWSPath;
}

Result<QELBInstanceConfig> normalizeQELBConfig(const QELBInstanceConfig& in) {
  QELBInstanceConfig c = in;
  c.udp_listen_addr = trimmed(in.udp_listen_addr);
  if (c.udp_listen_addr.empty()) return fail("udp_listen_addr is required");
  c.tcp_listen_addr = trimmed(in.tcp_listen_addr);
  if (c.tcp_listen_addr.empty()) return fail("tcp_listen_addr is required");
  c.name = upper(trim(in.name));
  if (c.name.empty()) return fail("name is required");
  if (auto st = validateInstanceName("name", c.name); !st) return fail(st.error());
  each_field(c, [](std::string& s) { s = trimmed(s); });
  if ((!c.tls_listen_addr.empty() || !c.dtls_listen_addr.empty() || !c.wss_listen_addr.empty()) &&
      (c.cert_file.empty() || c.key_file.empty())) {
    return fail("cert_file and key_file are required when tls_listen_addr, dtls_listen_addr, or wss_listen_addr is set");
  }
  if ((!c.ws_listen_addr.empty() || !c.wss_listen_addr.empty()) && c.shared_passphrase.empty()) {
    return fail("shared_passphrase is required when ws_listen_addr or wss_listen_addr is set");
  }
  if (!c.shared_passphrase.empty()) {
    if (auto st = config::IsWeakSecret(c.shared_passphrase); !st) {
      return fail("shared_passphrase " + st.error().message());
    }
  }
  applyQELBDefaultPaths(c);
  return c;
}

QELBInstanceConfig qelbConfigFromRecord(const storage::QELBInstanceConfigRecord& r) {
  QELBInstanceConfig c;
  c.udp_listen_addr = r.udp_listen_addr;
  c.tcp_listen_addr = r.tcp_listen_addr;
  c.tls_listen_addr = r.tls_listen_addr;
  c.dtls_listen_addr = r.dtls_listen_addr;
  c.ws_listen_addr = r.ws_listen_addr;
  c.ws_path = r.ws_path;
  c.wss_listen_addr = r.wss_listen_addr;
  c.wss_path = r.wss_path;
  c.cert_file = r.cert_file;
  c.key_file = r.key_file;
  c.udp_public_endpoint = r.udp_public_endpoint;
  c.tcp_public_endpoint = r.tcp_public_endpoint;
  c.tls_public_endpoint = r.tls_public_endpoint;
  c.dtls_public_endpoint = r.dtls_public_endpoint;
  c.ws_public_endpoint = r.ws_public_endpoint;
  c.wss_public_endpoint = r.wss_public_endpoint;
  c.name = r.name;
  c.shared_passphrase = r.shared_passphrase;
  each_field(c, [](std::string& s) { s = trimmed(s); });
  c.name = upper(c.name);
  applyQELBDefaultPaths(c);
  return c;
}

storage::QELBInstanceConfigRecord qelbRecordFromConfig(std::string_view instance, const QELBInstanceConfig& c) {
  storage::QELBInstanceConfigRecord r;
  r.instance = std::string(instance);
  r.udp_listen_addr = c.udp_listen_addr;
  r.tcp_listen_addr = c.tcp_listen_addr;
  r.tls_listen_addr = c.tls_listen_addr;
  r.dtls_listen_addr = c.dtls_listen_addr;
  r.ws_listen_addr = c.ws_listen_addr;
  r.ws_path = c.ws_path;
  r.wss_listen_addr = c.wss_listen_addr;
  r.wss_path = c.wss_path;
  r.cert_file = c.cert_file;
  r.key_file = c.key_file;
  r.udp_public_endpoint = c.udp_public_endpoint;
  r.tcp_public_endpoint = c.tcp_public_endpoint;
  r.tls_public_endpoint = c.tls_public_endpoint;
  r.dtls_public_endpoint = c.dtls_public_endpoint;
  r.ws_public_endpoint = c.ws_public_endpoint;
  r.wss_public_endpoint = c.wss_public_endpoint;
  r.name = c.name;
  r.shared_passphrase = c.shared_passphrase;
  return r;
}

qelb::Config qelbRuntimeConfigFromInstance(const QELBInstanceConfig& c) {
  qelb::Config r;
  r.udp_listen_addr = c.udp_listen_addr;
  r.tcp_listen_addr = c.tcp_listen_addr;
  r.tls_listen_addr = c.tls_listen_addr;
  r.dtls_listen_addr = c.dtls_listen_addr;
  r.ws_listen_addr = c.ws_listen_addr;
  r.ws_path = c.ws_path;
  r.wss_listen_addr = c.wss_listen_addr;
  r.wss_path = c.wss_path;
  r.cert_file = c.cert_file;
  r.key_file = c.key_file;
  r.name = c.name;
  r.shared_passphrase = c.shared_passphrase;
  return r;
}

SettingsJSON encodeQELBConfig(const QELBInstanceConfig& c) {
  SettingsJSON j = SettingsJSON::object();
  j["udp_listen_addr"] = c.udp_listen_addr;
  j["tcp_listen_addr"] = c.tcp_listen_addr;
  j["tls_listen_addr"] = c.tls_listen_addr;
  j["dtls_listen_addr"] = c.dtls_listen_addr;
  j["ws_listen_addr"] = c.ws_listen_addr;
  j["ws_path"] = c.ws_path;
  j["wss_listen_addr"] = c.wss_listen_addr;
  j["wss_path"] = c.wss_path;
  j["cert_file"] = c.cert_file;
  j["key_file"] = c.key_file;
  j["udp_public_endpoint"] = c.udp_public_endpoint;
  j["tcp_public_endpoint"] = c.tcp_public_endpoint;
  j["tls_public_endpoint"] = c.tls_public_endpoint;
  j["dtls_public_endpoint"] = c.dtls_public_endpoint;
  j["ws_public_endpoint"] = c.ws_public_endpoint;
  j["wss_public_endpoint"] = c.wss_public_endpoint;
  j["name"] = c.name;
  j["shared_passphrase"] = c.shared_passphrase;
  return j;
}

Result<QELBInstanceConfig> decodeQELBConfig(const SettingsJSON& document) {
  QELBInstanceConfig c;
  auto st = DecodeSettings(document, {
                                         TextField("udp_listen_addr", c.udp_listen_addr),
                                         TextField("tcp_listen_addr", c.tcp_listen_addr),
                                         TextField("tls_listen_addr", c.tls_listen_addr),
                                         TextField("dtls_listen_addr", c.dtls_listen_addr),
                                         TextField("ws_listen_addr", c.ws_listen_addr),
                                         TextField("ws_path", c.ws_path),
                                         TextField("wss_listen_addr", c.wss_listen_addr),
                                         TextField("wss_path", c.wss_path),
                                         TextField("cert_file", c.cert_file),
                                         TextField("key_file", c.key_file),
                                         TextField("udp_public_endpoint", c.udp_public_endpoint),
                                         TextField("tcp_public_endpoint", c.tcp_public_endpoint),
                                         TextField("tls_public_endpoint", c.tls_public_endpoint),
                                         TextField("dtls_public_endpoint", c.dtls_public_endpoint),
                                         TextField("ws_public_endpoint", c.ws_public_endpoint),
                                         TextField("wss_public_endpoint", c.wss_public_endpoint),
                                         TextField("name", c.name),
                                         TextField("shared_passphrase", c.shared_passphrase),
                                     });
  if (!st) return fail(st.error());
  return c;
}

}  // namespace corvanta::app
