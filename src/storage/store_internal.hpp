#pragma once
// Helpers shared by the store's operation files: reading typed columns, walking result rows
// with the three messages every listing uses, and running one writing statement. Private to
// the store.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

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
