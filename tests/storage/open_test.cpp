// Opening and closing the store, the connection pool and the transaction wrapper.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "storage/pool.hpp"
#include "storage/fixture.hpp"

namespace corvanta::storage {
namespace {

using namespace std::chrono_literals;
using test::open_store;
using test::RawDb;
using test::ScopedEnv;
using test::soon;

TEST(StoreOpen, FileDatabaseUsesWriteAheadLogAndForeignKeys) {
  testing::TempDir dir;
  auto path = dir.file("corvanta.db").string();
  auto store = open_store(path);
  ASSERT_TRUE(store);
  RawDb raw(path);
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

  // Foreign keys are enforced on the store's connections: an actor without an account fails.
  AuditEventRecord ev{.actor_user_id = 4242, .action = "x", .resource_type = "y", .result = "success"};
  auto st = store->CreateAuditEvent(soon(), ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "create audit event: FOREIGN KEY constraint failed");
  EXPECT_TRUE(store->Ping(soon()));
}

TEST(StoreOpen, InMemoryDatabaseLivesInItsOneConnection) {
  for (std::string url : {"file::memory:", "sqlite://:memory:"}) {
    ScopedEnv pw("COR_ADMIN_BOOTSTRAP_PASSWORD", test::kAdminPassword);
    auto store = Store::Open(soon(), url);
    ASSERT_TRUE(store) << url << ": " << store.error().message();
    // The schema and the bootstrap account written during the opening are visible later,
    // which they would not be on a second in-memory connection.
    ASSERT_TRUE((*store)->CreateInstance(soon(), "dmr", "alpha", true, InstanceState::stopped));
    auto list = (*store)->ListInstances(soon());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    auto admin = (*store)->GetAdminUserByUsername(soon(), "admin");
    EXPECT_TRUE(admin) << url;
  }
}

TEST(StoreOpen, RefusesAFileThatIsNoDatabase) {
  testing::TempDir dir;
  auto path = dir.file("garbage.db");
  {
    std::ofstream f(path);
    f << std::string(8192, 'x');
  }
  auto store = Store::Open(soon(), "sqlite://" + path.string());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("ping sqlite: ")) << store.error().message();

  auto nowhere = Store::Open(soon(), "sqlite://" + dir.file("missing-dir/x.db").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "ping sqlite: unable to open database file");
}

TEST(StoreOpen, RefusesAnUnusableUrlBeforeOpeningAnything) {
  auto store = Store::Open(soon(), "sqlite://");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "invalid database.url: sqlite path is empty");
}

TEST(StoreOpen, OperatorPragmasRunFirstAndOnlyAsOneStatement) {
  testing::TempDir dir;
  auto path = dir.file("p.db").string();
  {
    ScopedEnv pw("COR_ADMIN_BOOTSTRAP_PASSWORD", test::kAdminPassword);
    auto store = Store::Open(soon(), "sqlite://" + path + "?_pragma=user_version%287%29");
    ASSERT_TRUE(store) << store.error().message();
  }
  RawDb raw(path);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "7");

  // A parameter that tries to carry a second statement is refused, and nothing is dropped.
  auto bad = Store::Open(soon(), "sqlite://" + path + "?_pragma=user_version(8);DROP TABLE instances");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ping sqlite: invalid _pragma parameter")) << bad.error().message();
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'instances'"), "1");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "7");
}

TEST(StoreOpen, CloseIsIdempotentAndLaterOperationsFail) {
  testing::TempDir dir;
  auto store = open_store(dir.file("c.db").string());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());
  auto list = store->ListInstances(soon());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "list instances: database is closed");
}

TEST(ConnectionPool, BoundsOpenConnectionsAndKeepsFewIdle) {
  testing::TempDir dir;
  std::string name = "file:" + dir.file("pool.db").string();
  ConnectionPool pool(name, {"busy_timeout(5000)", "journal_mode(WAL)"}, 3, 1);
  {
    auto a = pool.acquire(soon());
    auto b = pool.acquire(soon());
    auto c = pool.acquire(soon());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool.open_count(), 3u);

    // A fourth caller waits, and gives up at its deadline.
    auto start = std::chrono::steady_clock::now();
    auto d = pool.acquire(Deadline::after(150ms));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(ErrorKind::deadline));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

    // One that waits longer gets the connection returned meanwhile.
    std::thread giver([&] {
      std::this_thread::sleep_for(50ms);
      auto drop = std::move(*a);
    });
    auto e = pool.acquire(soon());
    giver.join();
    ASSERT_TRUE(e);
  }
  // All returned: only max_idle stay open.
  EXPECT_EQ(pool.open_count(), 1u);
  ASSERT_TRUE(pool.close());
  auto after = pool.acquire(soon());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "database is closed");
}

// A connection comes back just as one waiter's deadline passes. If the wake-up lands on that
// waiter, it must not be swallowed: the other waiter, with time to spare, gets the connection.
// The race is narrow, so it is run many times with the return moved across the deadline.
TEST(ConnectionPool, WakeUpIsNotLostOnAWaiterWhoseDeadlinePassed) {
  testing::TempDir dir;
  ConnectionPool pool("file:" + dir.file("wake.db").string(), {"busy_timeout(5000)"}, 1, 1);
  int stranded = 0;
  for (int i = 0; i < 150; ++i) {
    auto held = pool.acquire(soon());
    ASSERT_TRUE(held);
    auto base = std::chrono::steady_clock::now();
    Deadline short_deadline(base + 2ms);
    std::atomic<int> waiting{0};
    std::thread hurried([&] {
      ++waiting;
      (void)pool.acquire(short_deadline);
    });
    bool patient_got_one = false;
    std::thread patient([&] {
      ++waiting;
      patient_got_one = pool.acquire(Deadline::after(1s)).has_value();
    });
    while (waiting < 2) std::this_thread::yield();
    std::this_thread::sleep_until(base + 2ms - std::chrono::microseconds(i % 40 * 10));
    { auto back = std::move(*held); }
    hurried.join();
    patient.join();
    if (!patient_got_one) ++stranded;
  }
  EXPECT_EQ(stranded, 0);
}

TEST(StoreTransaction, FailingBodyLeavesNoTraceAndItsErrorComesBackBare) {
  testing::TempDir dir;
  auto path = dir.file("tx.db").string();
  auto store = open_store(path);
  ASSERT_TRUE(store);
  auto admin = store->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);

  auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto st = store->WithTx(soon(), [&](Tx& tx) -> Status {
    if (auto s = store->CreateSession(tx, admin->id, "hash-1", expires, "127.0.0.1", "ua"); !s) return s;
    return fail(Error::not_found());
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::not_found));
  EXPECT_EQ(st.error().message(), "not found");

  RawDb raw(path);
  EXPECT_EQ(raw.one("SELECT count(*) FROM user_sessions"), "0");
  EXPECT_EQ(raw.one("SELECT last_login_at FROM admin_users WHERE username = 'admin'"), "NULL");

  // The same body without the failure commits both writes.
  ASSERT_TRUE(store->WithTx(soon(), [&](Tx& tx) {
    return store->CreateSession(tx, admin->id, "hash-1", expires, "127.0.0.1", "ua");
  }));
  EXPECT_EQ(raw.one("SELECT count(*) FROM user_sessions"), "1");
  EXPECT_NE(raw.one("SELECT last_login_at FROM admin_users WHERE username = 'admin'"), "NULL");
}

}  // namespace
}  // namespace corvanta::storage

namespace corvanta::storage {
namespace {

// Many request threads at once: reads beside writers, writers queued on SQLite's lock, no
// caller failing while the pool (8 connections) is shared by more threads than it holds.
TEST(StoreConcurrency, ParallelReadersAndWritersAllSucceed) {
  testing::TempDir dir;
  auto store = test::open_store(dir.file("busy.db").string());
  ASSERT_TRUE(store);
  auto admin = store->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);
  auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(store->CreateSession(soon(), admin->id, "shared", expires, "", ""));

  constexpr int kThreads = 12, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        bool ok = store->GetSessionByTokenHash(soon(), "shared").has_value() &&
                  store->TouchSession(soon(), "shared").has_value() &&
                  store->CreateAuditEvent(soon(), {.actor_user_id = admin->id, .action = "t" + std::to_string(t),
                                                   .resource_type = "r", .result = "success"})
                      .has_value() &&
                  store->ListAuditEvents(soon(), 5, 0).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = store->ListAuditEvents(soon(), 500, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace corvanta::storage
