#pragma once
// Helpers shared by the store's operation files: reading typed columns, walking result rows
// with the three messages every listing uses, and running one writing statement. Private to
// the store.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"
#include "storage/time_text.hpp"

namespace corvanta::storage::internal {

// A column as text; NULL is a conversion error.
Result<std::string> scan_text(const Statement& st, int col);
// A column as a signed 64-bit integer (an integral text counts); NULL or other text is an error.
Result<std::int64_t> scan_int(const Statement& st, int col);
// Any non-zero integer is true.
Result<bool> scan_bool(const Statement& st, int col);
// A stored time text (see time_text.hpp), as UTC.
Result<WallTime> scan_time(const Statement& st, int col);

// An integer column into a narrower unsigned field; out of range is an error.
template <class U>
Result<U> scan_unsigned(const Statement& st, int col) {
  auto v = scan_int(st, col);
  if (!v) return fail(v.error());
  if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<U>::max()) {
    return fail("value " + std::to_string(*v) + " out of range for column " + std::to_string(col));
  }
  return static_cast<U>(*v);
}

// Reads columns first, first + 1, ... into `fields`, each by its type: std::string as
// scan_text, std::int64_t as scan_int, bool as scan_bool, WallTime as scan_time. Stops at the
// first column that fails and returns its error.
inline Status scan_into(const Statement& st, int col, std::string& out) {
  auto v = scan_text(st, col);
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}
inline Status scan_into(const Statement& st, int col, std::int64_t& out) {
  auto v = scan_int(st, col);
  if (!v) return fail(v.error());
  out = *v;
  return {};
}
inline Status scan_into(const Statement& st, int col, bool& out) {
  auto v = scan_bool(st, col);
  if (!v) return fail(v.error());
  out = *v;
  return {};
}
inline Status scan_into(const Statement& st, int col, WallTime& out) {
  auto v = scan_time(st, col);
  if (!v) return fail(v.error());
  out = *v;
  return {};
}
template <class... Fields>
Status scan_columns(const Statement& st, int first, Fields&... fields) {
  Status status;
  int col = first;
  (void)(((status = scan_into(st, col++, fields)).has_value() && ...));
  return status;
}

struct RowMessages {
  const char* query;    // the statement failed before the first row
  const char* scan;     // a row could not be converted
  const char* iterate;  // reading a later row failed
};

// Calls on_row(st) -> Status for every row.
template <class F>
Status for_each_row(Statement& st, const RowMessages& m, F&& on_row) {
  bool first = true;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(more.error().wrap(first ? m.query : m.iterate));
    first = false;
    if (!*more) return {};
    if (auto s = on_row(st); !s) return fail(s.error().wrap(m.scan));
  }
}

// Prepares `sql` on `conn`, lets bind(Statement&) set its parameters and calls on_row for
// every row (for_each_row); a failed preparation is wrapped in m.query.
template <class Bind, class F>
Status query_rows(Connection& conn, std::string_view sql, const RowMessages& m, Bind&& bind, F&& on_row) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().wrap(m.query));
  bind(*st);
  return for_each_row(*st, m, std::forward<F>(on_row));
}

// query_rows on a connection leased from `pool` for the call; a failed lease is wrapped in
// m.query too.
template <class Bind, class F>
Status query_leased(ConnectionPool& pool, const Deadline& deadline, std::string_view sql, const RowMessages& m,
                    Bind&& bind, F&& on_row) {
  auto lease = pool.acquire(deadline);
  if (!lease) return fail(lease.error().wrap(m.query));
  return query_rows(**lease, sql, m, std::forward<Bind>(bind), std::forward<F>(on_row));
}

// Every row of query_rows as a list, each row read into a fresh T by scan(const Statement&,
// T&) -> Status. No partial list: a failure gives only the error.
template <class T, class Bind, class Scan>
Result<std::vector<T>> list_rows(Connection& conn, std::string_view sql, const RowMessages& m, Bind&& bind,
                                 Scan&& scan) {
  std::vector<T> out;
  auto done = query_rows(conn, sql, m, std::forward<Bind>(bind), [&](const Statement& st) -> Status {
    T row{};
    if (auto ok = scan(st, row); !ok) return ok;
    out.push_back(std::move(row));
    return {};
  });
  if (!done) return fail(done.error());
  return out;
}

// list_rows on a connection leased from `pool` for the call; a failed lease is wrapped in
// m.query.
template <class T, class Bind, class Scan>
Result<std::vector<T>> list_leased(ConnectionPool& pool, const Deadline& deadline, std::string_view sql,
                                   const RowMessages& m, Bind&& bind, Scan&& scan) {
  auto lease = pool.acquire(deadline);
  if (!lease) return fail(lease.error().wrap(m.query));
  return list_rows<T>(**lease, sql, m, std::forward<Bind>(bind), std::forward<Scan>(scan));
}

// For a statement without parameters.
inline void no_params(Statement&) {}

// The first row of `sql` as read by scan(const Statement&) -> Result<T>; not_found bare when
// there is none. Every other failure is wrapped in `op`.
template <class Bind, class Scan>
auto query_one(Connection& conn, std::string_view op, std::string_view sql, Bind&& bind, Scan&& scan)
    -> decltype(scan(std::declval<const Statement&>())) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().wrap(op));
  bind(*st);
  auto row = st->step();
  if (!row) return fail(row.error().wrap(op));
  if (!*row) return fail(Error::not_found());
  auto value = scan(std::as_const(*st));
  if (!value) return fail(value.error().wrap(op));
  return value;
}

// Prepares `sql` on `conn`, lets bind(Statement&) set its parameters and runs it; a failure of
// either step is wrapped in `op`. Returns the number of rows changed.
template <class Bind>
Result<std::int64_t> run_statement(Connection& conn, std::string_view op, std::string_view sql, Bind&& bind) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().wrap(op));
  bind(*st);
  auto changed = st->run();
  if (!changed) return fail(changed.error().wrap(op));
  return *changed;
}

// run_statement on a connection leased from `pool` for the call; a failed lease is wrapped in
// `op` too.
template <class Bind>
Result<std::int64_t> run_leased(ConnectionPool& pool, const Deadline& deadline, std::string_view op,
                                std::string_view sql, Bind&& bind) {
  auto lease = pool.acquire(deadline);
  if (!lease) return fail(lease.error().wrap(op));
  return run_statement(**lease, op, sql, std::forward<Bind>(bind));
}

}  // namespace corvanta::storage::internal
