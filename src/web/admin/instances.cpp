// The instance endpoint family: list, read one, read settings, replace settings and the
// lifecycle actions of every registered mode, and the shared flow of creation. Handlers keep no
// state; every request reads the application afresh through the RuntimeController. The one lock
// here serialises "check, then create or update", so that two requests in flight cannot both
// pass a name, port or designator check and end with two instances on one port.

#include "web/admin/instances.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/instance_name.hpp"
#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/guards.hpp"
#include "web/request_body.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds kLifecycleTimeout{5};

// In the administration's mode order.
const InstanceModeEntry kInstanceModeEntries[] = {
    {*findInstanceMode("dstar"), "", "failed to encode dstar config", UpdateListenerChecks::address_if_given,
     &AdminAPI::v2CreateDStarInstance},
    {*findInstanceMode("dmr"), "password", "failed to encode dmr config", UpdateListenerChecks::port_required,
     &AdminAPI::v2CreateDMRInstance},
    {*findInstanceMode("m17"), "", "failed to encode m17 config", UpdateListenerChecks::port_if_given,
     &AdminAPI::v2CreateM17Instance},
    {*findInstanceMode("nxdn"), "", "failed to encode nxdn config", UpdateListenerChecks::address_if_given,
     &AdminAPI::v2CreateNXDNInstance},
    {*findInstanceMode("p25"), "", "failed to encode p25 config", UpdateListenerChecks::address_if_given,
     &AdminAPI::v2CreateP25Instance},
    {*findInstanceMode("ysf"), "", "failed to encode ysf config", UpdateListenerChecks::address_if_given,
     &AdminAPI::v2CreateYSFInstance},
    {*findInstanceMode("qelb"), "shared_passphrase", "failed to encode qelb config", UpdateListenerChecks::qelb,
     &AdminAPI::v2CreateQELBInstance},
};

// A settings read or write: 404 when the application's text says "not found", else 400.
int settingsErrorStatus(const Error& e) {
  return to_lower(e.message()).find("not found") != std::string::npos ? 404 : 400;
}

// The trimmed instance parameter; answers 400 "instance is required" when nothing is left.
std::optional<std::string> instanceParam(Context& ctx) {
  std::string_view name = trim(ctx.param("instance"));
  if (name.empty()) {
    ctx.abort_with_error(400, "instance is required");
    return std::nullopt;
  }
  return std::string(name);
}

Json snapshotResponse(const InstanceSnapshot& s) { return Json{{"instance", s.to_json()}}; }

// The stored secret put back into settings that leave it blank: present, a text and not blank
// after trimming keeps what was sent; anything else (absent, null, blank, another type) takes
// the stored value when there is one.
Result<SettingsJSON> mergeSecret(RuntimeController& rt, std::string_view mode, std::string_view name,
                                 const SettingsJSON& config, std::string_view key) {
  if (!config.is_object() && !config.is_null()) return fail("config must be valid JSON object");
  nlohmann::json merged = config.is_null() ? nlohmann::json::object() : nlohmann::json(config);
  auto it = merged.find(std::string(key));
  bool given = it != merged.end() && it->is_string() && !trim(it->get_ref<const std::string&>()).empty();
  if (!given) {
    auto stored = rt.GetInstanceConfig(Deadline::none(), mode, name);
    if (!stored) return fail(stored.error());
    if (!stored->is_object() && !stored->is_null()) {
      return fail("decode existing config: json: cannot unmarshal " + std::string(stored->type_name()) +
                  " into an object");
    }
    if (stored->is_object()) {
      auto s = stored->find(std::string(key));
      if (s != stored->end()) merged[std::string(key)] = *s;
    }
  }
  return SettingsJSON(merged);
}

}  // namespace

std::span<const InstanceModeEntry> instanceModeEntries() { return kInstanceModeEntries; }

const InstanceModeEntry* findInstanceModeEntry(std::string_view key) {
  for (const auto& s : kInstanceModeEntries) {
    if (s.mode.key == key) return &s;
  }
  return nullptr;
}

SettingsJSON redactSecretMember(const SettingsJSON& settings, std::string_view key) {
  if (!settings.is_object() || !settings.contains(std::string(key))) return settings;
  nlohmann::json sorted = nlohmann::json::object();  // std::map: ascending byte order
  for (const auto& [k, v] : settings.items()) sorted[k] = v;
  sorted[std::string(key)] = "";
  return SettingsJSON(sorted);
}

std::string portInUse(std::string_view member, int port, std::string_view owner) {
  std::string s(member);
  if (member != "listen_port") s.append(" port");
  s.append(" ").append(std::to_string(port)).append(" is already in use by ").append(owner);
  return s;
}

std::expected<int, Refusal> listenUDPPort(std::string_view member, std::string_view address) {
  std::string_view addr = trim(address);
  if (addr.empty()) return refuse(400, std::string(member) + " is required");
  auto port = parseUDPPort(addr);
  if (!port) return refuse(400, std::string(member) + " must include a valid UDP port");
  return *port;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void AdminAPI::registerInstanceRoutes(RouteGroup& v2) {
  if (rt_ == nullptr) return;
  const auto view = std::string(auth::kPermInstancesView);
  const auto manage = std::string(auth::kPermInstancesManage);
  for (const std::string& key : rt_->RegisteredModes()) {
    const InstanceModeEntry* entry = findInstanceModeEntry(key);
    if (entry == nullptr) continue;
    auto on = [this, entry](void (AdminAPI::*handler)(Context&, const InstanceModeEntry&)) -> Handler {
      return [this, entry, handler](Context& ctx) { (this->*handler)(ctx, *entry); };
    };
    const std::string base = "/" + key + "/instances";
    const auth::Service* service = auth_;
    v2.add(http::verb::get, base, {RequirePermission(service, view, ModeScope(key)), on(&AdminAPI::v2ListInstances)});
    v2.add(http::verb::post, base,
           {RequirePermission(service, manage, ModeScope(key)),
            [this, entry](Context& ctx) { (this->*(entry->create))(ctx); }});
    v2.add(http::verb::get, base + "/:instance",
           {RequirePermission(service, view, InstanceScope(key)), on(&AdminAPI::v2GetInstance)});
    v2.add(http::verb::get, base + "/:instance/config",
           {RequirePermission(service, view, InstanceScope(key)), on(&AdminAPI::v2GetInstanceConfig)});
    v2.add(http::verb::put, base + "/:instance/config",
           {RequirePermission(service, manage, InstanceScope(key)), on(&AdminAPI::v2UpdateInstanceConfig)});
    v2.add(http::verb::post, base + "/:instance/:action",
           {RequirePermission(service, manage, InstanceScope(key)), on(&AdminAPI::v2InstanceAction)});
  }
}

void AdminAPI::v2ListInstances(Context& ctx, const InstanceModeEntry& entry) {
  std::vector<ListedInstance> listed = listModeInstances(*rt_, entry.mode);
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(listed.size());
  for (auto& l : listed) list.push_back(instanceViewJSON(std::move(l)));
  ctx.json(200, Json{{"instances", std::move(list)}});
}

void AdminAPI::v2GetInstance(Context& ctx, const InstanceModeEntry& entry) {
  auto name = instanceParam(ctx);
  if (!name) return;
  auto found = findModeInstance(*rt_, entry.mode, *name);
  if (!found) {
    ctx.abort_with_error(404, "instance not found");
    return;
  }
  ctx.json(200, Json{{"instance", instanceViewJSON(std::move(*found))}});
}

std::string AdminAPI::canonicalInstanceName(const InstanceModeEntry& entry, const std::string& requested) {
  auto found = findModeInstance(*rt_, entry.mode, requested);
  return found ? std::string(trim(found->view.instance)) : requested;
}

void AdminAPI::v2GetInstanceConfig(Context& ctx, const InstanceModeEntry& entry) {
  auto param = instanceParam(ctx);
  if (!param) return;
  std::string name = canonicalInstanceName(entry, *param);
  auto settings = rt_->GetInstanceConfig(Deadline::none(), entry.mode.key, name);
  if (!settings && entry.mode.lookup == InstanceLookup::m17_alias && settingsErrorStatus(settings.error()) == 404) {
    // The application's read may miss what the lookup finds through the alias: try once more
    // under the name the lookup gives, when it is another instance than the one just asked.
    auto again = findModeInstance(*rt_, entry.mode, name);
    if (again && !SameInstanceName(again->view.instance, name)) {
      name = std::string(trim(again->view.instance));
      settings = rt_->GetInstanceConfig(Deadline::none(), entry.mode.key, name);
    }
  }
  if (!settings) {
    ctx.abort_with_error(settingsErrorStatus(settings.error()), settings.error().message());
    return;
  }
  Json config = entry.secret.empty() ? std::move(*settings) : redactSecretMember(*settings, entry.secret);
  ctx.json(200, Json{{"instance", name}, {"config", std::move(config)}});
}

void AdminAPI::v2InstanceAction(Context& ctx, const InstanceModeEntry& entry) {
  std::string action = std::string(trim(to_lower(ctx.param("action"))));
  auto param = instanceParam(ctx);
  if (!param) return;
  std::string name = canonicalInstanceName(entry, *param);
  auto [actor, source] = actorFromContext(ctx);
  const Deadline deadline = Deadline::after(kLifecycleTimeout);
  using Action = Result<InstanceSnapshot> (RuntimeController::*)(const Deadline&, std::string_view, std::string_view,
                                                                 std::int64_t, std::string_view);
  static const std::pair<std::string_view, Action> kActions[] = {
      {"start", &RuntimeController::StartInstance},     {"stop", &RuntimeController::StopInstance},
      {"restart", &RuntimeController::RestartInstance}, {"enable", &RuntimeController::EnableInstance},
      {"disable", &RuntimeController::DisableInstance}, {"delete", &RuntimeController::DeleteInstance},
  };
  auto it = std::find_if(std::begin(kActions), std::end(kActions), [&](const auto& a) { return a.first == action; });
  if (it == std::end(kActions)) {
    ctx.abort_with_error(400, "unknown action");
    return;
  }
  auto result = ((*rt_).*(it->second))(deadline, entry.mode.key, name, actor, source);
  if (!result) {
    ctx.abort_with_error(400, result.error().message());
    return;
  }
  ctx.json(200, snapshotResponse(*result));
}

// The listener checks of a settings update; a hit on the instance's own listener of the same
// kind is no conflict.
std::optional<Refusal> AdminAPI::updateListenerRefusal(const InstanceModeEntry& entry, const std::string& name,
                                                       const SettingsJSON& config) {
  auto text = [&](std::string_view key) -> std::string {
    if (!config.is_object()) return {};
    auto it = config.find(std::string(key));
    return it != config.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : "";
  };
  // The owners are named with stored names and `name` is the canonical one, so the instance's own
  // listener carries its label byte for byte; a name that only folds to it is another instance
  // (two such names may stand in a database from before the rule of instance names).
  auto taken_by_other = [&](const std::optional<std::string>& owner, std::string_view own_suffix) {
    return owner && *owner != ownerLabel(entry.mode.key, name, own_suffix);
  };
  if (entry.update_checks != UpdateListenerChecks::qelb) {
    auto listener = singleUDPListener(entry.mode.key);
    if (!listener) return std::nullopt;
    const std::string member(listener->member);
    // An address given is held to the creation's rule, so that no update stores a listener
    // that the kernel would pick a port for or that cannot start; a missing or empty one (and
    // M17's port number) is the application's to refuse.
    const bool address_checked =
        entry.update_checks == UpdateListenerChecks::port_required ||
        (entry.update_checks == UpdateListenerChecks::address_if_given && !text(member).empty());
    if (address_checked) {
      if (auto port = listenUDPPort(member, text(member)); !port) return port.error();
    }
    auto port = settingsPort(config, member);
    if (!port) return std::nullopt;
    auto owner = findInUseUDPPort(*rt_, *port);
    if (taken_by_other(owner, listener->label_suffix)) return Refusal{409, portInUse(member, *port, *owner)};
    return std::nullopt;
  }
  std::string udp = text("udp_listen_addr"), tcp = text("tcp_listen_addr");
  if (udp.empty()) return Refusal{400, "udp_listen_addr is required"};
  if (tcp.empty()) return Refusal{400, "tcp_listen_addr is required"};
  auto udp_port = parseUDPPort(udp);
  if (!udp_port) return Refusal{400, "udp_listen_addr must include a valid UDP port"};
  auto tcp_port = parseUDPPort(tcp);
  if (!tcp_port) return Refusal{400, "tcp_listen_addr must include a valid TCP port"};
  if (auto owner = findInUseUDPPort(*rt_, *udp_port); taken_by_other(owner, " (udp)")) {
    return Refusal{409, portInUse("udp_listen_addr", *udp_port, *owner)};
  }
  if (auto owner = findInUseTCPPort(*rt_, *tcp_port); taken_by_other(owner, " (tcp)")) {
    return Refusal{409, portInUse("tcp_listen_addr", *tcp_port, *owner)};
  }
  for (auto [member, suffix] : {std::pair<std::string_view, std::string_view>{"tls_listen_addr", " (tls)"},
                                {"ws_listen_addr", " (ws)"},
                                {"wss_listen_addr", " (wss)"}}) {
    std::string addr = text(member);
    if (addr.empty()) continue;
    auto port = parseUDPPort(addr);
    if (!port) return Refusal{400, std::string(member) + " must include a valid TCP port"};
    if (auto owner = findInUseTCPPort(*rt_, *port); taken_by_other(owner, suffix)) {
      return Refusal{409, portInUse(member, *port, *owner)};
    }
  }
  std::string dtls = text("dtls_listen_addr");
  if (!dtls.empty()) {
    auto port = parseUDPPort(dtls);
    if (!port) return Refusal{400, "dtls_listen_addr must include a valid UDP port"};
    if (auto owner = findInUseUDPPort(*rt_, *port); taken_by_other(owner, " (dtls)")) {
      return Refusal{409, portInUse("dtls_listen_addr", *port, *owner)};
    }
  }
  // The searches above compare with what the instances hold, not with each other: two
  // listeners of this update on one port of one protocol would fail the instance's start.
  struct Given {
    std::string_view member;
    bool tcp;
  };
  static constexpr Given kInSettingsOrder[] = {{"udp_listen_addr", false}, {"tcp_listen_addr", true},
                                               {"tls_listen_addr", true},  {"dtls_listen_addr", false},
                                               {"ws_listen_addr", true},   {"wss_listen_addr", true}};
  for (std::size_t later = 1; later < std::size(kInSettingsOrder); ++later) {
    auto port = parseUDPPort(text(kInSettingsOrder[later].member));
    if (!port) continue;
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (kInSettingsOrder[earlier].tcp != kInSettingsOrder[later].tcp) continue;
      if (parseUDPPort(text(kInSettingsOrder[earlier].member)) != port) continue;
      return Refusal{409, std::string(kInSettingsOrder[later].member) + " port " + std::to_string(*port) +
                              " is already given to " + std::string(kInSettingsOrder[earlier].member)};
    }
  }
  return std::nullopt;
}

void AdminAPI::v2UpdateInstanceConfig(Context& ctx, const InstanceModeEntry& entry) {
  auto param = instanceParam(ctx);
  if (!param) return;
  std::string name = canonicalInstanceName(entry, *param);

  // The body holds one member, `config`, whatever it is; other members are ignored.
  auto body = ctx.request().body();
  auto doc = body ? ParseJSONBody(*body) : Result<nlohmann::ordered_json>(fail(body.error()));
  if (!doc || !(doc->is_object() || doc->is_null())) {
    ctx.abort_with_error(400, kInvalidRequestBody);
    return;
  }
  const SettingsJSON* config = nullptr;
  if (doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      if (k == "config" || (config == nullptr && iequals(k, "config"))) config = &v;
    }
  }
  // An explicit null is the text "null": it goes on, and reads as an empty settings object.
  if (config == nullptr) {
    ctx.abort_with_error(400, "config is required");
    return;
  }
  bool shape_ok = config->is_object() || config->is_null();
  const bool typed_listeners =
      entry.update_checks == UpdateListenerChecks::port_required || entry.update_checks == UpdateListenerChecks::qelb;
  if (shape_ok && typed_listeners && config->is_object()) {
    static constexpr std::string_view kDMR[] = {"listen_addr"};
    static constexpr std::string_view kQELB[] = {"udp_listen_addr", "tcp_listen_addr", "tls_listen_addr",
                                                 "dtls_listen_addr", "ws_listen_addr", "wss_listen_addr"};
    std::span<const std::string_view> texts = entry.update_checks == UpdateListenerChecks::port_required
                                                  ? std::span<const std::string_view>(kDMR)
                                                  : std::span<const std::string_view>(kQELB);
    for (std::string_view key : texts) {
      auto it = config->find(std::string(key));
      if (it != config->end() && !it->is_null() && !it->is_string()) shape_ok = false;
    }
  }
  if (!shape_ok) {
    ctx.abort_with_error(400, "config must be valid JSON object");
    return;
  }

  std::lock_guard changes(instance_changes_);
  if (auto refusal = updateListenerRefusal(entry, name, *config)) {
    ctx.abort_with_error(refusal->status, refusal->message);
    return;
  }
  SettingsJSON settings = *config;
  if (!entry.secret.empty()) {
    auto merged = mergeSecret(*rt_, entry.mode.key, name, *config, entry.secret);
    if (!merged) {
      ctx.abort_with_error(400, merged.error().message());
      return;
    }
    settings = std::move(*merged);
  }
  auto [actor, source] = actorFromContext(ctx);
  if (auto st = rt_->UpdateInstanceConfig(Deadline::none(), entry.mode.key, name, settings, actor, source); !st) {
    ctx.abort_with_error(settingsErrorStatus(st.error()), st.error().message());
    return;
  }
  ctx.json(200, Json{{"updated", true}});
}

void AdminAPI::createInstance(Context& ctx, const InstanceModeEntry& entry, std::string_view requested, bool enabled,
                            const CreationChecks& checks) {
  const std::string name(trim(requested));
  if (name.empty()) {
    ctx.abort_with_error(400, "instance is required");
    return;
  }
  std::lock_guard changes(instance_changes_);
  // Every mode, M17 too: two instances of one name would answer to one lookup, and a settings
  // write meant for the new one would reach the other.
  if (modeInstanceExists(*rt_, entry.mode.key, name)) {
    ctx.abort_with_error(409, "instance already exists");
    return;
  }
  std::expected<SettingsJSON, Refusal> settings;
  try {
    settings = checks();
  } catch (const nlohmann::json::exception&) {
    ctx.abort_with_error(500, entry.encode_failure);
    return;
  }
  if (!settings) {
    ctx.abort_with_error(settings.error().status, settings.error().message);
    return;
  }
  // One operation stores the instance with these settings, or nothing: a refusal by the
  // settings rules or a failing store leaves no instance that the next process start could
  // start with the mode's defaults, and the corrected request creates it.
  auto [actor, source] = actorFromContext(ctx);
  auto created = rt_->CreateInstance(Deadline::after(kLifecycleTimeout), entry.mode.key, name, enabled, *settings,
                                     actor, source);
  if (!created) {
    ctx.abort_with_error(400, created.error().message());
    return;
  }
  ctx.json(201, snapshotResponse(*created));
}

}  // namespace corvanta::web
