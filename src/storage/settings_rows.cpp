// The three statements of every mode's settings table (see settings_rows.hpp).

#include "storage/settings_rows.hpp"

#include <nlohmann/json.hpp>

#include "storage/pool.hpp"
#include "storage/store_internal.hpp"

namespace corvanta::storage {

using internal::run_statement;
using internal::scan_int;
using internal::scan_text;

namespace {

using Kind = SettingsTable::Kind;

// Builds the prefix for failure messages: op "get" with mode "dmr" gives "get dmr instance
// config".
std::string op_name(std::string_view op, const SettingsTable& t) {
  return std::string(op) + " " + std::string(t.mode) + " instance config";
}

// "modules_json" names its list "modules" in the messages.
std::string list_name(std::string_view column) {
  constexpr std::string_view suffix = "_json";
  // Only the local view is shortened; a column name without the suffix comes back unchanged.
  if (column.ends_with(suffix)) column.remove_suffix(suffix.size());
  return std::string(column);
}

// An empty vector encodes as "[]", not as null. dump() throws on text that is not valid UTF-8, and
// the catch turns that into an error result.
Result<std::string> encode_list(const std::vector<std::string>& items) {
  try {
    return nlohmann::json(items).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// A JSON array of strings; the literal null is an empty list.
Result<std::vector<std::string>> decode_list(const std::string& text, std::string_view column) {
  try {
    // Malformed text, the empty string included, makes parse throw, so it ends as an error and not
    // as an empty list.
    auto j = nlohmann::json::parse(text);
    std::vector<std::string> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return fail(std::string(column) + " is not a JSON array");
    for (const auto& item : j) {
      if (!item.is_string()) return fail(std::string(column) + " holds a value that is not a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Returns one value per entry of t.columns, in that order, so the caller can match values to
// fields by position. Blank columns are left out of the SELECT but still take a slot.
Result<std::vector<SettingsValue>> Store::GetSettingsRow(const Deadline& deadline, const SettingsTable& t,
                                                         std::string_view instance) {
  const std::string op = op_name("get", t);
  std::string sql = "SELECT instance_id";
  for (const auto& c : t.columns) {
    if (c.kind != Kind::blank) sql.append(", ").append(c.name);
  }
  sql.append(" FROM ").append(t.table).append(" WHERE instance_id = ?1");

  // The lease is declared before the statement, so the statement is destroyed first: it resets
  // itself and clears its flag in the connection's cache while the connection is still leased.
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap(op));
  auto st = (*lease)->prepare(sql);
  if (!st) return fail(st.error().wrap(op));
  // The result needs no check here: a failed binding is remembered and reported by step().
  st->bind_text(1, instance);
  auto row = st->step();
  if (!row) return fail(row.error().wrap(op));
  if (!*row) return fail(Error::not_found());

  std::vector<SettingsValue> values;
  values.reserve(t.columns.size());
  // Lists are decoded after every column has been read, so that a column that cannot be read
  // is reported as the read's failure first.
  std::vector<std::pair<std::size_t, std::string_view>> lists;
  // Result column 0 is instance_id, so the fields start at 1. Blank columns do not advance col:
  // for text a, blank b, integer c the SELECT yields instance_id, a, c, so a is read at 1 and c at
  // 2, while values still gets three entries.
  int col = 1;
  for (const auto& c : t.columns) {
    switch (c.kind) {
      case Kind::blank:
        values.emplace_back(std::string());
        continue;
      case Kind::integer: {
        auto v = scan_int(*st, col++);
        if (!v) return fail(v.error().wrap(op));
        values.emplace_back(*v);
        continue;
      }
      case Kind::text:
      case Kind::text_list: {
        auto v = scan_text(*st, col++);
        if (!v) return fail(v.error().wrap(op));
        // Must run before the emplace_back below: values.size() is then the index this column's
        // text is about to take.
        if (c.kind == Kind::text_list) lists.emplace_back(values.size(), c.name);
        values.emplace_back(std::move(*v));
        continue;
      }
    }
  }
  for (const auto& [index, column] : lists) {
    auto items = decode_list(std::get<std::string>(values[index]), column);
    if (!items) return fail(items.error().wrap("decode " + std::string(t.mode) + " " + list_name(column)));
    // Replaces the raw JSON text in the slot with the decoded list, changing the variant's
    // alternative.
    values[index] = std::move(*items);
  }
  return values;
}

namespace {

// Works on a connection the caller already holds and neither begins nor commits a transaction, so
// both UpsertSettingsRow overloads can share it.
Status upsert_settings_row(Connection& conn, const SettingsTable& t, std::string_view instance,
                           const std::vector<SettingsValue>& values) {
  const std::string op = op_name("upsert", t);
  // Values and columns are paired by index below, so the counts must agree before anything is
  // indexed. The kinds are not compared.
  if (values.size() != t.columns.size()) return fail(Error("settings values do not match the columns").wrap(op));
  // Runs parallel to values; only list entries are filled. Encoding everything first means a list
  // that fails to encode stops the upsert before any SQL runs.
  std::vector<std::string> encoded(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const auto* items = std::get_if<std::vector<std::string>>(&values[i])) {
      auto text = encode_list(*items);
      if (!text) return fail(text.error().wrap("encode " + std::string(t.mode) + " " + list_name(t.columns[i].name)));
      encoded[i] = std::move(*text);
    }
  }

  // For columns a and b this builds: INSERT INTO t (instance_id, a, b, updated_at) VALUES (?1, ?2,
  // ?3, CURRENT_TIMESTAMP) ON CONFLICT(instance_id) DO UPDATE SET a = excluded.a, b = excluded.b,
  // updated_at = CURRENT_TIMESTAMP. Blank columns are included here, unlike in the get.
  std::string sql = "INSERT INTO " + std::string(t.table) + " (instance_id";
  for (const auto& c : t.columns) sql.append(", ").append(c.name);
  sql += ", updated_at) VALUES (?1";
  for (std::size_t i = 0; i < t.columns.size(); ++i) sql += ", ?" + std::to_string(i + 2);
  sql += ", CURRENT_TIMESTAMP) ON CONFLICT(instance_id) DO UPDATE SET ";
  for (const auto& c : t.columns) sql.append(c.name).append(" = excluded.").append(c.name).append(", ");
  sql += "updated_at = CURRENT_TIMESTAMP";

  auto r = run_statement(conn, op, sql, [&](Statement& st) {
    st.bind_text(1, instance);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Parameter 1 is the instance and parameters count from 1, so values[0] binds to ?2.
      const int index = static_cast<int>(i) + 2;
      if (const auto* text = std::get_if<std::string>(&values[i])) {
        st.bind_text(index, *text);
      } else if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
        st.bind_int(index, *n);
      } else {
        st.bind_text(index, encoded[i]);
      }
    }
  });
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Status Store::UpsertSettingsRow(const Deadline& deadline, const SettingsTable& t, std::string_view instance,
                                const std::vector<SettingsValue>& values) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap(op_name("upsert", t)));
  return upsert_settings_row(**lease, t, instance, values);
}

// Uses the transaction's own connection; one leased from the pool would write outside that
// transaction.
Status Store::UpsertSettingsRow(Tx& tx, const SettingsTable& t, std::string_view instance,
                                const std::vector<SettingsValue>& values) {
  return upsert_settings_row(tx.conn_, t, instance, values);
}

Status Store::DeleteSettingsRow(const Deadline& deadline, const SettingsTable& t, std::string_view instance) {
  const std::string op = op_name("delete", t);
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap(op));
  // The row count in the result is not looked at, which is why deleting a missing row succeeds.
  auto r = run_statement(**lease, op, "DELETE FROM " + std::string(t.table) + " WHERE instance_id = ?1",
                         [&](Statement& st) { st.bind_text(1, instance); });
  if (!r) return fail(r.error());
  return {};
}

}  // namespace corvanta::storage
