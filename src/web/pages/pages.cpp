/*
 * Builds the HTML pages of the admin site from mustache templates, with one static table holding
 * what differs between the modes. Register probes which admin API routes exist, records the result
 * as flags, and adds just the pages those routes can serve, so the API has to be routed first. A
 * request then passes through signed_in, a permission check, a page model built on base_model,
 * PageData, which turns the model into template values, and send_page, which renders and answers.
 * PageData reads the flags Register set, so the side bar links follow the routes as well as the
 * operator's permissions.
 */
#include "web/pages/pages.hpp"

#include <array>
#include <utility>

#include "auth/service.hpp"
#include "core/instance_name.hpp"
#include "core/text.hpp"
#include "web/instance_lookup.hpp"
#include "web/json_text.hpp"
#include "web/middleware.hpp"
#include "web/public/public_naming.hpp"
#include "web/request_identity.hpp"
#include "web/router.hpp"

namespace corvanta::web {

namespace mustache = kainjow::mustache;

namespace {

// The user, role and audit permissions are checked by the page handlers with an empty scope. The
// two instance permissions are checked with the mode's key and, on an instance page, with the
// instance name too.
constexpr std::string_view kUsersManage = "admin.users.manage";
constexpr std::string_view kRolesManage = "admin.roles.manage";
constexpr std::string_view kAuditView = "admin.audit.view";
constexpr std::string_view kInstancesView = "admin.instances.view";
constexpr std::string_view kInstancesManage = "admin.instances.manage";

// Copies the characters into an owned string, so the template data does not depend on the lifetime
// of the view it was built from.
TemplateData text(std::string_view s) { return TemplateData(std::string(s)); }

// Works for any range whose items convert to string_view, so the model's permission names and the
// static column arrays share it. An empty range yields an empty list value.
template <typename Items>
TemplateData text_list(const Items& items) {
  TemplateData list{TemplateData::type::list};
  for (const auto& s : items) list.push_back(text(s));
  return list;
}

using M = adminPageViewModel;

// What each mode's pages show, in one place per mode.
constexpr std::array<std::string_view, 1> kListenColumn = {"Listen Addr"};

namespace dmr_pages {
// An empty string here means the item has no such source; PageData then leaves that key out of the
// JSON given to the scripts.
constexpr std::array<RuntimeItem, 1> kRuntime = {{{"rt-listen", "Listen Addr", "listen_addr", ""}}};
constexpr std::array<std::string_view, 4> kClients = {"Callsign", "Module", "Remote", "Repeater"};
constexpr std::array<std::string_view, 4> kStreams = {"ID", "Callsign", "Module", "Frames"};
// Order matters: PageData emits the labels and the JSON key list in this sequence. The count must
// match too: an extra entry fails to compile, while a missing one leaves a blank field at the end
// that PageData would still emit.
constexpr std::array<MetadataField, 19> kMetadata = {{
    {"callsign", "Callsign"},
    {"module", "Module"},
    {"repeater_id", "Repeater ID"},
    {"remote_addr", "Remote"},
    {"rx_freq", "RX Frequency"},
    {"tx_freq", "TX Frequency"},
    {"power", "Power"},
    {"color_code", "Color Code"},
    {"slots", "Slots"},
    {"latitude", "Latitude"},
    {"longitude", "Longitude"},
    {"site_name", "Town"},
    {"description", "Description"},
    {"url", "URL"},
    {"software_id", "Software ID"},
    {"package_id", "Package"},
    {"talker_alias", "Talker Alias"},
    {"talker_alias_type", "Talker Alias Type"},
    {"radio_position", "Radio Position"},
}};
}  // namespace dmr_pages

namespace dstar_pages {
constexpr std::array<std::string_view, 2> kList = {"Streams", "DExtra"};
constexpr std::array<RuntimeItem, 2> kRuntime = {{
    {"rt-callsign", "Reflector Callsign", "", "reflector_callsign"},
    {"rt-dextra", "DExtra Listen", "dextra_listen", ""},
}};
constexpr std::array<std::string_view, 4> kClients = {"Callsign", "Protocol", "Module", "Remote"};
constexpr std::array<std::string_view, 6> kStreams = {"ID", "Protocol", "Module", "Callsign", "Frames", "Sender"};
}  // namespace dstar_pages

namespace m17_pages {
constexpr std::array<std::string_view, 2> kList = {"Streams", "Listen"};
constexpr std::array<RuntimeItem, 2> kRuntime = {{
    {"rt-callsign", "Reflector Callsign", "", "reflector_callsign"},
    {"rt-listen", "Listen Addr", "listen_addr", ""},
}};
constexpr std::array<std::string_view, 4> kClients = {"Callsign", "Module", "Type", "Remote"};
constexpr std::array<std::string_view, 4> kStreams = {"ID", "Callsign", "Module", "Frames"};
}  // namespace m17_pages

// NXDN and P25: one talkgroup per instance.
namespace talkgroup_pages {
// NXDN and P25 share both page templates as well as these items, so what tells the two apart on
// the page is the per-mode data from PageData, such as ModeLabel and DefaultPort.
constexpr std::array<RuntimeItem, 2> kRuntime = {{
    {"rt-talkgroup", "Talkgroup", "", "talkgroup"},
    {"rt-listen", "Listen Addr", "listen_addr", ""},
}};
}  // namespace talkgroup_pages

namespace ysf_pages {
constexpr std::array<RuntimeItem, 3> kRuntime = {{
    {"rt-designator", "Designator", "", "designator"},
    {"rt-room", "Room Name", "", "room_name"},
    {"rt-listen", "Listen Addr", "listen_addr", ""},
}};
}  // namespace ysf_pages

namespace qelb_pages {
constexpr std::array<std::string_view, 1> kList = {"UDP / TCP"};
// Unlike the other modes' items, each of these names both a view and a setting, so its JSON entry
// carries both keys.
constexpr std::array<RuntimeItem, 7> kRuntime = {{
    {"rt-name", "Runtime Name", "", "name"},
    {"rt-udp", "UDP Listen", "udp_listen", "udp_listen_addr"},
    {"rt-tcp", "TCP Listen", "tcp_listen", "tcp_listen_addr"},
    {"rt-tls", "TLS Listen", "tls_listen", "tls_listen_addr"},
    {"rt-dtls", "DTLS Listen", "dtls_listen", "dtls_listen_addr"},
    {"rt-ws", "WS Listen", "ws_listen", "ws_listen_addr"},
    {"rt-wss", "WSS Listen", "wss_listen", "wss_listen_addr"},
}};
constexpr std::array<std::string_view, 4> kClients = {"Callsign", "Transport", "Authed", "Remote"};
}  // namespace qelb_pages

// The peers of a plain room: a callsign at an address.
constexpr std::array<std::string_view, 2> kRoomClients = {"Callsign", "Remote"};
// QELB uses these stream columns as well, so a change here reaches four modes: NXDN, P25, YSF and
// QELB.
constexpr std::array<std::string_view, 3> kRoomStreams = {"ID", "Callsign", "Frames"};

// In the side bar's order.
constexpr std::array<ModePageEntry, 7> kModePages = {{
    {.key = "dstar", .label = "D-Star",
     .list_title = "D-Star Instance Administration", .instance_title = "D-Star Instance Details",
     .list_template = "dstar.html", .instance_template = "dstar_instance.html",
     .view = &M::CanViewDStar, .manage = &M::CanManageDStar,
     .default_port = "30001", .modules = true,
     .list_columns = dstar_pages::kList, .runtime_items = dstar_pages::kRuntime,
     .editor_hint = "Expected JSON keys: reflector_designator, dextra_listen, dextra_public_endpoint, modules_enabled.",
     .client_columns = dstar_pages::kClients, .stream_columns = dstar_pages::kStreams},
    {.key = "dmr", .label = "DMR",
     .list_title = "DMR Instance Administration", .instance_title = "DMR Instance Details",
     .list_template = "dmr.html", .instance_template = "dmr_instance.html",
     .view = &M::CanViewDMR, .manage = &M::CanManageDMR,
     .default_port = "62031",
     .list_columns = kListenColumn, .runtime_items = dmr_pages::kRuntime,
     .client_columns = dmr_pages::kClients, .stream_columns = dmr_pages::kStreams, .metadata = dmr_pages::kMetadata},
    {.key = "m17", .label = "M17",
     .list_title = "M17 Instance Administration", .instance_title = "M17 Instance Details",
     .list_template = "m17.html", .instance_template = "m17_instance.html",
     .view = &M::CanViewM17, .manage = &M::CanManageM17,
     .default_port = "17000", .modules = true, .packet_data = true,
     .list_columns = m17_pages::kList, .runtime_items = m17_pages::kRuntime,
     .client_columns = m17_pages::kClients, .stream_columns = m17_pages::kStreams},
    {.key = "nxdn", .label = "NXDN",
     .list_title = "NXDN Instance Administration", .instance_title = "NXDN Instance Details",
     .list_template = "talkgroup.html", .instance_template = "talkgroup_instance.html",
     .view = &M::CanViewNXDN, .manage = &M::CanManageNXDN,
     .default_port = "41400",
     .list_columns = kListenColumn, .runtime_items = talkgroup_pages::kRuntime,
     .client_columns = kRoomClients, .stream_columns = kRoomStreams},
    {.key = "p25", .label = "P25",
     .list_title = "P25 Instance Administration", .instance_title = "P25 Instance Details",
     .list_template = "talkgroup.html", .instance_template = "talkgroup_instance.html",
     .view = &M::CanViewP25, .manage = &M::CanManageP25,
     .default_port = "41000",
     .list_columns = kListenColumn, .runtime_items = talkgroup_pages::kRuntime,
     .client_columns = kRoomClients, .stream_columns = kRoomStreams},
    {.key = "ysf", .label = "YSF",
     .list_title = "YSF Instance Administration", .instance_title = "YSF Instance Details",
     .list_template = "ysf.html", .instance_template = "ysf_instance.html",
     .view = &M::CanViewYSF, .manage = &M::CanManageYSF,
     .default_port = "42000",
     .list_columns = kListenColumn, .runtime_items = ysf_pages::kRuntime,
     .client_columns = kRoomClients, .stream_columns = kRoomStreams},
    {.key = "qelb", .label = "QELB",
     .list_title = "QELB Instance Administration", .instance_title = "QELB Instance Details",
     .list_template = "qelb.html", .instance_template = "qelb_instance.html",
     .view = &M::CanViewQELB, .manage = &M::CanManageQELB,
     .default_port = "43000", .auth_rejects = true,
     .list_columns = qelb_pages::kList, .runtime_items = qelb_pages::kRuntime,
     .client_columns = qelb_pages::kClients, .stream_columns = kRoomStreams},
}};

}  // namespace

// The span refers to static storage, so callers may keep it for the life of the program.
std::span<const ModePageEntry> modePageEntries() { return kModePages; }

// Linear search with an exact, case-sensitive match. The result points into the static table and
// stays valid; an unknown or empty key gives null, which PageData uses to tell that a page belongs
// to no mode.
const ModePageEntry* findModePageEntry(std::string_view key) {
  for (const auto& m : kModePages) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// auth and rt are kept as plain pointers and not owned, so both must outlive this object. rt may
// be null, in which case Register adds no mode pages; auth is dereferenced without a check
// whenever a model is built.
AdminPages::AdminPages(const auth::Service* auth, std::shared_ptr<const TemplateSet> templates,
                       logging::Logger logger, RuntimeController* rt)
    : auth_(auth), rt_(rt), templates_(std::move(templates)), logger_(std::move(logger)) {}

// Answers from the set that Register fills, so it is false for every mode until Register has run.
bool AdminPages::ServesMode(std::string_view key) const { return modes_.contains(key); }

// Common start of the page models. The permission booleans are computed here for every mode, not
// just the active one, because the side bar on each page needs them.
adminPageViewModel AdminPages::base_model(const auth::Identity& id, std::string_view title, std::string_view active,
                                          bool force_reset) const {
  adminPageViewModel m;
  m.Title = title;
  m.ActivePage = active;
  m.ForcePasswordReset = force_reset;
  m.Username = id.username;
  m.Modes.assign(adminModeOptions.begin(), adminModeOptions.end());
  m.PermissionNames = uniquePermissionNames(&id);
  // An empty mode gives the scope without mode or instance, the same one the handlers pass as {}.
  // That keeps the links shown and the pages allowed in step.
  auto allowed = [&](std::string_view permission, std::string_view mode) {
    return auth_->Allowed(&id, permission, auth::Scope{std::string(mode), {}});
  };
  m.CanManageUsers = allowed(kUsersManage, "");
  m.CanManageRoles = allowed(kRolesManage, "");
  // The instance part of the scope is left empty, so these are the answers for the mode as a
  // whole. modeInstancePageModel later replaces the pair for its own mode.
  for (const ModePageEntry& mode : kModePages) {
    m.*(mode.view) = allowed(kInstancesView, mode.key);
    m.*(mode.manage) = allowed(kInstancesManage, mode.key);
  }
  return m;
}

adminPageViewModel AdminPages::dashboardPageModel(const auth::Identity& id) const {
  return base_model(id, "Dashboard", "dashboard", false);
}
adminPageViewModel AdminPages::accountPageModel(const auth::Identity& id) const {
  return base_model(id, "Account Management", "account", false);
}
adminPageViewModel AdminPages::usersPageModel(const auth::Identity& id) const {
  return base_model(id, "User Management", "users", false);
}
// Starts from the users model and changes only the title and the active entry, so later additions
// to usersPageModel also reach this page and the role policy editor built on it.
adminPageViewModel AdminPages::accessControlPageModel(const auth::Identity& id) const {
  adminPageViewModel m = usersPageModel(id);
  m.Title = "Access Control";
  m.ActivePage = "access";
  return m;
}
adminPageViewModel AdminPages::rolePolicyEditorPageModel(const auth::Identity& id) const {
  adminPageViewModel m = accessControlPageModel(id);
  // ActivePage stays "access" here. PageData recognises this page by comparing the title with the
  // same constant, so the title is more than display text and must not be changed in one place
  // alone.
  m.Title = kRolePolicyEditorTitle;
  return m;
}
adminPageViewModel AdminPages::auditTrailPageModel(const auth::Identity& id) const {
  return base_model(id, "Audit Trail", "audit", false);
}
adminPageViewModel AdminPages::rotationPageModel(const auth::Identity& id) const {
  return base_model(id, "Bootstrap Credential Rotation", "dashboard", true);
}
adminPageViewModel AdminPages::modePageModel(const ModePageEntry& mode, const auth::Identity& id) const {
  return base_model(id, mode.list_title, mode.key, false);
}
// Expects the stored instance name, which modeInstancePage resolves first, because the name goes
// into both the permission scope and the page's scripts.
adminPageViewModel AdminPages::modeInstancePageModel(const ModePageEntry& mode, const auth::Identity& id,
                                                     std::string_view instance) const {
  adminPageViewModel m = base_model(id, mode.instance_title, mode.key, false);
  m.SelectedInstance = instance;
  const auth::Scope scope{std::string(mode.key), std::string(instance)};
  // Overwrites the mode-wide answers from base_model with those for this one instance.
  // CanManageMode and the side bar entry of this mode then follow the narrower scope, while the
  // other modes keep their mode-wide answers.
  m.*(mode.view) = auth_->Allowed(&id, kInstancesView, scope);
  m.*(mode.manage) = auth_->Allowed(&id, kInstancesManage, scope);
  return m;
}

// Flattens the model into the names the templates use. Besides the model it reads the flags and
// the mode set left by Register, so the same model can yield fewer links when some API routes are
// absent.
TemplateData AdminPages::PageData(const adminPageViewModel& m) const {
  mustache::object o;
  o.emplace("Title", text(m.Title));
  o.emplace("Nonce", text(m.Nonce));
  o.emplace("Username", text(m.Username));
  TemplateData modes{TemplateData::type::list};
  for (const auto& mode : m.Modes) {
    modes.push_back(mustache::object{{"Value", text(mode.Value)}, {"Label", text(mode.Label)}});
  }
  o.emplace("Modes", std::move(modes));
  o.emplace("PermissionNames", text_list(m.PermissionNames));
  o.emplace("ForcePasswordReset", m.ForcePasswordReset);
  o.emplace("ActivePage", text(m.ActivePage));
  o.emplace("SelectedInstance", text(m.SelectedInstance));
  o.emplace("CanManageUsers", m.CanManageUsers);
  o.emplace("CanManageRoles", m.CanManageRoles);

  // What the side bar shows, decided here rather than in the template.
  const bool roles_page = m.Title == kRolePolicyEditorTitle;
  // Tells whether the summary route exists; the account page takes the place of the dashboard when
  // it does not.
  o.emplace("HasDashboard", dashboard_);
  o.emplace("NavDashboardActive", m.ActivePage == "dashboard");
  o.emplace("NavAccountActive", m.ActivePage == "account");
  // A link needs both halves: the API routes that its page calls and the operator's permission.
  // Either one missing hides it, and the group heading goes when both links are hidden.
  const bool users_link = users_ && m.CanManageUsers;
  const bool roles_link = roles_ && m.CanManageRoles;
  o.emplace("ShowAccessGroup", users_link || roles_link);
  o.emplace("ShowUsersLink", users_link);
  o.emplace("ShowRolesLink", roles_link);
  o.emplace("AccessGroupOpen", m.ActivePage == "access" || m.ActivePage == "users" || roles_page);
  o.emplace("NavUsersActive", m.ActivePage == "users");
  o.emplace("NavRolesActive", roles_page);
  TemplateData links{TemplateData::type::list};
  bool instances_open = false;
  for (const auto& link : kModePages) {
    // Checked before the filter below, so the group counts as open on a mode's page even if that
    // mode's own link is skipped.
    if (m.ActivePage == link.key) instances_open = true;
    // A mode's entry appears once its pages exist, so the side bar never links to a 404.
    if (!(m.*(link.view)) || !ServesMode(link.key)) continue;
    links.push_back(mustache::object{{"Href", text("/admin/" + std::string(link.key))},
                                     {"Label", text(link.label)},
                                     {"Active", m.ActivePage == link.key}});
  }
  // Must be read before links is moved into the object two lines further down.
  o.emplace("ShowInstancesGroup", !links.is_empty_list());
  o.emplace("InstancesGroupOpen", instances_open);
  o.emplace("InstanceLinks", std::move(links));
  // Goes by permission name alone, without a scope, whereas auditPage asks the auth service with
  // an empty scope before it serves the page.
  o.emplace("ShowAuditLink", audit_ && hasPermissionName(m.PermissionNames, kAuditView));
  o.emplace("NavAuditActive", m.ActivePage == "audit");

  // A mode's pages: what differs per mode is decided here, the scripts get it as JSON.
  if (const ModePageEntry* mode = findModePageEntry(m.ActivePage)) {
    // On a list page this is the mode-wide answer, on an instance page the answer for that
    // instance, since the model already holds the right one.
    const bool manage = m.*(mode->manage);
    o.emplace("ModeLabel", text(mode->label));
    // Values the page's scripts read are passed in JSON form under names ending in JSON, next to
    // the plain text used for markup.
    o.emplace("ModeKeyJSON", text(ScriptJSON(mode->key)));
    o.emplace("ModeLabelJSON", text(ScriptJSON(mode->label)));
    o.emplace("ModeListPath", text("/admin/" + std::string(mode->key)));
    o.emplace("CanManageMode", manage);
    o.emplace("CanManageJSON", text(ScriptJSONBool(manage)));
    o.emplace("SelectedInstanceJSON", text(ScriptJSON(m.SelectedInstance)));
    // The list page.
    o.emplace("ListColumns", text_list(mode->list_columns));
    o.emplace("InstanceNamePlaceholder", text(mode->modules ? "example: east" : "example: main"));
    o.emplace("ListenDefault", text("0.0.0.0:" + std::string(mode->default_port)));
    o.emplace("DefaultPort", text(mode->default_port));
    o.emplace("EndpointExample", text(std::string(mode->key) + ".example.net:" + std::string(mode->default_port)));
    o.emplace("HasModules", mode->modules);
    TemplateData letters{TemplateData::type::list};
    // Adds the 26 letters A to Z for every mode; HasModules tells the template whether the mode
    // uses them.
    for (char c = 'A'; c <= 'Z'; ++c) letters.push_back(text(std::string(1, c)));
    o.emplace("ModuleLetters", std::move(letters));
    // The instance page.
    TemplateData items{TemplateData::type::list};
    // The ordered variant keeps keys in insertion order, so each entry reads id, view, setting. An
    // item with one empty source yields two keys, and QELB's UDP item yields all three.
    nlohmann::ordered_json script_items = nlohmann::ordered_json::array();
    for (const RuntimeItem& item : mode->runtime_items) {
      items.push_back(mustache::object{{"Id", text(item.id)}, {"Label", text(item.label)}});
      nlohmann::ordered_json entry{{"id", item.id}};
      if (!item.view.empty()) entry["view"] = item.view;
      if (!item.setting.empty()) entry["setting"] = item.setting;
      script_items.push_back(std::move(entry));
    }
    o.emplace("RuntimeItems", std::move(items));
    o.emplace("RuntimeItemsJSON", text(EncodeJSON(script_items)));
    o.emplace("HasEditorHint", !mode->editor_hint.empty());
    o.emplace("EditorHint", text(mode->editor_hint));
    o.emplace("ShowPacketData", mode->packet_data);
    o.emplace("ShowAuthRejects", mode->auth_rejects);
    TemplateData tables{TemplateData::type::list};
    // Appends one table description. The column count is passed as ready text because a mustache
    // template cannot count a list itself; the DMR client table gets "4".
    auto table = [&](std::string_view heading, std::string_view body_id, std::span<const std::string_view> columns,
                     std::string_view empty) {
      tables.push_back(mustache::object{{"Heading", text(heading)},
                                        {"BodyId", text(body_id)},
                                        {"Columns", text_list(columns)},
                                        {"ColumnCount", text(std::to_string(columns.size()))},
                                        {"Empty", text(empty)}});
    };
    // The order of these two calls is the order of the tables in the list. The body ids name the
    // table bodies, so they must be distinct within the page.
    table("Connected Clients", "client-rows", mode->client_columns, "No connected clients");
    table("Active Streams", "stream-rows", mode->stream_columns, "No active streams");
    o.emplace("PeerTables", std::move(tables));
    TemplateData fields{TemplateData::type::list};
    // Created explicitly as an array so that a mode without metadata encodes as an empty list; a
    // default-constructed JSON value would be null.
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const MetadataField& field : mode->metadata) {
      fields.push_back(mustache::object{{"Key", text(field.key)}, {"Label", text(field.label)}});
      keys.push_back(field.key);
    }
    o.emplace("HasMetadata", !mode->metadata.empty());
    o.emplace("Metadata", std::move(fields));
    o.emplace("MetadataKeysJSON", text(EncodeJSON(keys)));
  }
  return TemplateData(std::move(o));
}

// The login page has no operator, hence no permissions or side bar, so this overload needs no
// state of the object and is static.
TemplateData AdminPages::PageData(const loginPageViewModel& m) {
  return TemplateData(mustache::object{{"Title", text(m.Title)}, {"Nonce", text(m.Nonce)}});
}

// Renders the whole page before touching the response, so a template error becomes a clean 500
// instead of half a page. The cause is logged with template and path, while the client gets just a
// general message.
void AdminPages::send_page(Context& ctx, int status, std::string_view tmpl, const TemplateData& data) const {
  auto page = templates_->Render(tmpl, data);
  if (!page) {
    logger_.error("render admin page failed",
                  {{"template", tmpl}, {"path", ctx.request().path()}, logging::err(page.error())});
    ctx.abort_with_error(500, "failed to render page");
    return;
  }
  // Pages carry the request's nonce and the operator's own data: never reuse a stored copy.
  ctx.set_header("Cache-Control", "no-store");
  ctx.text(status, "text/html; charset=utf-8", std::move(*page));
}

// Takes the model by value because the request's nonce is written into it. The nonce is filled in
// when the context holds one and otherwise left as the model had it.
void AdminPages::renderAdminPage(Context& ctx, int status, std::string_view tmpl, adminPageViewModel model) const {
  if (ctx.get(kCSPNonceKey) != nullptr) model.Nonce = std::string(CSPNonce(ctx));
  send_page(ctx, status, tmpl, PageData(model));
}

void AdminPages::renderLoginPage(Context& ctx, int status, std::string_view title) const {
  loginPageViewModel m{std::string(title), std::string(CSPNonce(ctx))};
  send_page(ctx, status, "login.html", PageData(m));
}

// Gate at the start of every page handler. A null result means a response has already been sent,
// so the caller must return at once and write nothing more. Neither fallback page redirects: both
// are served with status 200 at the URL that was asked for.
const auth::Identity* AdminPages::signed_in(Context& ctx) const {
  const auth::Identity* id = IdentityFromContext(ctx);
  if (id == nullptr) {
    renderLoginPage(ctx, 200, kLoginTitle);
    return nullptr;
  }
  // An operator who still has to rotate the credential gets the rotation page in place of any
  // other. This comes before the handlers' permission checks, so it applies whatever the operator
  // may do.
  if (id->must_rotate) {
    renderAdminPage(ctx, 200, "rotate.html", rotationPageModel(*id));
    return nullptr;
  }
  return id;
}

void AdminPages::renderAdminShell(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // Without the summary route the dashboard has nothing to load, so /admin/ shows the account
  // page, whose route is added unconditionally.
  if (!dashboard_) return renderAdminPage(ctx, 200, "account.html", accountPageModel(*id));
  renderAdminPage(ctx, 200, "dashboard.html", dashboardPageModel(*id));
}

void AdminPages::accountPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  renderAdminPage(ctx, 200, "account.html", accountPageModel(*id));
}

void AdminPages::usersPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // Checked on every request: hiding the link in the side bar does not stop someone from typing
  // the URL.
  if (!auth_->Allowed(id, kUsersManage, {})) return ctx.abort_with_error(403, "forbidden");
  renderAdminPage(ctx, 200, "users.html", usersPageModel(*id));
}

void AdminPages::accessPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // Either permission is enough, matching Register, which adds this page when the routes for users
  // or for roles exist.
  if (!auth_->Allowed(id, kUsersManage, {}) && !auth_->Allowed(id, kRolesManage, {})) {
    return ctx.abort_with_error(403, "forbidden");
  }
  renderAdminPage(ctx, 200, "access.html", accessControlPageModel(*id));
}

void AdminPages::rolePoliciesPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  if (!auth_->Allowed(id, kRolesManage, {})) return ctx.abort_with_error(403, "forbidden");
  renderAdminPage(ctx, 200, "role_policies.html", rolePolicyEditorPageModel(*id));
}

void AdminPages::auditPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  if (!auth_->Allowed(id, kAuditView, {})) return ctx.abort_with_error(403, "forbidden");
  renderAdminPage(ctx, 200, "audit.html", auditTrailPageModel(*id));
}

void AdminPages::modeListPage(Context& ctx, const ModePageEntry& mode) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // Asks for the mode as a whole, so the instance part of the scope stays empty.
  if (!auth_->Allowed(id, kInstancesView, auth::Scope{std::string(mode.key), {}})) {
    return ctx.abort_with_error(403, "forbidden");
  }
  renderAdminPage(ctx, 200, mode.list_template, modePageModel(mode, *id));
}

// Resolves the name in the URL to a stored instance and serves its page. The order is deliberate
// in effect: the permission check precedes the lookup, so a caller without permission gets 403
// whether or not the instance exists.
void AdminPages::modeInstancePage(Context& ctx, const ModePageEntry& mode, const InstanceMode& api) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  const std::string requested(trim(ctx.param("instance")));
  // Trimming comes first, so a name made of blanks alone is answered with 400 rather than looked
  // up.
  if (requested.empty()) return ctx.abort_with_error(400, "instance is required");
  if (!auth_->Allowed(id, kInstancesView, auth::Scope{std::string(mode.key), requested})) {
    return ctx.abort_with_error(403, "forbidden");
  }
  // rt_ can be dereferenced here because Register returns before adding this route when it is
  // null.
  auto found = findModeInstance(*rt_, api, requested);
  if (!found) return ctx.abort_with_error(404, "instance not found");
  const std::string canonical(trim(found->view.instance));
  // The permission above was checked for the name as requested. The redirect makes a new request,
  // which is checked again under the stored name, so an alias does not carry its own permission
  // over. The name is escaped because it becomes a path segment.
  if (!SameInstanceName(canonical, requested)) {
    // An M17 instance asked for by its alias: the page lives under the stored name.
    ctx.redirect(307, "/admin/" + std::string(mode.key) + "/" + escapePathSegment(canonical));
    return;
  }
  // Uses the stored name rather than the requested one, so spellings that SameInstanceName treats
  // as equal all lead to the same scope and the same name in the scripts.
  renderAdminPage(ctx, 200, mode.instance_template, modeInstancePageModel(mode, *id, canonical));
}

// Must run after the API routes have been added, since it decides from what the router already
// holds. The handlers capture this, so the object has to stay at its address for as long as the
// router can call them.
void AdminPages::Register(Router& router) {
  using http::verb;
  auto api = [&](verb method, std::string_view path) {
    return router.has_route(method, "/api/admin/v2" + std::string(path));
  };
  dashboard_ = api(verb::get, "/dashboard/summary");
  // All the listed routes are required, because the page is offered whole or not at all. The
  // single letter u in the paths is a sample value in the place of a user, as r is for a role and
  // i for an instance below.
  users_ = api(verb::get, "/roles") && api(verb::get, "/users") && api(verb::post, "/users") &&
           api(verb::post, "/users/u/set-enabled") && api(verb::post, "/users/u/role/set") &&
           api(verb::post, "/users/u/reset-password");
  roles_ = api(verb::get, "/roles") && api(verb::post, "/roles") && api(verb::get, "/roles/r/policies") &&
           api(verb::post, "/roles/r/policies/set");
  audit_ = api(verb::get, "/audit/events");

  // Wraps a member function as a route handler, capturing the object and the function pointer by
  // value, so the handler remains valid after this local lambda is gone.
  auto page = [this](void (AdminPages::*handler)(Context&) const) -> Handler {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };
  router.add(verb::get, "/admin/", {page(&AdminPages::renderAdminShell)});
  router.add(verb::get, "/admin/account", {page(&AdminPages::accountPage)});
  if (users_) router.add(verb::get, "/admin/users", {page(&AdminPages::usersPage)});
  // The access page serves both kinds of management, so one complete set of routes is enough,
  // whereas the users and role policy pages each need their own set.
  if (users_ || roles_) router.add(verb::get, "/admin/access", {page(&AdminPages::accessPage)});
  if (roles_) router.add(verb::get, "/admin/access/roles", {page(&AdminPages::rolePoliciesPage)});
  if (audit_) router.add(verb::get, "/admin/audit", {page(&AdminPages::auditPage)});

  // A mode has pages once the application registered it and its API is routed; a mode
  // registered later (or never) shows neither pages nor a side-bar entry until then.
  if (rt_ == nullptr) return;
  for (const ModePageEntry& mode : kModePages) {
    const InstanceMode* entry = findInstanceMode(mode.key);
    // Both templates are checked up front; otherwise a missing one would show up only as a 500
    // when the page is opened.
    if (entry == nullptr || !templates_->has(mode.list_template) || !templates_->has(mode.instance_template)) continue;
    const std::string base = "/" + std::string(mode.key) + "/instances";
    // For DMR the first probe is GET /api/admin/v2/dmr/instances and the config probes end in
    // /dmr/instances/i/config. One absent route skips this mode, and the loop goes on with the
    // next.
    if (!(api(verb::get, base) && api(verb::post, base) && api(verb::get, base + "/i") &&
          api(verb::get, base + "/i/config") && api(verb::put, base + "/i/config") &&
          api(verb::post, base + "/i/start"))) {
      continue;
    }
    // Recorded only after every check has passed, since ServesMode reads this set to decide on the
    // side bar link.
    modes_.emplace(mode.key);
    // The handlers copy this pointer, which is valid for the whole program because the table is
    // static. The copied entry pointer must likewise stay valid while the routes are in use.
    const ModePageEntry* m = &mode;
    router.add(verb::get, "/admin/" + std::string(mode.key), {[this, m](Context& ctx) { modeListPage(ctx, *m); }});
    router.add(verb::get, "/admin/" + std::string(mode.key) + "/:instance",
               {[this, m, entry](Context& ctx) { modeInstancePage(ctx, *m, *entry); }});
  }
}

}  // namespace corvanta::web
