/*
 * Checks QELB settings and moves them between a settings document, a stored row, the settings
 * record and the runtime's Config. One table of keys and member pointers drives encoding, decoding
 * and trimming, while the copies to and from the row and to the runtime are written out field by
 * field. A new field therefore needs an entry in the table and a line in each copy that carries
 * it. Only normalizeQELBConfig applies the rules; a stored row is merely tidied.
 */
#include "app/modes/qelb.hpp"

#include "app/designator_rules.hpp"
#include "app/instance_name.hpp"
#include "app/settings_json.hpp"
#include "config/weak_secret.hpp"
#include "core/text.hpp"
#include "modes/qelb/websocket.hpp"

namespace corvanta::app {

namespace {

const SettingsDocument<QELBInstanceConfig>& qelbDocument() {
  using C = QELBInstanceConfig;
  // Holds pointers to members, not values, so one table built on the first call serves every
  // record.
  static const SettingsDocument<C> document{
      {"udp_listen_addr", &C::udp_listen_addr},
      {"tcp_listen_addr", &C::tcp_listen_addr},
      {"tls_listen_addr", &C::tls_listen_addr},
      {"dtls_listen_addr", &C::dtls_listen_addr},
      {"ws_listen_addr", &C::ws_listen_addr},
      {"ws_path", &C::ws_path},
      {"wss_listen_addr", &C::wss_listen_addr},
      {"wss_path", &C::wss_path},
      {"cert_file", &C::cert_file},
      {"key_file", &C::key_file},
      {"udp_public_endpoint", &C::udp_public_endpoint},
      {"tcp_public_endpoint", &C::tcp_public_endpoint},
      {"tls_public_endpoint", &C::tls_public_endpoint},
      {"dtls_public_endpoint", &C::dtls_public_endpoint},
      {"ws_public_endpoint", &C::ws_public_endpoint},
      {"wss_public_endpoint", &C::wss_public_endpoint},
      {"name", &C::name},
      {"shared_passphrase", &C::shared_passphrase},
  };
  return document;
}

// Every field of the record (all of them texts), in the document's order, so that trimming
// misses none.
template <class F>
void each_field(QELBInstanceConfig& c, F&& f) {
  // std::get throws std::bad_variant_access when the member is not a text, so adding a number or a
  // list to the table means changing this function as well.
  for (const auto& key : qelbDocument().keys()) f(c.*std::get<std::string QELBInstanceConfig::*>(key.member));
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
  // A path already set is kept, and no path is added without an address. Both callers trim first,
  // since a path of blanks would count as set here.
  if (!c.ws_listen_addr.empty() && c.ws_path.empty()) c.ws_path = qelb::kDefaultWSPath;
  if (!c.wss_listen_addr.empty() && c.wss_path.empty()) c.wss_path = qelb::kDefaultWSPath;
}

Result<QELBInstanceConfig> normalizeQELBConfig(const QELBInstanceConfig& in) {
  QELBInstanceConfig c = in;
  // The three required fields are trimmed ahead of the general pass, so a value of blanks is
  // reported as missing.
  c.udp_listen_addr = trimmed(in.udp_listen_addr);
  if (c.udp_listen_addr.empty()) return fail("udp_listen_addr is required");
  c.tcp_listen_addr = trimmed(in.tcp_listen_addr);
  if (c.tcp_listen_addr.empty()) return fail("tcp_listen_addr is required");
  // Upper-cased before it is validated, so "corka" is checked and kept as "CORKA".
  c.name = upper(trim(in.name));
  if (c.name.empty()) return fail("name is required");
  if (auto st = validateInstanceName("name", c.name); !st) return fail(st.error());
  // Has to run before the tests below: untrimmed, a cert_file of blanks would pass as given, and a
  // tls_listen_addr of blanks would demand certificate files.
  each_field(c, [](std::string& s) { s = trimmed(s); });
  // Both files are needed, so a TLS address with only cert_file is refused. A plain WebSocket
  // address does not call for them.
  if ((!c.tls_listen_addr.empty() || !c.dtls_listen_addr.empty() || !c.wss_listen_addr.empty()) &&
      (c.cert_file.empty() || c.key_file.empty())) {
    return fail("cert_file and key_file are required when tls_listen_addr, dtls_listen_addr, or wss_listen_addr is set");
  }
  // A secure WebSocket address thus needs the two files and a passphrase; the UDP, TCP, TLS and
  // DTLS addresses ask for no passphrase.
  if ((!c.ws_listen_addr.empty() || !c.wss_listen_addr.empty()) && c.shared_passphrase.empty()) {
    return fail("shared_passphrase is required when ws_listen_addr or wss_listen_addr is set");
  }
  if (!c.shared_passphrase.empty()) {
    // The call returns a status, not a yes or no: success means the passphrase is acceptable, and
    // failure carries the message. A passphrase is tested whenever one is given, even with no
    // WebSocket address set.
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
  // The same trimming as in normalizeQELBConfig, so a passphrase reads the same by either way.
  // Empty required fields stay empty here and raise no error.
  each_field(c, [](std::string& s) { s = trimmed(s); });
  c.name = upper(c.name);
  applyQELBDefaultPaths(c);
  return c;
}

storage::QELBInstanceConfigRecord qelbRecordFromConfig(std::string_view instance, const QELBInstanceConfig& c) {
  storage::QELBInstanceConfigRecord r;
  // The instance name comes from the caller and is separate from c.name, which is an ordinary
  // setting.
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

// Copies without checking or filling in, so default paths must already be in place. A new
// transport field has to be added here to reach the runtime.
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

SettingsJSON encodeQELBConfig(const QELBInstanceConfig& c) { return qelbDocument().Encode(c); }

// Default paths and the rules are not applied at this step; normalizeQELBConfig does that.
Result<QELBInstanceConfig> decodeQELBConfig(const SettingsJSON& document) { return qelbDocument().Decode(document); }

}  // namespace corvanta::app
