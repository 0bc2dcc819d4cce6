// The instance rows.

#include "storage/pool.hpp"
#include "storage/store.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage {

using internal::for_each_row;
using internal::run_leased;
using internal::scan_bool;
using internal::scan_text;

namespace {

// The outcome of a statement on one instance row: no row changed means no such instance.
Status instance_changed(const Result<std::int64_t>& changed) {
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail("instance not found", ErrorKind::not_found);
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

}  // namespace corvanta::storage
