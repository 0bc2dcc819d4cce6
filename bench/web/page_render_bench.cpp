// Render time of the administration pages: the built-in template set rendering a page model
// into a finished page, as a page request does after its checks. Threads render concurrently,
// which also measures the template copies handed to each render.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "web/embedded_files.hpp"
#include "web/pages/pages.hpp"
#include "web/pages/templates.hpp"

namespace {

using corvanta::web::adminPageViewModel;
using corvanta::web::AdminPages;
using corvanta::web::TemplateSet;

const TemplateSet& Templates() {
  static const auto set = [] {
    auto s = TemplateSet::Load(corvanta::web::BuiltinFiles(), {"admin/ui", "public/ui"});
    if (!s) std::abort();
    return *s;
  }();
  return *set;
}

adminPageViewModel Model(const char* title, const char* active) {
  adminPageViewModel m;
  m.Title = title;
  m.ActivePage = active;
  m.Nonce = "AAAAAAAAAAAAAAAAAAAAAA";
  m.Username = "admin";
  m.Modes.assign(corvanta::web::adminModeOptions.begin(), corvanta::web::adminModeOptions.end());
  m.PermissionNames = {"admin.dashboard.view", "admin.instances.view", "admin.instances.manage",
                       "admin.users.manage",   "admin.roles.manage",   "admin.audit.view"};
  m.CanManageUsers = m.CanManageRoles = true;
  m.CanViewDMR = m.CanManageDMR = m.CanViewDStar = m.CanManageDStar = true;
  return m;
}

void RenderPage(benchmark::State& state, const char* tmpl, const char* title, const char* active,
                const char* instance = "") {
  AdminPages pages(nullptr, nullptr, corvanta::logging::Logger());
  adminPageViewModel model = Model(title, active);
  model.SelectedInstance = instance;
  const auto data = pages.PageData(model);
  const TemplateSet& set = Templates();  // parsed before the clock runs, as at server start
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = set.Render(tmpl, data);
    if (!page) state.SkipWithError(page.error().message().c_str());
    bytes = page ? page->size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

void BM_RenderDashboard(benchmark::State& state) { RenderPage(state, "dashboard.html", "Dashboard", "dashboard"); }
void BM_RenderUsers(benchmark::State& state) { RenderPage(state, "users.html", "User Management", "users"); }
void BM_RenderLogin(benchmark::State& state) { RenderPage(state, "login.html", "COR Admin Login", ""); }
// An instance page is a shell whatever its peer count: its peers come from the view endpoint
// (web_load measures that one with 100 clients).
void BM_RenderInstancePage(benchmark::State& state) {
  RenderPage(state, "dmr_instance.html", "DMR Instance Details", "dmr", "main");
}
void BM_RenderListPage(benchmark::State& state) {
  RenderPage(state, "dmr.html", "DMR Instance Administration", "dmr");
}

// Building the template data from a model (what every page request does before rendering).
void BM_PageData(benchmark::State& state) {
  AdminPages pages(nullptr, nullptr, corvanta::logging::Logger());
  const auto model = Model("Dashboard", "dashboard");
  for (auto _ : state) benchmark::DoNotOptimize(pages.PageData(model));
}

BENCHMARK(BM_RenderDashboard)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RenderUsers)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RenderLogin)->Threads(1);
BENCHMARK(BM_RenderInstancePage)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RenderListPage)->Threads(1);
BENCHMARK(BM_PageData);

}  // namespace
