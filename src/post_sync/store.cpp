#include "post_sync/store.hpp"

#include "services/session_constraints.hpp"
#include "task_database/sql_support.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

namespace rudevezivi::post_sync::store {
namespace {

using namespace task_database::detail;
using services::session_constraints::process_msg;
using task_database::DbError;
using task_database::DbErrorKind;

constexpr const char* instance_columns =
    "id, name, tool_type, status, enabled, platform, account_id, account_source, sync_range_days, interval_minutes, "
    "last_sync_at, next_sync_at, total_sync_count, total_posts_fetched, last_execution_status, last_execution_output, "
    "sync_cursor, sync_fetched_count, sync_last_post_published_at, sync_cycle_start_at, prompt_template_id, "
    "script_path, config_json, created_at, updated_at";

constexpr const char* post_columns =
    "id, instance_id, platform, platform_post_id, content, media_urls, posted_at, like_count, comment_count, "
    "view_count, share_count, collect_count, raw_data, fetched_at, updated_at";

constexpr const char* execution_columns =
    "id, instance_id, started_at, ended_at, status, posts_fetched, posts_new, posts_updated, error_message, raw_output";

task_database::PostSyncPlatform read_platform(const SQLite::Column& column) {
    auto platform = task_database::platform_from_db_str(text(column));
    if (!platform)
        throw ConversionError(platform.error());
    return *platform;
}

ToolPlazaInstance read_instance(SQLite::Statement& row) {
    ToolPlazaInstance i;
    i.id = text(row.getColumn(0));
    i.name = text(row.getColumn(1));
    const auto type = text(row.getColumn(2));
    i.tool_type = type == "post_sync"   ? ToolPlazaToolType::PostSync
                  : type == "butler"    ? ToolPlazaToolType::Butler
                  : type == "prompt_tool" ? ToolPlazaToolType::PromptTool
                                          : ToolPlazaToolType::CommentMonitor;
    const auto status = text(row.getColumn(3));
    using task_database::ToolPlazaStatus;
    i.status = status == "idle"      ? ToolPlazaStatus::Idle
               : status == "running" ? ToolPlazaStatus::Running
               : status == "paused"  ? ToolPlazaStatus::Paused
                                     : ToolPlazaStatus::Failed;
    i.enabled = integer(row.getColumn(4)) != 0;
    i.platform = read_platform(row.getColumn(5));
    i.account_id = opt_text(row.getColumn(6));
    i.account_source = text(row.getColumn(7));
    i.sync_range_days = integer(row.getColumn(8));
    i.interval_minutes = integer(row.getColumn(9));
    i.last_sync_at = opt_text(row.getColumn(10));
    i.next_sync_at = opt_text(row.getColumn(11));
    i.total_sync_count = integer(row.getColumn(12));
    i.total_posts_fetched = integer(row.getColumn(13));
    i.last_execution_status = opt_text(row.getColumn(14));
    i.last_execution_output = opt_text(row.getColumn(15));
    i.sync_cursor = opt_text(row.getColumn(16));
    i.sync_fetched_count = integer(row.getColumn(17));
    i.sync_last_post_published_at = opt_text(row.getColumn(18));
    i.sync_cycle_start_at = opt_text(row.getColumn(19));
    i.prompt_template_id = opt_text(row.getColumn(20));
    i.script_path = opt_text(row.getColumn(21));
    i.config_json = opt_text(row.getColumn(22));
    i.created_at = text(row.getColumn(23));
    i.updated_at = text(row.getColumn(24));
    return i;
}

SyncedPost read_post(SQLite::Statement& row) {
    SyncedPost p;
    p.id = text(row.getColumn(0));
    p.instance_id = text(row.getColumn(1));
    p.platform = read_platform(row.getColumn(2));
    p.platform_post_id = text(row.getColumn(3));
    p.content = opt_text(row.getColumn(4));
    p.media_urls = opt_text(row.getColumn(5));
    p.posted_at = opt_text(row.getColumn(6));
    p.like_count = integer(row.getColumn(7));
    p.comment_count = integer(row.getColumn(8));
    p.view_count = integer(row.getColumn(9));
    p.share_count = integer(row.getColumn(10));
    p.collect_count = integer(row.getColumn(11));
    p.raw_data = text(row.getColumn(12));
    p.fetched_at = text(row.getColumn(13));
    p.updated_at = text(row.getColumn(14));
    return p;
}

PostSyncExecution read_execution(SQLite::Statement& row) {
    PostSyncExecution e;
    e.id = text(row.getColumn(0));
    e.instance_id = text(row.getColumn(1));
    e.started_at = text(row.getColumn(2));
    e.ended_at = opt_text(row.getColumn(3));
    e.status = text(row.getColumn(4));
    e.posts_fetched = integer(row.getColumn(5));
    e.posts_new = integer(row.getColumn(6));
    e.posts_updated = integer(row.getColumn(7));
    e.error_message = opt_text(row.getColumn(8));
    e.raw_output = opt_text(row.getColumn(9));
    return e;
}

DbError constraint(std::string message) { return DbError{DbErrorKind::Sqlite, std::move(message), SQLITE_CONSTRAINT}; }

// Runs one bound update; the no-rows error when `must_change` and nothing changed.
template <class Bind>
DbResult<void> update(TaskDatabase& db, const char* sql, Bind&& bind, bool must_change) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement statement(db.connection(), sql);
        bind(statement);
        const int changed = statement.exec();
        if (must_change && changed == 0)
            return std::unexpected(DbError::no_rows());
        return {};
    });
}

void bind_s(SQLite::Statement& s, int index, std::string_view value) { bind_text(s, index, value); }

}  // namespace

DbResult<ToolPlazaInstance> create_tool_plaza_instance(TaskDatabase& db, const PostSyncConfigInput& config) {
    auto created = guarded([&]() -> DbResult<std::string> {
        if (config.account_id && !config.account_id->empty()) {
            SQLite::Statement dup(db.connection(),
                                  "SELECT id FROM tool_plaza_instances WHERE tool_type = ?1 AND account_id = ?2 AND "
                                  "enabled = 1 LIMIT 1");
            bind_s(dup, 1, "post_sync");
            bind_s(dup, 2, *config.account_id);
            if (dup.executeStep())
                return std::unexpected(constraint(
                    process_msg("该账号已存在帖子同步与自动回复实例，不能重复创建。",
                                "A post sync and auto-reply instance already exists for this account and cannot be "
                                "created again.")));
        }
        const auto id = util::uuid_v4();
        const auto now = task_database::now_rfc3339();
        const std::string source = config.account_source
                                       ? *config.account_source
                                       : std::string(task_database::key(task_database::default_account_source(config.platform)));
        SQLite::Statement insert(db.connection(),
                                 "INSERT INTO tool_plaza_instances (id, name, tool_type, status, enabled, platform, "
                                 "account_id, account_source, sync_range_days, schedule_mode, interval_minutes, "
                                 "total_sync_count, total_posts_fetched, created_at, updated_at) VALUES (?1, ?2, "
                                 "'post_sync', 'idle', 1, ?3, ?4, ?5, ?6, 'interval', ?7, 0, 0, ?8, ?8)");
        bind_s(insert, 1, id);
        bind_s(insert, 2, config.name);
        bind_s(insert, 3, task_database::db_str(config.platform));
        bind_opt(insert, 4, config.account_id);
        bind_s(insert, 5, source);
        insert.bind(6, static_cast<std::int64_t>(config.sync_range_days));
        insert.bind(7, static_cast<std::int64_t>(config.interval_minutes));
        bind_s(insert, 8, now);
        insert.exec();
        return id;
    });
    if (!created)
        return std::unexpected(created.error());
    auto row = get_tool_plaza_instance(db, *created);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(DbError::no_rows());
    return std::move(**row);
}

DbResult<ToolPlazaInstance> create_prompt_tool_instance(TaskDatabase& db, std::string_view name,
                                                        std::string_view template_id,
                                                        task_database::PostSyncPlatform platform,
                                                        std::string_view script_path, std::string_view config_json,
                                                        std::int64_t interval_minutes) {
    if (script_path.size() < 13 || !script_path.starts_with("tool_scripts/") ||
        script_path.find("..") != std::string_view::npos || script_path.find("//") != std::string_view::npos ||
        !script_path.ends_with(".py"))
        return std::unexpected(constraint(fmt::format("Invalid script_path format: {}", script_path)));
    if (util::Json::parse(config_json, nullptr, false).is_discarded())
        return std::unexpected(constraint("Invalid config_json: not valid JSON"));
    const auto id = util::uuid_v4();
    auto inserted = guarded([&]() -> DbResult<void> {
        const auto now = task_database::now_rfc3339();
        SQLite::Statement insert(db.connection(),
                                 "INSERT INTO tool_plaza_instances (id, name, tool_type, status, enabled, platform, "
                                 "account_id, account_source, sync_range_days, interval_minutes, prompt_template_id, "
                                 "script_path, config_json, total_sync_count, total_posts_fetched, created_at, "
                                 "updated_at) VALUES (?1, ?2, 'prompt_tool', 'idle', 1, ?3, NULL, 'managed-db', -1, ?4, "
                                 "?5, ?6, ?7, 0, 0, ?8, ?8)");
        bind_s(insert, 1, id);
        bind_s(insert, 2, name);
        bind_s(insert, 3, task_database::db_str(platform));
        insert.bind(4, static_cast<std::int64_t>(interval_minutes));
        bind_s(insert, 5, template_id);
        bind_s(insert, 6, script_path);
        bind_s(insert, 7, config_json);
        bind_s(insert, 8, now);
        insert.exec();
        return {};
    });
    if (!inserted)
        return std::unexpected(inserted.error());
    auto row = get_tool_plaza_instance(db, id);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(DbError::no_rows());
    return std::move(**row);
}

DbResult<std::optional<ToolPlazaInstance>> get_tool_plaza_instance(TaskDatabase& db, std::string_view id) {
    return guarded([&]() -> DbResult<std::optional<ToolPlazaInstance>> {
        SQLite::Statement query(db.connection(),
                                fmt::format("SELECT {} FROM tool_plaza_instances WHERE id = ?1", instance_columns));
        bind_s(query, 1, id);
        if (!query.executeStep())
            return std::optional<ToolPlazaInstance>{};
        return std::optional(read_instance(query));
    });
}

DbResult<std::vector<ToolPlazaInstance>> get_tool_plaza_instances(TaskDatabase& db,
                                                                  std::optional<ToolPlazaToolType> type) {
    return guarded([&]() -> DbResult<std::vector<ToolPlazaInstance>> {
        SQLite::Statement query(db.connection(),
                                fmt::format("SELECT {} FROM tool_plaza_instances {} ORDER BY created_at DESC",
                                            instance_columns, type ? "WHERE tool_type = ?1" : ""));
        if (type)
            bind_s(query, 1, task_database::stored_text(*type));
        std::vector<ToolPlazaInstance> out;
        while (query.executeStep())
            out.push_back(read_instance(query));
        return out;
    });
}

DbResult<std::vector<ToolPlazaInstance>> get_post_sync_instances_by_account(TaskDatabase& db,
                                                                          task_database::PostSyncPlatform platform,
                                                                          std::string_view account_id) {
    return db.get_post_sync_instances_by_account(platform, account_id);
}

DbResult<void> update_tool_plaza_instance(TaskDatabase& db, std::string_view id, const PostSyncConfigInput& config) {
    const std::string source = config.account_source
                                   ? *config.account_source
                                   : std::string(task_database::key(task_database::default_account_source(config.platform)));
    return update(
        db,
        "UPDATE tool_plaza_instances SET name = ?1, platform = ?2, account_id = ?3, account_source = ?4, "
        "sync_range_days = ?5, interval_minutes = ?6, updated_at = ?7 WHERE id = ?8",
        [&](SQLite::Statement& s) {
            bind_s(s, 1, config.name);
            bind_s(s, 2, task_database::db_str(config.platform));
            bind_opt(s, 3, config.account_id);
            bind_s(s, 4, source);
            s.bind(5, static_cast<std::int64_t>(config.sync_range_days));
            s.bind(6, static_cast<std::int64_t>(config.interval_minutes));
            bind_s(s, 7, task_database::now_rfc3339());
            bind_s(s, 8, id);
        },
        true);
}

DbResult<void> pause_post_sync_instance(TaskDatabase& db, std::string_view id) {
    return db.pause_post_sync_instance(id);
}

DbResult<void> resume_post_sync_instance(TaskDatabase& db, std::string_view id) {
    return update(db, "UPDATE tool_plaza_instances SET enabled = 1, status = 'idle', updated_at = ?1 WHERE id = ?2",
                  [&](SQLite::Statement& s) {
                      bind_s(s, 1, task_database::now_rfc3339());
                      bind_s(s, 2, id);
                  },
                  true);
}

DbResult<bool> delete_tool_plaza_instance(TaskDatabase& db, std::string_view id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement statement(db.connection(), "DELETE FROM tool_plaza_instances WHERE id = ?1");
        bind_s(statement, 1, id);
        return statement.exec() > 0;
    });
}

DbResult<void> set_instance_status(TaskDatabase& db, std::string_view id, std::string_view status) {
    return update(db, "UPDATE tool_plaza_instances SET status = ?1, updated_at = ?2 WHERE id = ?3",
                  [&](SQLite::Statement& s) {
                      bind_s(s, 1, status);
                      bind_s(s, 2, task_database::now_rfc3339());
                      bind_s(s, 3, id);
                  },
                  false);
}

DbResult<void> update_instance_next_sync(TaskDatabase& db, std::string_view id, std::string_view next,
                                         std::string_view status) {
    return update(db, "UPDATE tool_plaza_instances SET next_sync_at = ?1, status = ?2, updated_at = ?3 WHERE id = ?4",
                  [&](SQLite::Statement& s) {
                      bind_s(s, 1, next);
                      bind_s(s, 2, status);
                      bind_s(s, 3, task_database::now_rfc3339());
                      bind_s(s, 4, id);
                  },
                  false);
}

DbResult<void> update_instance_sync_progress(TaskDatabase& db, std::string_view id, const OptText& cursor,
                                             std::int64_t fetched, const OptText& last_post_at,
                                             const OptText& cycle_start) {
    return update(db,
                  "UPDATE tool_plaza_instances SET sync_cursor = ?1, sync_fetched_count = ?2, "
                  "sync_last_post_published_at = ?3, sync_cycle_start_at = ?4, updated_at = ?5 WHERE id = ?6",
                  [&](SQLite::Statement& s) {
                      bind_opt(s, 1, cursor);
                      s.bind(2, static_cast<std::int64_t>(fetched));
                      bind_opt(s, 3, last_post_at);
                      bind_opt(s, 4, cycle_start);
                      bind_s(s, 5, task_database::now_rfc3339());
                      bind_s(s, 6, id);
                  },
                  false);
}

DbResult<void> update_instance_after_sync(TaskDatabase& db, std::string_view id, std::int64_t posts,
                                          std::string_view status, const OptText& output) {
    return update(db,
                  "UPDATE tool_plaza_instances SET last_sync_at = ?1, total_sync_count = total_sync_count + 1, "
                  "total_posts_fetched = total_posts_fetched + ?2, last_execution_status = ?3, "
                  "last_execution_output = ?4, status = 'idle', updated_at = ?1 WHERE id = ?5",
                  [&](SQLite::Statement& s) {
                      bind_s(s, 1, task_database::now_rfc3339());
                      s.bind(2, static_cast<std::int64_t>(posts));
                      bind_s(s, 3, status);
                      bind_opt(s, 4, output);
                      bind_s(s, 5, id);
                  },
                  false);
}

DbResult<void> update_prompt_tool_execution_status(TaskDatabase& db, std::string_view id, std::string_view status,
                                                   const OptText& output) {
    return update(db,
                  "UPDATE tool_plaza_instances SET last_sync_at = ?1, total_sync_count = total_sync_count + 1, "
                  "last_execution_status = ?2, last_execution_output = ?3, updated_at = ?1 WHERE id = ?4",
                  [&](SQLite::Statement& s) {
                      bind_s(s, 1, task_database::now_rfc3339());
                      bind_s(s, 2, status);
                      bind_opt(s, 3, output);
                      bind_s(s, 4, id);
                  },
                  false);
}

DbResult<std::vector<std::string>> recover_stuck_post_sync_instances(TaskDatabase& db) {
    return guarded([&]() -> DbResult<std::vector<std::string>> {
        std::vector<std::string> ids;
        {
            SQLite::Statement query(db.connection(), "SELECT id FROM tool_plaza_instances WHERE status = 'running'");
            while (query.executeStep())
                ids.push_back(text(query.getColumn(0)));
        }
        if (ids.empty())
            return ids;
        const auto now = task_database::now_rfc3339();
        SQLite::Statement runs(db.connection(),
                               "UPDATE post_sync_executions SET status = 'failure', ended_at = COALESCE(ended_at, ?1), "
                               "error_message = COALESCE(error_message, ?2) WHERE status = 'running' AND instance_id "
                               "IN (SELECT id FROM tool_plaza_instances WHERE status = 'running')");
        bind_s(runs, 1, now);
        bind_s(runs, 2, "Recovered interrupted PostSync instance on startup after app restart");
        runs.exec();
        SQLite::Statement instances(db.connection(),
                                    "UPDATE tool_plaza_instances SET status = 'idle', updated_at = ?1 WHERE status = "
                                    "'running'");
        bind_s(instances, 1, now);
        instances.exec();
        return ids;
    });
}

DbResult<bool> upsert_synced_post(TaskDatabase& db, const SyncedPost& post) {
    return guarded([&]() -> DbResult<bool> {
        std::optional<std::string> existing;
        {
            SQLite::Statement find(db.connection(),
                                   "SELECT id FROM synced_posts WHERE instance_id = ?1 AND platform_post_id = ?2 LIMIT 1");
            bind_s(find, 1, post.instance_id);
            bind_s(find, 2, post.platform_post_id);
            if (find.executeStep())
                existing = text(find.getColumn(0));
        }
        if (existing) {
            SQLite::Statement set(db.connection(),
                                  "UPDATE synced_posts SET content = ?1, media_urls = ?2, posted_at = ?3, like_count = "
                                  "?4, comment_count = ?5, view_count = ?6, share_count = ?7, collect_count = ?8, "
                                  "raw_data = ?9, updated_at = ?10 WHERE id = ?11");
            bind_opt(set, 1, post.content);
            bind_opt(set, 2, post.media_urls);
            bind_opt(set, 3, post.posted_at);
            set.bind(4, static_cast<std::int64_t>(post.like_count));
            set.bind(5, static_cast<std::int64_t>(post.comment_count));
            set.bind(6, static_cast<std::int64_t>(post.view_count));
            set.bind(7, static_cast<std::int64_t>(post.share_count));
            set.bind(8, static_cast<std::int64_t>(post.collect_count));
            bind_s(set, 9, post.raw_data);
            bind_s(set, 10, post.updated_at);
            bind_s(set, 11, *existing);
            set.exec();
            return false;
        }
        SQLite::Statement insert(db.connection(),
                                 fmt::format("INSERT INTO synced_posts ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                             "?10, ?11, ?12, ?13, ?14, ?15)",
                                             post_columns));
        bind_s(insert, 1, post.id);
        bind_s(insert, 2, post.instance_id);
        bind_s(insert, 3, task_database::db_str(post.platform));
        bind_s(insert, 4, post.platform_post_id);
        bind_opt(insert, 5, post.content);
        bind_opt(insert, 6, post.media_urls);
        bind_opt(insert, 7, post.posted_at);
        insert.bind(8, static_cast<std::int64_t>(post.like_count));
        insert.bind(9, static_cast<std::int64_t>(post.comment_count));
        insert.bind(10, static_cast<std::int64_t>(post.view_count));
        insert.bind(11, static_cast<std::int64_t>(post.share_count));
        insert.bind(12, static_cast<std::int64_t>(post.collect_count));
        bind_s(insert, 13, post.raw_data);
        bind_s(insert, 14, post.fetched_at);
        bind_s(insert, 15, post.updated_at);
        insert.exec();
        return true;
    });
}

DbResult<std::vector<SyncedPost>> get_synced_posts(TaskDatabase& db, std::string_view instance_id, std::int64_t limit,
                                                   std::int64_t offset) {
    return guarded([&]() -> DbResult<std::vector<SyncedPost>> {
        SQLite::Statement query(db.connection(),
                                fmt::format("SELECT {} FROM synced_posts WHERE instance_id = ?1 ORDER BY posted_at DESC "
                                            "NULLS LAST LIMIT ?2 OFFSET ?3",
                                            post_columns));
        bind_s(query, 1, instance_id);
        query.bind(2, static_cast<std::int64_t>(limit));
        query.bind(3, static_cast<std::int64_t>(offset));
        std::vector<SyncedPost> out;
        while (query.executeStep())
            out.push_back(read_post(query));
        return out;
    });
}

DbResult<std::int64_t> get_synced_posts_count(TaskDatabase& db, std::string_view instance_id) {
    return guarded([&]() -> DbResult<std::int64_t> {
        SQLite::Statement query(db.connection(), "SELECT COUNT(*) FROM synced_posts WHERE instance_id = ?1");
        bind_s(query, 1, instance_id);
        query.executeStep();
        return integer(query.getColumn(0));
    });
}

DbResult<PostSyncExecution> create_post_sync_execution(TaskDatabase& db, std::string_view instance_id) {
    return guarded([&]() -> DbResult<PostSyncExecution> {
        PostSyncExecution e;
        e.id = util::uuid_v4();
        e.instance_id = std::string(instance_id);
        e.started_at = task_database::now_rfc3339();
        e.status = "running";
        SQLite::Statement insert(db.connection(),
                                 "INSERT INTO post_sync_executions (id, instance_id, started_at, status, posts_fetched, "
                                 "posts_new, posts_updated) VALUES (?1, ?2, ?3, 'running', 0, 0, 0)");
        bind_s(insert, 1, e.id);
        bind_s(insert, 2, e.instance_id);
        bind_s(insert, 3, e.started_at);
        insert.exec();
        return e;
    });
}

DbResult<void> complete_post_sync_execution(TaskDatabase& db, std::string_view id, std::string_view status,
                                            std::int64_t fetched, std::int64_t inserted, std::int64_t updated,
                                            const OptText& error, const OptText& raw_output) {
    return update(db,
                  "UPDATE post_sync_executions SET ended_at = ?1, status = ?2, posts_fetched = ?3, posts_new = ?4, "
                  "posts_updated = ?5, error_message = ?6, raw_output = ?7 WHERE id = ?8",
                  [&](SQLite::Statement& s) {
                      bind_s(s, 1, task_database::now_rfc3339());
                      bind_s(s, 2, status);
                      s.bind(3, static_cast<std::int64_t>(fetched));
                      s.bind(4, static_cast<std::int64_t>(inserted));
                      s.bind(5, static_cast<std::int64_t>(updated));
                      bind_opt(s, 6, error);
                      bind_opt(s, 7, raw_output);
                      bind_s(s, 8, id);
                  },
                  false);
}

DbResult<std::vector<PostSyncExecution>> get_post_sync_executions(TaskDatabase& db, std::string_view instance_id,
                                                                  std::int64_t limit) {
    return guarded([&]() -> DbResult<std::vector<PostSyncExecution>> {
        SQLite::Statement query(db.connection(),
                                fmt::format("SELECT {} FROM post_sync_executions WHERE instance_id = ?1 ORDER BY "
                                            "started_at DESC LIMIT ?2",
                                            execution_columns));
        bind_s(query, 1, instance_id);
        query.bind(2, static_cast<std::int64_t>(limit));
        std::vector<PostSyncExecution> out;
        while (query.executeStep())
            out.push_back(read_execution(query));
        return out;
    });
}

}  // namespace rudevezivi::post_sync::store
