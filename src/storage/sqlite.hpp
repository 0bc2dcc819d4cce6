#pragma once
// A thin RAII layer over SQLite's C API, private to the store.
//
// Connection owns one sqlite3 handle and a cache of its prepared statements. It is used by one
// thread at a time (the pool hands it out exclusively). While leased, it carries the caller's
// deadline: a progress handler interrupts a statement that runs past it, and a busy handler
// gives up waiting on another connection's lock once the deadline or the busy timeout
// (PRAGMA busy_timeout, 5000 ms by default) has passed. Failures caused by the deadline are
// reported as Error::deadline_exceeded().
//
// Statement is a prepared statement borrowed from the connection's cache; it is reset and its
// bindings cleared when the Statement goes away. Values are bound only through bind_*: SQL
// text is always a fixed string of the store.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace corvanta::storage {

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts and blobs are copied by SQLite.
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_int(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Advances one row: true when a row is ready, false when done.
  Result<bool> step();
  // Runs to completion (rows, if any, are skipped); returns the count of changed rows.
  Result<std::int64_t> run();

  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  bool column_is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  std::int64_t column_int(int col) const;
  std::string column_text(int col) const;

 private:
  friend class Connection;
  // `in_use` is the cache entry's flag (nullptr for a statement outside the cache).
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* in_use);

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
  int bind_rc_ = SQLITE_OK;  // the first binding failure, reported by step()
};

class Connection {
 public:
  // Opens `name` as an SQLite URI file name (read/write, create, serialised) and runs each
  // pragma ("pragma <text>") in order; a failing pragma fails the opening. The pragmas run
  // under `deadline`, which the connection keeps until set_deadline.
  static Result<std::unique_ptr<Connection>> Open(const std::string& name,
                                                  const std::vector<std::string>& pragmas,
                                                  const Deadline& deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void set_deadline(const Deadline& deadline);
  const Deadline& deadline() const { return deadline_; }

  // A statement for `sql` (one statement, fixed text), prepared once per connection.
  Result<Statement> prepare(std::string_view sql);
  // Runs a fixed multi-statement text, stopping at the first failure.
  Status exec_script(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Finalises every statement and closes the handle; returns SQLite's closing error.
  Status close();

  // The error for a failed call that returned `rc`: the deadline's error when the deadline
  // ended the call, else SQLite's message.
  Error error(int rc) const;
  // Fails fast before a statement when the deadline has already passed.
  bool check_deadline();

 private:
  friend class Statement;
  Connection(sqlite3* db);
  static int busy_handler(void* self, int count);
  static int progress_handler(void* self);

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* db_;
  std::unordered_map<std::string, CachedStatement> cache_;
  Deadline deadline_;
  bool deadline_hit_ = false;
  int busy_timeout_ms_ = 0;
  SteadyTime busy_started_{};
};

}  // namespace corvanta::storage
