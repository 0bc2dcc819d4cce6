/*
 * Converts one column of the current result row into a C++ value, with integers and times checked
 * by SQLite storage class first, so that a NULL or unsuitable value becomes an error instead of
 * SQLite's silent 0.
 */
#include "storage/store_internal.hpp"

#include <charconv>
#include <cmath>

namespace corvanta::storage::internal {

Result<std::string> scan_text(const Statement& st, int col) {
  if (st.column_is_null(col)) return fail("converting NULL to string is unsupported");
  return st.column_text(col);
}

Result<std::int64_t> scan_int(const Statement& st, int col) {
  switch (st.column_type(col)) {
    case SQLITE_INTEGER:
      return st.column_int(col);
    case SQLITE_NULL:
      return fail("converting NULL to int64 is unsupported");
    case SQLITE_FLOAT: {
      // Integral reals only; anything else would be silently cut.
      std::string text = st.column_text(col);
      double d = std::strtod(text.c_str(), nullptr);
      // The bound stays just below 2^63 (about 9.223e18), past which the cast would be undefined:
      // 3.0 gives 3, while 3.5 and 1e19 are refused.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      return fail("converting " + text + " to int64 is unsupported");
    }
    default: {
      std::string text = st.column_text(col);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The number must fill the whole text: "42" passes, "42x" leaves a rest, and " 42" or "+42"
      // fails because from_chars skips neither blanks nor a plus sign.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return fail("converting text to int64: invalid syntax");
      }
      return v;
    }
  }
}

Result<bool> scan_bool(const Statement& st, int col) {
  auto v = scan_int(st, col);
  if (!v) return fail(v.error());
  return *v != 0;
}

Result<WallTime> scan_time(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return fail("unsupported stored time value in column " + std::to_string(col));
  return ParseStoredTime(st.column_text(col));
}

}  // namespace corvanta::storage::internal
