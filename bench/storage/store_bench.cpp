// Per-call cost of the store's hottest operations on a real database file: the session
// lookup of every authenticated request, the instance list, and an audit insert.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "storage/store.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::storage;

// One database per process in a fresh temporary folder, removed at exit.
struct BenchDb {
  std::filesystem::path dir;
  std::shared_ptr<Store> store;
  std::int64_t admin_id = 0;

  // Builds the data the benchmarks count on: 1000 sessions for the token lookup and 50 instances
  // for the list. One 30-second deadline covers all the seeding calls together.
  BenchDb() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("corvanta-store-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", "benchmark-password-1", 1);
    auto opened = Store::Open(Deadline::after(std::chrono::seconds(30)), "sqlite://" + (dir / "bench.db").string());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    store = *opened;
    auto d = Deadline::after(std::chrono::seconds(30));
    admin_id = store->GetAdminUserByUsername(d, "admin")->id;
    // Twelve hours keeps the sessions from expiring while the benchmarks run.
    auto expires = std::chrono::system_clock::now() + std::chrono::hours(12);
    // The hashes run from token-hash-0 to token-hash-999, the range BM_GetSessionByTokenHash
    // cycles through; change both together.
    for (int i = 0; i < 1000; ++i) {
      (void)store->CreateSession(d, admin_id, "token-hash-" + std::to_string(i), expires, "127.0.0.1", "bench");
    }
    const char* modes[] = {"dmr", "dstar", "m17", "nxdn", "p25", "ysf", "qelb"};
    // Modes repeat every seven rows, so i = 49 is "dmr" again: dmr gets 8 instances, the other
    // modes 7 each.
    for (int i = 0; i < 50; ++i) {
      (void)store->CreateInstance(d, modes[i % 7], "instance-" + std::to_string(i), true, InstanceState::running);
    }
  }
  ~BenchDb() {
    // The store is closed before its folder is deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    if (store) (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The first caller builds the database; the language makes other threads wait for that, and all
// then share one store.
BenchDb& db() {
  static BenchDb instance;
  return instance;
}

void BM_GetSessionByTokenHash(benchmark::State& state) {
  auto& b = db();
  // Each benchmark thread counts from 0 on its own, so four threads ask for the same sequence of
  // hashes.
  int i = 0;
  for (auto _ : state) {
    auto s = b.store->GetSessionByTokenHash(Deadline::after(std::chrono::seconds(5)),
                                            "token-hash-" + std::to_string(i++ % 1000));
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
}
// Wall time is reported because waiting on locks or the disk would not show as CPU time.
BENCHMARK(BM_GetSessionByTokenHash)->Threads(1)->Threads(4)->UseRealTime();

void BM_ListInstances(benchmark::State& state) {
  auto& b = db();
  for (auto _ : state) {
    auto list = b.store->ListInstances(Deadline::after(std::chrono::seconds(5)));
    // The 50 must match the number of instances BenchDb creates.
    if (!list || list->size() != 50) state.SkipWithError("list instances");
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = 50;
}
BENCHMARK(BM_ListInstances)->UseRealTime();

void BM_CreateAuditEvent(benchmark::State& state) {
  auto& b = db();
  // Built once outside the loop, so its strings are not timed. Every iteration adds a row, so the
  // data grows during the run.
  AuditEventRecord ev{.actor_user_id = b.admin_id,
                      .action = "admin.instances.start",
                      .resource_type = "instance",
                      .resource_id = "dmr/instance-1",
                      .result = "success",
                      .source_ip = "127.0.0.1",
                      .details = "bench"};
  for (auto _ : state) {
    auto st = b.store->CreateAuditEvent(Deadline::after(std::chrono::seconds(5)), ev);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_CreateAuditEvent)->UseRealTime();

}  // namespace
