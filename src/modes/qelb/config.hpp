#pragma once
// The settings a QELB runtime is built with, filled by the application object from the
// instance's stored settings and fixed for the life of the runtime (a settings change builds a
// new runtime). Empty optional addresses leave their transport out.

#include <string>

namespace corvanta::qelb {

struct Config {
  std::string udp_listen_addr;  // required
  std::string tcp_listen_addr;  // required
  std::string tls_listen_addr;
  std::string dtls_listen_addr;
  std::string ws_listen_addr;
  std::string ws_path;
  std::string wss_listen_addr;
  std::string wss_path;
  std::string cert_file;  // PEM certificate chain for TLS, DTLS and WSS
  std::string key_file;   // PEM private key
  std::string name;       // the reflector's name, sent in its own packets
  std::string shared_passphrase;  // admits clients to voice; empty: everyone is admitted. Secret.
};

}  // namespace corvanta::qelb
