#include "update_helper/migrations.hpp"

#include "services/logging.hpp"
#include "task_database/time_text.hpp"
#include "util/text.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::update_helper::migrations {
namespace logging = services::logging;

namespace {

constexpr std::string_view log_target = "rudevezivi::update_helper::migrations";

util::Result<std::int64_t> count(SQLite::Database& db, const char* sql) {
    try {
        SQLite::Statement query(db, sql);
        if (!query.executeStep())
            return std::int64_t{0};
        return query.getColumn(0).getInt64();
    } catch (const std::exception& error) {
        return util::fail(error.what());
    }
}

util::Result<int> execute(SQLite::Database& db, const std::string& sql) {
    try {
        return db.exec(sql);
    } catch (const std::exception& error) {
        return util::fail(error.what());
    }
}

std::string quoted_list(const std::vector<std::string_view>& values) {
    std::string out;
    for (auto value : values) {
        if (!out.empty())
            out += ", ";
        out += fmt::format("'{}'", value);
    }
    return out;
}

struct RebuildLists {
    std::string_view label;  // "v0.9.0"
    std::vector<std::string_view> platforms;
    std::vector<std::string_view> account_sources;
    bool prompt_columns_from_old;  // false: the old table has no prompt-tool columns yet
};

std::string create_new_table_sql(const RebuildLists& lists) {
    return fmt::format(
        "CREATE TABLE tool_plaza_instances_new ("
        " id TEXT PRIMARY KEY,"
        " name TEXT NOT NULL,"
        " tool_type TEXT NOT NULL CHECK (tool_type IN ('post_sync', 'butler', 'comment_monitor', 'prompt_tool')),"
        " status TEXT NOT NULL CHECK (status IN ('idle', 'running', 'paused', 'failed')),"
        " enabled INTEGER NOT NULL DEFAULT 1,"
        " platform TEXT NOT NULL CHECK (platform IN ({})),"
        " account_id TEXT,"
        " account_source TEXT NOT NULL DEFAULT 'managed-db' CHECK (account_source IN ({})),"
        " sync_range_days INTEGER NOT NULL DEFAULT -1,"
        " schedule_mode TEXT NOT NULL DEFAULT 'interval',"
        " interval_minutes INTEGER NOT NULL DEFAULT 60,"
        " last_sync_at TEXT,"
        " next_sync_at TEXT,"
        " total_sync_count INTEGER NOT NULL DEFAULT 0,"
        " total_posts_fetched INTEGER NOT NULL DEFAULT 0,"
        " last_execution_status TEXT,"
        " last_execution_output TEXT,"
        " sync_cursor TEXT,"
        " sync_fetched_count INTEGER NOT NULL DEFAULT 0,"
        " sync_last_post_published_at TEXT,"
        " sync_cycle_start_at TEXT,"
        " prompt_template_id TEXT,"
        " script_path TEXT,"
        " config_json TEXT,"
        " created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL)",
        quoted_list(lists.platforms), quoted_list(lists.account_sources));
}

std::string copy_sql(const RebuildLists& lists) {
    const char* prompt_columns =
        lists.prompt_columns_from_old ? "prompt_template_id, script_path, config_json" : "NULL, NULL, NULL";
    return fmt::format(
        "INSERT INTO tool_plaza_instances_new SELECT id, name, tool_type, status, enabled, platform, account_id,"
        " account_source, sync_range_days, schedule_mode, interval_minutes, last_sync_at, next_sync_at,"
        " total_sync_count, total_posts_fetched, last_execution_status, last_execution_output, sync_cursor,"
        " sync_fetched_count, sync_last_post_published_at, sync_cycle_start_at, {}, created_at, updated_at"
        " FROM tool_plaza_instances",
        prompt_columns);
}

constexpr const char* finalize_sql =
    "DROP TABLE tool_plaza_instances;"
    "ALTER TABLE tool_plaza_instances_new RENAME TO tool_plaza_instances;"
    "CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_type ON tool_plaza_instances(tool_type);"
    "CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_platform ON tool_plaza_instances(platform);"
    "CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_status ON tool_plaza_instances(status);";

// Rebuilds the table with the lists' CHECKs. Create, copy, drop, rename and indexes run in one
// transaction (so a failure part way leaves the old table as it was and no half-built table
// behind); the foreign-key switch must stay outside it, where SQLite honours it.
util::Result<void> rebuild_tool_plaza_instances(SQLite::Database& db, const RebuildLists& lists) {
    auto before = count(db, "PRAGMA foreign_keys");
    const bool were_off = before && *before == 0;
    RDZ_TRY_VOID(execute(db, "PRAGMA foreign_keys = OFF;"));

    std::optional<std::string> failure;
    auto step = [&](const std::string& sql, std::string_view what) {
        if (failure)
            return;
        if (auto done = execute(db, sql); !done) {
            logging::error(log_target, "[update_helper] {}: failed to {}: {}", lists.label, what, done.error());
            failure = done.error();
        }
    };
    if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun) {
        failure = begun.error();
    } else {
        // A table left by an interrupted rebuild of an older build would make CREATE fail forever.
        step("DROP TABLE IF EXISTS tool_plaza_instances_new", "create new table");
        step(create_new_table_sql(lists), "create new table");
        step(copy_sql(lists), "copy data");
        step(finalize_sql, "finalize migration");
        if (!failure) {
            if (auto committed = execute(db, "COMMIT"); !committed) {
                logging::error(log_target, "[update_helper] {}: failed to finalize migration: {}", lists.label,
                               committed.error());
                failure = committed.error();
            }
        }
        if (failure)
            (void)execute(db, "ROLLBACK");
    }
    auto restored = execute(db, were_off ? "PRAGMA foreign_keys = OFF;" : "PRAGMA foreign_keys = ON;");
    if (failure) {
        logging::error(log_target, "[update_helper] {} migration failed: {}", lists.label, *failure);
        return util::fail(*failure);
    }
    if (!restored) {
        logging::error(log_target, "[update_helper] {}: failed to restore foreign_keys: {}", lists.label,
                       restored.error());
        return util::fail(restored.error());
    }
    return {};
}

const std::vector<std::string_view> platforms_090 = {"twitter", "xhs", "ig"};
const std::vector<std::string_view> sources_090 = {"managed-db", "x-oauth", "xhs-vorizevovid", "ig-vorizevovid"};

RebuildLists lists_for(std::string_view label, std::size_t extra) {
    static const std::string_view extra_platforms[] = {"douyin", "tiktok", "facebook"};
    static const std::string_view extra_sources[] = {"douyin-vorizevovid", "tiktok-vorizevovid",
                                                     "facebook-vorizevovid"};
    RebuildLists lists{label, platforms_090, sources_090, true};
    for (std::size_t i = 0; i < extra; ++i) {
        lists.platforms.push_back(extra_platforms[i]);
        lists.account_sources.push_back(extra_sources[i]);
    }
    return lists;
}

util::Result<void> extend_platforms(SQLite::Database& db, std::string_view label, std::string_view platform,
                                    std::size_t extra) {
    std::string sql;
    try {
        SQLite::Statement query(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'tool_plaza_instances'");
        if (!query.executeStep())
            throw std::runtime_error("Query returned no rows");
        sql = query.getColumn(0).getString();
    } catch (const std::exception& error) {
        logging::error(log_target, "[update_helper] {}: failed to read table sql: {}", label, error.what());
        return util::fail(error.what());
    }
    if (sql.find(fmt::format("'{}'", platform)) != std::string::npos &&
        sql.find(fmt::format("'{}-vorizevovid'", platform)) != std::string::npos) {
        logging::info(log_target, "[update_helper] {} migration: {} CHECK already present, skipping", label, platform);
        return {};
    }
    logging::info(log_target, "[update_helper] {} migration: rebuilding tool_plaza_instances with {} CHECKs", label,
                  platform);
    RDZ_TRY_VOID(rebuild_tool_plaza_instances(db, lists_for(label, extra)));
    logging::info(log_target, "[update_helper] {} migration: successfully extended platform CHECKs with {}", label,
                  platform);
    return {};
}

}  // namespace

util::Result<void> v083_add_user_description_column(SQLite::Database& db) {
    auto present = count(db, "SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name = 'user_description'");
    if (!present) {
        logging::error(log_target, "[update_helper] v0.8.3: failed to check pragma_table_info: {}", present.error());
        return util::fail(present.error());
    }
    if (*present > 0) {
        logging::info(log_target, "[update_helper] v0.8.3 migration: user_description column already exists, skipping");
        return {};
    }
    if (auto altered = execute(db, "ALTER TABLE tasks ADD COLUMN user_description TEXT"); !altered) {
        logging::error(log_target, "[update_helper] v0.8.3: ALTER TABLE failed: {}", altered.error());
        return util::fail(altered.error());
    }
    logging::info(log_target, "[update_helper] v0.8.3 migration: added user_description column to tasks");
    return {};
}

util::Result<void> v090_add_prompt_tool_support(SQLite::Database& db) {
    auto present =
        count(db, "SELECT COUNT(*) FROM pragma_table_info('tool_plaza_instances') WHERE name = 'prompt_template_id'");
    if (!present) {
        logging::error(log_target, "[update_helper] v0.9.0: failed to check pragma_table_info: {}", present.error());
        return util::fail(present.error());
    }
    if (*present >= 1) {
        logging::info(log_target, "[update_helper] v0.9.0 migration: prompt tool columns already exist, skipping");
        return {};
    }
    logging::info(log_target, "[update_helper] v0.9.0 migration: rebuilding tool_plaza_instances with prompt_tool support");
    RebuildLists lists{"v0.9.0", platforms_090, sources_090, false};
    RDZ_TRY_VOID(rebuild_tool_plaza_instances(db, lists));
    logging::info(log_target, "[update_helper] v0.9.0 migration: successfully added prompt tool support");
    return {};
}

util::Result<void> v093_cleanup_inconsistent_execution_stats(SQLite::Database& db) {
    auto affected = count(db, "SELECT COUNT(*) FROM tasks WHERE total_executions = 0 AND last_execution_time IS NOT NULL");
    if (!affected) {
        logging::error(log_target, "[update_helper] v0.9.3: failed to count affected tasks: {}", affected.error());
        return util::fail(affected.error());
    }
    if (*affected == 0) {
        logging::info(log_target, "[update_helper] v0.9.3: no inconsistent execution stats found, skipping");
        return {};
    }
    logging::info(log_target, "[update_helper] v0.9.3: cleaning up inconsistent execution stats for {} task(s)",
                  *affected);
    auto deleted = execute(db, "DELETE FROM executions WHERE task_id IN (SELECT id FROM tasks WHERE total_executions = 0)");
    if (!deleted) {
        logging::error(log_target, "[update_helper] v0.9.3: failed to delete orphan executions: {}", deleted.error());
        return util::fail(deleted.error());
    }
    logging::info(log_target, "[update_helper] v0.9.3: deleted {} orphan execution row(s)", *deleted);
    try {
        SQLite::Statement reset(db,
                                "UPDATE tasks SET last_execution_time = NULL, last_execution_status = NULL,"
                                " next_execution_time = NULL, updated_at = ?1"
                                " WHERE total_executions = 0 AND last_execution_time IS NOT NULL");
        reset.bind(1, task_database::now_rfc3339());
        const int changed = reset.exec();
        logging::info(log_target, "[update_helper] v0.9.3: reset execution state on {} task(s)", changed);
    } catch (const std::exception& error) {
        logging::error(log_target, "[update_helper] v0.9.3: failed to reset task execution fields: {}", error.what());
        return util::fail(error.what());
    }
    return {};
}

util::Result<void> v0913_extend_tool_plaza_platforms(SQLite::Database& db) {
    return extend_platforms(db, "v0.9.13", "douyin", 1);
}
util::Result<void> v0915_extend_tool_plaza_platforms(SQLite::Database& db) {
    return extend_platforms(db, "v0.9.15", "tiktok", 2);
}
util::Result<void> v0920_extend_tool_plaza_platforms(SQLite::Database& db) {
    return extend_platforms(db, "v0.9.20", "facebook", 3);
}

std::vector<Migration> all() {
    return {
        {{0, 8, 3}, v083_add_user_description_column},
        {{0, 9, 0}, v090_add_prompt_tool_support},
        {{0, 9, 3}, v093_cleanup_inconsistent_execution_stats},
        {{0, 9, 13}, v0913_extend_tool_plaza_platforms},
        {{0, 9, 15}, v0915_extend_tool_plaza_platforms},
        {{0, 9, 20}, v0920_extend_tool_plaza_platforms},
    };
}

}  // namespace rudevezivi::update_helper::migrations
