#pragma once
// The store: the one persistent component. A handle over a bounded pool of SQLite
// connections to one database. Every operation borrows one connection for its statement (or its transaction), so
// any number of threads may call it at once and SQLite arbitrates between writers.
//
// Contract shared by every operation:
// - The first argument is the caller's deadline. It bounds the whole call: the wait for a
//   pool connection, the wait on a database locked by another connection (besides the
//   connection's own busy timeout, 5000 ms), and the statements themselves (interrupted when
//   the deadline passes). A passed deadline gives an error of kind ErrorKind::deadline,
//   wrapped by the operation's message ("list instances: context deadline exceeded").
// - Error::not_found() ("not found") and Error::session_expired() ("session expired") are
//   returned bare: compare them by kind. Every other failure is wrapped as
//   "<step>: <cause>" and keeps the cause's kind.
// - Values always travel as bound parameters; no SQL text is ever built from a value.
// - Names are matched exactly (letter case included) unless an operation says it normalises.
// - An operation with several writes runs them in one transaction: when it fails, nothing of
//   it is left in the database.
//
// The one thing it remembers is which sessions had their last use stamped during the current
// second (TouchSession), under a mutex of its own that is never held across a statement.
//
// Lifetime: Open builds the store, Close ends it (idempotent). Share it as
// std::shared_ptr<Store>; operations after Close fail with "database is closed".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/instance.hpp"
#include "storage/records.hpp"
#include "storage/settings_table.hpp"

namespace corvanta::storage {

class Connection;
class ConnectionPool;

// An open transaction, handed to the body of Store::WithTx. Valid only inside that body;
// it holds the pool connection of the transaction. Not copyable.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  const Deadline& deadline() const { return deadline_; }

 private:
  friend class Store;
  Tx(Connection& conn, const Deadline& deadline) : conn_(conn), deadline_(deadline) {}
  Connection& conn_;
  Deadline deadline_;
};

struct StoreOptions {
  // The "current time" of session expiry checks and of the second in which a session's last
  // use was stamped. Must outlive the store. Database-side times (CURRENT_TIMESTAMP columns)
  // always come from SQLite itself.
  const Clock* clock = &Clock::real();
};

// The SQLite name for a configured database URL: "sqlite://<path>" gives "file:<path>", a
// value beginning "file:" is kept as it is. Errors: "invalid database.url: sqlite path is
// empty", "only sqlite URLs are supported for now (expected sqlite://... or file:...)".
Result<std::string> NormalizeSQLiteDSN(std::string_view url);
// Appends the three per-connection pragmas as `_pragma` query parameters
// (busy_timeout(5000), journal_mode(WAL), foreign_keys(1)), after "?" or "&".
std::string AppendSQLitePragmas(std::string_view name);

class Store {
 public:
  // Opens the database named by `url`, brings the schema up to date (tables, seed rows, column
  // migrations, YSF designator repair) and seeds or repairs the bootstrap administrator
  // "admin" from COR_ADMIN_BOOTSTRAP_PASSWORD / COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD.
  // Pool: 8 open / 4 idle connections; 1 / 1 for an in-memory (or private temporary)
  // database. Errors: the URL errors unchanged, "open sqlite: ...", "ping sqlite: ...", the
  // migration messages ("run migrations: ...", "run migration <v>: ...", ...), the bootstrap
  // messages. On error nothing stays open.
  static Result<std::shared_ptr<Store>> Open(const Deadline& deadline, std::string_view url,
                                             StoreOptions options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection; later operations fail. Returns the first closing error.
  Status Close();
  // One round trip on a pool connection.
  Status Ping(const Deadline& deadline);

  // Runs `body` inside one transaction on one connection. A body error rolls back and is
  // returned unchanged (a bare not-found stays bare); otherwise commits. Errors of the
  // wrapper itself: "begin tx: ...", "commit tx: ...". Inside the body use only the Tx-taking
  // operations: an operation that borrows another connection may wait for the pool (and
  // deadlocks up to the deadline on an in-memory database, whose pool holds one connection).
  Status WithTx(const Deadline& deadline, const std::function<Status(Tx&)>& body);

  // ---- instance rows ----------------------------------------------------------------------
  // Every row ordered by mode, then name (byte order). "list instances: ...".
  Result<std::vector<InstanceRecord>> ListInstances(const Deadline& deadline);
  // "create instance: ..." (a taken (mode, name) included).
  Status CreateInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                        bool enabled, InstanceState state);
  // The same inside a transaction the caller holds (a creation stores the row with its settings).
  Status CreateInstance(Tx& tx, std::string_view mode, std::string_view instance, bool enabled, InstanceState state);
  // A missing row gives the bare message "instance not found" (kind not_found).
  Status SetInstanceEnabled(const Deadline& deadline, std::string_view mode, std::string_view instance,
                            bool enabled);
  Status SetInstanceState(const Deadline& deadline, std::string_view mode, std::string_view instance,
                          InstanceState state);
  Status DeleteInstance(const Deadline& deadline, std::string_view mode, std::string_view instance);

  // ---- per-mode settings rows ------------------------------------------------------------
  // The three statements over one mode's settings table, as settings_rows.hpp states them;
  // each mode's storage file (storage/<mode>_settings.hpp) describes its table and maps its
  // record. Get gives one value per column of the table, in its order (a blank column's is the
  // empty text); Upsert takes them in the same order.
  Result<std::vector<SettingsValue>> GetSettingsRow(const Deadline& deadline, const SettingsTable& table,
                                                    std::string_view instance);
  Status UpsertSettingsRow(const Deadline& deadline, const SettingsTable& table, std::string_view instance,
                           const std::vector<SettingsValue>& values);
  // The same inside a transaction the caller holds.
  Status UpsertSettingsRow(Tx& tx, const SettingsTable& table, std::string_view instance,
                           const std::vector<SettingsValue>& values);
  Status DeleteSettingsRow(const Deadline& deadline, const SettingsTable& table, std::string_view instance);

  // ---- accounts -----------------------------------------------------------------------------
  // not_found bare; "get admin user: ...".
  Result<AdminUserRecord> GetAdminUserByUsername(const Deadline& deadline, std::string_view username);
  // Ordered by user name. "list admin users: ...".
  Result<std::vector<AdminUserRecord>> ListAdminUsers(const Deadline& deadline);
  // "create admin user: ..." (a taken name included).
  Status CreateAdminUser(const Deadline& deadline, std::string_view username, std::string_view password_hash,
                         bool enabled, bool force_reset);
  // not_found bare when no account has that name. "set admin user enabled: ...".
  Status SetAdminUserEnabled(const Deadline& deadline, std::string_view username, bool enabled);
  // The same inside a transaction the caller holds.
  Status SetAdminUserEnabled(Tx& tx, std::string_view username, bool enabled);
  // Sets the hash; force_password_reset becomes 0 when clear_reset, else 1. not_found bare.
  // "update admin password: ...".
  Status UpdateAdminPassword(const Deadline& deadline, std::int64_t user_id, std::string_view password_hash,
                             bool clear_reset);
  // A forced rotation: sets the hash and clears force_password_reset in one statement, only while
  // the flag is set, so that of two rotations at once only one is stored. An account whose flag
  // is already clear changes nothing and gives "password rotation not required" (kind
  // conflict); not_found bare when there is no such account. "rotate admin password: ...".
  Status RotateAdminPassword(const Deadline& deadline, std::int64_t user_id, std::string_view password_hash);

  // ---- roles and permissions ----------------------------------------------------------------
  Result<std::vector<std::string>> ListRoleNames(const Deadline& deadline);
  // Name lower-cased and trimmed (empty: "role name is required"), description trimmed.
  // "create role: ..." (a taken name included).
  Status CreateRole(const Deadline& deadline, std::string_view name, std::string_view description);
  Result<std::vector<PermissionRecord>> ListPermissions(const Deadline& deadline);
  // Every permission of the catalogue by name, with the role's scopes of it (or enabled=false,
  // "none", ""). Unknown role: not_found bare.
  Result<std::vector<RolePermissionPolicyRecord>> ListRolePermissionPolicies(const Deadline& deadline,
                                                                             std::string_view role);
  // Normalises (role, type, value lower-cased and trimmed; permission trimmed only). Type
  // "none" (or empty) unmaps the permission; "global" maps it at "*"; "mode"/"instance" map it
  // at the value (required). One transaction. Errors: "role name and permission name are
  // required", "invalid scope type", "scope value is required for mode/instance", not_found
  // bare for an unknown role or permission, wrapped statement failures.
  Status SetRolePermissionPolicy(const Deadline& deadline, std::string_view role, std::string_view permission,
                                 std::string_view scope_type, std::string_view scope_value);
  // The same inside a transaction the caller holds.
  Status SetRolePermissionPolicy(Tx& tx, std::string_view role, std::string_view permission,
                                 std::string_view scope_type, std::string_view scope_value);

  // ---- role assignments ---------------------------------------------------------------------
  // Role names of the account, by name; an unknown account gives an empty list.
  Result<std::vector<std::string>> ListUserRoleNames(const Deadline& deadline, std::string_view username);
  // user name -> its role names (by name); accounts without roles are absent.
  Result<std::map<std::string, std::vector<std::string>>> ListAllUserRoleNames(const Deadline& deadline);
  // Idempotent. not_found bare when the account or the role does not exist.
  Status GrantUserRole(const Deadline& deadline, std::string_view username, std::string_view role);
  Status GrantUserRole(Tx& tx, std::string_view username, std::string_view role);
  // Revoking an absent assignment succeeds; not_found bare for an unknown account or role.
  Status RevokeUserRole(const Deadline& deadline, std::string_view username, std::string_view role);
  Status RevokeUserRole(Tx& tx, std::string_view username, std::string_view role);
  // Replaces the scope rows of (account, role); type/value lower-cased and trimmed, empty type
  // means "global", and "global" with "" or "*" stores no row. Does not require the role to
  // be assigned. One transaction. not_found bare for an unknown account or role.
  Status SetUserRoleScope(const Deadline& deadline, std::string_view username, std::string_view role,
                          std::string_view scope_type, std::string_view scope_value);
  Status SetUserRoleScope(Tx& tx, std::string_view username, std::string_view role, std::string_view scope_type,
                          std::string_view scope_value);
  // One record per scope row of each assignment ("global" "*" without rows), ordered by role,
  // type, value. Unknown account: empty list.
  Result<std::vector<UserRoleAssignmentRecord>> ListUserRoleAssignments(const Deadline& deadline,
                                                                        std::string_view username);
  // The effective grants of an account: an assignment with scope rows grants every permission
  // of its role at each of those scopes; one without takes the role's policy scopes ("global"
  // "*" for a mapping without scope rows). Duplicates kept; sorted by permission, type, value.
  // Enabled/forced-reset flags are not looked at here.
  Result<std::vector<PermissionGrantRecord>> ListPermissionGrantsByUserID(const Deadline& deadline,
                                                                          std::int64_t user_id);
  // The effective grants (as above) of every enabled account, by account id; an enabled account
  // without grants is absent. Read inside the caller's transaction, so that a change and a rule
  // over everyone's grants after it are judged on the same rows.
  Result<std::map<std::int64_t, std::vector<PermissionGrantRecord>>> ListEnabledAccountGrants(Tx& tx);

  // ---- sessions -----------------------------------------------------------------------------
  // Inserts the session row (expiry stored in UTC text) and stamps the account's
  // last_login_at/updated_at, in one transaction. "create session: ..." (a duplicate hash or
  // an unknown user id included), "update last login: ...", "begin tx: ...", "commit tx: ...".
  Status CreateSession(const Deadline& deadline, std::int64_t user_id, std::string_view token_hash,
                       WallTime expires_at, std::string_view source_ip, std::string_view user_agent);
  // The same two statements inside a transaction the caller already holds (the login runs
  // them in its own WithTx). Same messages except the transaction's own.
  Status CreateSession(Tx& tx, std::int64_t user_id, std::string_view token_hash, WallTime expires_at,
                       std::string_view source_ip, std::string_view user_agent);
  // Marks it revoked (again moves revoked_at); no row is no failure. "revoke session: ...".
  Status RevokeSession(const Deadline& deadline, std::string_view token_hash);
  // Revokes every live session of the account except the one keyed by keep_token_hash (all of
  // them when it is empty): a changed password must not leave other logins alive.
  // "revoke user sessions: ...".
  Status RevokeUserSessions(const Deadline& deadline, std::int64_t user_id, std::string_view keep_token_hash);
  // Stamps last_seen_at; no row is no failure. "touch session: ...". The column holds whole
  // seconds, so once a touch of a hash has been written, further touches of that hash within
  // the same second of StoreOptions::clock write nothing: the row already holds that second.
  Status TouchSession(const Deadline& deadline, std::string_view token_hash);
  // The live session of the hash. not_found bare when there is no row, it was revoked or the
  // account is disabled; session_expired bare when now (StoreOptions::clock) is after the
  // expiry (valid at the very instant of expiry); "get session: ..." otherwise.
  Result<SessionRecord> GetSessionByTokenHash(const Deadline& deadline, std::string_view token_hash);

  // ---- audit --------------------------------------------------------------------------------
  // actor_user_id 0 stores no actor; an unknown non-zero actor fails the foreign key.
  // "create audit event: ...".
  Status CreateAuditEvent(const Deadline& deadline, const AuditEventRecord& event);
  // Newest first. limit <= 0 means 100, above 500 means 500; a negative offset means 0.
  // "list audit events: ...".
  Result<std::vector<AuditEventListRecord>> ListAuditEvents(const Deadline& deadline, std::int64_t limit,
                                                            std::int64_t offset);

 private:
  Store(std::unique_ptr<ConnectionPool> pool, StoreOptions options);

  // Records that the touch of hash read `second` before its write succeeded.
  void note_touched(std::string_view token_hash, std::int64_t second);

  std::unique_ptr<ConnectionPool> pool_;
  StoreOptions options_;

  struct HashOfText {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The sessions whose touch was written during touch_second_ (Unix seconds of the clock).
  std::mutex touch_mu_;
  std::int64_t touch_second_ = 0;
  std::unordered_set<std::string, HashOfText, std::equal_to<>> touched_;
};

}  // namespace corvanta::storage
