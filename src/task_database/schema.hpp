#pragma once

// Internal to rdz_task_database: schema application and the catalogue probes of migrations.

#include "task_database/db_error.hpp"

#include <string_view>

namespace SQLite {
class Database;
}

namespace rudevezivi::task_database {

// Table and column are fixed identifiers of the program, never outside input.
[[nodiscard]] DbResult<bool> column_exists(SQLite::Database& db, std::string_view table, std::string_view column);
[[nodiscard]] DbResult<void> ensure_column(SQLite::Database& db, std::string_view table, std::string_view column,
                                           std::string_view definition);
// Whether the table's CREATE text contains 'value' (single-quoted). A missing table is NoRows.
[[nodiscard]] DbResult<bool> table_definition_contains(SQLite::Database& db, std::string_view table,
                                                       std::string_view value);
[[nodiscard]] DbResult<void> log_invalid_task_schedule_modes(SQLite::Database& db);
// Every step of the schema, in order, on a fresh connection.
[[nodiscard]] DbResult<void> init_schema(SQLite::Database& db);

}  // namespace rudevezivi::task_database
