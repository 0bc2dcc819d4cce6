// Administrator accounts, roles, permission policies, role assignments and effective grants.

#include "core/text.hpp"
#include "storage/pool.hpp"
#include "storage/store.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage {

using internal::list_leased;
using internal::list_rows;
using internal::no_params;
using internal::query_leased;
using internal::query_one;
using internal::run_leased;
using internal::run_statement;
using internal::scan_columns;
using internal::scan_int;
using internal::scan_into;

namespace {

// scan_admin_user reads these columns by position, so the order here and the order there must
// change together. Callers append their own WHERE or ORDER BY.
constexpr const char* kUserColumns =
    "SELECT id, username, password_hash, enabled, force_password_reset, last_login_at FROM admin_users";

Status scan_admin_user(const Statement& s, AdminUserRecord& r) {
  if (auto ok = scan_columns(s, 0, r.id, r.username, r.password_hash, r.enabled, r.force_reset); !ok) return ok;
  // A NULL last login is not an error: the field is left as it was and no time is parsed.
  if (s.column_is_null(5)) return {};
  WallTime t{};
  if (auto ok = scan_into(s, 5, t); !ok) return ok;
  r.last_login_at = t;
  return {};
}

// The id of the row that `sql` (one bound text parameter) finds; not_found bare when none.
Result<std::int64_t> lookup_id(Connection& conn, const char* sql, std::string_view key, const char* op) {
  return query_one(
      conn, op, sql, [&](Statement& st) { st.bind_text(1, key); }, [](const Statement& s) { return scan_int(s, 0); });
}

// For grant/revoke that changed nothing: the account, then the role, must exist.
Status check_user_and_role(Connection& conn, std::string_view username, std::string_view role) {
  // The account is looked up first, so when both names are unknown the error is the account's.
  auto user = lookup_id(conn, "SELECT id FROM admin_users WHERE username = ?1", username, "check user existence");
  if (!user) return fail(user.error());
  auto r = lookup_id(conn, "SELECT id FROM roles WHERE name = ?1", role, "check role existence");
  if (!r) return fail(r.error());
  return {};
}

// Gives scan_columns the statement-and-row form that list_leased calls for each row.
Status scan_name(const Statement& s, std::string& name) { return scan_columns(s, 0, name); }

// The statements behind the operations that run either on a leased connection of their own or
// inside a caller's transaction.

Status set_admin_user_enabled(Connection& conn, std::string_view username, bool enabled) {
  auto r = run_statement(conn, "set admin user enabled",
                         "UPDATE admin_users SET enabled = ?2, updated_at = CURRENT_TIMESTAMP WHERE username = ?1",
                         [&](Statement& st) { st.bind_text(1, username).bind_int(2, enabled ? 1 : 0); });
  if (!r) return fail(r.error());
  // SQLite counts the rows an UPDATE matched, even when the value stays the same, so zero means
  // that no such account exists and enabling an enabled account succeeds.
  if (*r == 0) return fail(Error::not_found());
  return {};
}

// Inserts or deletes one assignment with `sql` (?1 the user name, ?2 the role name). When no row
// changed, the account and then the role must still exist (the assignment was there or absent
// already).
Status change_user_role(Connection& conn, const char* op, const char* sql, std::string_view username,
                        std::string_view role) {
  auto r = run_statement(conn, op, sql, [&](Statement& st) { st.bind_text(1, username).bind_text(2, role); });
  if (!r) return fail(r.error());
  if (*r > 0) return {};
  // Makes grant and revoke repeatable: granting a role that is already held changes no row, both
  // lookups succeed, and the result is success. An unknown name gives the lookup's error instead.
  return check_user_and_role(conn, username, role);
}

// The cross join yields one row when both names exist and none when either is missing, so an
// unknown name inserts nothing and raises no SQL error. change_user_role finds out afterwards
// which case it was.
constexpr const char* kGrantUserRole =
    "INSERT OR IGNORE INTO user_roles (user_id, role_id) "
    "SELECT u.id, r.id FROM admin_users u CROSS JOIN roles r WHERE u.username = ?1 AND r.name = ?2";
// For an unknown name the subquery is NULL, and a comparison with NULL matches no row, so nothing
// is deleted.
constexpr const char* kRevokeUserRole =
    "DELETE FROM user_roles WHERE user_id = (SELECT id FROM admin_users WHERE username = ?1) "
    "AND role_id = (SELECT id FROM roles WHERE name = ?2)";

// The effective grants of the accounts that `accounts` (an SQL condition on ur.user_id) selects,
// each row led by its account id: an assignment with scope rows grants every permission of its
// role at each of those scopes; one without takes the role's policy scopes (a mapping without
// scope rows is global).
std::string grants_query(std::string_view accounts) {
  // The first half covers assignments that have scope rows of their own. The inner join on
  // user_role_scopes drops the others, and policy_scopes is not consulted. A role with two
  // permissions assigned at two scopes gives four rows.
  std::string sql =
      "SELECT ur.user_id, p.name, urs.scope_type, urs.scope_value "
      "FROM user_roles ur "
      "JOIN user_role_scopes urs ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id "
      "JOIN role_permissions rp ON rp.role_id = ur.role_id "
      "JOIN permissions p ON p.id = rp.permission_id "
      "WHERE ";
  // The condition becomes part of the SQL, so it must be fixed text with its values bound as
  // parameters. It is inserted twice; a numbered parameter such as ?1 then stands for the same
  // value in both places and is bound once.
  sql.append(accounts);
  sql.append(
      " UNION ALL "
      "SELECT ur.user_id, p.name, COALESCE(ps.scope_type, 'global'), COALESCE(ps.scope_value, '*') "
      "FROM user_roles ur "
      "JOIN role_permissions rp ON rp.role_id = ur.role_id "
      "JOIN permissions p ON p.id = rp.permission_id "
      "LEFT JOIN policy_scopes ps ON ps.role_id = rp.role_id AND ps.permission_id = rp.permission_id "
      "WHERE ");
  sql.append(accounts);
  // NOT EXISTS keeps the halves apart, so no assignment is counted in both. UNION ALL does not
  // remove duplicates: two roles that grant the same permission at the same scope give two equal
  // rows. The ORDER BY sorts the combined result by account, permission, scope type and scope
  // value.
  sql.append(
      " AND NOT EXISTS "
      "(SELECT 1 FROM user_role_scopes x WHERE x.user_id = ur.user_id AND x.role_id = ur.role_id) "
      "ORDER BY 1, 2, 3, 4");
  return sql;
}

// Shared by the one-account and the all-accounts listing, which run the same query with different
// conditions.
constexpr internal::RowMessages kGrantMessages{"list permission grants", "scan permission grant",
                                               "iterate permission grants"};

}  // namespace

// ---- accounts ---------------------------------------------------------------------------------

Result<AdminUserRecord> Store::GetAdminUserByUsername(const Deadline& deadline, std::string_view username) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get admin user"));
  // The username is matched as given, without trimming or lowering, and an unknown one ends in
  // query_one's not_found.
  return query_one(
      **lease, "get admin user", std::string(kUserColumns) + " WHERE username = ?1",
      [&](Statement& st) { st.bind_text(1, username); },
      [](const Statement& s) -> Result<AdminUserRecord> {
        AdminUserRecord r;
        if (auto ok = scan_admin_user(s, r); !ok) return fail(ok.error());
        return r;
      });
}

Result<std::vector<AdminUserRecord>> Store::ListAdminUsers(const Deadline& deadline) {
  return list_leased<AdminUserRecord>(*pool_, deadline, std::string(kUserColumns) + " ORDER BY username",
                                      {"list admin users", "scan admin user row", "iterate admin users"}, no_params,
                                      scan_admin_user);
}

Status Store::CreateAdminUser(const Deadline& deadline, std::string_view username, std::string_view password_hash,
                              bool enabled, bool force_reset) {
  // The password hash is stored exactly as passed in; no hashing takes place here. The two flags
  // are bound as 1 or 0, the form in which the queries of this file compare them.
  auto r = run_leased(
      *pool_, deadline, "create admin user",
      "INSERT INTO admin_users (username, password_hash, enabled, force_password_reset) VALUES (?1, ?2, ?3, ?4)",
      [&](Statement& st) {
        st.bind_text(1, username).bind_text(2, password_hash).bind_int(3, enabled ? 1 : 0).bind_int(4, force_reset ? 1 : 0);
      });
  if (!r) return fail(r.error());
  return {};
}

// Runs the shared statement on a leased connection of its own, so the change stands alone. The
// overload below takes a transaction instead.
Status Store::SetAdminUserEnabled(const Deadline& deadline, std::string_view username, bool enabled) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("set admin user enabled"));
  return set_admin_user_enabled(**lease, username, enabled);
}

Status Store::SetAdminUserEnabled(Tx& tx, std::string_view username, bool enabled) {
  // Uses the transaction's connection, so the change is kept or rolled back together with the
  // caller's other statements.
  return set_admin_user_enabled(tx.conn_, username, enabled);
}

Status Store::UpdateAdminPassword(const Deadline& deadline, std::int64_t user_id, std::string_view password_hash,
                                  bool clear_reset) {
  // `clear_reset` sets the flag both ways: true stores 0, and false stores 1, which demands a
  // reset even where none was pending.
  auto r = run_leased(
      *pool_, deadline, "update admin password",
      "UPDATE admin_users SET password_hash = ?2, force_password_reset = ?3, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?1",
      [&](Statement& st) { st.bind_int(1, user_id).bind_text(2, password_hash).bind_int(3, clear_reset ? 0 : 1); });
  if (!r) return fail(r.error());
  // The id matched no account, so no password was stored.
  if (*r == 0) return fail(Error::not_found());
  return {};
}

// Stores a new password only while a reset is pending. Of two simultaneous rotations, the first
// changes one row and clears the flag; the second matches no row and ends in a conflict, so it
// cannot overwrite the first password.
Status Store::RotateAdminPassword(const Deadline& deadline, std::int64_t user_id, std::string_view password_hash) {
  constexpr const char* kOp = "rotate admin password";
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap(kOp));
  // The flag is the condition of the write itself: a rotation stored meanwhile by another
  // request has cleared it, and this one then changes nothing.
  auto r = run_statement(
      **lease, kOp,
      "UPDATE admin_users SET password_hash = ?2, force_password_reset = 0, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?1 AND force_password_reset <> 0",
      [&](Statement& st) { st.bind_int(1, user_id).bind_text(2, password_hash); });
  if (!r) return fail(r.error());
  if (*r != 0) return {};
  // No row changed, which has two possible causes. This lookup separates them: a missing account
  // returns its not_found, while an existing one means the flag was already clear, and the
  // conflict below is returned.
  auto exists = query_one(
      **lease, kOp, "SELECT id FROM admin_users WHERE id = ?1", [&](Statement& st) { st.bind_int(1, user_id); },
      [](const Statement& s) { return scan_int(s, 0); });
  if (!exists) return fail(exists.error());
  return fail("password rotation not required", ErrorKind::conflict);
}

// ---- roles and permissions ----------------------------------------------------------------------

Result<std::vector<std::string>> Store::ListRoleNames(const Deadline& deadline) {
  // Sorted by the database, so callers get the names in a stable order.
  return list_leased<std::string>(*pool_, deadline, "SELECT name FROM roles ORDER BY name",
                                  {"list role names", "scan role name", "iterate role names"}, no_params, scan_name);
}

Status Store::CreateRole(const Deadline& deadline, std::string_view name, std::string_view description) {
  // The name is trimmed and lowered before the empty check, so " Admin " is stored as "admin" and
  // a name of blanks is refused before a connection is leased.
  std::string role = to_lower(trim(name));
  if (role.empty()) return fail("role name is required");
  auto r = run_leased(*pool_, deadline, "create role", "INSERT INTO roles (name, description) VALUES (?1, ?2)",
                      [&](Statement& st) { st.bind_text(1, role).bind_text(2, trim(description)); });
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<PermissionRecord>> Store::ListPermissions(const Deadline& deadline) {
  // Lists the permissions themselves, whether or not a role holds them; ListRolePermissionPolicies
  // adds one role's view of the same set.
  return list_leased<PermissionRecord>(
      *pool_, deadline, "SELECT name, description FROM permissions ORDER BY name",
      {"list permissions", "scan permission", "iterate permissions"}, no_params,
      [](const Statement& s, PermissionRecord& r) { return scan_columns(s, 0, r.name, r.description); });
}

Result<std::vector<RolePermissionPolicyRecord>> Store::ListRolePermissionPolicies(const Deadline& deadline,
                                                                                  std::string_view role) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("resolve role for permission policy list"));
  // The role is resolved first, so an unknown one gives an error. The query below would otherwise
  // list each permission as not granted, as it does for a role without permissions. Both
  // statements use the same lease.
  auto role_id = lookup_id(**lease, "SELECT id FROM roles WHERE name = ?1", role,
                           "resolve role for permission policy list");
  if (!role_id) return fail(role_id.error());

  // Lists each permission, held by the role or not. One without a mapping gives enabled = false,
  // 'none' and an empty value; a mapping without scope rows reads as 'global' and '*'; a mapping
  // with two scopes gives two rows. The role condition belongs in the join: in a WHERE clause it
  // would drop the permissions that the role lacks.
  return list_rows<RolePermissionPolicyRecord>(
      **lease,
      "SELECT p.name, p.description, rp.role_id IS NOT NULL, "
      "CASE WHEN rp.role_id IS NULL THEN 'none' ELSE COALESCE(ps.scope_type, 'global') END, "
      "CASE WHEN rp.role_id IS NULL THEN '' ELSE COALESCE(ps.scope_value, '*') END "
      "FROM permissions p "
      "LEFT JOIN role_permissions rp ON rp.permission_id = p.id AND rp.role_id = ?1 "
      "LEFT JOIN policy_scopes ps ON ps.role_id = rp.role_id AND ps.permission_id = rp.permission_id "
      "ORDER BY p.name, 4, 5",
      {"list role permission policies", "scan role permission policy", "iterate role permission policies"},
      [&](Statement& st) { st.bind_int(1, *role_id); },
      [](const Statement& s, RolePermissionPolicyRecord& r) {
        // The fields are filled by position and must follow the order of the SELECT list.
        return scan_columns(s, 0, r.permission, r.description, r.enabled, r.scope_type, r.scope_value);
      });
}

Status Store::SetRolePermissionPolicy(const Deadline& deadline, std::string_view role_name,
                                      std::string_view permission_name, std::string_view scope_type,
                                      std::string_view scope_value) {
  // A policy change takes several statements, so it runs in one transaction; a failure between the
  // delete and the insert must not leave the mapping without its scope row, which would read as
  // global.
  return WithTx(deadline,
                [&](Tx& tx) { return SetRolePermissionPolicy(tx, role_name, permission_name, scope_type, scope_value); });
}

Status Store::SetRolePermissionPolicy(Tx& tx, std::string_view role_name, std::string_view permission_name,
                                      std::string_view scope_type, std::string_view scope_value) {
  // The role, scope type and scope value are trimmed and lowered, while the permission name is
  // only trimmed and keeps its case. " Mode " thus becomes "mode" before the checks below.
  std::string role = to_lower(trim(role_name));
  std::string permission(trim(permission_name));
  std::string type = to_lower(trim(scope_type));
  std::string value = to_lower(trim(scope_value));
  if (role.empty() || permission.empty()) return fail("role name and permission name are required");
  // An empty scope type means "none" and so takes the permission away from the role.
  // SetUserRoleScope treats an empty type as "global" instead.
  if (type.empty()) type = "none";
  if (type != "none" && type != "global" && type != "mode" && type != "instance") return fail("invalid scope type");
  // assign(1, '*') rather than = "*": GCC 12 reports a false -Wrestrict overlap for a
  // one-character literal assigned to a string in optimised builds (GCC bug 105651).
  if (type == "global") value.assign(1, '*');
  // These two types name one particular target, so they need a value. For "none" a value is
  // accepted and ignored, since that branch never binds it.
  if ((type == "mode" || type == "instance") && value.empty()) {
    return fail("scope value is required for mode/instance");
  }

  Connection& conn = tx.conn_;
  // Both ids are resolved before the first write, so an unknown role or permission fails with
  // nothing changed.
  auto role_id = lookup_id(conn, "SELECT id FROM roles WHERE name = ?1", role, "resolve role for permission policy");
  if (!role_id) return fail(role_id.error());
  auto perm_id = lookup_id(conn, "SELECT id FROM permissions WHERE name = ?1", permission,
                           "resolve permission for role policy");
  if (!perm_id) return fail(perm_id.error());

  // Runs one statement on the resolved pair. The scope is bound only on request, because binding
  // ?3 or ?4 to SQL that lacks them is an error in SQLite.
  auto exec = [&](const char* sql, const char* op, bool with_scope) -> Status {
    auto r = run_statement(conn, op, sql, [&](Statement& st) {
      st.bind_int(1, *role_id).bind_int(2, *perm_id);
      if (with_scope) st.bind_text(3, type).bind_text(4, value);
    });
    if (!r) return fail(r.error());
    return {};
  };
  // Removes the scope rows and then the mapping. grants_query joins on the mapping, so without it
  // the role no longer passes this permission on at any scope. The deleted row counts are not
  // checked, so clearing an absent policy succeeds.
  if (type == "none") {
    if (auto s = exec("DELETE FROM policy_scopes WHERE role_id = ?1 AND permission_id = ?2",
                      "clear role permission policy scope", false);
        !s) {
      return s;
    }
    return exec("DELETE FROM role_permissions WHERE role_id = ?1 AND permission_id = ?2",
                "clear role permission mapping", false);
  }
  // The mapping may already exist when just the scope changes; OR IGNORE then leaves it in place.
  if (auto s = exec("INSERT OR IGNORE INTO role_permissions (role_id, permission_id) VALUES (?1, ?2)",
                    "ensure role permission mapping", false);
      !s) {
    return s;
  }
  // Earlier scopes are replaced, not added to: setting "instance" with value "a" and then "mode"
  // with value "b" leaves the "mode" row alone.
  if (auto s = exec("DELETE FROM policy_scopes WHERE role_id = ?1 AND permission_id = ?2",
                    "reset role policy scopes", false);
      !s) {
    return s;
  }
  // A global policy is written as an explicit row of 'global' and '*', which reads the same as a
  // mapping without scope rows.
  return exec(
      "INSERT INTO policy_scopes (role_id, permission_id, scope_type, scope_value) VALUES (?1, ?2, ?3, ?4)",
      "set role policy scope", true);
}

// ---- role assignments -----------------------------------------------------------------------------

Result<std::vector<std::string>> Store::ListUserRoleNames(const Deadline& deadline, std::string_view username) {
  // An unknown username gives an empty list, the same as an account without roles; no existence
  // check is made.
  return list_leased<std::string>(*pool_, deadline,
                                  "SELECT r.name FROM user_roles ur "
                                  "JOIN admin_users u ON u.id = ur.user_id JOIN roles r ON r.id = ur.role_id "
                                  "WHERE u.username = ?1 ORDER BY r.name",
                                  {"list user role names", "scan user role name", "iterate user role names"},
                                  [&](Statement& st) { st.bind_text(1, username); }, scan_name);
}

Result<std::map<std::string, std::vector<std::string>>> Store::ListAllUserRoleNames(const Deadline& deadline) {
  // The inner joins yield only accounts that hold a role, so a caller must read a missing key as
  // "no roles".
  std::map<std::string, std::vector<std::string>> out;
  auto done = query_leased(*pool_, deadline,
                           "SELECT u.username, r.name FROM user_roles ur "
                           "JOIN admin_users u ON u.id = ur.user_id JOIN roles r ON r.id = ur.role_id "
                           "ORDER BY u.username, r.name",
                           {"list all user role names", "scan user role name", "iterate user role names"}, no_params,
                           [&](const Statement& s) -> Status {
                             std::string user, role;
                             if (auto ok = scan_columns(s, 0, user, role); !ok) return ok;
                             // The first row of a username creates its entry and later ones append
                             // to it. Rows arrive sorted by role within a user, so each vector is
                             // sorted too.
                             out[std::move(user)].push_back(std::move(role));
                             return {};
                           });
  // After a failure the rows gathered so far are discarded, so a caller never takes a partial map
  // for the full one.
  if (!done) return fail(done.error());
  return out;
}

Status Store::GrantUserRole(const Deadline& deadline, std::string_view username, std::string_view role) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("grant user role"));
  // The insert and any lookup that follows it use the same leased connection, which is held until
  // this returns.
  return change_user_role(**lease, "grant user role", kGrantUserRole, username, role);
}

Status Store::GrantUserRole(Tx& tx, std::string_view username, std::string_view role) {
  // The existence checks also run inside the transaction, so an account or role that it created
  // earlier is found.
  return change_user_role(tx.conn_, "grant user role", kGrantUserRole, username, role);
}

Status Store::RevokeUserRole(const Deadline& deadline, std::string_view username, std::string_view role) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("revoke user role"));
  // Revoking a role that the account does not hold succeeds as long as both names exist.
  return change_user_role(**lease, "revoke user role", kRevokeUserRole, username, role);
}

Status Store::RevokeUserRole(Tx& tx, std::string_view username, std::string_view role) {
  // Takes effect with the caller's transaction, so a revoke can be combined with other account
  // changes.
  return change_user_role(tx.conn_, "revoke user role", kRevokeUserRole, username, role);
}

Status Store::SetUserRoleScope(const Deadline& deadline, std::string_view username, std::string_view role,
                               std::string_view scope_type, std::string_view scope_value) {
  // Clearing the old scope and writing the new one must succeed together: a failure between them
  // would leave the assignment without scope rows, which means global.
  return WithTx(deadline, [&](Tx& tx) { return SetUserRoleScope(tx, username, role, scope_type, scope_value); });
}

Status Store::SetUserRoleScope(Tx& tx, std::string_view username, std::string_view role, std::string_view scope_type,
                               std::string_view scope_value) {
  // Only the scope is trimmed and lowered; the username and role are looked up exactly as passed.
  std::string type = to_lower(trim(scope_type));
  std::string value = to_lower(trim(scope_value));
  if (type.empty()) type = "global";
  // assign(1, '*'): the same GCC 12 false -Wrestrict as in SetRolePermissionPolicy.
  if (type == "global" && (value.empty() || value == "*")) value.assign(1, '*');

  Connection& conn = tx.conn_;
  // Looks up both names before anything is deleted, so a misspelt one leaves the existing scope
  // untouched.
  auto user_id =
      lookup_id(conn, "SELECT id FROM admin_users WHERE username = ?1", username, "resolve user for role scope");
  if (!user_id) return fail(user_id.error());
  auto role_id = lookup_id(conn, "SELECT id FROM roles WHERE name = ?1", role, "resolve role for role scope");
  if (!role_id) return fail(role_id.error());
  // Runs for every scope type. For a global scope this delete is the whole change: grants_query
  // then takes the role's policy scopes for the assignment, so a permission that the role's policy
  // limits to one mode stays limited to it.
  auto cleared = run_statement(conn, "clear existing user role scopes",
                               "DELETE FROM user_role_scopes WHERE user_id = ?1 AND role_id = ?2",
                               [&](Statement& st) { st.bind_int(1, *user_id).bind_int(2, *role_id); });
  if (!cleared) return fail(cleared.error());
  // The global scope of an assignment is the absence of scope rows.
  if (type == "global" && value == "*") return {};
  // The old rows are gone by now, so the assignment ends up with exactly this scope. In
  // grants_query it applies to all permissions of the role and takes the place of their policy
  // scopes.
  auto set = run_statement(
      conn, "set user role scope",
      "INSERT INTO user_role_scopes (user_id, role_id, scope_type, scope_value) VALUES (?1, ?2, ?3, ?4)",
      [&](Statement& st) { st.bind_int(1, *user_id).bind_int(2, *role_id).bind_text(3, type).bind_text(4, value); });
  if (!set) return fail(set.error());
  return {};
}

Result<std::vector<UserRoleAssignmentRecord>> Store::ListUserRoleAssignments(const Deadline& deadline,
                                                                             std::string_view username) {
  // An assignment without scope rows is shown as 'global' and '*', matching how SetUserRoleScope
  // stores that case. One with several scope rows appears once for each. An unknown username gives
  // an empty list.
  return list_leased<UserRoleAssignmentRecord>(
      *pool_, deadline,
      "SELECT r.name, COALESCE(s.scope_type, 'global'), COALESCE(s.scope_value, '*') "
      "FROM user_roles ur JOIN admin_users u ON u.id = ur.user_id JOIN roles r ON r.id = ur.role_id "
      "LEFT JOIN user_role_scopes s ON s.user_id = ur.user_id AND s.role_id = ur.role_id "
      "WHERE u.username = ?1 ORDER BY 1, 2, 3",
      {"list user role assignments", "scan user role assignment", "iterate user role assignments"},
      [&](Statement& st) { st.bind_text(1, username); },
      [](const Statement& s, UserRoleAssignmentRecord& r) {
        return scan_columns(s, 0, r.role_name, r.scope_type, r.scope_value);
      });
}

Result<std::vector<PermissionGrantRecord>> Store::ListPermissionGrantsByUserID(const Deadline& deadline,
                                                                               std::int64_t user_id) {
  // Whether the account is enabled is not looked at here, unlike in ListEnabledAccountGrants.
  return list_leased<PermissionGrantRecord>(
      *pool_, deadline, grants_query("ur.user_id = ?1"), kGrantMessages,
      [&](Statement& st) { st.bind_int(1, user_id); },
      [](const Statement& s, PermissionGrantRecord& r) {
        // Starts at column 1, since column 0 is the account id that the caller already passed in.
        return scan_columns(s, 1, r.permission, r.scope_type, r.scope_value);
      });
}

Result<std::map<std::int64_t, std::vector<PermissionGrantRecord>>> Store::ListEnabledAccountGrants(Tx& tx) {
  // An account that is disabled, or that has no grants, gets no entry, so a missing key must be
  // read as "no permissions".
  std::map<std::int64_t, std::vector<PermissionGrantRecord>> out;
  // The condition is fixed text without parameters, hence no_params. Reading on the transaction's
  // connection shows its own uncommitted changes, so a caller can see what a pending role or
  // account change leads to before it commits.
  auto done = internal::query_rows(tx.conn_, grants_query("ur.user_id IN (SELECT id FROM admin_users WHERE enabled = 1)"),
                                   kGrantMessages, no_params, [&](const Statement& s) -> Status {
                                     std::int64_t user_id = 0;
                                     PermissionGrantRecord g;
                                     // Here column 0 is needed as well: it decides which account's
                                     // list the grant goes to.
                                     if (auto ok = scan_columns(s, 0, user_id, g.permission, g.scope_type, g.scope_value);
                                         !ok) {
                                       return ok;
                                     }
                                     out[user_id].push_back(std::move(g));
                                     return {};
                                   });
  // A row that failed to scan ends the whole listing with an error; returning the partial map
  // would make some accounts look as if they had no grants.
  if (!done) return fail(done.error());
  return out;
}

}  // namespace corvanta::storage
