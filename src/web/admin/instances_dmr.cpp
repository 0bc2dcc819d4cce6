// DMR instance creation: one UDP listen address and the reflector's own settings.

#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/request_body.hpp"

namespace corvanta::web {

// The body is read into locals first, then createInstance refuses a blank or taken instance name
// and runs the lambda below before it returns, so capturing the locals by reference is sound. The
// settings the lambda gives go to CreateInstance in one call; a refusal from it ends the request
// with nothing stored.
void AdminAPI::v2CreateDMRInstance(Context& ctx) {
  std::string instance, listen_addr, public_endpoint, name, password, default_module;
  bool enabled = true, user_control = true;
  // Zero doubles as "not given": a number still 0 after binding is refused by its own check below.
  std::uint32_t talk_tg = 0, module_command_base = 0, unlink_command = 0, status_command = 0;
  if (!BindRequestBody(ctx, {bind::Text("instance", instance), bind::Bool("enabled", enabled),
                             bind::Text("listen_addr", listen_addr), bind::Text("public_endpoint", public_endpoint),
                             bind::Text("name", name), bind::Integer("talk_tg", talk_tg),
                             bind::Integer("module_command_base", module_command_base),
                             bind::Integer("unlink_command", unlink_command),
                             bind::Integer("status_command", status_command), bind::Bool("user_control", user_control),
                             bind::Text("password", password), bind::Text("default_module", default_module)})) {
    return;
  }
  createInstance(ctx, *findInstanceModeEntry("dmr"), instance, enabled, [&]() -> std::expected<SettingsJSON, Refusal> {
    // A view into listen_addr, which outlives the lambda; the settings object takes its own copy.
    std::string_view addr = trim(listen_addr);
    auto port = listenUDPPort("listen_addr", addr);
    if (!port) return std::unexpected(port.error());
    // Unlike a settings update, no owner is exempt here: the new instance holds no listener yet,
    // so a hit on this port belongs to something else.
    if (auto owner = findInUseUDPPort(*rt_, *port)) return refuse(409, portInUse("listen_addr", *port, *owner));
    if (trim(name).empty()) return refuse(400, "name is required");
    if (talk_tg == 0) return refuse(400, "talk_tg must be greater than zero");
    if (module_command_base == 0) return refuse(400, "module_command_base must be greater than zero");
    if (unlink_command == 0) return refuse(400, "unlink_command must be greater than zero");
    if (status_command == 0) return refuse(400, "status_command must be greater than zero");
    // An update may leave the password blank and keep the stored one; a creation has nothing to
    // fall back on.
    if (trim(password).empty()) return refuse(400, "password is required");
    std::string module = upperASCII(trim(default_module));
    // After trimming and upper-casing, " b " passes as "B", while "", "AB" and "7" are refused.
    if (module.size() != 1 || module[0] < 'A' || module[0] > 'Z') {
      return refuse(400, "default_module must be a single letter A-Z");
    }
    SettingsJSON s;
    s["listen_addr"] = addr;
    s["public_endpoint"] = trim(public_endpoint);
    s["name"] = trim(name);
    s["talk_tg"] = talk_tg;
    s["module_command_base"] = module_command_base;
    s["unlink_command"] = unlink_command;
    s["status_command"] = status_command;
    s["user_control"] = user_control;
    s["password"] = trim(password);
    s["default_module"] = module;
    return s;
  });
}

}  // namespace corvanta::web
