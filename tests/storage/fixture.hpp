#pragma once
// Shared by the store tests: a scoped environment variable, a raw SQLite handle for looking at
// (or locking) a database behind the store's back, and a store opened on a fresh file.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/store.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::storage::test {

inline constexpr const char* kAdminPassword = "bootstrap-pass-1234";

using testing::ScopedEnv;

// A plain SQLite connection to a database file, outside the store.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs a fixed script; fails the test on an error.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in: " << sql;
    sqlite3_free(err);
  }
  // Rows of a query, each column as text ("NULL" for null), columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<no row>") : r.front();
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline Deadline soon() { return Deadline::after(std::chrono::seconds(10)); }

// A store on a new database file of the temp dir, the bootstrap password taken from the
// environment for this opening.
inline std::shared_ptr<Store> open_store(const std::string& path, StoreOptions options = {}) {
  ScopedEnv pw("COR_ADMIN_BOOTSTRAP_PASSWORD", kAdminPassword);
  auto store = Store::Open(soon(), "sqlite://" + path, options);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

}  // namespace corvanta::storage::test
