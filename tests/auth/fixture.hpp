#pragma once
// A Service over a real SQLite file in a temporary folder, with a ManualClock shared by the
// service (session expiry, throttle) and the store (expiry check). bcrypt is slow under the
// sanitizers, so accounts are made with one password hash computed once per test binary.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/service.hpp"
#include "storage/password.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::auth::testutil {

inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::string_view kBootstrapPassword = "bootstrap-secret-123";

inline const std::string& PasswordHash() {
  static const std::string hash = *storage::HashPassword(kPassword);
  return hash;
}

inline Deadline D() { return Deadline::after(std::chrono::seconds(10)); }

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", std::string(kBootstrapPassword).c_str(), 1);
    db_path_ = dir_.file("auth.db").string();
    auto opened = storage::Store::Open(D(), "sqlite://" + db_path_, storage::StoreOptions{&clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = *opened;
    service_ = std::make_unique<Service>(store_, log_.logger(), ServiceOptions{&clock_});
  }

  void TearDown() override {
    service_.reset();
    if (store_) (void)store_->Close();
  }

  // An enabled account with kPassword holding `role` at global scope (no role when empty).
  std::int64_t MakeUser(const std::string& name, const std::string& role, bool enabled = true,
                        bool force_reset = false) {
    EXPECT_TRUE(store_->CreateAdminUser(D(), name, PasswordHash(), enabled, force_reset).has_value());
    if (!role.empty()) {
      EXPECT_TRUE(store_->GrantUserRole(D(), name, role).has_value());
    }
    return UserID(name);
  }

  // A role carrying the given permissions at global scope.
  void MakeRole(const std::string& role, const std::vector<std::string_view>& permissions) {
    ASSERT_TRUE(store_->CreateRole(D(), role, "").has_value());
    for (auto p : permissions) ASSERT_TRUE(store_->SetRolePermissionPolicy(D(), role, p, "global", "*").has_value());
  }

  std::int64_t UserID(const std::string& name) {
    auto u = store_->GetAdminUserByUsername(D(), name);
    EXPECT_TRUE(u.has_value()) << name;
    return u ? u->id : 0;
  }

  // The identity a request of this account would carry (without going through a session).
  Identity IdentityOf(const std::string& name) {
    auto u = store_->GetAdminUserByUsername(D(), name);
    EXPECT_TRUE(u.has_value()) << name;
    Identity id;
    id.user_id = u->id;
    id.username = u->username;
    id.must_rotate = u->force_reset;
    auto grants = store_->ListPermissionGrantsByUserID(D(), u->id);
    EXPECT_TRUE(grants.has_value());
    for (auto& g : *grants) id.permissions.push_back({g.permission, g.scope_type, g.scope_value});
    return id;
  }

  // The newest audit rows, newest first.
  std::vector<storage::AuditEventListRecord> Audit(std::int64_t limit = 10) {
    auto rows = store_->ListAuditEvents(D(), limit, 0);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<storage::AuditEventListRecord>{};
  }

  // Runs one statement straight on the database file (to arrange a fault the store must meet).
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg != nullptr ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  // From now on no session can be revoked: the store's revocations fail with "sessions locked".
  void BreakSessionRevocation() {
    Exec("CREATE TRIGGER no_revoke BEFORE UPDATE OF revoked_at ON user_sessions "
         "BEGIN SELECT RAISE(ABORT, 'sessions locked'); END");
  }

  // One integer read straight from the database file.
  std::int64_t QueryInt(const std::string& sql, const std::string& arg = {}) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (!arg.empty()) sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    std::int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  corvanta::testing::TempDir dir_;
  corvanta::testing::CapturedLog log_;
  ManualClock clock_;
  std::string db_path_;
  std::shared_ptr<storage::Store> store_;
  std::unique_ptr<Service> service_;
};

}  // namespace corvanta::auth::testutil
