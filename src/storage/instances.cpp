// The instance rows.

#include "storage/pool.hpp"
#include "storage/store.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage {

using internal::list_leased;
using internal::no_params;
using internal::run_leased;
using internal::run_statement;
using internal::scan_columns;

namespace {

// The outcome of a statement on one instance row: no row changed means no such instance.
Status instance_changed(const Result<std::int64_t>& changed) {
  // The error is passed on first, since the count may be read only when the statement succeeded.
  if (!changed) return fail(changed.error());
  // SQLite counts the rows an UPDATE matches, even when the new value equals the old one.
  // Disabling an instance that is already disabled therefore gives 1 and succeeds; 0 means that no
  // row has this mode and instance.
  if (*changed == 0) return fail("instance not found", ErrorKind::not_found);
  return {};
}

// Takes a bare connection so that both CreateInstance overloads can share it, one with a pooled
// connection and the other with that of an open transaction.
Status insert_instance(Connection& conn, std::string_view mode, std::string_view instance, bool enabled,
                       InstanceState state) {
  auto r = run_statement(conn, "create instance",
                         "INSERT INTO instances (mode, instance_id, enabled, state) VALUES (?1, ?2, ?3, ?4)",
                         [&](Statement& st) {
                           st.bind_text(1, mode).bind_text(2, instance).bind_int(3, enabled ? 1 : 0).bind_text(
                               4, to_string(state));
                         });
  // The row count is not needed: an INSERT of one VALUES row either adds it or fails, so there is
  // no not_found case here.
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// ---- instance rows ---------------------------------------------------------------------------

Result<std::vector<InstanceRecord>> Store::ListInstances(const Deadline& deadline) {
  // Rows come back sorted by mode, then by instance, so dmr/b precedes m17/a.
  return list_leased<InstanceRecord>(
      *pool_, deadline, "SELECT mode, instance_id, enabled, state FROM instances ORDER BY mode, instance_id",
      {"list instances", "scan instance row", "iterate instances"}, no_params,
      [](const Statement& s, InstanceRecord& rec) -> Status {
        std::string state;
        // Columns are read by position from 0, so the argument order must match the SELECT list.
        // State is stored as text and goes through a local string before it is parsed into the
        // enum.
        if (auto ok = scan_columns(s, 0, rec.mode, rec.instance, rec.enabled, state); !ok) return ok;
        rec.state = ParseInstanceState(state);
        return {};
      });
}

Status Store::CreateInstance(const Deadline& deadline, std::string_view mode, std::string_view instance, bool enabled,
                             InstanceState state) {
  // The lease is held until the function returns, which keeps the connection reserved while the
  // insert runs.
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("create instance"));
  return insert_instance(**lease, mode, instance, enabled, state);
}

// Writes on the transaction's own connection, so the row is kept or rolled back together with the
// caller's other changes. There is no deadline because no connection has to be acquired from the
// pool.
Status Store::CreateInstance(Tx& tx, std::string_view mode, std::string_view instance, bool enabled,
                             InstanceState state) {
  return insert_instance(tx.conn_, mode, instance, enabled, state);
}

Status Store::SetInstanceEnabled(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                 bool enabled) {
  // The numbered parameters let the key stay at 1 and 2 although ?3 comes first in the SQL text.
  return instance_changed(run_leased(
      *pool_, deadline, "set instance enabled",
      "UPDATE instances SET enabled = ?3, updated_at = CURRENT_TIMESTAMP WHERE mode = ?1 AND instance_id = ?2",
      [&](Statement& st) { st.bind_text(1, mode).bind_text(2, instance).bind_int(3, enabled ? 1 : 0); }));
}

// Changes the state column and the timestamp but leaves enabled as it was; the two are set
// independently.
Status Store::SetInstanceState(const Deadline& deadline, std::string_view mode, std::string_view instance,
                               InstanceState state) {
  return instance_changed(run_leased(
      *pool_, deadline, "set instance state",
      "UPDATE instances SET state = ?3, updated_at = CURRENT_TIMESTAMP WHERE mode = ?1 AND instance_id = ?2",
      [&](Statement& st) { st.bind_text(1, mode).bind_text(2, instance).bind_text(3, to_string(state)); }));
}

// Deleting the same instance a second time matches no row and so returns not_found.
Status Store::DeleteInstance(const Deadline& deadline, std::string_view mode, std::string_view instance) {
  return instance_changed(run_leased(*pool_, deadline, "delete instance",
                                    "DELETE FROM instances WHERE mode = ?1 AND instance_id = ?2",
                                    [&](Statement& st) { st.bind_text(1, mode).bind_text(2, instance); }));
}

}  // namespace corvanta::storage
