// M17 instance creation: a UDP port (17000 unless given) and a designator that the application
// checks when the settings are written.

#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/request_body.hpp"

namespace corvanta::web {

// M17 takes a bare port number instead of a listen address, so the range check here stands in for
// listenUDPPort.
void AdminAPI::v2CreateM17Instance(Context& ctx) {
  std::string instance, designator, public_endpoint;
  std::vector<std::string> modules;
  // The 64-bit type lets values such as -1 or 70000 reach the range check intact; the casts to int
  // come after it and lose nothing.
  std::int64_t listen_port = 0;
  bool enabled = true;
  if (!BindRequestBody(ctx, {bind::Text("instance", instance), bind::Bool("enabled", enabled),
                             bind::Text("reflector_designator", designator), bind::Integer("listen_port", listen_port),
                             bind::Text("public_endpoint", public_endpoint), bind::TextList("modules_enabled", modules)})) {
    return;
  }
  createInstance(ctx, *findInstanceModeEntry("m17"), instance, enabled, [&]() -> std::expected<SettingsJSON, Refusal> {
    // The default goes through the same search as a given port: if another instance holds 17000, a
    // request without a port gets 409.
    std::int64_t port = listen_port == 0 ? 17000 : listen_port;
    if (port < 1 || port > 65535) return refuse(400, "listen_port must be between 1 and 65535");
    if (auto owner = findInUseUDPPort(*rt_, static_cast<int>(port))) {
      return refuse(409, portInUse("listen_port", static_cast<int>(port), *owner));
    }
    std::string key = upperASCII(trim(designator));
    SettingsJSON s;
    // A blank designator is not refused but stored as MAINA.
    s["reflector_designator"] = key.empty() ? std::string("MAINA") : key;
    s["listen_port"] = port;
    s["public_endpoint"] = trim(public_endpoint);
    s["modules_enabled"] = modulesOrAll(modules);
    return s;
  });
}

}  // namespace corvanta::web
