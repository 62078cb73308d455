#pragma once

#include "update_helper/version.hpp"

#include "util/result.hpp"

#include <vector>

namespace SQLite {
class Database;
}

// Each step first checks whether its change is already in place and then does nothing, so the
// list runs safely on a database that the current schema created.
namespace rudevezivi::update_helper::migrations {

[[nodiscard]] util::Result<void> v083_add_user_description_column(SQLite::Database& db);
[[nodiscard]] util::Result<void> v090_add_prompt_tool_support(SQLite::Database& db);
[[nodiscard]] util::Result<void> v093_cleanup_inconsistent_execution_stats(SQLite::Database& db);
[[nodiscard]] util::Result<void> v0913_extend_tool_plaza_platforms(SQLite::Database& db);
[[nodiscard]] util::Result<void> v0915_extend_tool_plaza_platforms(SQLite::Database& db);
[[nodiscard]] util::Result<void> v0920_extend_tool_plaza_platforms(SQLite::Database& db);

// The whole list, ascending.
[[nodiscard]] std::vector<Migration> all();

}  // namespace rudevezivi::update_helper::migrations
