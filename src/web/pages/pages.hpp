#pragma once
// The administration pages: the view record every page is rendered from, the page-model
// builders, the render operations and the page handlers.
//
// A page is a shell: the server renders the layout, the title, the permission flags and (on an
// instance page) the instance name; the page's own script loads everything else from the JSON
// API with the session cookie. Each handler checks, in this order: no identity -> the login
// page (200); a password that must be changed -> the rotation page (200), whatever was asked
// for; the page's own permission -> 403 {"error":"forbidden","status":403}; then it renders.
//
// A page is rendered whole into memory before anything is sent, so a template that fails
// gives 500 with the JSON error body (and a log record), never half a page under 200.

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity.hpp"
#include "logging/logger.hpp"
#include "web/context.hpp"
#include "web/helpers.hpp"
#include "web/pages/templates.hpp"
#include "web/router.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::auth {
class Service;
}

namespace corvanta::web {

class Router;
struct InstanceMode;


// The data of every layout page, built per request.
struct adminPageViewModel {
  std::string Title;
  std::string Nonce;  // set by renderAdminPage from the request
  std::string Username;
  std::vector<modeOption> Modes;  // always adminModeOptions
  std::vector<std::string> PermissionNames;
  bool ForcePasswordReset = false;
  std::string ActivePage;        // side-bar key: "dashboard", "account", "users", "access", "audit" or a mode key
  std::string SelectedInstance;  // instance pages only
  bool CanManageUsers = false;
  bool CanManageRoles = false;
  bool CanViewDStar = false, CanManageDStar = false;
  bool CanViewM17 = false, CanManageM17 = false;
  bool CanViewDMR = false, CanManageDMR = false;
  bool CanViewYSF = false, CanManageYSF = false;
  bool CanViewNXDN = false, CanManageNXDN = false;
  bool CanViewP25 = false, CanManageP25 = false;
  bool CanViewQELB = false, CanManageQELB = false;
};

struct loginPageViewModel {
  std::string Title;
  std::string Nonce;
};

inline constexpr std::string_view kLoginTitle = "COR Admin Login";
inline constexpr std::string_view kRolePolicyEditorTitle = "Role Policy Editor";

// One entry of the Runtime card of an instance page: the element `id` shown under `label`,
// filled from the runtime view's member `view` and/or the settings member `setting` (an empty
// name: not from there).
struct RuntimeItem {
  std::string_view id;
  std::string_view label;
  std::string_view view;
  std::string_view setting;
};

// One field of the client metadata dialog: the client member `key`, shown under `label`.
struct MetadataField {
  std::string_view key;
  std::string_view label;
};

// What the pages of one mode need besides the mode's API: the label the page texts use, the
// titles and templates of its two pages, its two flags in the view record, and what the shared
// page skeletons show for it. The templates hold only what is the mode's own (its creation
// fields and its script); everything listed here reaches them through the page data.
struct ModePageEntry {
  std::string_view key;              // "dmr"
  std::string_view label;            // "DMR", "D-Star"
  std::string_view list_title;       // "DMR Instance Administration"
  std::string_view instance_title;   // "DMR Instance Details"
  std::string_view list_template;    // "dmr.html"
  std::string_view instance_template;  // "dmr_instance.html"
  bool adminPageViewModel::*view = nullptr;
  bool adminPageViewModel::*manage = nullptr;
  std::string_view default_port{};     // of a new instance's listener, also in the example endpoint
  bool modules = false;              // instances serve lettered modules (the picker, "example: east")
  bool packet_data = false;          // the counters include packet data
  bool auth_rejects = false;         // the counters include refused logins
  std::span<const std::string_view> list_columns{};  // the list's own columns after "Clients"
  std::span<const RuntimeItem> runtime_items{};      // between "Running" and "Client Count"
  std::string_view editor_hint{};                    // above the settings editor; empty: none
  std::span<const std::string_view> client_columns{};
  std::span<const std::string_view> stream_columns{};
  std::span<const MetadataField> metadata{};         // the client metadata dialog; empty: none
};

// The seven modes in the side bar's order ("dstar", "dmr", "m17", "nxdn", "p25", "ysf", "qelb").
std::span<const ModePageEntry> modePageEntries();
const ModePageEntry* findModePageEntry(std::string_view key);


// The pages of the administration listener. Holds no per-request state; every member is only
// read after construction, by any number of request threads at once.
class AdminPages : public HandlerGroup {
 public:
  // `auth` and `rt` must outlive the pages; without `rt` no mode has pages.
  AdminPages(const auth::Service* auth, std::shared_ptr<const TemplateSet> templates, logging::Logger logger,
             RuntimeController* rt = nullptr);

  // Registers GET "/admin/" and the page routes (GET "/" is the route table's own). Call it
  // after the API routes: a page is served, and linked from the side bar, only when every
  // endpoint its script calls is registered, so no page shows up before it can work. Without
  // the dashboard the shell shows the account page.
  void Register(Router& router) override;

  // ---- page-model builders (the identity must be present) ----
  adminPageViewModel dashboardPageModel(const auth::Identity& id) const;
  adminPageViewModel accountPageModel(const auth::Identity& id) const;
  adminPageViewModel usersPageModel(const auth::Identity& id) const;
  adminPageViewModel accessControlPageModel(const auth::Identity& id) const;
  adminPageViewModel rolePolicyEditorPageModel(const auth::Identity& id) const;
  adminPageViewModel auditTrailPageModel(const auth::Identity& id) const;
  adminPageViewModel rotationPageModel(const auth::Identity& id) const;
  // The list page and the instance page of a mode (dmrPageModel, dmrInstancePageModel and their
  // twins). On the instance page the two flags of the page's own mode are checked with the
  // instance in the scope, so a grant naming that instance raises them.
  adminPageViewModel modePageModel(const ModePageEntry& mode, const auth::Identity& id) const;
  adminPageViewModel modeInstancePageModel(const ModePageEntry& mode, const auth::Identity& id,
                                           std::string_view instance) const;

  // Whether the pages of a mode are served (its endpoints exist); set by Register.
  bool ServesMode(std::string_view key) const;

  // The template data of a model: its fields plus what the layout shows, decided here (which
  // side-bar entries exist and which is open or active).
  TemplateData PageData(const adminPageViewModel& m) const;
  static TemplateData PageData(const loginPageViewModel& m);

  // ---- render operations ----
  void renderAdminPage(Context& ctx, int status, std::string_view tmpl, adminPageViewModel model) const;
  void renderLoginPage(Context& ctx, int status, std::string_view title) const;
  void renderAdminShell(Context& ctx) const;

 private:
  adminPageViewModel base_model(const auth::Identity& id, std::string_view title, std::string_view active,
                                bool force_reset) const;
  // Steps 1 and 2 of every page: false when the login or rotation page was answered.
  const auth::Identity* signed_in(Context& ctx) const;
  void send_page(Context& ctx, int status, std::string_view tmpl, const TemplateData& data) const;

  void accountPage(Context& ctx) const;
  void usersPage(Context& ctx) const;
  void accessPage(Context& ctx) const;
  void rolePoliciesPage(Context& ctx) const;
  void auditPage(Context& ctx) const;
  void modeListPage(Context& ctx, const ModePageEntry& mode) const;
  void modeInstancePage(Context& ctx, const ModePageEntry& mode, const InstanceMode& api) const;

  const auth::Service* auth_;
  RuntimeController* rt_;
  std::shared_ptr<const TemplateSet> templates_;
  logging::Logger logger_;
  // Which pages are served (set by Register, read-only afterwards).
  bool dashboard_ = false;
  bool users_ = false;
  bool roles_ = false;
  bool audit_ = false;
  std::set<std::string, std::less<>> modes_;  // keys of the modes whose pages are served
};

}  // namespace corvanta::web
