// Deadlines bound every wait of the store: a database locked by another connection, a busy
// pool, and a statement that runs too long.

#include <gtest/gtest.h>

#include <thread>

#include "storage/fixture.hpp"
#include "storage/sqlite.hpp"

namespace corvanta::storage {
namespace {

using namespace std::chrono_literals;
using test::RawDb;
using test::soon;

using Clock = std::chrono::steady_clock;

// Gives each test a store on its own file with one committed instance, dmr/existing. The row
// counts in the tests start from that one.
class LockedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("lock.db").string();
    store_ = test::open_store(path_);
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->CreateInstance(soon(), "dmr", "existing", true, InstanceState::stopped));
  }
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the directory must outlast the open database.
  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
};

TEST_F(LockedDatabaseTest, WriteGivesUpAtTheDeadlineNotAfterTheBusyTimeout) {
  RawDb holder(path_);
  // BEGIN IMMEDIATE takes SQLite's write lock at once and keeps it until the ROLLBACK below, so
  // other writers have to wait meanwhile.
  holder.exec("BEGIN IMMEDIATE; INSERT INTO instances (mode, instance_id) VALUES ('ysf', 'held');");

  auto start = Clock::now();
  auto st = store_->CreateInstance(Deadline::after(200ms), "dmr", "blocked", true, InstanceState::stopped);
  auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::deadline));
  EXPECT_EQ(st.error().message(), "create instance: context deadline exceeded");
  // The lower bound, with 50 ms of slack, shows that the call really waited; the upper one that it
  // did not go on to a longer busy timeout.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);

  // Every kind of write is bounded the same way, transactions included.
  auto tx = store_->SetUserRoleScope(Deadline::after(100ms), "admin", "superadmin", "mode", "dmr");
  ASSERT_FALSE(tx);
  // The prefix shows that the transaction fails at its start, before any statement of its body.
  EXPECT_EQ(tx.error().message(), "begin tx: context deadline exceeded");
  auto audit = store_->CreateAuditEvent(Deadline::after(100ms), {.action = "a", .resource_type = "b", .result = "c"});
  ASSERT_FALSE(audit);
  EXPECT_TRUE(audit.error().is(ErrorKind::deadline));

  // Readers are not blocked by the writer under the write-ahead log.
  auto list = store_->ListInstances(Deadline::after(1s));
  ASSERT_TRUE(list) << list.error().message();
  // Only dmr/existing is seen; the row ysf/held is not committed.
  EXPECT_EQ(list->size(), 1u);

  holder.exec("ROLLBACK");
  // The failed calls left nothing behind, and the store works normally again.
  ASSERT_TRUE(store_->CreateInstance(soon(), "dmr", "after", true, InstanceState::stopped));
  // The two are existing and after. Neither the rolled back row nor the blocked one may appear.
  EXPECT_EQ(store_->ListInstances(soon())->size(), 2u);
}

TEST_F(LockedDatabaseTest, ShortLockIsWaitedFor) {
  RawDb holder(path_);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO instances (mode, instance_id) VALUES ('ysf', 'held');");
  // Commits from a second thread after 300 ms, well inside the 5 s the writer below is given.
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    holder.exec("COMMIT");
  });
  auto st = store_->CreateInstance(Deadline::after(5s), "dmr", "waited", true, InstanceState::stopped);
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  releaser.join();
  ASSERT_TRUE(st) << st.error().message();
  // Three rows: existing, held, which was committed this time, and waited.
  EXPECT_EQ(store_->ListInstances(soon())->size(), 3u);
}

// Nothing holds a lock here, so the deadline alone accounts for the errors.
TEST_F(LockedDatabaseTest, PassedDeadlineFailsAtOnce) {
  auto past = Deadline(Clock::now() - 1ms);
  auto list = store_->ListInstances(past);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "list instances: context deadline exceeded");
  EXPECT_TRUE(store_->GetSessionByTokenHash(past, "x").error().is(ErrorKind::deadline));
  EXPECT_TRUE(store_->Ping(past).error().is(ErrorKind::deadline));
}

TEST(StoreDeadline, WaitForTheOnlyConnectionIsBounded) {
  test::ScopedEnv pw("COR_ADMIN_BOOTSTRAP_PASSWORD", test::kAdminPassword);
  // An in-memory database lives in a single connection, so one open transaction is enough to make
  // other callers wait.
  auto opened = Store::Open(soon(), "file::memory:");
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;

  // inside reports that the transaction body is running and so holds the connection; release lets
  // it finish.
  std::atomic<bool> inside{false}, release{false};
  std::thread holder([&] {
    auto st = store->WithTx(soon(), [&](Tx&) -> Status {
      inside = true;
      while (!release) std::this_thread::sleep_for(5ms);
      return {};
    });
    EXPECT_TRUE(st);
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  auto start = Clock::now();
  auto list = store->ListInstances(Deadline::after(150ms));
  auto took = Clock::now() - start;
  // Must come before the join, which would otherwise wait for a body that never ends.
  release = true;
  holder.join();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "list instances: context deadline exceeded");
  EXPECT_GE(took, 140ms);
  EXPECT_TRUE(store->ListInstances(soon()));
}

TEST(StoreDeadline, LongStatementIsInterrupted) {
  testing::TempDir dir;
  auto conn = Connection::Open("file:" + dir.file("long.db").string(), {"busy_timeout(5000)"}, Deadline::none());
  ASSERT_TRUE(conn) << conn.error().message();
  (*conn)->set_deadline(Deadline::after(200ms));
  auto start = Clock::now();
  {
    // The recursion has no end, and count(*) yields no row before its input is exhausted. The
    // single step below therefore has to be interrupted while it runs.
    auto st = (*conn)->prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is(ErrorKind::deadline));
  }
  EXPECT_LT(Clock::now() - start, 3s);
  // The connection stays usable with a new deadline.
  (*conn)->set_deadline(Deadline::after(5s));
  auto st = (*conn)->prepare("SELECT 42");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int(0), 42);
}

TEST(StoreDeadline, BusyTimeoutEndsTheWaitWithoutADeadline) {
  testing::TempDir dir;
  auto path = dir.file("busy.db").string();
  RawDb holder(path);
  // The table is committed on its own before the transaction starts, so the second connection can
  // see it and prepare its insert while the write lock is held.
  holder.exec("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
  auto conn = Connection::Open("file:" + path, {"busy_timeout(300)"}, Deadline::none());
  ASSERT_TRUE(conn);
  auto start = Clock::now();
  auto st = (*conn)->prepare("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(st);
  auto r = st->run();
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  // With no deadline set, the 300 ms busy timeout ends the wait, and SQLite's own error must not
  // be reported as a passed deadline.
  EXPECT_FALSE(r.error().is(ErrorKind::deadline));
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace corvanta::storage
