#pragma once
// The settings rows of the modes, written once over a field table. Each mode has one table,
// keyed by the instance name (instance_id); its storage file (storage/<mode>_settings.hpp)
// declares the mode's record and a SettingsRows that maps the record's fields to the table's
// columns. Get, upsert and delete are the same three statements for every mode:
//
// - Get: "SELECT instance_id, <columns> FROM <table> WHERE instance_id = ?1". No row gives
//   Error::not_found() bare; every other failure (a value that does not fit its field
//   included) "get <mode> instance config: <cause>"; a list column that does not decode
//   "decode <mode> <list>: <cause>" (modules_json: "decode dstar modules: ...").
// - Upsert: inserts the row, or on a conflict of instance_id sets exactly the table's columns
//   and updated_at; columns not in the table keep what they hold ("upsert <mode> instance
//   config: <cause>"; a list that cannot be encoded "encode <mode> <list>: <cause>"). It also
//   runs inside a transaction the caller holds.
// - Delete: deleting a missing row succeeds ("delete <mode> instance config: <cause>").
//
// Table and column names are the storage files' own constants; the instance name and every
// value are bound, never written into the SQL text.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "storage/settings_table.hpp"
#include "storage/store.hpp"

namespace corvanta::storage {

// The record's fields behind the columns. `Record` has `std::string instance`.
template <class Record>
class SettingsRows {
 public:
  using Field = std::variant<std::string Record::*, std::int64_t Record::*, std::uint32_t Record::*,
                             std::uint16_t Record::*, bool Record::*, std::vector<std::string> Record::*,
                             std::nullptr_t>;  // nullptr: a blank column
  struct Column {
    std::string_view name;
    Field field;
  };

  SettingsRows(std::string_view mode, std::string_view table, std::initializer_list<Column> columns)
      : columns_(columns) {
    table_.mode = mode;
    table_.table = table;
    for (const Column& c : columns_) table_.columns.push_back({c.name, kind_of(c.field)});
  }

  const SettingsTable& table() const { return table_; }

  Result<Record> Get(Store& store, const Deadline& deadline, std::string_view instance) const {
    auto values = store.GetSettingsRow(deadline, table_, instance);
    if (!values) return fail(values.error());
    Record r;
    r.instance = std::string(instance);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (auto st = assign(r, columns_[i].field, std::move((*values)[i]), static_cast<int>(i) + 1); !st) {
        return fail(st.error().wrap("get " + std::string(table_.mode) + " instance config"));
      }
    }
    return r;
  }

  Status Upsert(Store& store, const Deadline& deadline, const Record& r) const {
    return store.UpsertSettingsRow(deadline, table_, r.instance, values_of(r));
  }
  // The same inside a transaction the caller holds.
  Status Upsert(Store& store, Tx& tx, const Record& r) const {
    return store.UpsertSettingsRow(tx, table_, r.instance, values_of(r));
  }

  Status Delete(Store& store, const Deadline& deadline, std::string_view instance) const {
    return store.DeleteSettingsRow(deadline, table_, instance);
  }

 private:
  static SettingsTable::Kind kind_of(const Field& f) {
    if (std::holds_alternative<std::string Record::*>(f)) return SettingsTable::Kind::text;
    if (std::holds_alternative<std::vector<std::string> Record::*>(f)) return SettingsTable::Kind::text_list;
    if (std::holds_alternative<std::nullptr_t>(f)) return SettingsTable::Kind::blank;
    return SettingsTable::Kind::integer;
  }

  std::vector<SettingsValue> values_of(const Record& r) const {
    std::vector<SettingsValue> values;
    values.reserve(columns_.size());
    for (const Column& c : columns_) values.push_back(value_of(r, c.field));
    return values;
  }

  static SettingsValue value_of(const Record& r, const Field& f) {
    return std::visit(
        [&](auto member) -> SettingsValue {
          if constexpr (std::is_same_v<decltype(member), std::nullptr_t>) {
            return std::string();
          } else {
            using T = std::remove_cvref_t<decltype(r.*member)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
              return r.*member;
            } else if constexpr (std::is_same_v<T, bool>) {
              return std::int64_t{r.*member ? 1 : 0};
            } else {
              return static_cast<std::int64_t>(r.*member);
            }
          }
        },
        f);
  }

  // The stored value into its field; an integer outside the field's range is an error (any
  // non-zero integer is true).
  static Status assign(Record& r, const Field& f, SettingsValue v, int col) {
    return std::visit(
        [&](auto member) -> Status {
          if constexpr (!std::is_same_v<decltype(member), std::nullptr_t>) {
            using T = std::remove_cvref_t<decltype(r.*member)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
              r.*member = std::move(std::get<T>(v));
            } else {
              const std::int64_t n = std::get<std::int64_t>(v);
              if constexpr (std::is_same_v<T, bool>) {
                r.*member = n != 0;
              } else if constexpr (std::is_same_v<T, std::int64_t>) {
                r.*member = n;
              } else {
                if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
                  return fail("value " + std::to_string(n) + " out of range for column " + std::to_string(col));
                }
                r.*member = static_cast<T>(n);
              }
            }
          }
          return {};
        },
        f);
  }

  SettingsTable table_;
  std::vector<Column> columns_;
};

}  // namespace corvanta::storage
