// QELB instance creation: a UDP and a TCP listener (searched apart, so they may share a port
// number) and the reflector's name; the other listeners come with the settings update.

#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/request_body.hpp"

namespace corvanta::web {

// Binds the body into locals and hands createInstance a closure over them, which refuses on the
// first failed check and otherwise returns the settings to store.
void AdminAPI::v2CreateQELBInstance(Context& ctx) {
  std::string instance, udp, tcp, udp_public, tcp_public, name, passphrase;
  bool enabled = true;
  if (!BindRequestBody(ctx, {bind::Text("instance", instance), bind::Bool("enabled", enabled),
                             bind::Text("udp_listen_addr", udp), bind::Text("tcp_listen_addr", tcp),
                             bind::Text("udp_public_endpoint", udp_public), bind::Text("tcp_public_endpoint", tcp_public),
                             bind::Text("name", name), bind::Text("shared_passphrase", passphrase)})) {
    return;
  }
  createInstance(ctx, *findInstanceModeEntry("qelb"), instance, enabled, [&]() -> std::expected<SettingsJSON, Refusal> {
    std::string_view udp_addr = trim(udp), tcp_addr = trim(tcp);
    // Emptiness is tested after trimming and before parsing, so a blank address is reported as
    // missing rather than as an invalid port.
    if (udp_addr.empty()) return refuse(400, "udp_listen_addr is required");
    if (tcp_addr.empty()) return refuse(400, "tcp_listen_addr is required");
    if (trim(name).empty()) return refuse(400, "name is required");
    auto udp_port = parseUDPPort(udp_addr);
    if (!udp_port) return refuse(400, "udp_listen_addr must include a valid UDP port");
    // The parser shared with UDP reads only the port of an address, so it serves the TCP listener
    // as well.
    auto tcp_port = parseUDPPort(tcp_addr);
    if (!tcp_port) return refuse(400, "tcp_listen_addr must include a valid TCP port");
    // Each port is looked up among listeners of its own protocol. The two new ports are not
    // compared with each other, so one number may be given for both.
    if (auto owner = findInUseUDPPort(*rt_, *udp_port)) {
      return refuse(409, portInUse("udp_listen_addr", *udp_port, *owner));
    }
    if (auto owner = findInUseTCPPort(*rt_, *tcp_port)) {
      return refuse(409, portInUse("tcp_listen_addr", *tcp_port, *owner));
    }
    SettingsJSON s;
    s["udp_listen_addr"] = udp_addr;
    s["tcp_listen_addr"] = tcp_addr;
    s["udp_public_endpoint"] = trim(udp_public);
    s["tcp_public_endpoint"] = trim(tcp_public);
    s["name"] = trim(name);
    // The passphrase is optional: a blank one passes every check and is stored as an empty string.
    s["shared_passphrase"] = trim(passphrase);
    return s;
  });
}

}  // namespace corvanta::web
