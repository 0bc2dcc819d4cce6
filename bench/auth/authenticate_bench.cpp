// The per-request cost of the administration listener's identity step: a session token resolved
// to an Identity (session lookup, grant listing and the last-use stamp on a real SQLite file),
// next to the pure parts of that path (token extraction, hashing, a permission check).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "auth/guard.hpp"
#include "auth/service.hpp"
#include "auth/token.hpp"
#include "storage/password.hpp"
#include "storage/store.hpp"

namespace {

using namespace corvanta;

// Builds one signed-in account once, then times how its session token becomes an identity. The
// three service benchmarks share that lazily built world, so database setup and login happen
// before their timed loops and the stored session stays the same throughout. The last two
// benchmarks need neither store nor service and run on a fixed cookie string and a hand-made grant
// list.
constexpr std::string_view kPassword = "benchmark-password";

// One database, one account holding the superadmin role, one live session.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<storage::Store> store;
  std::unique_ptr<auth::Service> service;
  std::string token;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvanta-auth-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and dir
    // can only be taken from tmpl afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", "bench-bootstrap-password", 1);
    auto opened = storage::Store::Open(Deadline::after(std::chrono::seconds(10)), "sqlite://" + (dir / "a.db").string());
    if (!opened) std::abort();
    store = *opened;
    service = std::make_unique<auth::Service>(store, logging::Logger());
    auto d = Deadline::after(std::chrono::seconds(10));
    auto hash = storage::HashPassword(kPassword);
    // Short-circuiting keeps the order: the hash is checked before it is dereferenced, and the
    // account exists before the role is granted to it.
    if (!hash || !store->CreateAdminUser(d, "operator", *hash, true, false) ||
        !store->GrantUserRole(d, "operator", "superadmin")) {
      std::abort();
    }
    auto login = service->Login(d, "operator", kPassword, "127.0.0.1", "bench");
    if (!login) std::abort();
    token = login->session_token;
  }
  ~World() {
    // The service goes before the store is closed, and the directory is removed last. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    service.reset();
    (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  // Initialisation of a function-local static runs once even when several benchmark threads arrive
  // together; the others wait for it.
  static World w;
  return w;
}

void BM_AuthenticateSession(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto id = w.service->AuthenticateSession(Deadline::after(std::chrono::seconds(5)), w.token);
    if (!id) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(id->permissions.data());
  }
}
BENCHMARK(BM_AuthenticateSession)->Threads(1)->Threads(4)->UseRealTime();

// The full identity step of a request and its guard, as the web layer runs them.
void BM_IdentifyRequestAndGuard(benchmark::State& state) {
  World& w = world();
  const std::string cookie = "theme=dark; cor_admin_session=" + w.token;
  for (auto _ : state) {
    auto id = w.service->IdentifyRequest(Deadline::after(std::chrono::seconds(5)), "", cookie);
    // A failed lookup goes to the guard as a null identity instead of being reported separately.
    auto g = auth::CheckPermission(w.service.get(), id ? &*id : nullptr, "admin.instances.manage", {"dmr", "alpha"});
    if (!g.allowed) {
      state.SkipWithError("guard refused");
      break;
    }
  }
}
BENCHMARK(BM_IdentifyRequestAndGuard)->UseRealTime();

void BM_UnknownToken(benchmark::State& state) {
  World& w = world();
  // Same length as the token in the cookie of BM_TokenFromHeadersAndHash.
  const std::string bogus(43, 'A');
  for (auto _ : state) {
    auto id = w.service->AuthenticateSession(Deadline::after(std::chrono::seconds(5)), bogus);
    benchmark::DoNotOptimize(id.has_value());
  }
}
BENCHMARK(BM_UnknownToken)->UseRealTime();

void BM_TokenFromHeadersAndHash(benchmark::State& state) {
  const std::string cookie = "theme=dark; lang=en; cor_admin_session=0123456789abcdefghijABCDEFGHIJ-_0123456789a";
  for (auto _ : state) {
    auto t = auth::SessionTokenFromHeaders("", cookie);
    benchmark::DoNotOptimize(auth::HashToken(t));
  }
}
BENCHMARK(BM_TokenFromHeadersAndHash);

void BM_HasPermission(benchmark::State& state) {
  std::vector<auth::PermissionGrant> grants;
  for (auto p : {"admin.audit.view", "admin.dashboard.view", "admin.instances.manage", "admin.instances.view",
                 "admin.roles.manage", "admin.users.manage"}) {
    // Each grant is global, while the benchmark asks about one specific scope; the permission it
    // asks for is the last of the six.
    grants.push_back({p, "global", "*"});
  }
  auth::RBACEvaluator ev;
  for (auto _ : state) benchmark::DoNotOptimize(ev.HasPermission(grants, "admin.users.manage", {"dmr", "alpha"}));
}
BENCHMARK(BM_HasPermission);

}  // namespace
