// Session rows (keyed by the token's hash) and the audit trail.

#include <chrono>

#include "storage/pool.hpp"
#include "storage/store.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage {

using internal::list_leased;
using internal::query_one;
using internal::run_leased;
using internal::run_statement;
using internal::scan_columns;

Status Store::CreateSession(const Deadline& deadline, std::int64_t user_id, std::string_view token_hash,
                            WallTime expires_at, std::string_view source_ip, std::string_view user_agent) {
  return WithTx(deadline, [&](Tx& tx) { return CreateSession(tx, user_id, token_hash, expires_at, source_ip, user_agent); });
}

Status Store::CreateSession(Tx& tx, std::int64_t user_id, std::string_view token_hash, WallTime expires_at,
                            std::string_view source_ip, std::string_view user_agent) {
  Connection& conn = tx.conn_;
  auto created = run_statement(conn, "create session",
                               "INSERT INTO user_sessions (token_hash, user_id, expires_at, source_ip, user_agent) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)",
                               [&](Statement& st) {
                                 st.bind_text(1, token_hash)
                                     .bind_int(2, user_id)
                                     .bind_text(3, FormatStoredTime(expires_at))
                                     .bind_text(4, source_ip)
                                     .bind_text(5, user_agent);
                               });
  if (!created) return fail(created.error());
  auto touched = run_statement(
      conn, "update last login",
      "UPDATE admin_users SET last_login_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
      [&](Statement& st) { st.bind_int(1, user_id); });
  if (!touched) return fail(touched.error());
  return {};
}

Status Store::RevokeSession(const Deadline& deadline, std::string_view token_hash) {
  auto r = run_leased(*pool_, deadline, "revoke session",
                      "UPDATE user_sessions SET revoked_at = CURRENT_TIMESTAMP WHERE token_hash = ?1",
                      [&](Statement& st) { st.bind_text(1, token_hash); });
  if (!r) return fail(r.error());
  return {};
}

Status Store::RevokeUserSessions(const Deadline& deadline, std::int64_t user_id,
                                 std::string_view keep_token_hash) {
  auto r = run_leased(*pool_, deadline, "revoke user sessions",
                      "UPDATE user_sessions SET revoked_at = CURRENT_TIMESTAMP "
                      "WHERE user_id = ?1 AND revoked_at IS NULL AND token_hash <> ?2",
                      [&](Statement& st) { st.bind_int(1, user_id).bind_text(2, keep_token_hash); });
  if (!r) return fail(r.error());
  return {};
}

namespace {

std::int64_t unix_second(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

// Every authenticated request touches its session, and each write waits its turn on SQLite's
// one write lock; at whole-second resolution all but the first touch of a second would write
// the value the row already holds. With the real clock the skip is exact: the write stamps
// SQLite's own time, read after the clock was read here, so a remembered (hash, second) means
// the row holds that second or a later one, and while the clock is still in that second no
// later one can have been written.
Status Store::TouchSession(const Deadline& deadline, std::string_view token_hash) {
  const std::int64_t second = unix_second(options_.clock->wall_now());
  {
    std::lock_guard lock(touch_mu_);
    if (second == touch_second_ && touched_.contains(token_hash)) return {};
  }
  auto r = run_leased(*pool_, deadline, "touch session",
                      "UPDATE user_sessions SET last_seen_at = CURRENT_TIMESTAMP WHERE token_hash = ?1",
                      [&](Statement& st) { st.bind_text(1, token_hash); });
  if (!r) return fail(r.error());
  note_touched(token_hash, second);
  return {};
}

void Store::note_touched(std::string_view token_hash, std::int64_t second) {
  std::lock_guard lock(touch_mu_);
  if (second < touch_second_ && unix_second(options_.clock->wall_now()) >= touch_second_) {
    return;  // a slow touch of an earlier second, finishing after the next second began
  }
  if (second != touch_second_) {  // a new second, or the clock was set back
    touched_.clear();
    touch_second_ = second;
  }
  touched_.emplace(token_hash);
}

Result<SessionRecord> Store::GetSessionByTokenHash(const Deadline& deadline, std::string_view token_hash) {
  auto rec = [&]() -> Result<SessionRecord> {
    auto lease = pool_->acquire(deadline);
    if (!lease) return fail(lease.error().wrap("get session"));
    return query_one(
        **lease, "get session",
        "SELECT s.user_id, s.expires_at, u.username, u.force_password_reset "
        "FROM user_sessions s JOIN admin_users u ON u.id = s.user_id "
        "WHERE s.token_hash = ?1 AND s.revoked_at IS NULL AND u.enabled = 1",
        [&](Statement& st) { st.bind_text(1, token_hash); },
        [](const Statement& s) -> Result<SessionRecord> {
          SessionRecord r;
          if (auto ok = scan_columns(s, 0, r.user_id, r.expires_at, r.username, r.force_reset); !ok) {
            return fail(ok.error());
          }
          return r;
        });
  }();
  if (!rec) return rec;
  // Still valid at the very instant of its expiry.
  if (options_.clock->wall_now() > rec->expires_at) return fail(Error::session_expired());
  return rec;
}

Status Store::CreateAuditEvent(const Deadline& deadline, const AuditEventRecord& e) {
  auto r = run_leased(
      *pool_, deadline, "create audit event",
      "INSERT INTO audit_events (actor_user_id, action, resource_type, resource_id, result, source_ip, details) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      [&](Statement& st) {
        if (e.actor_user_id == 0) {
          st.bind_null(1);
        } else {
          st.bind_int(1, e.actor_user_id);
        }
        st.bind_text(2, e.action)
            .bind_text(3, e.resource_type)
            .bind_text(4, e.resource_id)
            .bind_text(5, e.result)
            .bind_text(6, e.source_ip)
            .bind_text(7, e.details);
      });
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<AuditEventListRecord>> Store::ListAuditEvents(const Deadline& deadline, std::int64_t limit,
                                                                 std::int64_t offset) {
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  if (offset < 0) offset = 0;
  return list_leased<AuditEventListRecord>(
      *pool_, deadline,
      // The page's ids first, from the id-only index, so that an offset skips index entries and
      // not whole rows with their account join; then the rows of that page alone.
      "SELECT a.id, COALESCE(u.username, ''), a.action, a.resource_type, a.resource_id, a.result, a.source_ip, "
      "a.details, a.created_at FROM (SELECT id FROM audit_events ORDER BY id DESC LIMIT ?1 OFFSET ?2) page "
      "JOIN audit_events a ON a.id = page.id LEFT JOIN admin_users u ON u.id = a.actor_user_id "
      "ORDER BY a.id DESC",
      {"list audit events", "scan audit event", "iterate audit events"},
      [&](Statement& st) { st.bind_int(1, limit).bind_int(2, offset); },
      [](const Statement& s, AuditEventListRecord& r) {
        return scan_columns(s, 0, r.id, r.actor_username, r.action, r.resource_type, r.resource_id, r.result,
                            r.source_ip, r.details, r.created_at);
      });
}

}  // namespace corvanta::storage
