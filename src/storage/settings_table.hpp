#pragma once
// The record-free description of a mode's settings table that the store's three settings
// statements work from (see settings_rows.hpp for the typed side and the statements).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanta::storage {

// One stored value: a text, an integer, or a list of texts (stored as a JSON array).
using SettingsValue = std::variant<std::string, std::int64_t, std::vector<std::string>>;

// The record-free description of a table that the store's statements need.
struct SettingsTable {
  enum class Kind : std::uint8_t {
    text,
    integer,
    text_list,  // a JSON array of texts; the literal null reads as an empty list
    blank,      // a required column that no field fills: written as '', never read
  };
  struct Column {
    std::string_view name;
    Kind kind;
  };
  std::string_view mode;   // "dmr": in the messages
  std::string_view table;  // "dmr_instance_configs"
  std::vector<Column> columns;
};

}  // namespace corvanta::storage
