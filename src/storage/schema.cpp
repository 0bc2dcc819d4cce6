/*
 * Creates the store's tables and seed rows, then brings older databases up to the same columns.
 * Migrate runs the base script first, then the column migrations, then a data repair, and stops at
 * the first error. The schema_migrations table is the memory between runs: a version found there
 * is skipped, and a version is written there after its statement has succeeded or proved needless.
 * The steps can be repeated on a database that is already up to date, and a run that failed
 * halfway is continued by the next one.
 */
#include "storage/schema.hpp"

#include <set>
#include <string>

#include "core/text.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage::schema {

// Runs in full on each Migrate, so its statements must tolerate a database that already has
// everything. IF NOT EXISTS leaves an existing table as it is: a column added to a CREATE TABLE
// here reaches new databases only, and older ones need an entry in kColumnMigrations as well. The
// seed order matters, because the superadmin grants are selected from the roles and permissions
// inserted just before. With the six permissions listed, a new database gets six role_permissions
// rows and six global policy_scopes rows; a permission added to the list later is granted to
// superadmin on the next run.
const std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version TEXT PRIMARY KEY,
  applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS instances (
  mode TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'stopped',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (mode, instance_id)
);
CREATE TABLE IF NOT EXISTS admin_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  force_password_reset INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_login_at TIMESTAMP
);
CREATE TABLE IF NOT EXISTS roles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS permissions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS role_permissions (
  role_id INTEGER NOT NULL REFERENCES roles(id),
  permission_id INTEGER NOT NULL REFERENCES permissions(id),
  PRIMARY KEY (role_id, permission_id)
);
CREATE TABLE IF NOT EXISTS user_roles (
  user_id INTEGER NOT NULL REFERENCES admin_users(id),
  role_id INTEGER NOT NULL REFERENCES roles(id),
  PRIMARY KEY (user_id, role_id)
);
CREATE TABLE IF NOT EXISTS user_role_scopes (
  user_id INTEGER NOT NULL REFERENCES admin_users(id),
  role_id INTEGER NOT NULL REFERENCES roles(id),
  scope_type TEXT NOT NULL DEFAULT 'global',
  scope_value TEXT NOT NULL DEFAULT '*',
  PRIMARY KEY (user_id, role_id, scope_type, scope_value)
);
CREATE TABLE IF NOT EXISTS policy_scopes (
  role_id INTEGER NOT NULL REFERENCES roles(id),
  permission_id INTEGER NOT NULL REFERENCES permissions(id),
  scope_type TEXT NOT NULL DEFAULT 'global',
  scope_value TEXT NOT NULL DEFAULT '*',
  PRIMARY KEY (role_id, permission_id, scope_type, scope_value)
);
CREATE TABLE IF NOT EXISTS user_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES admin_users(id),
  expires_at TIMESTAMP NOT NULL,
  revoked_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  source_ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS api_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES admin_users(id),
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  expires_at TIMESTAMP,
  revoked_at TIMESTAMP
);
CREATE TABLE IF NOT EXISTS audit_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  actor_user_id INTEGER REFERENCES admin_users(id),
  action TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL,
  source_ip TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- The ids alone, in a few pages: a deep page of the audit list steps over them instead of
-- over the table's whole rows.
CREATE INDEX IF NOT EXISTS audit_events_id_only ON audit_events (id);
CREATE TABLE IF NOT EXISTS m17_instance_configs (
  instance_id TEXT PRIMARY KEY,
  reflector_designator TEXT NOT NULL,
  listen_port INTEGER NOT NULL,
  public_endpoint TEXT NOT NULL DEFAULT '',
  modules_json TEXT NOT NULL,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS dstar_instance_configs (
  instance_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  dplus_listen TEXT NOT NULL,
  dextra_listen TEXT NOT NULL,
  dcs_listen TEXT NOT NULL,
  dplus_public_endpoint TEXT NOT NULL DEFAULT '',
  dextra_public_endpoint TEXT NOT NULL DEFAULT '',
  dcs_public_endpoint TEXT NOT NULL DEFAULT '',
  modules_json TEXT NOT NULL,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS dmr_instance_configs (
  instance_id TEXT PRIMARY KEY,
  listen_addr TEXT NOT NULL,
  public_endpoint TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  talk_tg INTEGER NOT NULL,
  module_command_base INTEGER NOT NULL,
  unlink_command INTEGER NOT NULL,
  status_command INTEGER NOT NULL,
  user_control INTEGER NOT NULL DEFAULT 1,
  password TEXT NOT NULL,
  default_module TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS ysf_instance_configs (
  instance_id TEXT PRIMARY KEY,
  designator TEXT NOT NULL DEFAULT '12345',
  room_name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  listen_addr TEXT NOT NULL,
  public_endpoint TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS nxdn_instance_configs (
  instance_id TEXT PRIMARY KEY,
  talkgroup INTEGER NOT NULL,
  listen_addr TEXT NOT NULL,
  public_endpoint TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS p25_instance_configs (
  instance_id TEXT PRIMARY KEY,
  talkgroup INTEGER NOT NULL,
  listen_addr TEXT NOT NULL,
  public_endpoint TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS qelb_instance_configs (
  instance_id TEXT PRIMARY KEY,
  udp_listen_addr TEXT NOT NULL,
  tcp_listen_addr TEXT NOT NULL,
  udp_public_endpoint TEXT NOT NULL DEFAULT '',
  tcp_public_endpoint TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  shared_passphrase TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO roles (name, description)
  VALUES ('superadmin', 'Full control over admin operations');
INSERT OR IGNORE INTO permissions (name, description) VALUES
  ('admin.dashboard.view', 'View dashboard and system summary'),
  ('admin.instances.view', 'View instance inventory and status'),
  ('admin.instances.manage', 'Manage instance lifecycle and settings'),
  ('admin.users.manage', 'Manage users and credentials'),
  ('admin.roles.manage', 'Manage RBAC roles and permissions'),
  ('admin.audit.view', 'View audit trail data');
INSERT OR IGNORE INTO role_permissions (role_id, permission_id)
  SELECT r.id, p.id FROM roles r CROSS JOIN permissions p WHERE r.name = 'superadmin';
INSERT OR IGNORE INTO policy_scopes (role_id, permission_id, scope_type, scope_value)
  SELECT r.id, p.id, 'global', '*' FROM roles r CROSS JOIN permissions p WHERE r.name = 'superadmin';
INSERT OR IGNORE INTO schema_migrations (version) VALUES ('0001_bootstrap');
INSERT OR IGNORE INTO schema_migrations (version) VALUES ('0002_admin_rbac');
)sql";

namespace {

// Joins adjacent string literals, so both arguments must be literals. SQLite adds a NOT NULL
// column only with a default that is not NULL; here rows already in the table read as empty text.
// For example, ("qelb_instance_configs", "ws_path") gives ALTER TABLE qelb_instance_configs ADD
// COLUMN ws_path TEXT NOT NULL DEFAULT ''.
#define COR_ADD_TEXT(table, column) "ALTER TABLE " table " ADD COLUMN " column " TEXT NOT NULL DEFAULT ''"

// Run in array order. The version text is what gets recorded, so renaming an entry makes it run
// again on databases that already had it. The numbers start at 0003 because the base script
// records 0001 and 0002 itself. On a new database 0003 to 0015 find their columns already created
// by the base script, while 0016 to 0027 really add theirs, since the base qelb_instance_configs
// table lacks them.
constexpr ColumnMigration kColumnMigrations[] = {
    {"0003_admin_users_force_password_reset",
     "ALTER TABLE admin_users ADD COLUMN force_password_reset INTEGER NOT NULL DEFAULT 0"},
    {"0004_dstar_modules_json", "ALTER TABLE dstar_instance_configs ADD COLUMN modules_json TEXT NOT NULL DEFAULT '[]'"},
    {"0005_ysf_designator", "ALTER TABLE ysf_instance_configs ADD COLUMN designator TEXT NOT NULL DEFAULT '12345'"},
    {"0006_m17_public_endpoint", COR_ADD_TEXT("m17_instance_configs", "public_endpoint")},
    {"0007_dstar_dplus_public_endpoint", COR_ADD_TEXT("dstar_instance_configs", "dplus_public_endpoint")},
    {"0008_dstar_dextra_public_endpoint", COR_ADD_TEXT("dstar_instance_configs", "dextra_public_endpoint")},
    {"0009_dstar_dcs_public_endpoint", COR_ADD_TEXT("dstar_instance_configs", "dcs_public_endpoint")},
    {"0010_dmr_public_endpoint", COR_ADD_TEXT("dmr_instance_configs", "public_endpoint")},
    {"0011_ysf_public_endpoint", COR_ADD_TEXT("ysf_instance_configs", "public_endpoint")},
    {"0012_nxdn_public_endpoint", COR_ADD_TEXT("nxdn_instance_configs", "public_endpoint")},
    {"0013_p25_public_endpoint", COR_ADD_TEXT("p25_instance_configs", "public_endpoint")},
    {"0014_qelb_udp_public_endpoint", COR_ADD_TEXT("qelb_instance_configs", "udp_public_endpoint")},
    {"0015_qelb_tcp_public_endpoint", COR_ADD_TEXT("qelb_instance_configs", "tcp_public_endpoint")},
    {"0016_qelb_tls_listen_addr", COR_ADD_TEXT("qelb_instance_configs", "tls_listen_addr")},
    {"0017_qelb_dtls_listen_addr", COR_ADD_TEXT("qelb_instance_configs", "dtls_listen_addr")},
    {"0018_qelb_ws_listen_addr", COR_ADD_TEXT("qelb_instance_configs", "ws_listen_addr")},
    {"0019_qelb_ws_path", COR_ADD_TEXT("qelb_instance_configs", "ws_path")},
    {"0020_qelb_wss_listen_addr", COR_ADD_TEXT("qelb_instance_configs", "wss_listen_addr")},
    {"0021_qelb_wss_path", COR_ADD_TEXT("qelb_instance_configs", "wss_path")},
    {"0022_qelb_cert_file", COR_ADD_TEXT("qelb_instance_configs", "cert_file")},
    {"0023_qelb_key_file", COR_ADD_TEXT("qelb_instance_configs", "key_file")},
    {"0024_qelb_tls_public_endpoint", COR_ADD_TEXT("qelb_instance_configs", "tls_public_endpoint")},
    {"0025_qelb_dtls_public_endpoint", COR_ADD_TEXT("qelb_instance_configs", "dtls_public_endpoint")},
    {"0026_qelb_ws_public_endpoint", COR_ADD_TEXT("qelb_instance_configs", "ws_public_endpoint")},
    {"0027_qelb_wss_public_endpoint", COR_ADD_TEXT("qelb_instance_configs", "wss_public_endpoint")},
};

#undef COR_ADD_TEXT

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const ColumnMigration> ColumnMigrations() { return kColumnMigrations; }

// Opens no transaction of its own: when a later step fails, this function does not undo the
// earlier ones.
Status Migrate(Connection& conn) {
  // Must come first: the next step reads schema_migrations and alters tables that this script
  // creates.
  if (auto st = conn.exec_script(kBaseSchema); !st) return fail(st.error().wrap("run migrations"));
  if (auto st = RunColumnMigrations(conn); !st) return st;
  // Comes after the column migrations because an older ysf_instance_configs table gains its
  // designator column only in 0005.
  return RepairYSFDesignators(conn);
}

Status RunColumnMigrations(Connection& conn) {
  // std::less<> allows lookups by string_view, so contains(m.version) below builds no temporary
  // string.
  std::set<std::string, std::less<>> applied;
  {
    // The inner scope destroys this SELECT statement before the loop below starts altering tables.
    auto st = conn.prepare("SELECT version FROM schema_migrations");
    if (!st) return fail(st.error().wrap("list applied migrations"));
    for (;;) {
      // A step has three outcomes: an error, true with a row to read, or false at the end of the
      // rows.
      auto row = st->step();
      if (!row) return fail(row.error().wrap("iterate applied migrations"));
      if (!*row) break;
      // SQLite allows NULL in a TEXT primary key that is not declared NOT NULL, so a NULL version
      // is possible here. It stops the migration with an error.
      if (st->column_type(0) == SQLITE_NULL) return fail(Error("converting NULL to string is unsupported").wrap("scan applied migration"));
      applied.insert(st->column_text(0));
    }
  }

  // Each version is recorded before the next entry starts, so after a failure the next run skips
  // the finished entries and resumes at the one that failed.
  for (const auto& m : kColumnMigrations) {
    if (applied.contains(m.version)) continue;
    if (auto st = conn.exec_script(m.statement); !st) {
      // The base schema already carries the older of these columns; a database made by it
      // reports them as duplicates, which only means the migration has nothing to do.
      if (to_lower(st.error().message()).find("duplicate column") == std::string::npos) {
        // Any other failure, such as a missing table, returns before the version is recorded, so
        // the same migration is tried again next time.
        return fail(st.error().wrap("run migration " + std::string(m.version)));
      }
    }
    // Reached both when the column was added and when it was already there. If a run ends between
    // the ALTER and this insert, the next run gets the duplicate column error for that entry and
    // then records it here.
    auto recorded = internal::run_statement(conn, "record migration " + std::string(m.version),
                                            "INSERT OR IGNORE INTO schema_migrations (version) VALUES (?1)",
                                            [&](Statement& st) { st.bind_text(1, m.version); });
    if (!recorded) return fail(recorded.error());
  }
  return {};
}

// A row is reset when one of three tests holds. '1234' fails on length, and '12a45' has five
// characters but matches the GLOB pattern for a non-digit. ' 00421 ' trims to five digits and is
// kept with its blanks. NULL needs its own test, because length(trim(NULL)) <> 5 yields NULL,
// which WHERE does not take as true. The reset leaves updated_at alone.
Status RepairYSFDesignators(Connection& conn) {
  // trim() here removes blanks only, like the rule it implements; the update touches only the
  // rows that need it, so a database in order is left unchanged.
  auto r = internal::run_statement(
      conn, "normalize ysf_instance_configs.designator",
      "UPDATE ysf_instance_configs SET designator = '12345' "
      "WHERE designator IS NULL OR length(trim(designator)) <> 5 OR trim(designator) GLOB '*[^0-9]*'",
      [](Statement&) {});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace corvanta::storage::schema
