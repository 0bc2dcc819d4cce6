/*
 * Looks up the row named admin and takes one of two paths. An existing row has its role bound
 * again, then its stored hash is tested against the built-in default. A missing row needs a
 * resolved password, which is hashed, inserted and then bound to the role. The environment is read
 * on the second path alone, so an unset password variable cannot stop a database that already has
 * its admin. The first failing step ends the run and its error is returned.
 */
#include "storage/bootstrap.hpp"

#include <cstdlib>
#include <optional>

#include "config/secrets.hpp"
#include "core/text.hpp"
#include "storage/password.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage::bootstrap {

namespace {

// Unset and set-but-empty variables both give an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The role id is looked up by name inside the insert, so no id is fixed here. OR IGNORE keeps a
// repeat that hits a uniqueness constraint from failing the call.
Status ensure_role_binding(Connection& conn, std::int64_t user_id) {
  auto r = internal::run_statement(conn, "bind bootstrap admin role",
                                   "INSERT OR IGNORE INTO user_roles (user_id, role_id) "
                                   "SELECT ?1, id FROM roles WHERE name = 'superadmin'",
                                   [&](Statement& st) { st.bind_int(1, user_id); });
  if (!r) return fail(r.error());
  return {};
}

Status ensure_rotation_flag(Connection& conn, std::int64_t user_id) {
  std::string hash;
  {
    auto st = conn.prepare("SELECT password_hash FROM admin_users WHERE id = ?1");
    if (!st) return fail(st.error().wrap("lookup bootstrap admin password hash"));
    st->bind_int(1, user_id);
    auto row = st->step();
    if (!row) return fail(row.error().wrap("lookup bootstrap admin password hash"));
    if (!*row) return fail(Error("no rows in result set").wrap("lookup bootstrap admin password hash"));
    if (st->column_is_null(0)) {
      return fail(Error("converting NULL to string is unsupported").wrap("lookup bootstrap admin password hash"));
    }
    hash = st->column_text(0);
  }
  // A hash that does not match the default means the password was changed, so the row is left
  // untouched.
  if (!VerifyPassword(hash, config::kDefaultBootstrapPassword)) return {};

  auto r = internal::run_statement(
      conn, "set bootstrap rotation flag",
      "UPDATE admin_users SET force_password_reset = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
      [&](Statement& st) { st.bind_int(1, user_id); });
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

bool DefaultPasswordAllowed() {
  std::string v = to_lower(trim(env(kAllowDefaultEnv)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

Result<std::string> ResolvePassword() {
  // Trimming comes before both tests: blanks alone count as unset, while "  abc  " becomes 3 bytes
  // and fails instead of falling back to the default.
  std::string pw(trim(env(kPasswordEnv)));
  if (!pw.empty()) {
    if (pw.size() < 12) return fail("COR_ADMIN_BOOTSTRAP_PASSWORD must be at least 12 characters");
    return pw;
  }
  if (DefaultPasswordAllowed()) return std::string(config::kDefaultBootstrapPassword);
  return fail(
      "bootstrap password not configured: set COR_ADMIN_BOOTSTRAP_PASSWORD (>=12 chars) or explicitly allow "
      "default with COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD=true");
}

Status SeedAdmin(Connection& conn) {
  std::optional<std::int64_t> id;
  {
    auto st = conn.prepare("SELECT id FROM admin_users WHERE username = 'admin'");
    if (!st) return fail(st.error().wrap("lookup bootstrap admin"));
    auto row = st->step();
    if (!row) return fail(row.error().wrap("lookup bootstrap admin"));
    if (*row) id = st->column_int(0);
  }
  // The lookup statement has gone out of scope by now, before any write runs on this connection.
  if (id) {
    if (auto s = ensure_role_binding(conn, *id); !s) return s;
    return ensure_rotation_flag(conn, *id);
  }

  auto password = ResolvePassword();
  if (!password) return fail(password.error());
  auto hash = HashPassword(*password);
  if (!hash) return fail(hash.error().wrap("hash bootstrap admin password"));
  auto inserted = internal::run_statement(conn, "insert bootstrap admin",
                                          "INSERT INTO admin_users (username, password_hash, enabled, force_password_reset) "
                                          "VALUES ('admin', ?1, 1, 1)",
                                          [&](Statement& st) { st.bind_text(1, *hash); });
  if (!inserted) return fail(inserted.error());
  // Must be read before the role binding, whose own insert would replace the connection's last row
  // id.
  std::int64_t new_id = conn.last_insert_rowid();
  if (new_id <= 0) return fail(Error("no row id").wrap("bootstrap admin id"));
  return ensure_role_binding(conn, new_id);
}

}  // namespace corvanta::storage::bootstrap
