#pragma once
// The database layout and the steps that bring any earlier layout up to it. Private to the
// store; run by Store::Open on a connection it holds.

#include <span>
#include <string_view>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace corvanta::storage::schema {

// Every table (created only when missing) and the seed rows (each skipped when present).
extern const std::string_view kBaseSchema;

struct ColumnMigration {
  std::string_view version;
  std::string_view statement;  // adds one column to an existing table
};
std::span<const ColumnMigration> ColumnMigrations();

// Base schema, column migrations, YSF designator repair, in this order. The bootstrap
// administrator is the caller's last step.
Status Migrate(Connection& conn);
// Applies each column migration not yet recorded; a column that exists already is recorded
// without an error.
Status RunColumnMigrations(Connection& conn);
// Resets every YSF designator that is not five digits (blanks around them allowed) to "12345".
Status RepairYSFDesignators(Connection& conn);

}  // namespace corvanta::storage::schema
