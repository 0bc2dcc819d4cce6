// Instance rows and the seven per-mode settings tables.

#include <nlohmann/json.hpp>

#include <variant>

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
using internal::scan_unsigned;

namespace {

// One column of a settings write: a fixed column name and its value.
struct ColumnValue {
  const char* column;
  std::variant<std::string_view, std::int64_t> value;
};

// Inserts the row of `instance`, or on a conflict of instance_id updates exactly the given
// columns; columns the mode does not write keep what they hold. Table and column names are
// the store's own constants; the name and every value are bound.
Status upsert_instance_config_row(Connection& conn, const char* table, std::string_view mode,
                                  std::string_view instance, std::initializer_list<ColumnValue> columns) {
  std::string sql = std::string("INSERT INTO ") + table + " (instance_id";
  for (const auto& c : columns) sql.append(", ").append(c.column);
  sql += ", updated_at) VALUES (?1";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += ", ?" + std::to_string(i + 2);
  sql += ", CURRENT_TIMESTAMP) ON CONFLICT(instance_id) DO UPDATE SET ";
  for (const auto& c : columns) sql.append(c.column).append(" = excluded.").append(c.column).append(", ");
  sql += "updated_at = CURRENT_TIMESTAMP";

  auto r = run_statement(conn, "upsert " + std::string(mode) + " instance config", sql, [&](Statement& st) {
    st.bind_text(1, instance);
    int index = 2;
    for (const auto& c : columns) {
      if (const auto* s = std::get_if<std::string_view>(&c.value)) {
        st.bind_text(index, *s);
      } else {
        st.bind_int(index, std::get<std::int64_t>(c.value));
      }
      ++index;
    }
  });
  if (!r) return fail(r.error());
  return {};
}

Status delete_instance_config(Connection& conn, const char* table, std::string_view mode, std::string_view instance) {
  auto r = run_statement(conn, "delete " + std::string(mode) + " instance config",
                         std::string("DELETE FROM ") + table + " WHERE instance_id = ?1",
                         [&](Statement& st) { st.bind_text(1, instance); });
  if (!r) return fail(r.error());
  return {};
}

// Runs the read of one settings row: not_found bare when there is none, every other failure
// (conversion included) wrapped as "get <mode> instance config".
template <class Record, class Scan>
Result<Record> get_instance_config(Connection& conn, std::string_view sql, std::string_view mode,
                                   std::string_view instance, Scan&& scan) {
  auto wrapped = [&](const Error& e) { return fail(e.wrap("get " + std::string(mode) + " instance config")); };
  auto st = conn.prepare(sql);
  if (!st) return wrapped(st.error());
  st->bind_text(1, instance);
  auto row = st->step();
  if (!row) return wrapped(row.error());
  if (!*row) return fail(Error::not_found());
  Record rec;
  if (auto s = scan(*st, rec); !s) return wrapped(s.error());
  return rec;
}

Result<std::string> encode_modules(const std::vector<std::string>& modules) {
  try {
    return nlohmann::json(modules).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// A JSON array of strings; the literal null is an empty list.
Result<std::vector<std::string>> decode_modules(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    std::vector<std::string> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return fail("modules_json is not a JSON array");
    for (const auto& item : j) {
      if (!item.is_string()) return fail("modules_json holds a value that is not a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The outcome of a statement on one instance row: no row changed means no such instance.
Status instance_changed(const Result<std::int64_t>& changed) {
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail("instance not found");
  return {};
}

}  // namespace

// ---- instance rows ---------------------------------------------------------------------------

Result<std::vector<InstanceRecord>> Store::ListInstances(const Deadline& deadline) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("list instances"));
  auto st = (*lease)->prepare("SELECT mode, instance_id, enabled, state FROM instances ORDER BY mode, instance_id");
  if (!st) return fail(st.error().wrap("list instances"));
  std::vector<InstanceRecord> out;
  auto done = for_each_row(*st, {"list instances", "scan instance row", "iterate instances"}, [&](const Statement& s) -> Status {
    InstanceRecord rec;
    auto mode = scan_text(s, 0);
    auto name = scan_text(s, 1);
    auto enabled = scan_bool(s, 2);
    auto state = scan_text(s, 3);
    if (!mode) return fail(mode.error());
    if (!name) return fail(name.error());
    if (!enabled) return fail(enabled.error());
    if (!state) return fail(state.error());
    rec.mode = std::move(*mode);
    rec.instance = std::move(*name);
    rec.enabled = *enabled;
    rec.state = ParseInstanceState(*state);
    out.push_back(std::move(rec));
    return {};
  });
  if (!done) return fail(done.error());
  return out;
}

Status Store::CreateInstance(const Deadline& deadline, std::string_view mode, std::string_view instance, bool enabled,
                             InstanceState state) {
  auto r = run_leased(*pool_, deadline, "create instance",
                      "INSERT INTO instances (mode, instance_id, enabled, state) VALUES (?1, ?2, ?3, ?4)",
                      [&](Statement& st) {
                        st.bind_text(1, mode).bind_text(2, instance).bind_int(3, enabled ? 1 : 0).bind_text(
                            4, to_string(state));
                      });
  if (!r) return fail(r.error());
  return {};
}

Status Store::SetInstanceEnabled(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                 bool enabled) {
  return instance_changed(run_leased(
      *pool_, deadline, "set instance enabled",
      "UPDATE instances SET enabled = ?3, updated_at = CURRENT_TIMESTAMP WHERE mode = ?1 AND instance_id = ?2",
      [&](Statement& st) { st.bind_text(1, mode).bind_text(2, instance).bind_int(3, enabled ? 1 : 0); }));
}

Status Store::SetInstanceState(const Deadline& deadline, std::string_view mode, std::string_view instance,
                               InstanceState state) {
  return instance_changed(run_leased(
      *pool_, deadline, "set instance state",
      "UPDATE instances SET state = ?3, updated_at = CURRENT_TIMESTAMP WHERE mode = ?1 AND instance_id = ?2",
      [&](Statement& st) { st.bind_text(1, mode).bind_text(2, instance).bind_text(3, to_string(state)); }));
}

Status Store::DeleteInstance(const Deadline& deadline, std::string_view mode, std::string_view instance) {
  return instance_changed(run_leased(*pool_, deadline, "delete instance",
                                    "DELETE FROM instances WHERE mode = ?1 AND instance_id = ?2",
                                    [&](Statement& st) { st.bind_text(1, mode).bind_text(2, instance); }));
}

// ---- DMR --------------------------------------------------------------------------------------

Result<DMRInstanceConfigRecord> Store::GetDMRInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get dmr instance config"));
  return get_instance_config<DMRInstanceConfigRecord>(
      **lease,
      "SELECT instance_id, listen_addr, public_endpoint, name, talk_tg, module_command_base, unlink_command, "
      "status_command, user_control, password, default_module FROM dmr_instance_configs WHERE instance_id = ?1",
      "dmr", instance, [](const Statement& s, DMRInstanceConfigRecord& r) -> Status {
        auto a = scan_text(s, 0), b = scan_text(s, 1), c = scan_text(s, 2), d = scan_text(s, 3);
        auto tg = scan_unsigned<std::uint32_t>(s, 4), base = scan_unsigned<std::uint32_t>(s, 5);
        auto unlink = scan_unsigned<std::uint32_t>(s, 6), status = scan_unsigned<std::uint32_t>(s, 7);
        auto uc = scan_bool(s, 8);
        auto pw = scan_text(s, 9), dm = scan_text(s, 10);
        for (const Error* e : {a ? nullptr : &a.error(), b ? nullptr : &b.error(), c ? nullptr : &c.error(),
                               d ? nullptr : &d.error(), tg ? nullptr : &tg.error(), base ? nullptr : &base.error(),
                               unlink ? nullptr : &unlink.error(), status ? nullptr : &status.error(),
                               uc ? nullptr : &uc.error(), pw ? nullptr : &pw.error(), dm ? nullptr : &dm.error()}) {
          if (e != nullptr) return fail(*e);
        }
        r.instance = std::move(*a);
        r.listen_addr = std::move(*b);
        r.public_endpoint = std::move(*c);
        r.name = std::move(*d);
        r.talk_tg = *tg;
        r.module_command_base = *base;
        r.unlink_command = *unlink;
        r.status_command = *status;
        r.user_control = *uc;
        r.password = std::move(*pw);
        r.default_module = std::move(*dm);
        return {};
      });
}

Status Store::UpsertDMRInstanceConfig(const Deadline& deadline, const DMRInstanceConfigRecord& r) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("upsert dmr instance config"));
  return upsert_instance_config_row(**lease, "dmr_instance_configs", "dmr", r.instance,
                                    {{"listen_addr", r.listen_addr},
                                     {"public_endpoint", r.public_endpoint},
                                     {"name", r.name},
                                     {"talk_tg", std::int64_t{r.talk_tg}},
                                     {"module_command_base", std::int64_t{r.module_command_base}},
                                     {"unlink_command", std::int64_t{r.unlink_command}},
                                     {"status_command", std::int64_t{r.status_command}},
                                     {"user_control", std::int64_t{r.user_control ? 1 : 0}},
                                     {"password", r.password},
                                     {"default_module", r.default_module}});
}

Status Store::DeleteDMRInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("delete dmr instance config"));
  return delete_instance_config(**lease, "dmr_instance_configs", "dmr", instance);
}

// ---- D-STAR -----------------------------------------------------------------------------------

Result<DStarInstanceConfigRecord> Store::GetDStarInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get dstar instance config"));
  std::string modules_text;
  auto rec = get_instance_config<DStarInstanceConfigRecord>(
      **lease,
      "SELECT instance_id, name, dextra_listen, dextra_public_endpoint, modules_json "
      "FROM dstar_instance_configs WHERE instance_id = ?1",
      "dstar", instance, [&](const Statement& s, DStarInstanceConfigRecord& r) -> Status {
        auto a = scan_text(s, 0), b = scan_text(s, 1), c = scan_text(s, 2), d = scan_text(s, 3), m = scan_text(s, 4);
        for (const Error* e : {a ? nullptr : &a.error(), b ? nullptr : &b.error(), c ? nullptr : &c.error(),
                               d ? nullptr : &d.error(), m ? nullptr : &m.error()}) {
          if (e != nullptr) return fail(*e);
        }
        r.instance = std::move(*a);
        r.reflector_designator = std::move(*b);
        r.dextra_listen = std::move(*c);
        r.dextra_public_endpoint = std::move(*d);
        modules_text = std::move(*m);
        return {};
      });
  if (!rec) return rec;
  auto modules = decode_modules(modules_text);
  if (!modules) return fail(modules.error().wrap("decode dstar modules"));
  rec->modules_enabled = std::move(*modules);
  return rec;
}

Status Store::UpsertDStarInstanceConfig(const Deadline& deadline, const DStarInstanceConfigRecord& r) {
  auto modules = encode_modules(r.modules_enabled);
  if (!modules) return fail(modules.error().wrap("encode dstar modules"));
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("upsert dstar instance config"));
  // dplus_listen and dcs_listen are required columns that no current field fills.
  return upsert_instance_config_row(**lease, "dstar_instance_configs", "dstar", r.instance,
                                    {{"name", r.reflector_designator},
                                     {"dplus_listen", std::string_view()},
                                     {"dextra_listen", r.dextra_listen},
                                     {"dcs_listen", std::string_view()},
                                     {"dextra_public_endpoint", r.dextra_public_endpoint},
                                     {"modules_json", std::string_view(*modules)}});
}

Status Store::DeleteDStarInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("delete dstar instance config"));
  return delete_instance_config(**lease, "dstar_instance_configs", "dstar", instance);
}

// ---- M17 --------------------------------------------------------------------------------------

Result<M17InstanceConfigRecord> Store::GetM17InstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get m17 instance config"));
  std::string modules_text;
  auto rec = get_instance_config<M17InstanceConfigRecord>(
      **lease,
      "SELECT instance_id, reflector_designator, listen_port, public_endpoint, modules_json "
      "FROM m17_instance_configs WHERE instance_id = ?1",
      "m17", instance, [&](const Statement& s, M17InstanceConfigRecord& r) -> Status {
        auto a = scan_text(s, 0), b = scan_text(s, 1);
        auto port = scan_int(s, 2);
        auto d = scan_text(s, 3), m = scan_text(s, 4);
        for (const Error* e : {a ? nullptr : &a.error(), b ? nullptr : &b.error(), port ? nullptr : &port.error(),
                               d ? nullptr : &d.error(), m ? nullptr : &m.error()}) {
          if (e != nullptr) return fail(*e);
        }
        r.instance = std::move(*a);
        r.reflector_designator = std::move(*b);
        r.listen_port = *port;
        r.public_endpoint = std::move(*d);
        modules_text = std::move(*m);
        return {};
      });
  if (!rec) return rec;
  auto modules = decode_modules(modules_text);
  if (!modules) return fail(modules.error().wrap("decode m17 modules"));
  rec->modules_enabled = std::move(*modules);
  return rec;
}

Status Store::UpsertM17InstanceConfig(const Deadline& deadline, const M17InstanceConfigRecord& r) {
  auto modules = encode_modules(r.modules_enabled);
  if (!modules) return fail(modules.error().wrap("encode m17 modules"));
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("upsert m17 instance config"));
  return upsert_instance_config_row(**lease, "m17_instance_configs", "m17", r.instance,
                                    {{"reflector_designator", r.reflector_designator},
                                     {"listen_port", r.listen_port},
                                     {"public_endpoint", r.public_endpoint},
                                     {"modules_json", std::string_view(*modules)}});
}

Status Store::DeleteM17InstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("delete m17 instance config"));
  return delete_instance_config(**lease, "m17_instance_configs", "m17", instance);
}

// ---- NXDN and P25 (same columns) --------------------------------------------------------------

namespace {

template <class Record>
Result<Record> get_talkgroup_config(Connection& conn, const char* sql, std::string_view mode,
                                    std::string_view instance) {
  return get_instance_config<Record>(conn, sql, mode, instance, [&](const Statement& s, Record& r) -> Status {
    auto tg = scan_unsigned<std::uint16_t>(s, 0);
    auto a = scan_text(s, 1), b = scan_text(s, 2);
    for (const Error* e : {tg ? nullptr : &tg.error(), a ? nullptr : &a.error(), b ? nullptr : &b.error()}) {
      if (e != nullptr) return fail(*e);
    }
    r.instance = std::string(instance);
    r.talkgroup = *tg;
    r.listen_addr = std::move(*a);
    r.public_endpoint = std::move(*b);
    return {};
  });
}

}  // namespace

Result<NXDNInstanceConfigRecord> Store::GetNXDNInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get nxdn instance config"));
  return get_talkgroup_config<NXDNInstanceConfigRecord>(
      **lease, "SELECT talkgroup, listen_addr, public_endpoint FROM nxdn_instance_configs WHERE instance_id = ?1",
      "nxdn", instance);
}

Status Store::UpsertNXDNInstanceConfig(const Deadline& deadline, const NXDNInstanceConfigRecord& r) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("upsert nxdn instance config"));
  return upsert_instance_config_row(**lease, "nxdn_instance_configs", "nxdn", r.instance,
                                    {{"talkgroup", std::int64_t{r.talkgroup}},
                                     {"listen_addr", r.listen_addr},
                                     {"public_endpoint", r.public_endpoint}});
}

Status Store::DeleteNXDNInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("delete nxdn instance config"));
  return delete_instance_config(**lease, "nxdn_instance_configs", "nxdn", instance);
}

Result<P25InstanceConfigRecord> Store::GetP25InstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get p25 instance config"));
  return get_talkgroup_config<P25InstanceConfigRecord>(
      **lease, "SELECT talkgroup, listen_addr, public_endpoint FROM p25_instance_configs WHERE instance_id = ?1",
      "p25", instance);
}

Status Store::UpsertP25InstanceConfig(const Deadline& deadline, const P25InstanceConfigRecord& r) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("upsert p25 instance config"));
  return upsert_instance_config_row(**lease, "p25_instance_configs", "p25", r.instance,
                                    {{"talkgroup", std::int64_t{r.talkgroup}},
                                     {"listen_addr", r.listen_addr},
                                     {"public_endpoint", r.public_endpoint}});
}

Status Store::DeleteP25InstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("delete p25 instance config"));
  return delete_instance_config(**lease, "p25_instance_configs", "p25", instance);
}

// ---- YSF --------------------------------------------------------------------------------------

Result<YSFInstanceConfigRecord> Store::GetYSFInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get ysf instance config"));
  return get_instance_config<YSFInstanceConfigRecord>(
      **lease,
      "SELECT instance_id, designator, room_name, description, listen_addr, public_endpoint "
      "FROM ysf_instance_configs WHERE instance_id = ?1",
      "ysf", instance, [](const Statement& s, YSFInstanceConfigRecord& r) -> Status {
        std::string* fields[] = {&r.instance, &r.designator, &r.room_name, &r.description, &r.listen_addr,
                                 &r.public_endpoint};
        for (int i = 0; i < 6; ++i) {
          auto v = scan_text(s, i);
          if (!v) return fail(v.error());
          *fields[i] = std::move(*v);
        }
        return {};
      });
}

Status Store::UpsertYSFInstanceConfig(const Deadline& deadline, const YSFInstanceConfigRecord& r) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("upsert ysf instance config"));
  return upsert_instance_config_row(**lease, "ysf_instance_configs", "ysf", r.instance,
                                    {{"designator", r.designator},
                                     {"room_name", r.room_name},
                                     {"description", r.description},
                                     {"listen_addr", r.listen_addr},
                                     {"public_endpoint", r.public_endpoint}});
}

Status Store::DeleteYSFInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("delete ysf instance config"));
  return delete_instance_config(**lease, "ysf_instance_configs", "ysf", instance);
}

// ---- QELB -------------------------------------------------------------------------------------

Result<QELBInstanceConfigRecord> Store::GetQELBInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("get qelb instance config"));
  return get_instance_config<QELBInstanceConfigRecord>(
      **lease,
      "SELECT instance_id, udp_listen_addr, tcp_listen_addr, tls_listen_addr, dtls_listen_addr, ws_listen_addr, "
      "ws_path, wss_listen_addr, wss_path, cert_file, key_file, udp_public_endpoint, tcp_public_endpoint, "
      "tls_public_endpoint, dtls_public_endpoint, ws_public_endpoint, wss_public_endpoint, name, shared_passphrase "
      "FROM qelb_instance_configs WHERE instance_id = ?1",
      "qelb", instance, [](const Statement& s, QELBInstanceConfigRecord& r) -> Status {
        std::string* fields[] = {&r.instance,           &r.udp_listen_addr,     &r.tcp_listen_addr,
                                 &r.tls_listen_addr,    &r.dtls_listen_addr,    &r.ws_listen_addr,
                                 &r.ws_path,            &r.wss_listen_addr,     &r.wss_path,
                                 &r.cert_file,          &r.key_file,            &r.udp_public_endpoint,
                                 &r.tcp_public_endpoint, &r.tls_public_endpoint, &r.dtls_public_endpoint,
                                 &r.ws_public_endpoint, &r.wss_public_endpoint, &r.name,
                                 &r.shared_passphrase};
        for (int i = 0; i < 19; ++i) {
          auto v = scan_text(s, i);
          if (!v) return fail(v.error());
          *fields[i] = std::move(*v);
        }
        return {};
      });
}

Status Store::UpsertQELBInstanceConfig(const Deadline& deadline, const QELBInstanceConfigRecord& r) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("upsert qelb instance config"));
  return upsert_instance_config_row(**lease, "qelb_instance_configs", "qelb", r.instance,
                                    {{"udp_listen_addr", r.udp_listen_addr},
                                     {"tcp_listen_addr", r.tcp_listen_addr},
                                     {"tls_listen_addr", r.tls_listen_addr},
                                     {"dtls_listen_addr", r.dtls_listen_addr},
                                     {"ws_listen_addr", r.ws_listen_addr},
                                     {"ws_path", r.ws_path},
                                     {"wss_listen_addr", r.wss_listen_addr},
                                     {"wss_path", r.wss_path},
                                     {"cert_file", r.cert_file},
                                     {"key_file", r.key_file},
                                     {"udp_public_endpoint", r.udp_public_endpoint},
                                     {"tcp_public_endpoint", r.tcp_public_endpoint},
                                     {"tls_public_endpoint", r.tls_public_endpoint},
                                     {"dtls_public_endpoint", r.dtls_public_endpoint},
                                     {"ws_public_endpoint", r.ws_public_endpoint},
                                     {"wss_public_endpoint", r.wss_public_endpoint},
                                     {"name", r.name},
                                     {"shared_passphrase", r.shared_passphrase}});
}

Status Store::DeleteQELBInstanceConfig(const Deadline& deadline, std::string_view instance) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("delete qelb instance config"));
  return delete_instance_config(**lease, "qelb_instance_configs", "qelb", instance);
}

}  // namespace corvanta::storage
