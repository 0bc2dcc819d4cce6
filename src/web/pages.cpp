#include "web/pages.hpp"

#include <array>
#include <utility>

#include "auth/service.hpp"
#include "web/json_text.hpp"
#include "web/middleware.hpp"
#include "web/request_identity.hpp"
#include "web/router.hpp"

namespace corvanta::web {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view kUsersManage = "admin.users.manage";
constexpr std::string_view kRolesManage = "admin.roles.manage";
constexpr std::string_view kAuditView = "admin.audit.view";
constexpr std::string_view kInstancesView = "admin.instances.view";
constexpr std::string_view kInstancesManage = "admin.instances.manage";

TemplateData text(std::string_view s) { return TemplateData(std::string(s)); }

TemplateData text_list(const std::vector<std::string>& items) {
  TemplateData list{TemplateData::type::list};
  for (const auto& s : items) list.push_back(text(s));
  return list;
}

// The side bar's instance entries, in the order it shows them.
struct ModeLink {
  std::string_view key;
  std::string_view label;
  bool adminPageViewModel::*view;
  bool has_pages;
};
constexpr std::array<ModeLink, 7> kModeLinks = {{
    {"dstar", "D-Star", &adminPageViewModel::CanViewDStar, false},
    {"dmr", "DMR", &adminPageViewModel::CanViewDMR, false},
    {"m17", "M17", &adminPageViewModel::CanViewM17, false},
    {"nxdn", "NXDN", &adminPageViewModel::CanViewNXDN, false},
    {"p25", "P25", &adminPageViewModel::CanViewP25, false},
    {"ysf", "YSF", &adminPageViewModel::CanViewYSF, false},
    {"qelb", "QELB", &adminPageViewModel::CanViewQELB, false},
}};

}  // namespace

AdminPages::AdminPages(const auth::Service* auth, std::shared_ptr<const TemplateSet> templates,
                       logging::Logger logger)
    : auth_(auth), templates_(std::move(templates)), logger_(std::move(logger)) {}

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
  m.Title = "Access Control";
  m.ActivePage = "access";
  return m;
}
adminPageViewModel AdminPages::rolePolicyEditorPageModel(const auth::Identity& id) const {
  adminPageViewModel m = accessControlPageModel(id);
  m.Title = kRolePolicyEditorTitle;
  return m;
}
adminPageViewModel AdminPages::auditTrailPageModel(const auth::Identity& id) const {
  return base_model(id, "Audit Trail", "audit", false);
}
adminPageViewModel AdminPages::rotationPageModel(const auth::Identity& id) const {
  return base_model(id, "Bootstrap Credential Rotation", "dashboard", true);
}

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
  for (const auto& link : kModeLinks) {
    if (m.ActivePage == link.key) instances_open = true;
    // A mode's entry appears once its pages exist, so the side bar never links to a 404.
    if (!(m.*(link.view)) || !link.has_pages) continue;
    links.push_back(mustache::object{{"Href", text("/admin/" + std::string(link.key))},
                                     {"Label", text(link.label)},
                                     {"Active", m.ActivePage == link.key}});
  }
  o.emplace("ShowInstancesGroup", !links.is_empty_list());
  o.emplace("InstancesGroupOpen", instances_open);
  o.emplace("InstanceLinks", std::move(links));
  o.emplace("ShowAuditLink", audit_ && hasPermissionName(m.PermissionNames, kAuditView));
  o.emplace("NavAuditActive", m.ActivePage == "audit");
  return TemplateData(std::move(o));
}

TemplateData AdminPages::PageData(const loginPageViewModel& m) {
  return TemplateData(mustache::object{{"Title", text(m.Title)}, {"Nonce", text(m.Nonce)}});
}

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

void AdminPages::renderAdminPage(Context& ctx, int status, std::string_view tmpl, adminPageViewModel model) const {
  if (ctx.get(kCSPNonceKey) != nullptr) model.Nonce = std::string(CSPNonce(ctx));
  send_page(ctx, status, tmpl, PageData(model));
}

void AdminPages::renderLoginPage(Context& ctx, int status, std::string_view title) const {
  loginPageViewModel m{std::string(title), std::string(CSPNonce(ctx))};
  send_page(ctx, status, "login.html", PageData(m));
}

const auth::Identity* AdminPages::signed_in(Context& ctx) const {
  const auth::Identity* id = IdentityFromContext(ctx);
  if (id == nullptr) {
    renderLoginPage(ctx, 200, kLoginTitle);
    return nullptr;
  }
  if (id->must_rotate) {
    renderAdminPage(ctx, 200, "rotate.html", rotationPageModel(*id));
    return nullptr;
  }
  return id;
}

void AdminPages::renderAdminShell(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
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
  if (!auth_->Allowed(id, kUsersManage, {})) return ctx.abort_with_error(403, "forbidden");
  renderAdminPage(ctx, 200, "users.html", usersPageModel(*id));
}

void AdminPages::accessPage(Context& ctx) const {
  const auth::Identity* id = signed_in(ctx);
  if (id == nullptr) return;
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

void AdminPages::Register(Router& router) {
  using http::verb;
  auto api = [&](verb method, std::string_view path) {
    return router.has_route(method, "/api/admin/v2" + std::string(path));
  };
  dashboard_ = api(verb::get, "/dashboard/summary");
  users_ = api(verb::get, "/roles") && api(verb::get, "/users") && api(verb::post, "/users") &&
           api(verb::post, "/users/u/set-enabled") && api(verb::post, "/users/u/role/set") &&
           api(verb::post, "/users/u/reset-password");
  roles_ = api(verb::get, "/roles") && api(verb::post, "/roles") && api(verb::get, "/roles/r/policies") &&
           api(verb::post, "/roles/r/policies/set");
  audit_ = api(verb::get, "/audit/events");

  auto page = [this](void (AdminPages::*handler)(Context&) const) -> Handler {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };
  router.add(verb::get, "/admin/", {page(&AdminPages::renderAdminShell)});
  router.add(verb::get, "/admin/account", {page(&AdminPages::accountPage)});
  if (users_) router.add(verb::get, "/admin/users", {page(&AdminPages::usersPage)});
  if (users_ || roles_) router.add(verb::get, "/admin/access", {page(&AdminPages::accessPage)});
  if (roles_) router.add(verb::get, "/admin/access/roles", {page(&AdminPages::rolePoliciesPage)});
  if (audit_) router.add(verb::get, "/admin/audit", {page(&AdminPages::auditPage)});
}

}  // namespace corvanta::web
