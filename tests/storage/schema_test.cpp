// The schema of a new database, idempotent reopening, and upgrading a database made by an
// earlier shape of the schema.

#include <gtest/gtest.h>

#include "storage/dmr_settings.hpp"
#include "storage/dstar_settings.hpp"
#include "storage/fixture.hpp"
#include "storage/m17_settings.hpp"
#include "storage/nxdn_settings.hpp"
#include "storage/p25_settings.hpp"
#include "storage/qelb_settings.hpp"
#include "storage/ysf_settings.hpp"
#include "storage/password.hpp"

namespace corvanta::storage {
namespace {

using test::open_store;
using test::RawDb;
using test::soon;

// Checks what opening a store does to the schema and seed rows of a SQLite file. A test opens the
// store on a fresh or hand-made file, then reads that file through RawDb, a direct SQL connection,
// so the result does not depend on the store's own queries. columns_of gives the shape of one
// table, while dump takes the contents of all tables for comparisons before and after an opening.
// This list drives dump and is also the expected result of a query in creation order, so a new
// table belongs at the place where it is created, not at the end by habit.
const std::vector<std::string> kTables = {
    "schema_migrations", "instances",          "admin_users",           "roles",
    "permissions",       "role_permissions",   "user_roles",            "user_role_scopes",
    "policy_scopes",     "user_sessions",      "api_tokens",            "audit_events",
    "m17_instance_configs", "dstar_instance_configs", "dmr_instance_configs", "ysf_instance_configs",
    "nxdn_instance_configs", "p25_instance_configs", "qelb_instance_configs"};

// Joins the column names with commas in cid order, the order in which the table holds them. A
// moved column therefore fails a comparison just as a missing one does. The table name is pasted
// into the SQL text, so pass plain literals only.
std::string columns_of(RawDb& raw, const std::string& table) {
  std::string out;
  for (const auto& row : raw.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    if (!out.empty()) out += ",";
    out += row;
  }
  return out;
}

// Every row of every table, as text, for comparing two states of a database.
std::vector<std::string> dump(RawDb& raw) {
  std::vector<std::string> out;
  for (const auto& t : kTables) {
    // Sorting by the first two columns makes the result independent of the order in which SQLite
    // happens to return rows. It also means that each listed table needs at least two columns, or
    // the statement fails. The table name in front keeps equal rows of two tables apart.
    for (auto& row : raw.rows("SELECT * FROM " + t + " ORDER BY 1, 2")) out.push_back(t + ": " + row);
  }
  return out;
}

// Pins the complete state after the first opening: tables, indexes, column order, seed rows and
// recorded migrations. Adding a migration, permission or column means changing the expected values
// here.
TEST(Schema, NewDatabaseHoldsEveryTableSeedRowAndMigration) {
  testing::TempDir dir;
  auto path = dir.file("new.db").string();
  ASSERT_TRUE(open_store(path));
  RawDb raw(path);

  // The name filter drops SQLite's internal tables, such as sqlite_sequence, which exists once a
  // table uses AUTOINCREMENT. Ordering by rowid lists the tables as they were created, which is
  // the order kTables must have.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            kTables);
  // Besides the indexes SQLite makes for primary keys and UNIQUE constraints, only the audit
  // list's page index.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
            std::vector<std::string>{"audit_events_id_only"});

  // The UDP and TCP public endpoints stand before name here, but after updated_at in an upgraded
  // database, as the upgrade test below expects. Both orders are valid, so a query on this table
  // must name its columns and not rely on their positions.
  EXPECT_EQ(columns_of(raw, "qelb_instance_configs"),
            "instance_id,udp_listen_addr,tcp_listen_addr,udp_public_endpoint,tcp_public_endpoint,name,"
            "shared_passphrase,updated_at,tls_listen_addr,dtls_listen_addr,ws_listen_addr,ws_path,wss_listen_addr,"
            "wss_path,cert_file,key_file,tls_public_endpoint,dtls_public_endpoint,ws_public_endpoint,"
            "wss_public_endpoint");
  EXPECT_EQ(columns_of(raw, "dmr_instance_configs"),
            "instance_id,listen_addr,public_endpoint,name,talk_tg,module_command_base,unlink_command,status_command,"
            "user_control,password,default_module,updated_at");
  EXPECT_EQ(columns_of(raw, "user_sessions"),
            "token_hash,user_id,expires_at,revoked_at,created_at,last_seen_at,source_ip,user_agent");

  // RawDb returns a row as one string with its columns joined by a bar, hence the form of the
  // expected values.
  EXPECT_EQ(raw.rows("SELECT name, description FROM roles"),
            std::vector<std::string>{"superadmin|Full control over admin operations"});
  EXPECT_EQ(raw.rows("SELECT name, description FROM permissions ORDER BY id"),
            (std::vector<std::string>{"admin.dashboard.view|View dashboard and system summary",
                                      "admin.instances.view|View instance inventory and status",
                                      "admin.instances.manage|Manage instance lifecycle and settings",
                                      "admin.users.manage|Manage users and credentials",
                                      "admin.roles.manage|Manage RBAC roles and permissions",
                                      "admin.audit.view|View audit trail data"}));
  // One role times six permissions gives six links, and each link has one global scope, so the
  // next count is six as well.
  EXPECT_EQ(raw.one("SELECT count(*) FROM role_permissions"), "6");
  EXPECT_EQ(raw.one("SELECT count(*) FROM policy_scopes WHERE scope_type = 'global' AND scope_value = '*'"), "6");
  // The same total is expected after an upgrade and after a partial record is repaired, so a new
  // migration changes this number in three tests.
  EXPECT_EQ(raw.one("SELECT count(*) FROM schema_migrations"), "27");
  // Spot-checks version names at both ends of the sequence. A renamed version would look unapplied
  // to a database that had recorded the old name, so these strings must stay stable.
  EXPECT_EQ(raw.one("SELECT count(*) FROM schema_migrations WHERE version IN ('0001_bootstrap', '0002_admin_rbac', "
                    "'0003_admin_users_force_password_reset', '0027_qelb_wss_public_endpoint')"),
            "4");
  // The bootstrap account and nothing else.
  EXPECT_EQ(raw.rows("SELECT username, enabled, force_password_reset FROM admin_users"),
            std::vector<std::string>{"admin|1|1"});
  // The one row links the bootstrap account to its role.
  EXPECT_EQ(raw.one("SELECT count(*) FROM user_roles"), "1");
  // These tables must start empty: seeding creates no instance, session, token or audit row. The
  // table name is streamed into the failure message because the loop shares one assertion.
  for (auto t : {"instances", "user_role_scopes", "user_sessions", "api_tokens", "audit_events", "dmr_instance_configs",
                 "qelb_instance_configs"}) {
    EXPECT_EQ(raw.one(std::string("SELECT count(*) FROM ") + t), "0") << t;
  }
}

// Fills a database with ordinary rows, closes the store, and compares full dumps taken around
// another opening. Seeds and repairs run against existing content here, so one that rewrites a row
// instead of leaving it alone shows up as a difference.
TEST(Schema, SecondOpeningChangesNothing) {
  testing::TempDir dir;
  auto path = dir.file("again.db").string();
  {
    auto store = open_store(path);
    ASSERT_TRUE(store);
    // Some ordinary content, including a cleared rotation flag on a non-default password.
    auto admin = store->GetAdminUserByUsername(soon(), "admin");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(store->UpdateAdminPassword(soon(), admin->id, admin->password_hash, true));
    ASSERT_TRUE(store->CreateInstance(soon(), "ysf", "room", true, InstanceState::running));
    // The blanks around the five digits matter: a repair that trimmed or replaced such a
    // designator at opening would change the dump.
    ASSERT_TRUE(storage::YSFSettingsRows().Upsert(*store, soon(), {.instance = "room", .designator = " 01234 ", .room_name = "R",
                                                        .listen_addr = "0.0.0.0:42000"}));
  }
  RawDb raw(path);
  // Whole rows are taken, time columns included, so a row that is deleted and inserted again with
  // a new id or time is noticed too.
  auto before = dump(raw);
  ASSERT_TRUE(open_store(path));
  EXPECT_EQ(dump(raw), before);
}

// Narrows one permission of superadmin and switches another off, then reopens the store. Seeding
// must bring back the global scope for both, yet must not delete the narrower scope that an
// administrator added.
TEST(Schema, SeedRestoresTheBuiltInRoleButKeepsANarrowerScopeBesideIt) {
  testing::TempDir dir;
  auto path = dir.file("seed.db").string();
  {
    auto store = open_store(path);
    ASSERT_TRUE(store);
    // The scope value is given in capitals and expected back as "dmr", so mode scopes are compared
    // in lower case.
    ASSERT_TRUE(store->SetRolePermissionPolicy(soon(), "superadmin", "admin.instances.view", "mode", "DMR"));
    ASSERT_TRUE(store->SetRolePermissionPolicy(soon(), "superadmin", "admin.audit.view", "none", ""));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store);
  auto policies = store->ListRolePermissionPolicies(soon(), "superadmin");
  ASSERT_TRUE(policies);
  std::vector<std::string> view;
  for (const auto& p : *policies) {
    // Keeps just the two permissions changed above; the other four would add rows that say nothing
    // about this case.
    if (p.permission == "admin.instances.view" || p.permission == "admin.audit.view") {
      view.push_back(p.permission + " " + (p.enabled ? "on " : "off ") + p.scope_type + " " + p.scope_value);
    }
  }
  // The rows come sorted by permission name and not by id: by id, the instance permission would
  // precede the audit one. The instance permission appears twice, once for each scope.
  EXPECT_EQ(view, (std::vector<std::string>{"admin.audit.view on global *", "admin.instances.view on global *",
                                            "admin.instances.view on mode dmr"}));
  auto admin = store->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);
  auto grants = store->ListPermissionGrantsByUserID(soon(), admin->id);
  ASSERT_TRUE(grants);
  // Six permissions with a global scope each, plus the extra mode scope, make seven grants. A
  // grant is thus counted per scope and not per permission.
  EXPECT_EQ(grants->size(), 7u);
}

// An earlier shape of the schema: none of the columns that the column migrations add, a
// nullable designator, and rows that must survive the upgrade.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO schema_migrations (version) VALUES ('0001_bootstrap'), ('0002_admin_rbac');
CREATE TABLE instances (mode TEXT NOT NULL, instance_id TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'stopped', updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (mode, instance_id));
CREATE TABLE admin_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_login_at TIMESTAMP);
CREATE TABLE roles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, description TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE dstar_instance_configs (instance_id TEXT PRIMARY KEY, name TEXT NOT NULL, dplus_listen TEXT NOT NULL,
  dextra_listen TEXT NOT NULL, dcs_listen TEXT NOT NULL, updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE ysf_instance_configs (instance_id TEXT PRIMARY KEY, designator TEXT, room_name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '', listen_addr TEXT NOT NULL, updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE qelb_instance_configs (instance_id TEXT PRIMARY KEY, udp_listen_addr TEXT NOT NULL,
  tcp_listen_addr TEXT NOT NULL, name TEXT NOT NULL, shared_passphrase TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE dmr_instance_configs (instance_id TEXT PRIMARY KEY, listen_addr TEXT NOT NULL, name TEXT NOT NULL,
  talk_tg INTEGER NOT NULL, module_command_base INTEGER NOT NULL, unlink_command INTEGER NOT NULL,
  status_command INTEGER NOT NULL, user_control INTEGER NOT NULL DEFAULT 1, password TEXT NOT NULL,
  default_module TEXT NOT NULL DEFAULT '', updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);

INSERT INTO instances (mode, instance_id, enabled, state) VALUES ('dstar', 'XRF001', 1, 'running'),
  ('ysf', 'a', 0, 'disabled'), ('qelb', 'q1', 1, 'stopped'), ('dmr', 'd1', 1, 'bogus');
INSERT INTO dstar_instance_configs (instance_id, name, dplus_listen, dextra_listen, dcs_listen)
  VALUES ('XRF001', 'XRF001', '', '0.0.0.0:30001', '');
INSERT INTO ysf_instance_configs (instance_id, designator, room_name, listen_addr) VALUES
  ('a', '1234', 'Four', ':1'), ('b', 'ABCDE', 'Letters', ':2'), ('c', '123456', 'Six', ':3'),
  ('d', NULL, 'Null', ':4'), ('e', ' 54321 ', 'Blanks', ':5'), ('f', '54321', 'Five', ':6'), ('g', '', 'Empty', ':7');
INSERT INTO qelb_instance_configs (instance_id, udp_listen_addr, tcp_listen_addr, name, shared_passphrase)
  VALUES ('q1', '0.0.0.0:43000', '0.0.0.0:43001', 'Q ONE', 's3cr''et;');
INSERT INTO dmr_instance_configs (instance_id, listen_addr, name, talk_tg, module_command_base, unlink_command,
  status_command, user_control, password) VALUES ('d1', '0.0.0.0:62031', 'D', 9, 4000, 4000, 5000, 2, 'pw');
)sql";

// Builds a file with kOldSchema, which has eight tables and two recorded migrations, and opens it
// once through the store. Missing tables and columns must appear, old rows must stay readable, and
// designators are repaired only where needed: '1234', 'ABCDE', '123456', NULL and the empty text
// become 12345, while ' 54321 ' counts as five digits and keeps its blanks.
TEST(Schema, UpgradesAnOlderDatabaseInPlaceWithoutLosingRows) {
  testing::TempDir dir;
  auto path = dir.file("old.db").string();
  // A real hash of a password other than the default is needed, because the upgrade decides the
  // reset flag from it.
  auto operator_hash = HashPassword("operator-password-1");
  ASSERT_TRUE(operator_hash);
  {
    RawDb raw(path);
    raw.exec(kOldSchema);
    sqlite3_stmt* st = nullptr;
    // The hash is computed at run time, so it is bound as a parameter and not written into the SQL
    // text. SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), "INSERT INTO admin_users (username, password_hash) VALUES ('admin', ?1)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, operator_hash->c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // The statement must be finalized before raw goes out of scope, since SQLite does not fully
    // close a connection that still has open statements.
    sqlite3_finalize(st);
  }

  // No bootstrap variables: the account exists, so none is needed.
  test::ScopedEnv no_pw("COR_ADMIN_BOOTSTRAP_PASSWORD", std::nullopt);
  auto opened = Store::Open(soon(), "sqlite://" + path);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  RawDb raw(path);

  EXPECT_EQ(raw.one("SELECT count(*) FROM schema_migrations"), "27");
  // Eight tables existed before, so eleven were created by the opening.
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), "19");
  // ALTER TABLE appends columns at the end: the six old columns keep their places, and the added
  // ones follow in the order of their migrations. Reordering migrations would change this string.
  EXPECT_EQ(columns_of(raw, "qelb_instance_configs"),
            "instance_id,udp_listen_addr,tcp_listen_addr,name,shared_passphrase,updated_at,udp_public_endpoint,"
            "tcp_public_endpoint,tls_listen_addr,dtls_listen_addr,ws_listen_addr,ws_path,wss_listen_addr,wss_path,"
            "cert_file,key_file,tls_public_endpoint,dtls_public_endpoint,ws_public_endpoint,wss_public_endpoint");

  // Every row is still there and reads through the store.
  auto instances = store->ListInstances(soon());
  ASSERT_TRUE(instances);
  // The list is sorted by mode, so the indexes below mean dmr, dstar, qelb and ysf. Index 3 is
  // therefore the ysf row that was stored with enabled set to 0.
  ASSERT_EQ(instances->size(), 4u);
  EXPECT_EQ((*instances)[0].mode, "dmr");
  EXPECT_EQ((*instances)[0].state, InstanceState::stopped);  // "bogus" reads as stopped
  EXPECT_EQ((*instances)[1].state, InstanceState::running);
  EXPECT_FALSE((*instances)[3].enabled);

  auto dstar = storage::DStarSettingsRows().Get(*store, soon(), "XRF001");
  ASSERT_TRUE(dstar) << dstar.error().message();
  // The old table had no modules column. The added one is filled with an empty JSON list, which
  // must parse to no modules and not fail as malformed text.
  EXPECT_TRUE(dstar->modules_enabled.empty());
  EXPECT_EQ(dstar->dextra_listen, "0.0.0.0:30001");
  EXPECT_EQ(raw.one("SELECT modules_json FROM dstar_instance_configs"), "[]");

  auto qelb = storage::QELBSettingsRows().Get(*store, soon(), "q1");
  ASSERT_TRUE(qelb) << qelb.error().message();
  EXPECT_EQ(qelb->name, "Q ONE");
  // The doubled quote in the SQL script is one quote in the stored value. The quote and the
  // semicolon must come through the upgrade unchanged.
  EXPECT_EQ(qelb->shared_passphrase, "s3cr'et;");
  EXPECT_EQ(qelb->wss_path, "");

  auto dmr = storage::DMRSettingsRows().Get(*store, soon(), "d1");
  ASSERT_TRUE(dmr);
  EXPECT_TRUE(dmr->user_control);  // a stored 2 reads as true
  // A text column added by a migration reads as empty for old rows, not as an error.
  EXPECT_EQ(dmr->public_endpoint, "");

  // YSF designators that are not five digits are repaired; five digits stay exactly as stored.
  EXPECT_EQ(raw.rows("SELECT instance_id || '=' || designator FROM ysf_instance_configs ORDER BY instance_id"),
            (std::vector<std::string>{"a=12345", "b=12345", "c=12345", "d=12345", "e= 54321 ", "f=54321", "g=12345"}));

  // The account kept its password, gained the flag column (0: its password is not the
  // default) and its superadmin role.
  auto admin = store->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);
  // The old schema had neither a flag column nor a table for user roles, so the flag and the role
  // checked below come from the upgrade, while the hash must be the very one inserted above.
  EXPECT_EQ(admin->password_hash, *operator_hash);
  EXPECT_FALSE(admin->force_reset);
  EXPECT_EQ(*store->ListUserRoleNames(soon(), "admin"), std::vector<std::string>{"superadmin"});

  // A second opening of the upgraded database changes nothing.
  auto before = dump(raw);
  store.reset();
  // The bootstrap variable is still unset at this point, so this opening too must manage without
  // it.
  ASSERT_TRUE(Store::Open(soon(), "sqlite://" + path));
  EXPECT_EQ(dump(raw), before);
}

// Imitates an opening that was cut off after a column was added but before its migration was
// recorded. The next opening finds the column present and must treat that as done, not as a
// failure.
TEST(Schema, ColumnAddedButNotRecordedIsRecordedAtTheNextOpening) {
  testing::TempDir dir;
  auto path = dir.file("partial.db").string();
  ASSERT_TRUE(open_store(path));
  {
    RawDb raw(path);
    // Only the records go, the columns stay. This leaves 25 versions, and the total below shows
    // that both were written again.
    raw.exec("DELETE FROM schema_migrations WHERE version IN ('0016_qelb_tls_listen_addr', '0005_ysf_designator')");
  }
  ASSERT_TRUE(open_store(path));
  RawDb raw(path);
  EXPECT_EQ(raw.one("SELECT count(*) FROM schema_migrations"), "27");
}

// The counterpart of the test above: an existing column is tolerated, but any other failure of a
// migration must end the opening with an error.
TEST(Schema, MigrationThatFailsForAnotherReasonStopsTheOpening) {
  testing::TempDir dir;
  auto path = dir.file("broken.db").string();
  {
    RawDb raw(path);
    // A view where a table is expected: the base schema skips the name, the ALTER cannot work.
    raw.exec(std::string(kOldSchema) +
             "DROP TABLE qelb_instance_configs; CREATE VIEW qelb_instance_configs AS SELECT 1 AS instance_id;");
  }
  // kOldSchema inserts no account, so a password is supplied. Otherwise a missing bootstrap
  // password could be what stops the opening.
  test::ScopedEnv pw("COR_ADMIN_BOOTSTRAP_PASSWORD", test::kAdminPassword);
  auto store = Store::Open(soon(), "sqlite://" + path);
  ASSERT_FALSE(store);
  // Only the start of the message is fixed, because the rest depends on which migration failed and
  // on SQLite's own wording.
  EXPECT_TRUE(store.error().message().starts_with("run migration")) << store.error().message();
}

}  // namespace
}  // namespace corvanta::storage
