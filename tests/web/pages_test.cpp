// The page templates and the administration pages: loading and rendering the template set
// (blocks, strictness, concurrent renders), escaping by context, the page checks of every page
// over HTTP, and the answer when a template fails.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "auth/permission.hpp"
#include "auth_fixture.hpp"
#include "http_client.hpp"
#include "testing/temp_dir.hpp"
#include "web/embedded_files.hpp"
#include "web/pages.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

namespace corvanta::web {

const FileTree& TemplateFixtures();  // generated from tests/web/fixtures/templates

namespace {

using test::Client;
using test::Headers;
using test::Reply;
namespace mustache = kainjow::mustache;

std::shared_ptr<const TemplateSet> load(const std::string& folder) {
  auto set = TemplateSet::Load(TemplateFixtures(), {folder});
  EXPECT_TRUE(set) << (set ? "" : set.error().message());
  return set ? *set : nullptr;
}

TemplateData ok_data(const std::string& title, const std::string& value) {
  TemplateData items{TemplateData::type::list};
  items.push_back(TemplateData(std::string("a<b")));
  items.push_back(TemplateData(std::string("c")));
  return TemplateData(mustache::object{{"Title", TemplateData(title)},
                                       {"Nonce", TemplateData(std::string("n0nce"))},
                                       {"Items", items},
                                       {"ValueJSON", TemplateData(ScriptJSON(value))}});
}

TEST(TemplateSet, BlocksArePutInPlaceAndValuesEscapedByContext) {
  auto set = load("pages");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->has("ok.html"));
  EXPECT_TRUE(set->has("base.html"));
  auto page = set->Render("ok.html", ok_data("A & \"B\"", "</script><img src=x onerror=alert(1)>\u2028"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page,
            "[<title>A &amp; &quot;B&quot;</title>]<p>A &amp; &quot;B&quot;</p><i>a&lt;b</i><i>c</i>"
            "<script nonce=\"n0nce\">var x = \"\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\\u2028\";"
            "</script>\n");
  EXPECT_EQ(ScriptJSONBool(true), "true");
  EXPECT_EQ(ScriptJSON("a&b"), "\"a\\u0026b\"");
}

TEST(TemplateSet, LoadRefusesBrokenFiles) {
  struct Case {
    std::string folder;
    std::string fragment;
  };
  for (const Case& c : std::vector<Case>{{"loads/unknown", "unknown block \"nowhere\""},
                                         {"loads/cycle", "too deeply"},
                                         {"loads/syntax", "page.html: "},
                                         {"loads/unterminated", "has no {{!end}}"}}) {
    auto set = TemplateSet::Load(TemplateFixtures(), {c.folder});
    ASSERT_FALSE(set) << c.folder;
    EXPECT_NE(set.error().message().find(c.fragment), std::string::npos) << c.folder << ": " << set.error().message();
  }
}

TEST(TemplateSet, RenderFailuresAreErrorsAndLeaveTheSetUsable) {
  auto set = load("pages");
  ASSERT_TRUE(set);
  // A name the data lacks fails instead of rendering an empty spot.
  auto missing = set->Render("broken_render.html", ok_data("t", "v"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "template broken_render.html: undefined name NoSuchName");
  EXPECT_FALSE(set->Render("nothing.html", ok_data("t", "v")));

  // The engine's own failure (a section lambda used as a plain value) is sticky inside the
  // parsed template; it must not carry over into the next render of the same page.
  TemplateData bad = ok_data("t", "v");
  bad.set("Title", TemplateData(mustache::lambda2{[](const std::string&, const mustache::renderer&) {
            return std::string();
          }}));
  for (int i = 0; i < 3; ++i) {
    auto failed = set->Render("ok.html", bad);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("template ok.html: "), std::string::npos);
    auto good = set->Render("ok.html", ok_data("fine", "v"));
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_NE(good->find("<p>fine</p>"), std::string::npos);
  }
}

TEST(TemplateSet, ConcurrentRendersEachGetTheirOwnPage) {
  auto set = load("pages");
  ASSERT_TRUE(set);
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string title = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Every other render fails on purpose, so good and failing renders interleave.
        if (i % 2 == 1) {
          if (set->Render("broken_render.html", ok_data(title, "v"))) ++wrong[t];
          continue;
        }
        auto page = set->Render("ok.html", ok_data(title, title));
        if (!page || page->find("<p>" + title + "</p>") == std::string::npos ||
            page->find("var x = \"" + title + "\"") == std::string::npos) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The program's own templates: they load, and a value reaches a script only as JSON.
TEST(TemplateSet, BuiltinPagesLoadAndPutOnlyJSONIntoScripts) {
  auto set = TemplateSet::Load(BuiltinFiles(), {"admin/ui", "public/ui"});
  ASSERT_TRUE(set) << set.error().message();
  for (const char* name : {"base.html", "login.html", "rotate.html", "dashboard.html", "account.html", "audit.html",
                           "users.html", "access.html", "role_policies.html", "dstar.html", "dstar_instance.html",
                           "dmr.html", "dmr_instance.html", "m17.html", "m17_instance.html", "talkgroup.html",
                           "talkgroup_instance.html", "ysf.html", "ysf_instance.html", "qelb.html",
                           "qelb_instance.html"}) {
    EXPECT_TRUE((*set)->has(name)) << name;
  }
  // Unescaped output ({{{x}}} or {{& x}}) is kept for values prepared as script JSON.
  std::regex raw(R"(\{\{\{\s*([^}\s]+)\s*\}\}\}|\{\{&\s*([^}\s]+)\s*\}\})");
  for (const std::string& path : BuiltinFiles().paths()) {
    if (!path.ends_with(".html")) continue;
    std::string text(*BuiltinFiles().find(path));
    for (auto it = std::sregex_iterator(text.begin(), text.end(), raw); it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      EXPECT_TRUE(name.ends_with("JSON")) << path << " writes " << name << " unescaped";
    }
    // No inline event handlers: the Content-Security-Policy would block them.
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(<[^>]*\son[a-z]+\s*=)"))) << path;
    // Every script element is either the CDN bundle (with its integrity hash) or carries the nonce.
    std::regex script(R"(<script([^>]*)>)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), script); it != std::sregex_iterator(); ++it) {
      std::string attrs = (*it)[1].str();
      bool cdn = attrs.find("src=\"https://cdn.jsdelivr.net/") != std::string::npos &&
                 attrs.find("integrity=\"sha384-") != std::string::npos &&
                 attrs.find("crossorigin=\"anonymous\"") != std::string::npos;
      EXPECT_TRUE(cdn || attrs == " nonce=\"{{Nonce}}\"") << path << ": <script" << attrs << ">";
    }
  }
}

// The list and instance pages of every mode come from shared skeletons fed by the mode's
// entry: each renders, its tables announce as many columns as they head, and the Runtime
// card holds the elements its script fills.
TEST(TemplateSet, EveryModeRendersItsTwoPagesFromItsEntry) {
  auto set = TemplateSet::Load(BuiltinFiles(), {"admin/ui", "public/ui"});
  ASSERT_TRUE(set) << set.error().message();
  AdminPages pages(nullptr, *set, logging::Logger());
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const ModePageEntry& mode : modePageEntries()) {
    adminPageViewModel m;
    m.Title = mode.instance_title;
    m.ActivePage = mode.key;
    m.SelectedInstance = "alpha";
    m.*(mode.view) = m.*(mode.manage) = true;
    const std::string key(mode.key);
    auto instance = (*set)->Render(mode.instance_template, pages.PageData(m));
    ASSERT_TRUE(instance) << key << ": " << instance.error().message();
    EXPECT_NE(instance->find("key: \"" + key + "\", label: \"" + std::string(mode.label) + "\""), std::string::npos)
        << key;
    for (const std::string table : {"client", "stream"}) {
      std::smatch head;
      const std::regex re("<thead><tr>(.*)</tr></thead>\\s*<tbody id=\"" + table + "-rows\" data-columns=\"(\\d+)\">");
      ASSERT_TRUE(std::regex_search(*instance, head, re)) << key << " " << table;
      EXPECT_EQ(count(head[1].str(), "<th>"), std::stoul(head[2].str())) << key << " " << table;
    }
    for (const RuntimeItem& item : mode.runtime_items) {
      const std::string id(item.id);
      EXPECT_EQ(count(*instance, "id=\"" + id + "\""), 1u) << key << " " << id;
      EXPECT_NE(instance->find("{\"id\":\"" + id + "\""), std::string::npos) << key << " " << id;
    }
    EXPECT_EQ(count(*instance, "id=\"meta-dialog\""), mode.metadata.empty() ? 0u : 1u) << key;

    m.Title = mode.list_title;
    m.SelectedInstance.clear();
    auto list = (*set)->Render(mode.list_template, pages.PageData(m));
    ASSERT_TRUE(list) << key << ": " << list.error().message();
    EXPECT_NE(list->find("Create " + std::string(mode.label) + " Instance"), std::string::npos) << key;
    EXPECT_EQ(count(*list, "id=\"module-boxes\""), mode.modules ? 1u : 0u) << key;
    EXPECT_NE(list->find(key + ".example.net:" + std::string(mode.default_port)), std::string::npos) << key;
  }
}

// ---- the pages over HTTP ----

std::string token_of(const std::string& set_cookie) {
  auto eq = set_cookie.find('=');
  auto semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

// Built once, before any test runs: building a std::regex fills libstdc++'s locale caches,
// which is not safe while other threads read them (the concurrent page test searches with
// these from many threads).
const std::regex kPageNonce("nonce=\"([^\"]*)\"");
const std::regex kHeaderNonce("'nonce-([^']*)'");
const std::regex kTitle("<title>([^<]*)</title>");

// The nonce the page's scripts carry, and the one the Content-Security-Policy names.
std::string page_nonce(const std::string& body) {
  std::smatch m;
  std::regex_search(body, m, kPageNonce);
  return m.size() > 1 ? m[1].str() : "";
}
std::string header_nonce(const Reply& r) {
  std::string csp = r.header("Content-Security-Policy");
  std::smatch m;
  std::regex_search(csp, m, kHeaderNonce);
  return m.size() > 1 ? m[1].str() : "";
}

std::string title_of(const std::string& body) {
  std::smatch m;
  std::regex_search(body, m, kTitle);
  return m.size() > 1 ? m[1].str() : "";
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.store());
    db_.MakeRole("users-only", {auth::kPermUsersManage});
    db_.MakeRole("roles-only", {auth::kPermRolesManage});
    db_.MakeRole("dmr-viewer", {auth::kPermInstancesView, auth::kPermAuditView});
    db_.MakeUser("root", "superadmin");
    db_.MakeUser("usher", "users-only");
    db_.MakeUser("roley", "roles-only");
    db_.MakeUser("moder", "dmr-viewer", false, "mode", "dmr");
    db_.MakeUser("rotor", "superadmin", /*force_reset=*/true);
  }
  void TearDown() override {
    running_.reset();
    server_.reset();
  }
  void launch(const ServerOptions& options = {}) {
    auto s = Server::NewAdmin("127.0.0.1:0", "", log_.logger().with({{"component", "admin"}}), nullptr, db_.store(),
                              {}, 0, 0, options);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    running_.emplace(*server_, [](Server& srv) { return srv.Start(); });
  }
  Headers session(const std::string& user) {
    Client c(running_->port());
    Reply r = c.post("/api/admin/v2/auth/login",
                     nlohmann::json{{"username", user}, {"password", test::kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << user << ": " << r.body;
    return {{"Cookie", "cor_admin_session=" + token_of(r.header("Set-Cookie"))}};
  }
  Reply get(const std::string& path, const Headers& h = {}) {
    Client c(running_->port());
    return c.get(path, h);
  }
  // Whether the API has a GET route at `path` (an anonymous request is refused, not unknown).
  bool has_api(const std::string& path) { return get(path).status != 404; }

  test::StoreFixture db_;
  testing::CapturedLog log_;
  Server::Ptr server_;
  std::optional<test::Running<Server>> running_;
};

TEST_F(Pages, EachPageChecksSessionRotationAndPermissionInThatOrder) {
  launch();
  const Headers root = session("root"), usher = session("usher"), roley = session("roley"), moder = session("moder"),
                rotor = session("rotor");
  const Headers anonymous, stale = {{"Cookie", "cor_admin_session=not-a-session"}};
  // A page is served only once the endpoints its script calls exist; until then its path is
  // unknown. The probes tell which of those endpoints this build has.
  const bool dashboard = has_api("/api/admin/v2/dashboard/summary");
  const bool users = has_api("/api/admin/v2/users");
  const bool roles = has_api("/api/admin/v2/roles");
  const bool audit = has_api("/api/admin/v2/audit/events");
  const std::string home = dashboard ? "COR | Dashboard" : "COR | Account Management";
  struct Case {
    std::string path;
    const Headers* who;
    int status;
    std::string title;  // page title, or the JSON error
    bool served = true;  // false: the page's endpoints are missing, so is the page
  };
  const std::vector<Case> cases = {
      // No usable session: the login page at the URL asked for, never a 401 or a redirect.
      {"/admin/", &anonymous, 200, "COR | COR Admin Login"},
      {"/", &anonymous, 200, "COR | COR Admin Login"},
      {"/admin/users", &stale, 200, "COR | COR Admin Login", users},
      {"/admin/audit", &anonymous, 200, "COR | COR Admin Login", audit},
      // A password that must change: the rotation page everywhere, before any permission.
      {"/admin/", &rotor, 200, "COR | Bootstrap Credential Rotation"},
      {"/admin/access/roles", &rotor, 200, "COR | Bootstrap Credential Rotation", roles},
      {"/admin/account", &rotor, 200, "COR | Bootstrap Credential Rotation"},
      // Signed in.
      {"/admin/", &root, 200, home},
      {"/", &root, 200, home},
      {"/admin/account", &moder, 200, "COR | Account Management"},
      {"/admin/users", &root, 200, "COR | User Management", users},
      {"/admin/users", &usher, 200, "COR | User Management", users},
      {"/admin/users", &roley, 403, "forbidden", users},
      {"/admin/access", &usher, 200, "COR | Access Control", users || roles},
      {"/admin/access", &roley, 200, "COR | Access Control", users || roles},
      {"/admin/access", &moder, 403, "forbidden", users || roles},
      {"/admin/access/roles", &roley, 200, "COR | Role Policy Editor", roles},
      {"/admin/access/roles", &usher, 403, "forbidden", roles},
      {"/admin/audit", &root, 200, "COR | Audit Trail", audit},
      // An audit grant limited to a mode is not enough for the audit page.
      {"/admin/audit", &moder, 403, "forbidden", audit},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path, *c.who);
    std::string what = c.path + " as " + (c.who == &anonymous ? "anonymous" : c.who->front().second.substr(0, 30));
    if (!c.served) {
      EXPECT_EQ(r.status, 404) << what;
      EXPECT_EQ(r.body, "404 page not found") << what;
      continue;
    }
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << what;
      EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
      EXPECT_EQ(title_of(r.body), c.title) << what;
      // The scripts carry this request's nonce, the one the policy names.
      EXPECT_EQ(page_nonce(r.body), header_nonce(r)) << what;
      EXPECT_EQ(page_nonce(r.body).size(), 22u) << what;
    } else {
      EXPECT_EQ(r.body, R"({"error":")" + c.title + R"(","status":)" + std::to_string(c.status) + "}") << what;
    }
  }
}

TEST_F(Pages, SideBarShowsWhatTheOperatorMayUse) {
  launch();
  // The account page lists the permission names as badges.
  Reply account = get("/admin/account", session("moder"));
  EXPECT_NE(account.body.find(">admin.instances.view<"), std::string::npos);
  EXPECT_NE(account.body.find(">admin.audit.view<"), std::string::npos);
  EXPECT_EQ(account.body.find("No effective permissions detected."), std::string::npos);
  EXPECT_NE(account.body.find("user: moder"), std::string::npos);

  Reply rotor = get("/admin/", session("rotor"));
  EXPECT_NE(rotor.body.find("rotation required"), std::string::npos);
  EXPECT_EQ(rotor.body.find("nav-access"), std::string::npos);  // every flag is off while rotating
  // The audit link follows the permission names, not the flags.
  EXPECT_EQ(rotor.body.find("href=\"/admin/audit\"") != std::string::npos, has_api("/api/admin/v2/audit/events"));

  if (!has_api("/api/admin/v2/roles") || !has_api("/api/admin/v2/users")) {
    // Without the endpoints of the user and role pages the side bar offers neither.
    EXPECT_EQ(get("/admin/", session("root")).body.find("nav-access"), std::string::npos);
    return;
  }
  // Roles alone: the Access Control group holds the editor link alone, open and active there.
  Reply roles = get("/admin/access/roles", session("roley"));
  EXPECT_NE(roles.body.find("aria-controls=\"nav-access\" aria-expanded=\"true\""), std::string::npos);
  EXPECT_NE(roles.body.find("class=\"nav-link active\" href=\"/admin/access/roles\""), std::string::npos);
  EXPECT_EQ(roles.body.find("href=\"/admin/users\">User Accounts"), std::string::npos);
  EXPECT_EQ(roles.body.find("href=\"/admin/audit\""), std::string::npos);

  // On the start page the group is closed.
  Reply dash = get("/admin/", session("usher"));
  EXPECT_NE(dash.body.find("aria-controls=\"nav-access\" aria-expanded=\"false\""), std::string::npos);
  EXPECT_NE(dash.body.find("id=\"nav-access\" hidden"), std::string::npos);
}

TEST_F(Pages, ConcurrentPageRequestsEachRenderTheirOwnPage) {
  launch();
  const std::vector<std::pair<std::string, Headers>> who = {
      {"root", session("root")}, {"usher", session("usher")}, {"moder", session("moder")}};
  constexpr int kThreads = 16;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& [name, headers] = who[static_cast<std::size_t>(t) % who.size()];
      Client c(running_->port());
      for (int i = 0; i < 20; ++i) {
        Reply r = c.get(i % 2 ? "/admin/account" : "/admin/", headers);
        if (r.status != 200 || r.body.find("user: " + name + "<") == std::string::npos ||
            page_nonce(r.body) != header_nonce(r) || !r.body.ends_with("</html>\n")) {
          failures[t] = "round " + std::to_string(i) + ": " + std::to_string(r.status);
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(Pages, AFailingTemplateAnswers500WithTheErrorBodyAndALogRecord) {
  FileTree ui = TemplateFixtures().sub("server");
  ServerOptions options;
  options.ui_files = &ui;
  launch(options);
  Reply r = get("/admin/account", session("root"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type").substr(0, 16), "application/json");
  EXPECT_EQ(r.body, R"({"error":"failed to render page","status":500})");
  EXPECT_TRUE(log_.contains({"render admin page failed", "account.html", "undefined name NotInTheModel"}));
  // The other pages of the same set still render.
  Reply rotation = get("/admin/account", session("rotor"));
  EXPECT_EQ(rotation.status, 200);
  EXPECT_EQ(rotation.body, "<h1>Bootstrap Credential Rotation</h1>\n");
}

TEST(PagesConstruction, ATemplateThatDoesNotParseStopsTheServerBuild) {
  FileTree ui = TemplateFixtures().sub("broken_ui");
  ServerOptions options;
  options.ui_files = &ui;
  auto s = Server::NewAdmin("127.0.0.1:0", "", logging::Logger(), nullptr, nullptr, {}, 0, 0, options);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "parse admin UI templates: page.html: unknown block \"nowhere\"");
}

}  // namespace
}  // namespace corvanta::web
