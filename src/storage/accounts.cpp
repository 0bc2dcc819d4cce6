// Administrator accounts, roles, permission policies, role assignments and effective grants.

#include "core/text.hpp"
#include "storage/pool.hpp"
#include "storage/store.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage {

using internal::for_each_row;
using internal::run_leased;
using internal::run_statement;
using internal::scan_bool;
using internal::scan_int;
using internal::scan_text;
using internal::scan_time;

namespace {

constexpr const char* kUserColumns =
    "SELECT id, username, password_hash, enabled, force_password_reset, last_login_at FROM admin_users";

Result<AdminUserRecord> scan_admin_user(const Statement& s) {
  AdminUserRecord r;
  auto id = scan_int(s, 0);
  if (!id) return fail(id.error());
  auto name = scan_text(s, 1);
  if (!name) return fail(name.error());
  auto hash = scan_text(s, 2);
  if (!hash) return fail(hash.error());
  auto enabled = scan_bool(s, 3);
  if (!enabled) return fail(enabled.error());
  auto reset = scan_bool(s, 4);
  if (!reset) return fail(reset.error());
  r.id = *id;
  r.username = std::move(*name);
  r.password_hash = std::move(*hash);
  r.enabled = *enabled;
  r.force_reset = *reset;
  if (!s.column_is_null(5)) {
    auto t = scan_time(s, 5);
    if (!t) return fail(t.error());
    r.last_login_at = *t;
  }
  return r;
}

// The id of the row that `sql` (one bound text parameter) finds; not_found bare when none.
Result<std::int64_t> lookup_id(Connection& conn, const char* sql, std::string_view key, const char* op) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().wrap(op));
  st->bind_text(1, key);
  auto row = st->step();
  if (!row) return fail(row.error().wrap(op));
  if (!*row) return fail(Error::not_found());
  auto id = scan_int(*st, 0);
  if (!id) return fail(id.error().wrap(op));
  return *id;
}

// For grant/revoke that changed nothing: the account, then the role, must exist.
Status check_user_and_role(Connection& conn, std::string_view username, std::string_view role) {
  auto user = lookup_id(conn, "SELECT id FROM admin_users WHERE username = ?1", username, "check user existence");
  if (!user) return fail(user.error());
  auto r = lookup_id(conn, "SELECT id FROM roles WHERE name = ?1", role, "check role existence");
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<std::string>> list_names(Connection& conn, const char* sql, std::string_view key,
                                            bool bind_key, const internal::RowMessages& m) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().wrap(m.query));
  if (bind_key) st->bind_text(1, key);
  std::vector<std::string> out;
  auto done = for_each_row(*st, m, [&](const Statement& s) -> Status {
    auto name = scan_text(s, 0);
    if (!name) return fail(name.error());
    out.push_back(std::move(*name));
    return {};
  });
  if (!done) return fail(done.error());
  return out;
}

}  // namespace

// ---- accounts ---------------------------------------------------------------------------------

Result<AdminUserRecord> Store::GetAdminUserByUsername(const Deadline& deadline, std::string_view username) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get admin user"));
  auto st = (*lease)->prepare(std::string(kUserColumns) + " WHERE username = ?1");
  if (!st) return fail(st.error().wrap("get admin user"));
  st->bind_text(1, username);
  auto row = st->step();
  if (!row) return fail(row.error().wrap("get admin user"));
  if (!*row) return fail(Error::not_found());
  auto rec = scan_admin_user(*st);
  if (!rec) return fail(rec.error().wrap("get admin user"));
  return rec;
}

Result<std::vector<AdminUserRecord>> Store::ListAdminUsers(const Deadline& deadline) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list admin users"));
  auto st = (*lease)->prepare(std::string(kUserColumns) + " ORDER BY username");
  if (!st) return fail(st.error().wrap("list admin users"));
  std::vector<AdminUserRecord> out;
  auto done = for_each_row(*st, {"list admin users", "scan admin user row", "iterate admin users"},
                           [&](const Statement& s) -> Status {
                             auto rec = scan_admin_user(s);
                             if (!rec) return fail(rec.error());
                             out.push_back(std::move(*rec));
                             return {};
                           });
  if (!done) return fail(done.error());
  return out;
}

Status Store::CreateAdminUser(const Deadline& deadline, std::string_view username, std::string_view password_hash,
                              bool enabled, bool force_reset) {
  auto r = run_leased(
      *pool_, deadline, "create admin user",
      "INSERT INTO admin_users (username, password_hash, enabled, force_password_reset) VALUES (?1, ?2, ?3, ?4)",
      [&](Statement& st) {
        st.bind_text(1, username).bind_text(2, password_hash).bind_int(3, enabled ? 1 : 0).bind_int(4, force_reset ? 1 : 0);
      });
  if (!r) return fail(r.error());
  return {};
}

Status Store::SetAdminUserEnabled(const Deadline& deadline, std::string_view username, bool enabled) {
  auto r = run_leased(*pool_, deadline, "set admin user enabled",
                      "UPDATE admin_users SET enabled = ?2, updated_at = CURRENT_TIMESTAMP WHERE username = ?1",
                      [&](Statement& st) { st.bind_text(1, username).bind_int(2, enabled ? 1 : 0); });
  if (!r) return fail(r.error());
  if (*r == 0) return fail(Error::not_found());
  return {};
}

Status Store::UpdateAdminPassword(const Deadline& deadline, std::int64_t user_id, std::string_view password_hash,
                                  bool clear_reset) {
  auto r = run_leased(
      *pool_, deadline, "update admin password",
      "UPDATE admin_users SET password_hash = ?2, force_password_reset = ?3, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?1",
      [&](Statement& st) { st.bind_int(1, user_id).bind_text(2, password_hash).bind_int(3, clear_reset ? 0 : 1); });
  if (!r) return fail(r.error());
  if (*r == 0) return fail(Error::not_found());
  return {};
}

// ---- roles and permissions ----------------------------------------------------------------------

Result<std::vector<std::string>> Store::ListRoleNames(const Deadline& deadline) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list role names"));
  return list_names(**lease, "SELECT name FROM roles ORDER BY name", {}, false,
                    {"list role names", "scan role name", "iterate role names"});
}

Status Store::CreateRole(const Deadline& deadline, std::string_view name, std::string_view description) {
  std::string role = to_lower(trim(name));
  if (role.empty()) return fail("role name is required");
  auto r = run_leased(*pool_, deadline, "create role", "INSERT INTO roles (name, description) VALUES (?1, ?2)",
                      [&](Statement& st) { st.bind_text(1, role).bind_text(2, trim(description)); });
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<PermissionRecord>> Store::ListPermissions(const Deadline& deadline) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list permissions"));
  auto st = (*lease)->prepare("SELECT name, description FROM permissions ORDER BY name");
  if (!st) return fail(st.error().wrap("list permissions"));
  std::vector<PermissionRecord> out;
  auto done = for_each_row(*st, {"list permissions", "scan permission", "iterate permissions"},
                           [&](const Statement& s) -> Status {
                             auto n = scan_text(s, 0);
                             if (!n) return fail(n.error());
                             auto d = scan_text(s, 1);
                             if (!d) return fail(d.error());
                             out.push_back({std::move(*n), std::move(*d)});
                             return {};
                           });
  if (!done) return fail(done.error());
  return out;
}

Result<std::vector<RolePermissionPolicyRecord>> Store::ListRolePermissionPolicies(const Deadline& deadline,
                                                                                  std::string_view role) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("resolve role for permission policy list"));
  auto role_id = lookup_id(**lease, "SELECT id FROM roles WHERE name = ?1", role,
                           "resolve role for permission policy list");
  if (!role_id) return fail(role_id.error());

  auto st = (*lease)->prepare(
      "SELECT p.name, p.description, rp.role_id IS NOT NULL, "
      "CASE WHEN rp.role_id IS NULL THEN 'none' ELSE COALESCE(ps.scope_type, 'global') END, "
      "CASE WHEN rp.role_id IS NULL THEN '' ELSE COALESCE(ps.scope_value, '*') END "
      "FROM permissions p "
      "LEFT JOIN role_permissions rp ON rp.permission_id = p.id AND rp.role_id = ?1 "
      "LEFT JOIN policy_scopes ps ON ps.role_id = rp.role_id AND ps.permission_id = rp.permission_id "
      "ORDER BY p.name, 4, 5");
  if (!st) return fail(st.error().wrap("list role permission policies"));
  st->bind_int(1, *role_id);
  std::vector<RolePermissionPolicyRecord> out;
  auto done = for_each_row(
      *st, {"list role permission policies", "scan role permission policy", "iterate role permission policies"},
      [&](const Statement& s) -> Status {
        RolePermissionPolicyRecord r;
        auto n = scan_text(s, 0);
        if (!n) return fail(n.error());
        auto d = scan_text(s, 1);
        if (!d) return fail(d.error());
        auto en = scan_bool(s, 2);
        if (!en) return fail(en.error());
        auto t = scan_text(s, 3);
        if (!t) return fail(t.error());
        auto v = scan_text(s, 4);
        if (!v) return fail(v.error());
        out.push_back({std::move(*n), std::move(*d), *en, std::move(*t), std::move(*v)});
        return {};
      });
  if (!done) return fail(done.error());
  return out;
}

Status Store::SetRolePermissionPolicy(const Deadline& deadline, std::string_view role_name,
                                      std::string_view permission_name, std::string_view scope_type,
                                      std::string_view scope_value) {
  std::string role = to_lower(trim(role_name));
  std::string permission(trim(permission_name));
  std::string type = to_lower(trim(scope_type));
  std::string value = to_lower(trim(scope_value));
  if (role.empty() || permission.empty()) return fail("role name and permission name are required");
  if (type.empty()) type = "none";
  if (type != "none" && type != "global" && type != "mode" && type != "instance") return fail("invalid scope type");
  // assign(1, '*') rather than = "*": GCC 12 reports a false -Wrestrict overlap for a
  // one-character literal assigned to a string in optimised builds (GCC bug 105651).
  if (type == "global") value.assign(1, '*');
  if ((type == "mode" || type == "instance") && value.empty()) {
    return fail("scope value is required for mode/instance");
  }

  return WithTx(deadline, [&](Tx& tx) -> Status {
    Connection& conn = tx.conn_;
    auto role_id = lookup_id(conn, "SELECT id FROM roles WHERE name = ?1", role, "resolve role for permission policy");
    if (!role_id) return fail(role_id.error());
    auto perm_id = lookup_id(conn, "SELECT id FROM permissions WHERE name = ?1", permission,
                             "resolve permission for role policy");
    if (!perm_id) return fail(perm_id.error());

    auto exec = [&](const char* sql, const char* op, bool with_scope) -> Status {
      auto r = run_statement(conn, op, sql, [&](Statement& st) {
        st.bind_int(1, *role_id).bind_int(2, *perm_id);
        if (with_scope) st.bind_text(3, type).bind_text(4, value);
      });
      if (!r) return fail(r.error());
      return {};
    };
    if (type == "none") {
      if (auto s = exec("DELETE FROM policy_scopes WHERE role_id = ?1 AND permission_id = ?2",
                        "clear role permission policy scope", false);
          !s) {
        return s;
      }
      return exec("DELETE FROM role_permissions WHERE role_id = ?1 AND permission_id = ?2",
                  "clear role permission mapping", false);
    }
    if (auto s = exec("INSERT OR IGNORE INTO role_permissions (role_id, permission_id) VALUES (?1, ?2)",
                      "ensure role permission mapping", false);
        !s) {
      return s;
    }
    if (auto s = exec("DELETE FROM policy_scopes WHERE role_id = ?1 AND permission_id = ?2",
                      "reset role policy scopes", false);
        !s) {
      return s;
    }
    return exec(
        "INSERT INTO policy_scopes (role_id, permission_id, scope_type, scope_value) VALUES (?1, ?2, ?3, ?4)",
        "set role policy scope", true);
  });
}

// ---- role assignments -----------------------------------------------------------------------------

Result<std::vector<std::string>> Store::ListUserRoleNames(const Deadline& deadline, std::string_view username) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list user role names"));
  return list_names(**lease,
                    "SELECT r.name FROM user_roles ur "
                    "JOIN admin_users u ON u.id = ur.user_id JOIN roles r ON r.id = ur.role_id "
                    "WHERE u.username = ?1 ORDER BY r.name",
                    username, true, {"list user role names", "scan user role name", "iterate user role names"});
}

Result<std::map<std::string, std::vector<std::string>>> Store::ListAllUserRoleNames(const Deadline& deadline) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list all user role names"));
  auto st = (*lease)->prepare(
      "SELECT u.username, r.name FROM user_roles ur "
      "JOIN admin_users u ON u.id = ur.user_id JOIN roles r ON r.id = ur.role_id "
      "ORDER BY u.username, r.name");
  if (!st) return fail(st.error().wrap("list all user role names"));
  std::map<std::string, std::vector<std::string>> out;
  auto done = for_each_row(*st, {"list all user role names", "scan user role name", "iterate user role names"},
                           [&](const Statement& s) -> Status {
                             auto u = scan_text(s, 0);
                             if (!u) return fail(u.error());
                             auto r = scan_text(s, 1);
                             if (!r) return fail(r.error());
                             out[std::move(*u)].push_back(std::move(*r));
                             return {};
                           });
  if (!done) return fail(done.error());
  return out;
}

Status Store::GrantUserRole(const Deadline& deadline, std::string_view username, std::string_view role) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("grant user role"));
  auto r = run_statement(
      **lease, "grant user role",
      "INSERT OR IGNORE INTO user_roles (user_id, role_id) "
      "SELECT u.id, r.id FROM admin_users u CROSS JOIN roles r WHERE u.username = ?1 AND r.name = ?2",
      [&](Statement& st) { st.bind_text(1, username).bind_text(2, role); });
  if (!r) return fail(r.error());
  if (*r > 0) return {};
  return check_user_and_role(**lease, username, role);
}

Status Store::RevokeUserRole(const Deadline& deadline, std::string_view username, std::string_view role) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("revoke user role"));
  auto r = run_statement(**lease, "revoke user role",
                         "DELETE FROM user_roles WHERE user_id = (SELECT id FROM admin_users WHERE username = ?1) "
                         "AND role_id = (SELECT id FROM roles WHERE name = ?2)",
                         [&](Statement& st) { st.bind_text(1, username).bind_text(2, role); });
  if (!r) return fail(r.error());
  if (*r > 0) return {};
  return check_user_and_role(**lease, username, role);
}

Status Store::SetUserRoleScope(const Deadline& deadline, std::string_view username, std::string_view role,
                               std::string_view scope_type, std::string_view scope_value) {
  std::string type = to_lower(trim(scope_type));
  std::string value = to_lower(trim(scope_value));
  if (type.empty()) type = "global";
  // assign(1, '*'): the same GCC 12 false -Wrestrict as in SetRolePermissionPolicy.
  if (type == "global" && (value.empty() || value == "*")) value.assign(1, '*');

  return WithTx(deadline, [&](Tx& tx) -> Status {
    Connection& conn = tx.conn_;
    auto user_id =
        lookup_id(conn, "SELECT id FROM admin_users WHERE username = ?1", username, "resolve user for role scope");
    if (!user_id) return fail(user_id.error());
    auto role_id = lookup_id(conn, "SELECT id FROM roles WHERE name = ?1", role, "resolve role for role scope");
    if (!role_id) return fail(role_id.error());
    auto cleared = run_statement(conn, "clear existing user role scopes",
                                 "DELETE FROM user_role_scopes WHERE user_id = ?1 AND role_id = ?2",
                                 [&](Statement& st) { st.bind_int(1, *user_id).bind_int(2, *role_id); });
    if (!cleared) return fail(cleared.error());
    // The global scope of an assignment is the absence of scope rows.
    if (type == "global" && value == "*") return {};
    auto set = run_statement(
        conn, "set user role scope",
        "INSERT INTO user_role_scopes (user_id, role_id, scope_type, scope_value) VALUES (?1, ?2, ?3, ?4)",
        [&](Statement& st) { st.bind_int(1, *user_id).bind_int(2, *role_id).bind_text(3, type).bind_text(4, value); });
    if (!set) return fail(set.error());
    return {};
  });
}

Result<std::vector<UserRoleAssignmentRecord>> Store::ListUserRoleAssignments(const Deadline& deadline,
                                                                             std::string_view username) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list user role assignments"));
  auto st = (*lease)->prepare(
      "SELECT r.name, COALESCE(s.scope_type, 'global'), COALESCE(s.scope_value, '*') "
      "FROM user_roles ur JOIN admin_users u ON u.id = ur.user_id JOIN roles r ON r.id = ur.role_id "
      "LEFT JOIN user_role_scopes s ON s.user_id = ur.user_id AND s.role_id = ur.role_id "
      "WHERE u.username = ?1 ORDER BY 1, 2, 3");
  if (!st) return fail(st.error().wrap("list user role assignments"));
  st->bind_text(1, username);
  std::vector<UserRoleAssignmentRecord> out;
  auto done = for_each_row(
      *st, {"list user role assignments", "scan user role assignment", "iterate user role assignments"},
      [&](const Statement& s) -> Status {
        auto r = scan_text(s, 0);
        if (!r) return fail(r.error());
        auto t = scan_text(s, 1);
        if (!t) return fail(t.error());
        auto v = scan_text(s, 2);
        if (!v) return fail(v.error());
        out.push_back({std::move(*r), std::move(*t), std::move(*v)});
        return {};
      });
  if (!done) return fail(done.error());
  return out;
}

Result<std::vector<PermissionGrantRecord>> Store::ListPermissionGrantsByUserID(const Deadline& deadline,
                                                                               std::int64_t user_id) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list permission grants"));
  // An assignment with scope rows grants every permission of its role at those scopes; one
  // without takes the role's policy scopes (a mapping without scope rows is global).
  auto st = (*lease)->prepare(
      "SELECT p.name, urs.scope_type, urs.scope_value "
      "FROM user_roles ur "
      "JOIN user_role_scopes urs ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id "
      "JOIN role_permissions rp ON rp.role_id = ur.role_id "
      "JOIN permissions p ON p.id = rp.permission_id "
      "WHERE ur.user_id = ?1 "
      "UNION ALL "
      "SELECT p.name, COALESCE(ps.scope_type, 'global'), COALESCE(ps.scope_value, '*') "
      "FROM user_roles ur "
      "JOIN role_permissions rp ON rp.role_id = ur.role_id "
      "JOIN permissions p ON p.id = rp.permission_id "
      "LEFT JOIN policy_scopes ps ON ps.role_id = rp.role_id AND ps.permission_id = rp.permission_id "
      "WHERE ur.user_id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM user_role_scopes x WHERE x.user_id = ur.user_id AND x.role_id = ur.role_id) "
      "ORDER BY 1, 2, 3");
  if (!st) return fail(st.error().wrap("list permission grants"));
  st->bind_int(1, user_id);
  std::vector<PermissionGrantRecord> out;
  auto done = for_each_row(*st, {"list permission grants", "scan permission grant", "iterate permission grants"},
                           [&](const Statement& s) -> Status {
                             auto p = scan_text(s, 0);
                             if (!p) return fail(p.error());
                             auto t = scan_text(s, 1);
                             if (!t) return fail(t.error());
                             auto v = scan_text(s, 2);
                             if (!v) return fail(v.error());
                             out.push_back({std::move(*p), std::move(*t), std::move(*v)});
                             return {};
                           });
  if (!done) return fail(done.error());
  return out;
}

}  // namespace corvanta::storage
