// D-STAR instance creation: a reflector designator that no other D-STAR instance carries and
// one UDP listen address for DExtra.

#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/request_body.hpp"

namespace corvanta::web {

// With no modules given the result is 26 one-letter strings, "A" to "Z"; otherwise order, case and
// duplicates stay as sent.
nlohmann::ordered_json modulesOrAll(const std::vector<std::string>& modules) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (modules.empty()) {
    for (char c = 'A'; c <= 'Z'; ++c) list.push_back(std::string(1, c));
  } else {
    for (const auto& m : modules) list.push_back(m);
  }
  return list;
}

// Two things must be free before the instance is created, the designator and the UDP port. Both
// searches run inside createInstance while it holds the instance-change lock, so another creation
// or settings update cannot take either one between the check and the write.
void AdminAPI::v2CreateDStarInstance(Context& ctx) {
  std::string instance, designator, dextra_listen, dextra_public_endpoint;
  std::vector<std::string> modules;
  bool enabled = true;
  if (!BindRequestBody(ctx, {bind::Text("instance", instance), bind::Bool("enabled", enabled),
                             bind::Text("reflector_designator", designator), bind::Text("dextra_listen", dextra_listen),
                             bind::Text("dextra_public_endpoint", dextra_public_endpoint),
                             bind::TextList("modules_enabled", modules)})) {
    return;
  }
  createInstance(ctx, *findInstanceModeEntry("dstar"), instance, enabled,
                 [&]() -> std::expected<SettingsJSON, Refusal> {
                   // One normalised key is validated, searched for and stored, so " xrf123 " is
                   // treated as "XRF123" throughout.
                   std::string key = upperASCII(trim(designator));
                   if (auto st = validateDStarDesignator(key); !st) return refuse(400, st.error().message());
                   // The result has two layers: an error means the search itself failed and
                   // answers 400, while a success holds either an owner or nothing. Hence the
                   // double dereference when the owner is named.
                   auto owner = findInUseDStarDesignator(*rt_, key);
                   if (!owner) return refuse(400, owner.error().message());
                   if (*owner) {
                     return refuse(409, "reflector_designator " + quote(key) + " is already in use by " + **owner);
                   }
                   std::string_view addr = trim(dextra_listen);
                   auto port = listenUDPPort("dextra_listen", addr);
                   if (!port) return std::unexpected(port.error());
                   // Reached only with a free designator, so a request that clashes on both is
                   // told of the designator first.
                   if (auto o = findInUseUDPPort(*rt_, *port)) return refuse(409, portInUse("dextra_listen", *port, *o));
                   SettingsJSON s;
                   s["reflector_designator"] = key;
                   s["dextra_listen"] = addr;
                   s["dextra_public_endpoint"] = trim(dextra_public_endpoint);
                   s["modules_enabled"] = modulesOrAll(modules);
                   return s;
                 });
}

}  // namespace corvanta::web
