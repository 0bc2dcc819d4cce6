#include "storage/sqlite.hpp"

#include <algorithm>
#include <thread>

#include "core/text.hpp"

namespace corvanta::storage {

namespace {

// How long the busy handler sleeps before its n-th retry: short at first so that a lock held
// for a moment costs little, longer later so that a long wait does not spin.
std::chrono::milliseconds busy_backoff(int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25};
  constexpr int n = sizeof(kDelays) / sizeof(kDelays[0]);
  return std::chrono::milliseconds(count < n ? kDelays[count] : 25);
}

// The statement count of the progress handler between two deadline checks.
constexpr int kProgressOps = 1000;

}  // namespace

// ---- Statement -----------------------------------------------------------------------------

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, bool* in_use)
    : conn_(conn), stmt_(stmt), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), in_use_(other.in_use_), bind_rc_(other.bind_rc_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind SQL NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return fail(Error(sqlite3_errstr(bind_rc_)));
  if (!conn_->check_deadline()) return fail(Error::deadline_exceeded());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = conn_->error(rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  return sqlite3_changes64(conn_->db_);
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
  // Bytes first, then the length: the length refers to the converted value.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() { (void)close(); }

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& name,
                                                     const std::vector<std::string>& pragmas,
                                                     const Deadline& deadline) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db));
  conn->set_deadline(deadline);
  sqlite3_progress_handler(db, kProgressOps, &Connection::progress_handler, conn.get());
  sqlite3_busy_handler(db, &Connection::busy_handler, conn.get());

  for (const auto& pragma : pragmas) {
    std::string sql = "pragma " + pragma;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return fail(conn->error(rc));
    // One pragma is one statement: a parameter that smuggles a second one is refused.
    if (tail != nullptr && !trim(std::string_view(tail)).empty()) {
      sqlite3_finalize(stmt);
      return fail("invalid _pragma parameter " + quote(pragma));
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail(conn->error(rc));

    // PRAGMA busy_timeout installs SQLite's own busy handler in place of ours: read the
    // timeout it set and put ours back, which honours that timeout and the deadline.
    if (to_lower(trim(pragma)).starts_with("busy_timeout")) {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, "pragma busy_timeout", -1, &q, nullptr) == SQLITE_OK &&
          sqlite3_step(q) == SQLITE_ROW) {
        conn->busy_timeout_ms_ = sqlite3_column_int(q, 0);
      }
      sqlite3_finalize(q);
      sqlite3_busy_handler(db, &Connection::busy_handler, conn.get());
    }
  }
  return conn;
}

void Connection::set_deadline(const Deadline& deadline) {
  deadline_ = deadline;
  deadline_hit_ = false;
}

bool Connection::check_deadline() {
  if (deadline_.expired()) {
    deadline_hit_ = true;
    return false;
  }
  return true;
}

int Connection::busy_handler(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_started_ = now;
  if (c->deadline_.expired()) {
    c->deadline_hit_ = true;
    return 0;
  }
  auto waited = now - c->busy_started_;
  auto timeout = std::chrono::milliseconds(c->busy_timeout_ms_);
  if (waited >= timeout) return 0;
  auto nap = std::min<std::chrono::nanoseconds>({busy_backoff(count), timeout - waited, c->deadline_.remaining()});
  std::this_thread::sleep_for(nap);
  if (c->deadline_.expired()) {
    c->deadline_hit_ = true;
    return 0;
  }
  return 1;
}

int Connection::progress_handler(void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->deadline_.expired()) {
    c->deadline_hit_ = true;
    return 1;  // interrupts the statement
  }
  return 0;
}

Error Connection::error(int rc) const {
  if (deadline_hit_) return Error::deadline_exceeded();
  if ((rc & 0xff) == SQLITE_INTERRUPT && deadline_.expired()) return Error::deadline_exceeded();
  // errmsg describes the latest failing call on this handle; errstr is the fallback when the
  // handle holds no message for this code.
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : nullptr;
  if (msg == nullptr || *msg == '\0' || std::string_view(msg) == "not an error") msg = sqlite3_errstr(rc);
  return Error(msg);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail("database is closed");
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  if (it != cache_.end()) return Statement(this, stmt, nullptr);  // the cached one is busy
  // Element addresses of an unordered_map survive rehashing, so the flag's address is stable.
  auto [pos, inserted] = cache_.emplace(std::string(sql), CachedStatement{stmt, true});
  return Statement(this, stmt, &pos->second.in_use);
}

Status Connection::exec_script(std::string_view sql) {
  if (db_ == nullptr) return fail("database is closed");
  if (!check_deadline()) return fail(Error::deadline_exceeded());
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Status Connection::close() {
  if (db_ == nullptr) return {};
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  std::string msg = rc != SQLITE_OK ? sqlite3_errmsg(db_) : "";
  db_ = nullptr;
  if (rc != SQLITE_OK) return fail(std::move(msg));
  return {};
}

}  // namespace corvanta::storage
