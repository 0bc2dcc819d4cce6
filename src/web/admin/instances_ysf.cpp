// YSF instance creation: a room name, a designator that no other YSF instance carries, a short
// description and one UDP listen address.

#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/request_body.hpp"

namespace corvanta::web {

// Collects the fields, then gives createInstance a closure that checks them in the order room
// name, designator, description, listen address. The first failure decides the answer: 400 for a
// malformed value, 409 for one that another instance holds.
void AdminAPI::v2CreateYSFInstance(Context& ctx) {
  std::string instance, designator, room_name, description, listen_addr, public_endpoint;
  bool enabled = true;
  if (!BindRequestBody(ctx, {bind::Text("instance", instance), bind::Bool("enabled", enabled),
                             bind::Text("designator", designator), bind::Text("room_name", room_name),
                             bind::Text("description", description), bind::Text("listen_addr", listen_addr),
                             bind::Text("public_endpoint", public_endpoint)})) {
    return;
  }
  createInstance(ctx, *findInstanceModeEntry("ysf"), instance, enabled, [&]() -> std::expected<SettingsJSON, Refusal> {
    // Upper-casing comes before validation because the validator accepts only A-Z and 0-9: "main1"
    // becomes "MAIN1" and passes. The upper-cased form is also what gets stored.
    std::string room = upperASCII(trim(room_name));
    if (room.empty()) return refuse(400, "room_name is required");
    if (auto st = validateYSFRoomName(room); !st) return refuse(400, st.error().message());
    std::string_view key = trim(designator);
    if (key.empty()) return refuse(400, "designator is required");
    if (auto st = validateYSFDesignator(key); !st) return refuse(400, st.error().message());
    // The search runs only on a key already known to be five digits, so it never compares an empty
    // one.
    if (auto owner = findInUseYSFDesignator(*rt_, key)) {
      return refuse(409, "designator " + quote(key) + " is already in use by " + *owner);
    }
    std::string_view desc = trim(description);
    // Only the upper bound is tested, so an empty description is accepted and stored.
    if (desc.size() > 14) return refuse(400, "description must be at most 14 characters");
    std::string_view addr = trim(listen_addr);
    auto port = listenUDPPort("listen_addr", addr);
    if (!port) return std::unexpected(port.error());
    // The port is searched across all modes with a UDP listener, not just YSF, since they share
    // the host's ports.
    if (auto owner = findInUseUDPPort(*rt_, *port)) return refuse(409, portInUse("listen_addr", *port, *owner));
    SettingsJSON s;
    s["designator"] = key;
    s["room_name"] = room;
    s["description"] = desc;
    s["listen_addr"] = addr;
    s["public_endpoint"] = trim(public_endpoint);
    return s;
  });
}

}  // namespace corvanta::web
