#pragma once

// Internal to rdz_task_database: the state behind TaskDatabase and helpers its files share.

#include "task_database/sql_support.hpp"
#include "task_database/task_database.hpp"

#include <string>

namespace rudevezivi::task_database {

struct TaskDatabase::Impl {
    explicit Impl(const std::string& file);
    SQLite::Database db;
};

namespace detail {

// A random version 4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

// Runs a statement with no result rows; returns the number of rows it changed.
int run(SQLite::Statement& statement);

}  // namespace detail
}  // namespace rudevezivi::task_database
