/*
 * Serves the administration's HTML pages. Register looks at which API routes the router already
 * holds, adds the pages those routes can support and records the outcome in dashboard_, users_,
 * roles_, audit_ and modes_, which the handlers and the side bar read later. A request then passes
 * through signed_in, a permission check where the page has one, a page model, and renderAdminPage,
 * which adds the nonce, turns the model into template data and sends the result. The route
 * handlers capture this object's address, so it must stay in place for as long as the router is
 * used.
 */
#include "web/pages.hpp"

#include <array>
#include <utility>

#include "auth/service.hpp"
#include "core/text.hpp"
#include "web/instances.hpp"
#include "web/json_text.hpp"
#include "web/public_naming.hpp"
#include "web/middleware.hpp"
#include "web/request_identity.hpp"
#include "web/router.hpp"

namespace corvanta::web {

namespace mustache = kainjow::mustache;

namespace {

// The same constants feed the page checks and the side bar, so a link and the page behind it ask
// for the same permission.
constexpr std::string_view kUsersManage = "admin.users.manage";
constexpr std::string_view kRolesManage = "admin.roles.manage";
constexpr std::string_view kAuditView = "admin.audit.view";
constexpr std::string_view kInstancesView = "admin.instances.view";
constexpr std::string_view kInstancesManage = "admin.instances.manage";

// Copies the characters, so template data does not depend on the model it was made from.
TemplateData text(std::string_view s) { return TemplateData(std::string(s)); }

TemplateData text_list(const std::vector<std::string>& items) {
  TemplateData list{TemplateData::type::list};
  for (const auto& s : items) list.push_back(text(s));
  return list;
}

using M = adminPageViewModel;

// In the side bar's order.
constexpr std::array<ModePageEntry, 7> kModePages = {{
    {"dstar", "D-Star", "D-Star Instance Administration", "D-Star Instance Details", "dstar.html",
     "dstar_instance.html", &M::CanViewDStar, &M::CanManageDStar},
    {"dmr", "DMR", "DMR Instance Administration", "DMR Instance Details", "dmr.html", "dmr_instance.html",
     &M::CanViewDMR, &M::CanManageDMR},
    {"m17", "M17", "M17 Instance Administration", "M17 Instance Details", "m17.html", "m17_instance.html",
     &M::CanViewM17, &M::CanManageM17},
    {"nxdn", "NXDN", "NXDN Instance Administration", "NXDN Instance Details", "nxdn.html", "nxdn_instance.html",
     &M::CanViewNXDN, &M::CanManageNXDN},
    {"p25", "P25", "P25 Instance Administration", "P25 Instance Details", "p25.html", "p25_instance.html",
     &M::CanViewP25, &M::CanManageP25},
    {"ysf", "YSF", "YSF Instance Administration", "YSF Instance Details", "ysf.html", "ysf_instance.html",
     &M::CanViewYSF, &M::CanManageYSF},
    {"qelb", "QELB", "QELB Instance Administration", "QELB Instance Details", "qelb.html", "qelb_instance.html",
     &M::CanViewQELB, &M::CanManageQELB},
}};

}  // namespace

// The table has static storage, so the span and the pointers from findModePageEntry stay valid for
// the whole run.
std::span<const ModePageEntry> modePageEntries() { return kModePages; }

// Exact, case-sensitive match. PageData relies on null for keys such as "users" to tell other
// pages from a mode's pages.
const ModePageEntry* findModePageEntry(std::string_view key) {
  for (const auto& m : kModePages) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// auth and rt are kept as plain pointers and must outlive this object. A null rt is accepted:
// Register then adds no mode pages.
AdminPages::AdminPages(const auth::Service* auth, std::shared_ptr<const TemplateSet> templates,
                       logging::Logger logger, RuntimeController* rt)
    : auth_(auth), rt_(rt), templates_(std::move(templates)), logger_(std::move(logger)) {}

// False for each mode until Register has added its pages.
bool AdminPages::ServesMode(std::string_view key) const { return modes_.contains(key); }

// Common start of the admin page models. The flags are computed with no instance in the scope, so
// they answer for a mode as a whole; modeInstancePageModel narrows them afterwards. The nonce is
// left for renderAdminPage.
adminPageViewModel AdminPages::base_model(const auth::Identity& id, std::string_view title, std::string_view active,
                                          bool force_reset) const {
  adminPageViewModel m;
  m.Title = title;
  m.ActivePage = active;
  m.ForcePasswordReset = force_reset;
  m.Username = id.username;
  m.Modes.assign(adminModeOptions.begin(), adminModeOptions.end());
  m.PermissionNames = uniquePermissionNames(&id);
  auto allowed = [&](std::string_view permission, std::string_view mode) {
    return auth_->Allowed(&id, permission, auth::Scope{std::string(mode), {}});
  };
  // User and role management belong to no mode, hence the empty mode in the scope.
  m.CanManageUsers = allowed(kUsersManage, "");
  m.CanManageRoles = allowed(kRolesManage, "");
  struct Pair {
    std::string_view mode;
    bool adminPageViewModel::*view;
    bool adminPageViewModel::*manage;
  };
  static constexpr std::array<Pair, 7> kPairs = {{
      {"dstar", &adminPageViewModel::CanViewDStar, &adminPageViewModel::CanManageDStar},
      {"m17", &adminPageViewModel::CanViewM17, &adminPageViewModel::CanManageM17},
      {"dmr", &adminPageViewModel::CanViewDMR, &adminPageViewModel::CanManageDMR},
      {"ysf", &adminPageViewModel::CanViewYSF, &adminPageViewModel::CanManageYSF},
      {"nxdn", &adminPageViewModel::CanViewNXDN, &adminPageViewModel::CanManageNXDN},
      {"p25", &adminPageViewModel::CanViewP25, &adminPageViewModel::CanManageP25},
      {"qelb", &adminPageViewModel::CanViewQELB, &adminPageViewModel::CanManageQELB},
  }};
  // The member pointers let one loop fill each mode's two flags. A new mode needs a row in kPairs
  // as well as in kModePages, otherwise its flags are not computed here and its side-bar link
  // depends on an unset answer.
  for (const auto& p : kPairs) {
    m.*(p.view) = allowed(kInstancesView, p.mode);
    m.*(p.manage) = allowed(kInstancesManage, p.mode);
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
adminPageViewModel AdminPages::accessControlPageModel(const auth::Identity& id) const {
  adminPageViewModel m = usersPageModel(id);
  // Title and ActivePage replace those of the users page; the permission flags are kept.
  m.Title = "Access Control";
  m.ActivePage = "access";
  return m;
}
adminPageViewModel AdminPages::rolePolicyEditorPageModel(const auth::Identity& id) const {
  adminPageViewModel m = accessControlPageModel(id);
  // ActivePage stays "access", so the title is what tells PageData that this is the role policy
  // editor. Giving the page another title would stop its side-bar entry from being marked.
  m.Title = kRolePolicyEditorTitle;
  return m;
}
adminPageViewModel AdminPages::auditTrailPageModel(const auth::Identity& id) const {
  return base_model(id, "Audit Trail", "audit", false);
}
adminPageViewModel AdminPages::rotationPageModel(const auth::Identity& id) const {
  // The one model built with the forced-reset flag on.
  return base_model(id, "Bootstrap Credential Rotation", "dashboard", true);
}
adminPageViewModel AdminPages::modePageModel(const ModePageEntry& mode, const auth::Identity& id) const {
  // Using the mode's key as ActivePage is what makes PageData add the mode fields and mark the
  // mode's link.
  return base_model(id, mode.list_title, mode.key, false);
}
adminPageViewModel AdminPages::modeInstancePageModel(const ModePageEntry& mode, const auth::Identity& id,
                                                     std::string_view instance) const {
  adminPageViewModel m = base_model(id, mode.instance_title, mode.key, false);
  m.SelectedInstance = instance;
  const auth::Scope scope{std::string(mode.key), std::string(instance)};
  // Replaces the mode-wide answers from base_model with those for this instance, so it must come
  // after that call. PageData reads the same two flags, so the page's controls and this mode's
  // side-bar link both follow the narrower answer.
  m.*(mode.view) = auth_->Allowed(&id, kInstancesView, scope);
  m.*(mode.manage) = auth_->Allowed(&id, kInstancesManage, scope);
  return m;
}

// Flattens a model into the values the templates read. The side-bar part also depends on the flags
// set by Register, so the same model gives fewer links when API routes are absent.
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
  o.emplace("HasDashboard", dashboard_);
  o.emplace("NavDashboardActive", m.ActivePage == "dashboard");
  o.emplace("NavAccountActive", m.ActivePage == "account");
  // A link needs both the page's API routes and the operator's permission; with either one missing
  // it is not shown.
  const bool users_link = users_ && m.CanManageUsers;
  const bool roles_link = roles_ && m.CanManageRoles;
  o.emplace("ShowAccessGroup", users_link || roles_link);
  o.emplace("ShowUsersLink", users_link);
  o.emplace("ShowRolesLink", roles_link);
  o.emplace("AccessGroupOpen", m.ActivePage == "access" || m.ActivePage == "users" || roles_page);
  // The general access page marks neither of the two links, although it opens their group.
  o.emplace("NavUsersActive", m.ActivePage == "users");
  o.emplace("NavRolesActive", roles_page);
  TemplateData links{TemplateData::type::list};
  bool instances_open = false;
  for (const auto& link : kModePages) {
    // Set before the skip below, so the group is reported open on a mode's page even when that
    // mode's own link is left out.
    if (m.ActivePage == link.key) instances_open = true;
    // A mode's entry appears once its pages exist, so the side bar never links to a 404.
    if (!(m.*(link.view)) || !ServesMode(link.key)) continue;
    links.push_back(mustache::object{{"Href", text("/admin/" + std::string(link.key))},
                                     {"Label", text(link.label)},
                                     {"Active", m.ActivePage == link.key}});
  }
  // Must read the list before it is moved into the object two lines down.
  o.emplace("ShowInstancesGroup", !links.is_empty_list());
  o.emplace("InstancesGroupOpen", instances_open);
  o.emplace("InstanceLinks", std::move(links));
  // Goes by the permission names gathered in the model; auditPage asks the authentication service
  // itself before it shows anything.
  o.emplace("ShowAuditLink", audit_ && hasPermissionName(m.PermissionNames, kAuditView));
  o.emplace("NavAuditActive", m.ActivePage == "audit");

  // A mode's pages: what differs per mode is decided here, the scripts get it as JSON.
  if (const ModePageEntry* mode = findModePageEntry(m.ActivePage)) {
    // On an instance page this is the answer for that instance, on a list page the answer for the
    // whole mode.
    const bool manage = m.*(mode->manage);
    o.emplace("ModeKey", text(mode->key));
    o.emplace("ModeLabel", text(mode->label));
    o.emplace("ModeListPath", text("/admin/" + std::string(mode->key)));
    o.emplace("CanManageMode", manage);
    o.emplace("CanManageJSON", text(ScriptJSONBool(manage)));
    // JSON text for use in a script, beside the plain SelectedInstance above for use in markup. A
    // list page selects no instance.
    o.emplace("SelectedInstanceJSON", text(ScriptJSON(m.SelectedInstance)));
    TemplateData letters{TemplateData::type::list};
    for (char c = 'A'; c <= 'Z'; ++c) letters.push_back(text(std::string(1, c)));
    o.emplace("ModuleLetters", std::move(letters));
    // Differences between modes are settled by key here, so a mode that needs one of these
    // sections must be named in these comparisons.
    o.emplace("ShowPacketData", mode->key == "m17");
    o.emplace("ShowAuthRejects", mode->key == "qelb");
    o.emplace("InstanceNamePlaceholder",
              text(mode->key == "dstar" || mode->key == "m17" ? "example: east" : "example: main"));
  }
  return TemplateData(std::move(o));
}

// Needs no identity and no side bar, because the login page is shown before anyone is known.
TemplateData AdminPages::PageData(const loginPageViewModel& m) {
  return TemplateData(mustache::object{{"Title", text(m.Title)}, {"Nonce", text(m.Nonce)}});
}

void AdminPages::send_page(Context& ctx, int status, std::string_view tmpl, const TemplateData& data) const {
  // Rendering finishes before anything is written to the answer, so a template failure can still
  // become a plain 500. The cause goes to the log and the client gets only a general text.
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

void AdminPages::renderAdminPage(Context& ctx, int status, std::string_view tmpl, adminPageViewModel model) const {
  // The model is taken by value so that the nonce can be filled in here. It has to be the one
  // named in the Content-Security-Policy header, or the browser will not run the page's inline
  // scripts. Without a stored nonce the model's own value is kept.
  if (ctx.get(kCSPNonceKey) != nullptr) model.Nonce = std::string(CSPNonce(ctx));
  send_page(ctx, status, tmpl, PageData(model));
}

void AdminPages::renderLoginPage(Context& ctx, int status, std::string_view title) const {
  loginPageViewModel m{std::string(title), std::string(CSPNonce(ctx))};
  send_page(ctx, status, "login.html", PageData(m));
}

// First step of the page handlers. Null means the answer has already been given, either the login
// page or the credential rotation page, both with status 200, so the caller must return at once
// and write nothing more.
const auth::Identity* AdminPages::signed_in(Context& ctx) const {
  const auth::Identity* id = IdentityFromContext(ctx);
  if (id == nullptr) {
    renderLoginPage(ctx, 200, kLoginTitle);
    return nullptr;
  }
  // Tested ahead of the page's own permission check, so an operator who must rotate credentials
  // gets the rotation page from each handler that calls this.
  if (id->must_rotate) {
    renderAdminPage(ctx, 200, "rotate.html", rotationPageModel(*id));
    return nullptr;
  }
  return id;
}

void AdminPages::renderAdminShell(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // Without the summary route the dashboard would have no data, so "/admin/" shows the account
  // page under that page's own title and side-bar mark.
  if (!dashboard_) return renderAdminPage(ctx, 200, "account.html", accountPageModel(*id));
  renderAdminPage(ctx, 200, "dashboard.html", dashboardPageModel(*id));
}

// Being signed in is enough here; no permission is asked for.
void AdminPages::accountPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  renderAdminPage(ctx, 200, "account.html", accountPageModel(*id));
}

void AdminPages::usersPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // The empty scope names neither a mode nor an instance.
  if (!auth_->Allowed(id, kUsersManage, {})) return ctx.abort_with_error(403, "forbidden");
  renderAdminPage(ctx, 200, "users.html", usersPageModel(*id));
}

void AdminPages::accessPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // Either permission opens this page, which matches Register adding it when the user routes or
  // the role routes are complete.
  if (!auth_->Allowed(id, kUsersManage, {}) && !auth_->Allowed(id, kRolesManage, {})) {
    return ctx.abort_with_error(403, "forbidden");
  }
  renderAdminPage(ctx, 200, "access.html", accessControlPageModel(*id));
}

void AdminPages::rolePoliciesPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  // Stricter than accessPage: managing users alone does not open the policy editor.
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
  // The scope has no instance, so the right to view the mode as a whole is what counts.
  if (!auth_->Allowed(id, kInstancesView, auth::Scope{std::string(mode.key), {}})) {
    return ctx.abort_with_error(403, "forbidden");
  }
  renderAdminPage(ctx, 200, mode.list_template, modePageModel(mode, *id));
}

// The order of the checks decides the answer: an empty name gives 400, a missing permission 403,
// and only then is the instance looked up, with 404 if there is none. An operator without the
// permission therefore gets 403 whether or not the instance exists.
void AdminPages::modeInstancePage(Context& ctx, const ModePageEntry& mode, const InstanceModeEntry& api) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
  const std::string requested(trim(ctx.param("instance")));
  if (requested.empty()) return ctx.abort_with_error(400, "instance is required");
  if (!auth_->Allowed(id, kInstancesView, auth::Scope{std::string(mode.key), requested})) {
    return ctx.abort_with_error(403, "forbidden");
  }
  // rt_ can be used without a check because Register adds this route only when it is not null.
  auto found = findModeInstance(*rt_, api.mode, requested);
  if (!found) return ctx.abort_with_error(404, "instance not found");
  const std::string canonical(trim(found->view.instance));
  // A difference in letter case alone is served in place: "East" shows the page of "east" without
  // a redirect. After a redirect the request comes through again under the stored name, with its
  // own permission check.
  if (!equal_fold(canonical, requested)) {
    // An M17 instance asked for by its alias: the page lives under the stored name.
    ctx.redirect(307, "/admin/" + std::string(mode.key) + "/" + escapePathSegment(canonical));
    return;
  }
  // The stored name is passed on, not the requested spelling, so the page and its scripts work
  // with the canonical one.
  renderAdminPage(ctx, 200, mode.instance_template, modeInstancePageModel(mode, *id, canonical));
}

// Call this after the API routes have been added, because has_route sees only what the router
// holds at that moment. The flags are not worked out again per request; an API route added later
// does not bring its page with it.
void AdminPages::Register(Router& router) {
  using http::verb;
  auto api = [&](verb method, std::string_view path) {
    return router.has_route(method, "/api/admin/v2" + std::string(path));
  };
  dashboard_ = api(verb::get, "/dashboard/summary");
  // All six routes have to exist; with one missing the users page is left out as a whole rather
  // than shown with actions that fail. The segment "u" fills the position of the user name, as "r"
  // and "i" do for roles and instances below.
  users_ = api(verb::get, "/roles") && api(verb::get, "/users") && api(verb::post, "/users") &&
           api(verb::post, "/users/u/set-enabled") && api(verb::post, "/users/u/role/set") &&
           api(verb::post, "/users/u/reset-password");
  roles_ = api(verb::get, "/roles") && api(verb::post, "/roles") && api(verb::get, "/roles/r/policies") &&
           api(verb::post, "/roles/r/policies/set");
  audit_ = api(verb::get, "/audit/events");

  // Wraps a member function as a Handler. The lambda it returns keeps this object's pointer, not a
  // copy of the object.
  auto page = [this](void (AdminPages::*handler)(Context&) const) -> Handler {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };
  router.add(verb::get, "/admin/", {page(&AdminPages::renderAdminShell)});
  router.add(verb::get, "/admin/account", {page(&AdminPages::accountPage)});
  if (users_) router.add(verb::get, "/admin/users", {page(&AdminPages::usersPage)});
  // Needs only one of the two feature sets, because the page serves user managers and role
  // managers alike.
  if (users_ || roles_) router.add(verb::get, "/admin/access", {page(&AdminPages::accessPage)});
  if (roles_) router.add(verb::get, "/admin/access/roles", {page(&AdminPages::rolePoliciesPage)});
  if (audit_) router.add(verb::get, "/admin/audit", {page(&AdminPages::auditPage)});

  // A mode has pages once the application registered it and its API is routed; a mode
  // registered later (or never) shows neither pages nor a side-bar entry until then.
  if (rt_ == nullptr) return;
  for (const ModePageEntry& mode : kModePages) {
    // The pointer is kept in the instance route's handler, so the entry must stay valid as long as
    // the router does.
    const InstanceModeEntry* entry = findInstanceModeEntry(mode.key);
    if (entry == nullptr || !templates_->has(mode.list_template) || !templates_->has(mode.instance_template)) continue;
    const std::string base = "/" + std::string(mode.key) + "/instances";
    // For "dmr" this asks for "/api/admin/v2/dmr/instances" and the paths below it. All six routes
    // are needed: list, create, detail, reading and writing the settings, and start.
    if (!(api(verb::get, base) && api(verb::post, base) && api(verb::get, base + "/i") &&
          api(verb::get, base + "/i/config") && api(verb::put, base + "/i/config") &&
          api(verb::post, base + "/i/start"))) {
      continue;
    }
    // Recorded together with the routes, so ServesMode, and with it the side bar, agrees with what
    // the router answers.
    modes_.emplace(mode.key);
    // The handlers capture a pointer into the static table, which stays valid after the loop and
    // avoids copying the entry.
    const ModePageEntry* m = &mode;
    router.add(verb::get, "/admin/" + std::string(mode.key), {[this, m](Context& ctx) { modeListPage(ctx, *m); }});
    router.add(verb::get, "/admin/" + std::string(mode.key) + "/:instance",
               {[this, m, entry](Context& ctx) { modeInstancePage(ctx, *m, *entry); }});
  }
}

}  // namespace corvanta::web
