// NXDN and P25 instance creation: one talk group and one UDP listen address, the same rules
// for both modes.

#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/request_body.hpp"

namespace corvanta::web {

namespace {

// The returned closure keeps references to every argument, so they must outlive its call; the
// creation method passes its own locals. It checks the talk group first, then the address, then
// asks who holds the port, and builds the settings only when all three pass.
CreationChecks talkgroupChecks(RuntimeController& rt, const std::int64_t& talkgroup, const std::string& listen_addr,
                               const std::string& public_endpoint) {
  return [&rt, &talkgroup, &listen_addr, &public_endpoint]() -> std::expected<SettingsJSON, Refusal> {
    // Both ends are included: 65535 passes and 65536 is refused. The caller starts the value at 0,
    // so one left unset is refused too.
    if (talkgroup < 1 || talkgroup > 65535) return refuse(400, "talkgroup must be between 1 and 65535");
    std::string_view addr = trim(listen_addr);
    auto port = listenUDPPort("listen_addr", addr);
    if (!port) return std::unexpected(port.error());
    if (auto owner = findInUseUDPPort(rt, *port)) return refuse(409, portInUse("listen_addr", *port, *owner));
    SettingsJSON s;
    s["talkgroup"] = talkgroup;
    // What is stored is the trimmed address text; the parsed number serves the port search only,
    // so the host part is kept.
    s["listen_addr"] = addr;
    s["public_endpoint"] = trim(public_endpoint);
    return s;
  };
}

}  // namespace

void AdminAPI::createTalkgroupInstance(Context& ctx, std::string_view mode) {
  std::string instance, listen_addr, public_endpoint;
  std::int64_t talkgroup = 0;
  bool enabled = true;
  if (!BindRequestBody(ctx, {bind::Text("instance", instance), bind::Bool("enabled", enabled),
                             bind::Integer("talkgroup", talkgroup), bind::Text("listen_addr", listen_addr),
                             bind::Text("public_endpoint", public_endpoint)})) {
    return;
  }
  // The checks read the variables bound above, which live in this frame only until createInstance
  // returns.
  createInstance(ctx, *findInstanceModeEntry(mode), instance, enabled,
                 talkgroupChecks(*rt_, talkgroup, listen_addr, public_endpoint));
}

void AdminAPI::v2CreateNXDNInstance(Context& ctx) { createTalkgroupInstance(ctx, "nxdn"); }
void AdminAPI::v2CreateP25Instance(Context& ctx) { createTalkgroupInstance(ctx, "p25"); }

}  // namespace corvanta::web
