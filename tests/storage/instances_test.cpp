// Instance rows and the per-mode settings rows.

#include <gtest/gtest.h>

#include "storage/dmr_settings.hpp"
#include "storage/dstar_settings.hpp"
#include "storage/fixture.hpp"
#include "storage/m17_settings.hpp"
#include "storage/nxdn_settings.hpp"
#include "storage/p25_settings.hpp"
#include "storage/qelb_settings.hpp"
#include "storage/ysf_settings.hpp"

namespace corvanta::storage {
namespace {

using test::open_store;
using test::RawDb;
using test::soon;

// Texts that must pass through the store byte for byte.
const std::string kTricky = "O'Brien \"quoted\"; DROP TABLE instances; -- \xC3\xA9\xE2\x82\xAC \xF0\x9F\x93\xBB %_\\";

// Opens a new store on its own file for each test. Tests that need to see or plant column values
// open a RawDb on path_ beside it.
class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("inst.db").string();
    store_ = open_store(path_);
    ASSERT_TRUE(store_);
  }
  // Destroyed after the store, as members go in reverse order of declaration, so the database is
  // released before its directory.
  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
};

// Rows go in out of order and must come back sorted by mode, then by name in byte order, where "B"
// (0x42) comes before "a" (0x61) and "b".
TEST_F(InstancesTest, RowsListedByModeThenNameWithStatesNormalised) {
  ASSERT_TRUE(store_->CreateInstance(soon(), "ysf", "b", true, InstanceState::starting));
  ASSERT_TRUE(store_->CreateInstance(soon(), "dmr", "b", false, InstanceState::disabled));
  ASSERT_TRUE(store_->CreateInstance(soon(), "dmr", "B", true, InstanceState::stopping));
  ASSERT_TRUE(store_->CreateInstance(soon(), "dmr", "a", true, InstanceState::running));
  ASSERT_TRUE(store_->CreateInstance(soon(), "m17", kTricky, true, InstanceState::failed));
  {
    // Written past the store, whose typed interface could not produce these states. Leaving out
    // enabled also checks the column default, which reads as true.
    RawDb raw(path_);
    raw.exec("INSERT INTO instances (mode, instance_id, state) VALUES ('p25', 'x', 'RUNNING'), ('p25', 'y', ''), "
             "('p25', 'z', 'paused'), ('p25', 'w', 'running '), ('nxdn', 'n', 'stopped')");
    // Any non-zero number counts as enabled: the 7 must come back as "1" below.
    raw.exec("UPDATE instances SET enabled = 7 WHERE instance_id = 'a'");
  }
  auto list = store_->ListInstances(soon());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const auto& r : *list) {
    // Flattens a row into one text, such as "dmr/a/1/running", so that a single comparison covers
    // order and content.
    got.push_back(r.mode + "/" + r.instance + "/" + (r.enabled ? "1" : "0") + "/" + std::string(to_string(r.state)));
  }
  // The match on state names is exact: 'RUNNING', the empty text, 'paused' and 'running ' with its
  // trailing space all read as stopped.
  EXPECT_EQ(got, (std::vector<std::string>{"dmr/B/1/stopping", "dmr/a/1/running", "dmr/b/0/disabled",
                                           "m17/" + kTricky + "/1/failed", "nxdn/n/1/stopped", "p25/w/1/stopped",
                                           "p25/x/1/stopped", "p25/y/1/stopped", "p25/z/1/stopped",
                                           "ysf/b/1/starting"}));
}

TEST_F(InstancesTest, CreateTwiceFailsAndChangesOfMissingRowsSayInstanceNotFound) {
  ASSERT_TRUE(store_->CreateInstance(soon(), "dmr", "alpha", true, InstanceState::stopped));
  // The same name under another mode is no duplicate, as the unique key is the pair of mode and
  // name.
  ASSERT_TRUE(store_->CreateInstance(soon(), "ysf", "alpha", true, InstanceState::stopped));
  // Differs from the stored row in both enabled and state, yet it is refused instead of being
  // taken as an update.
  auto dup = store_->CreateInstance(soon(), "dmr", "alpha", false, InstanceState::running);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "create instance: UNIQUE constraint failed: instances.mode, instances.instance_id");

  // Three ways to miss: a name in the wrong letter case, an existing name under the wrong mode,
  // and an unknown name. All three calls have run before the loop looks at the first result.
  for (auto st : {store_->SetInstanceEnabled(soon(), "dmr", "ALPHA", false),
                  store_->SetInstanceState(soon(), "p25", "alpha", InstanceState::running),
                  store_->DeleteInstance(soon(), "dmr", "beta")}) {
    ASSERT_FALSE(st);
    // The message stands without an operation prefix, unlike the "create instance: " of the
    // duplicate above.
    EXPECT_EQ(st.error().message(), "instance not found");
    EXPECT_TRUE(st.error().is(ErrorKind::not_found));
  }

  // Setting the value already stored still finds the row.
  EXPECT_TRUE(store_->SetInstanceEnabled(soon(), "dmr", "alpha", true));
  ASSERT_TRUE(store_->SetInstanceState(soon(), "dmr", "alpha", InstanceState::failed));
  // Disabling must leave the state alone, so the row is expected to read failed and not enabled at
  // the same time.
  ASSERT_TRUE(store_->SetInstanceEnabled(soon(), "dmr", "alpha", false));
  auto list = store_->ListInstances(soon());
  ASSERT_TRUE(list);
  // front() is dmr/alpha, because dmr sorts before ysf.
  EXPECT_EQ(list->front().state, InstanceState::failed);
  EXPECT_FALSE(list->front().enabled);
  ASSERT_TRUE(store_->DeleteInstance(soon(), "dmr", "alpha"));
  // The row left is ysf/alpha; deleting by name alone would have removed it as well.
  EXPECT_EQ(store_->ListInstances(soon())->size(), 1u);
}

// Runs the same two checks over all seven settings tables, so a new mode needs a line in both
// groups.
TEST_F(InstancesTest, MissingSettingsRowIsBareNotFoundAndDeletingItSucceeds) {
  // The message is checked in full: a missing row gets no "get ... instance config: " prefix,
  // which is how it differs from a row that exists but cannot be read.
  auto expect_not_found = [](const Error& e) {
    EXPECT_TRUE(e.is(ErrorKind::not_found));
    EXPECT_EQ(e.message(), "not found");
  };
  expect_not_found(storage::DMRSettingsRows().Get(*store_, soon(), "none").error());
  expect_not_found(storage::DStarSettingsRows().Get(*store_, soon(), "none").error());
  expect_not_found(storage::M17SettingsRows().Get(*store_, soon(), "none").error());
  expect_not_found(storage::NXDNSettingsRows().Get(*store_, soon(), "none").error());
  expect_not_found(storage::P25SettingsRows().Get(*store_, soon(), "none").error());
  expect_not_found(storage::YSFSettingsRows().Get(*store_, soon(), "none").error());
  expect_not_found(storage::QELBSettingsRows().Get(*store_, soon(), "none").error());
  // Deleting is idempotent for settings rows, whereas DeleteInstance reports not_found for a
  // missing row.
  EXPECT_TRUE(storage::DMRSettingsRows().Delete(*store_, soon(), "none"));
  EXPECT_TRUE(storage::DStarSettingsRows().Delete(*store_, soon(), "none"));
  EXPECT_TRUE(storage::M17SettingsRows().Delete(*store_, soon(), "none"));
  EXPECT_TRUE(storage::NXDNSettingsRows().Delete(*store_, soon(), "none"));
  EXPECT_TRUE(storage::P25SettingsRows().Delete(*store_, soon(), "none"));
  EXPECT_TRUE(storage::YSFSettingsRows().Delete(*store_, soon(), "none"));
  EXPECT_TRUE(storage::QELBSettingsRows().Delete(*store_, soon(), "none"));
}

// Takes one row through insert, replacement, an unreadable value and removal, with the awkward
// text as its key and its password.
TEST_F(InstancesTest, DMRRoundTripAndReplacement) {
  // talk_tg holds 4294967295, the largest unsigned 32-bit value, which a signed 32-bit conversion
  // on the way in or out would turn into -1.
  DMRInstanceConfigRecord rec{.instance = kTricky,
                              .listen_addr = "0.0.0.0:62031",
                              .public_endpoint = "dmr.example.org:62031",
                              .name = "MY REFL",
                              .talk_tg = 4294967295u,
                              .module_command_base = 4000,
                              .unlink_command = 4000,
                              .status_command = 5000,
                              .user_control = false,
                              .password = kTricky,
                              .default_module = "B"};
  ASSERT_TRUE(storage::DMRSettingsRows().Upsert(*store_, soon(), rec));
  auto got = storage::DMRSettingsRows().Get(*store_, soon(), kTricky);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->instance, kTricky);
  EXPECT_EQ(got->password, kTricky);
  EXPECT_EQ(got->talk_tg, 4294967295u);
  EXPECT_FALSE(got->user_control);
  EXPECT_EQ(got->default_module, "B");
  RawDb raw(path_);
  // Looks at the column itself, so that a false value is known to be stored as 0 and not merely
  // read back as false.
  EXPECT_EQ(raw.one("SELECT user_control FROM dmr_instance_configs"), "0");

  // Both changed fields go back under the same instance name; the count below proves that the row
  // was replaced and not added a second time.
  rec.user_control = true;
  rec.talk_tg = 9;
  ASSERT_TRUE(storage::DMRSettingsRows().Upsert(*store_, soon(), rec));
  got = storage::DMRSettingsRows().Get(*store_, soon(), kTricky);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->talk_tg, 9u);
  EXPECT_TRUE(got->user_control);
  EXPECT_EQ(raw.one("SELECT count(*) FROM dmr_instance_configs"), "1");

  // A stored value outside the field's range fails the read.
  raw.exec("UPDATE dmr_instance_configs SET talk_tg = -1");
  // -1 has to be reported as an error. A plain cast to the unsigned field would silently give
  // 4294967295, which is a valid value above.
  auto bad = storage::DMRSettingsRows().Get(*store_, soon(), kTricky);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get dmr instance config: ")) << bad.error().message();

  // Deleting works although the row can no longer be read. The not_found that follows, in place of
  // the range error, shows that the row is gone.
  ASSERT_TRUE(storage::DMRSettingsRows().Delete(*store_, soon(), kTricky));
  EXPECT_TRUE(storage::DMRSettingsRows().Get(*store_, soon(), kTricky).error().is(ErrorKind::not_found));
}

TEST_F(InstancesTest, DStarKeepsModuleOrderAndColumnsItDoesNotWrite) {
  // The modules are deliberately unsorted, and the last one holds a non-ASCII letter and a quote
  // to exercise the JSON encoding.
  DStarInstanceConfigRecord rec{.instance = "XRF001",
                                .reflector_designator = "XRF001",
                                .dextra_listen = "0.0.0.0:30001",
                                .dextra_public_endpoint = "x.example:30001",
                                .modules_enabled = {"C", "A", "B", "\xC3\xA9\""}};
  auto first = storage::DStarSettingsRows().Upsert(*store_, soon(), rec);
  ASSERT_TRUE(first) << first.error().message();
  RawDb raw(path_);
  // The two trailing bars enclose empty texts. In SQL, joining a NULL makes the whole result NULL,
  // so this also shows that both unwritten columns are empty and not null.
  EXPECT_EQ(raw.one("SELECT modules_json || '|' || dplus_listen || '|' || dcs_listen FROM dstar_instance_configs"),
            "[\"C\",\"A\",\"B\",\"\xC3\xA9\\\"\"]||");
  // Plants a value in a column that the upsert does not write. An upsert that deleted and
  // reinserted the row would lose it.
  raw.exec("UPDATE dstar_instance_configs SET dplus_public_endpoint = 'kept.example'");

  rec.modules_enabled = {};
  // An empty list must overwrite the four modules stored before and not be taken as "no change".
  ASSERT_TRUE(storage::DStarSettingsRows().Upsert(*store_, soon(), rec));
  auto got = storage::DStarSettingsRows().Get(*store_, soon(), "XRF001");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->modules_enabled.empty());
  EXPECT_EQ(got->dextra_public_endpoint, "x.example:30001");
  EXPECT_EQ(raw.one("SELECT dplus_public_endpoint FROM dstar_instance_configs"), "kept.example");

  // Fills the list again after it was empty, and checks that the order C, A, B survives reading as
  // well as writing.
  rec.modules_enabled = {"C", "A", "B"};
  ASSERT_TRUE(storage::DStarSettingsRows().Upsert(*store_, soon(), rec));
  EXPECT_EQ(storage::DStarSettingsRows().Get(*store_, soon(), "XRF001")->modules_enabled,
            (std::vector<std::string>{"C", "A", "B"}));

  // The JSON literal null reads as an empty list; text that is no array of strings fails.
  raw.exec("UPDATE dstar_instance_configs SET modules_json = 'null'");
  EXPECT_TRUE(storage::DStarSettingsRows().Get(*store_, soon(), "XRF001")->modules_enabled.empty());
  // In turn: no JSON at all, an object instead of an array, an array holding a number, and an
  // array that is never closed.
  for (auto bad : {"", "{}", "[1]", "[\"A\""}) {
    sqlite3_stmt* st = nullptr;
    // The text is bound as a parameter, so the quotes in the samples need no escaping for SQL.
    sqlite3_prepare_v2(raw.handle(), "UPDATE dstar_instance_configs SET modules_json = ?1", -1, &st, nullptr);
    // Length -1 makes SQLite read up to the terminating zero, and SQLITE_TRANSIENT makes it take
    // its own copy.
    sqlite3_bind_text(st, 1, bad, -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // Finalized before the store reads the row, so the statement is released even if an assertion
    // below ends the test.
    sqlite3_finalize(st);
    auto r = storage::DStarSettingsRows().Get(*store_, soon(), "XRF001");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("decode dstar modules: ")) << r.error().message();
  }
}

// Besides the round trip, this pins down that instance names are compared with regard to letter
// case.
TEST_F(InstancesTest, M17RoundTrip) {
  M17InstanceConfigRecord rec{.instance = "m17-abc", .reflector_designator = "M17-ABC", .listen_port = 17000,
                              .public_endpoint = "m17.example:17000", .modules_enabled = {"A", "Z"}};
  ASSERT_TRUE(storage::M17SettingsRows().Upsert(*store_, soon(), rec));
  auto got = storage::M17SettingsRows().Get(*store_, soon(), "m17-abc");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->reflector_designator, "M17-ABC");
  EXPECT_EQ(got->listen_port, 17000);
  EXPECT_EQ(got->public_endpoint, "m17.example:17000");
  EXPECT_EQ(got->modules_enabled, (std::vector<std::string>{"A", "Z"}));
  // Names that differ only in letter case are separate rows.
  rec.instance = "M17-ABC";
  // A different port tells the two rows apart: had the second upsert hit the first row, m17-abc
  // would read 17001.
  rec.listen_port = 17001;
  ASSERT_TRUE(storage::M17SettingsRows().Upsert(*store_, soon(), rec));
  EXPECT_EQ(storage::M17SettingsRows().Get(*store_, soon(), "m17-abc")->listen_port, 17000);
  EXPECT_EQ(storage::M17SettingsRows().Get(*store_, soon(), "M17-ABC")->listen_port, 17001);
}

TEST_F(InstancesTest, NXDNAndP25RoundTripAndRangeCheck) {
  // 65535 is the highest talkgroup that must be accepted; the raw update further down stores
  // 65536, one more, and the read has to fail.
  ASSERT_TRUE(storage::NXDNSettingsRows().Upsert(*store_, soon(), {.instance = "n1", .talkgroup = 65535, .listen_addr = "0.0.0.0:41400", .public_endpoint = "n:1"}));
  ASSERT_TRUE(storage::P25SettingsRows().Upsert(*store_, soon(), {.instance = "p1", .talkgroup = 10200, .listen_addr = "0.0.0.0:41000", .public_endpoint = kTricky}));
  auto n = storage::NXDNSettingsRows().Get(*store_, soon(), "n1");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->instance, "n1");
  EXPECT_EQ(n->talkgroup, 65535);
  EXPECT_EQ(n->listen_addr, "0.0.0.0:41400");
  EXPECT_EQ(n->public_endpoint, "n:1");
  auto p = storage::P25SettingsRows().Get(*store_, soon(), "p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->talkgroup, 10200);
  EXPECT_EQ(p->public_endpoint, kTricky);

  RawDb raw(path_);
  // Goes past the store, since the check under test is the one made on reading.
  raw.exec("UPDATE nxdn_instance_configs SET talkgroup = 65536");
  auto bad = storage::NXDNSettingsRows().Get(*store_, soon(), "n1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get nxdn instance config: ")) << bad.error().message();
  // The P25 row is removed while the NXDN row is still out of range; the two modes keep separate
  // tables.
  ASSERT_TRUE(storage::P25SettingsRows().Delete(*store_, soon(), "p1"));
  EXPECT_TRUE(storage::P25SettingsRows().Get(*store_, soon(), "p1").error().is(ErrorKind::not_found));
}

TEST_F(InstancesTest, YSFRoundTrip) {
  // The line break in the description must come back unchanged, as must the quotes and multi-byte
  // characters of the room name.
  YSFInstanceConfigRecord rec{.instance = "ysf1", .designator = "54321", .room_name = kTricky,
                              .description = "line1\nline2", .listen_addr = "0.0.0.0:42000",
                              .public_endpoint = "y:42000"};
  ASSERT_TRUE(storage::YSFSettingsRows().Upsert(*store_, soon(), rec));
  auto got = storage::YSFSettingsRows().Get(*store_, soon(), "ysf1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->designator, "54321");
  EXPECT_EQ(got->room_name, kTricky);
  EXPECT_EQ(got->description, "line1\nline2");
  EXPECT_EQ(got->listen_addr, "0.0.0.0:42000");
  EXPECT_EQ(got->public_endpoint, "y:42000");
}

// Fills 18 text fields with different values, so that two columns swapped in the write or the read
// are noticed.
TEST_F(InstancesTest, QELBRoundTripOfEveryField) {
  QELBInstanceConfigRecord rec;
  // Position links this list to the one built from the result below. A new field has to be added
  // to both at the same place, or the comparison pairs the wrong members.
  std::vector<std::string*> fields = {
      &rec.udp_listen_addr,     &rec.tcp_listen_addr,     &rec.tls_listen_addr,    &rec.dtls_listen_addr,
      &rec.ws_listen_addr,      &rec.ws_path,             &rec.wss_listen_addr,    &rec.wss_path,
      &rec.cert_file,           &rec.key_file,            &rec.udp_public_endpoint, &rec.tcp_public_endpoint,
      &rec.tls_public_endpoint, &rec.dtls_public_endpoint, &rec.ws_public_endpoint, &rec.wss_public_endpoint,
      &rec.name,                &rec.shared_passphrase};
  // Field 0 gets "v0-" and field 17 "v17-", each followed by the awkward text. With equal values a
  // mix-up of two columns would pass.
  for (std::size_t i = 0; i < fields.size(); ++i) *fields[i] = "v" + std::to_string(i) + "-" + kTricky;
  // The key is set apart from the list because the row is looked up by it.
  rec.instance = "q";
  ASSERT_TRUE(storage::QELBSettingsRows().Upsert(*store_, soon(), rec));
  auto got = storage::QELBSettingsRows().Get(*store_, soon(), "q");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string*> back = {
      &got->udp_listen_addr,     &got->tcp_listen_addr,     &got->tls_listen_addr,    &got->dtls_listen_addr,
      &got->ws_listen_addr,      &got->ws_path,             &got->wss_listen_addr,    &got->wss_path,
      &got->cert_file,           &got->key_file,            &got->udp_public_endpoint, &got->tcp_public_endpoint,
      &got->tls_public_endpoint, &got->dtls_public_endpoint, &got->ws_public_endpoint, &got->wss_public_endpoint,
      &got->name,                &got->shared_passphrase};
  // The index is printed on a failure and leads back to the field's position in the lists.
  for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(*back[i], *fields[i]) << i;
  EXPECT_EQ(got->instance, "q");
  // Settings rows are not tied to instance rows.
  RawDb raw(path_);
  // Storing settings must not create an instance row as a side effect.
  EXPECT_EQ(raw.one("SELECT count(*) FROM instances"), "0");
}

TEST_F(InstancesTest, UpsertStampsUpdatedAt) {
  ASSERT_TRUE(storage::YSFSettingsRows().Upsert(*store_, soon(), {.instance = "y", .room_name = "r", .listen_addr = "a"}));
  RawDb raw(path_);
  // Moves the stamp far into the past. Two upserts in quick succession could carry the same time,
  // and the comparison below would then prove nothing.
  raw.exec("UPDATE ysf_instance_configs SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(storage::YSFSettingsRows().Upsert(*store_, soon(), {.instance = "y", .room_name = "r2", .listen_addr = "a"}));
  EXPECT_NE(raw.one("SELECT updated_at FROM ysf_instance_configs"), "2000-01-01 00:00:00");
}

}  // namespace
}  // namespace corvanta::storage
