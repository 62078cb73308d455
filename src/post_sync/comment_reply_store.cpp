#include "post_sync/store.hpp"

#include "task_database/sql_support.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"

#include <fmt/format.h>

#include <chrono>

#include "util/log_target.hpp"

namespace rudevezivi::post_sync::store {
namespace {

using namespace task_database::detail;
using task_database::DbError;

CommentReplyConfig read_config(SQLite::Statement& row) {
    return CommentReplyConfig{text(row.getColumn(0)), integer(row.getColumn(1)) != 0, opt_text(row.getColumn(2)),
                              text(row.getColumn(3)), text(row.getColumn(4))};
}

SyncedCommentRow read_comment(SQLite::Statement& row) {
    SyncedCommentRow c;
    c.id = integer(row.getColumn(0));
    c.instance_id = text(row.getColumn(1));
    c.post_id = text(row.getColumn(2));
    c.platform_comment_id = text(row.getColumn(3));
    c.author = opt_text(row.getColumn(4));
    c.content = text(row.getColumn(5));
    c.created_at = opt_text(row.getColumn(6));
    c.fetched_at = text(row.getColumn(7));
    c.status = text(row.getColumn(8));
    c.ai_reply_content = opt_text(row.getColumn(9));
    c.ai_reply_platform_id = opt_text(row.getColumn(10));
    c.replied_at = opt_text(row.getColumn(11));
    c.raw_data = opt_text(row.getColumn(12));
    c.last_error = opt_text(row.getColumn(13));
    return c;
}

constexpr util::LogTarget module_log("rudevezivi::task_database::comment_reply");

// A pending comment is ready unless its post is a Xiaohongshu post whose text has no body yet.
constexpr const char* ready_condition =
    "(p.platform IS NULL OR p.platform <> 'xhs' OR (p.content IS NOT NULL AND instr(p.content, char(10) || char(10)) > 0 "
    "AND trim(substr(p.content, instr(p.content, char(10) || char(10)) + 2)) <> ''))";
constexpr const char* body_missing =
    "(p.content IS NULL OR instr(p.content, char(10) || char(10)) = 0 OR trim(substr(p.content, instr(p.content, "
    "char(10) || char(10)) + 2)) = '')";

CommentSyncState read_state(SQLite::Statement& row) {
    CommentSyncState s;
    s.id = integer(row.getColumn(0));
    s.instance_id = text(row.getColumn(1));
    s.post_id = text(row.getColumn(2));
    s.last_seen_comment_count = integer(row.getColumn(3));
    s.comment_cursor = opt_text(row.getColumn(4));
    s.has_history = integer(row.getColumn(5)) != 0;
    s.needs_fetch = integer(row.getColumn(6)) != 0;
    s.last_checked_at = opt_text(row.getColumn(7));
    s.next_check_at = text(row.getColumn(8));
    s.created_at = text(row.getColumn(9));
    s.updated_at = text(row.getColumn(10));
    s.last_fetch_error = opt_text(row.getColumn(11));
    s.fetch_error_count = row.getColumn(12).isNull() ? 0 : integer(row.getColumn(12));
    return s;
}

DbResult<std::int64_t> count_of(TaskDatabase& db, const std::string& sql, std::string_view a,
                                std::optional<std::string_view> b = std::nullopt) {
    return guarded([&]() -> DbResult<std::int64_t> {
        SQLite::Statement query(db.connection(), sql);
        bind_text(query, 1, a);
        if (b)
            bind_text(query, 2, *b);
        query.executeStep();
        return integer(query.getColumn(0));
    });
}

DbResult<void> set_config(TaskDatabase& db, const char* sql, std::string_view instance_id,
                          const std::optional<std::string_view>& requirement) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement statement(db.connection(), sql);
        int index = 1;
        if (requirement)
            bind_text(statement, index++, *requirement);
        bind_text(statement, index++, task_database::now_rfc3339());
        bind_text(statement, index, instance_id);
        if (statement.exec() == 0)
            return std::unexpected(DbError::no_rows());
        return {};
    });
}

}  // namespace

DbResult<CommentReplyConfig> enable_comment_reply(TaskDatabase& db, std::string_view instance_id,
                                                  std::string_view requirement) {
    auto written = guarded([&]() -> DbResult<void> {
        const auto now_point = task_database::Clock::now();
        const auto now = task_database::format_rfc3339(now_point);
        SQLite::Statement upsert(db.connection(),
                                 "INSERT INTO comment_reply_config (instance_id, enabled, ai_reply_requirement, "
                                 "created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?3) ON CONFLICT(instance_id) DO UPDATE "
                                 "SET enabled = 1, ai_reply_requirement = excluded.ai_reply_requirement, updated_at = "
                                 "excluded.updated_at");
        bind_text(upsert, 1, instance_id);
        bind_text(upsert, 2, requirement);
        bind_text(upsert, 3, now);
        upsert.exec();
        std::vector<std::pair<std::string, std::int64_t>> posts;
        {
            SQLite::Statement query(db.connection(),
                                    "SELECT platform_post_id, comment_count FROM synced_posts WHERE instance_id = ?1 "
                                    "ORDER BY posted_at DESC NULLS LAST");
            bind_text(query, 1, instance_id);
            while (query.executeStep())
                posts.emplace_back(text(query.getColumn(0)), integer(query.getColumn(1)));
        }
        for (std::size_t k = 0; k < posts.size(); ++k) {
            SQLite::Statement seed(db.connection(),
                                   "INSERT OR IGNORE INTO comment_sync_state (instance_id, post_id, "
                                   "last_seen_comment_count, has_history, needs_fetch, next_check_at, created_at, "
                                   "updated_at) VALUES (?1, ?2, ?3, 0, 1, ?4, ?5, ?5)");
            bind_text(seed, 1, instance_id);
            bind_text(seed, 2, posts[k].first);
            seed.bind(3, static_cast<std::int64_t>(posts[k].second));
            bind_text(seed, 4, task_database::format_rfc3339(now_point + std::chrono::minutes(k)));
            bind_text(seed, 5, now);
            seed.exec();
        }
        return {};
    });
    if (!written)
        return std::unexpected(written.error());
    auto config = get_comment_reply_config(db, instance_id);
    if (!config)
        return std::unexpected(config.error());
    if (!*config)
        return std::unexpected(DbError::no_rows());
    return std::move(**config);
}

DbResult<void> pause_comment_reply(TaskDatabase& db, std::string_view instance_id) {
    return db.pause_comment_reply(instance_id);
}

DbResult<void> resume_comment_reply(TaskDatabase& db, std::string_view instance_id) {
    return set_config(db, "UPDATE comment_reply_config SET enabled = 1, updated_at = ?1 WHERE instance_id = ?2",
                      instance_id, std::nullopt);
}

DbResult<void> update_comment_reply(TaskDatabase& db, std::string_view instance_id, std::string_view requirement) {
    return set_config(db,
                      "UPDATE comment_reply_config SET ai_reply_requirement = ?1, updated_at = ?2 WHERE instance_id = ?3",
                      instance_id, requirement);
}

DbResult<std::optional<CommentReplyConfig>> get_comment_reply_config(TaskDatabase& db, std::string_view instance_id) {
    return guarded([&]() -> DbResult<std::optional<CommentReplyConfig>> {
        SQLite::Statement query(db.connection(),
                                "SELECT instance_id, enabled, ai_reply_requirement, created_at, updated_at FROM "
                                "comment_reply_config WHERE instance_id = ?1");
        bind_text(query, 1, instance_id);
        if (!query.executeStep())
            return std::optional<CommentReplyConfig>{};
        return std::optional(read_config(query));
    });
}

DbResult<void> mark_comment_sync_needed(TaskDatabase& db, std::string_view instance_id, std::string_view post_id,
                                        std::int64_t comment_count) {
    return guarded([&]() -> DbResult<void> {
        const auto now = task_database::now_rfc3339();
        std::optional<std::pair<std::int64_t, std::int64_t>> row;  // id, last seen count
        {
            SQLite::Statement query(db.connection(),
                                    "SELECT id, last_seen_comment_count FROM comment_sync_state WHERE instance_id = ?1 "
                                    "AND post_id = ?2");
            bind_text(query, 1, instance_id);
            bind_text(query, 2, post_id);
            if (query.executeStep())
                row = std::pair{integer(query.getColumn(0)), integer(query.getColumn(1))};
        }
        if (!row) {
            SQLite::Statement insert(db.connection(),
                                     "INSERT INTO comment_sync_state (instance_id, post_id, last_seen_comment_count, "
                                     "has_history, needs_fetch, next_check_at, created_at, updated_at) VALUES (?1, ?2, "
                                     "?3, 0, 1, ?4, ?4, ?4)");
            bind_text(insert, 1, instance_id);
            bind_text(insert, 2, post_id);
            insert.bind(3, static_cast<std::int64_t>(comment_count));
            bind_text(insert, 4, now);
            insert.exec();
            return {};
        }
        if (row->second == comment_count)
            return {};
        SQLite::Statement queue(db.connection(),
                                "UPDATE comment_sync_state SET needs_fetch = 1, updated_at = ?1 WHERE id = ?2");
        bind_text(queue, 1, now);
        queue.bind(2, static_cast<std::int64_t>(row->first));
        queue.exec();
        return {};
    });
}

DbResult<std::vector<SyncedCommentRow>> list_synced_comments(TaskDatabase& db, std::string_view instance_id,
                                                             const OptText& status, std::int64_t limit,
                                                             std::int64_t offset) {
    return guarded([&]() -> DbResult<std::vector<SyncedCommentRow>> {
        const bool replied = status && *status == "replied";
        SQLite::Statement query(
            db.connection(),
            fmt::format("SELECT id, instance_id, post_id, platform_comment_id, author, content, created_at, fetched_at, "
                        "status, ai_reply_content, ai_reply_platform_id, replied_at, raw_data, last_error FROM "
                        "synced_comments WHERE instance_id = ?1{} ORDER BY {} DESC LIMIT ?2 OFFSET ?3",
                        status ? " AND status = ?4" : "", replied ? "replied_at" : "fetched_at"));
        bind_text(query, 1, instance_id);
        query.bind(2, static_cast<std::int64_t>(limit));
        query.bind(3, static_cast<std::int64_t>(offset));
        if (status)
            bind_text(query, 4, *status);
        std::vector<SyncedCommentRow> out;
        while (query.executeStep())
            out.push_back(read_comment(query));
        return out;
    });
}

DbResult<CommentCounts> get_synced_comment_counts(TaskDatabase& db, std::string_view instance_id) {
    return guarded([&]() -> DbResult<CommentCounts> {
        SQLite::Statement query(db.connection(),
                                "SELECT status, COUNT(*) FROM synced_comments WHERE instance_id = ?1 GROUP BY status");
        bind_text(query, 1, instance_id);
        CommentCounts counts;
        while (query.executeStep()) {
            const auto status = text(query.getColumn(0));
            const auto n = integer(query.getColumn(1));
            counts.all += n;
            if (status == "pending")
                counts.pending = n;
            else if (status == "replied")
                counts.replied = n;
            else if (status == "skipped")
                counts.skipped = n;
            else if (status == "failed")
                counts.failed = n;
        }
        return counts;
    });
}

DbResult<std::int64_t> retry_failed_comment_replies(TaskDatabase& db, std::string_view instance_id) {
    return guarded([&]() -> DbResult<std::int64_t> {
        SQLite::Statement statement(db.connection(),
                                    "UPDATE synced_comments SET status = 'pending', ai_reply_content = NULL, replied_at "
                                    "= NULL, last_error = NULL WHERE instance_id = ?1 AND status = 'failed'");
        bind_text(statement, 1, instance_id);
        return static_cast<std::int64_t>(statement.exec());
    });
}

DbResult<std::vector<CommentReplyConfig>> get_active_comment_reply_instances(TaskDatabase& db) {
    return guarded([&]() -> DbResult<std::vector<CommentReplyConfig>> {
        SQLite::Statement query(db.connection(),
                                "SELECT c.instance_id, c.enabled, c.ai_reply_requirement, c.created_at, c.updated_at FROM "
                                "comment_reply_config c JOIN tool_plaza_instances t ON t.id = c.instance_id WHERE "
                                "c.enabled = 1 AND t.enabled = 1 AND t.tool_type = 'post_sync'");
        std::vector<CommentReplyConfig> out;
        while (query.executeStep())
            out.push_back(read_config(query));
        return out;
    });
}

DbResult<std::optional<std::pair<CommentSyncState, std::int64_t>>> get_due_comment_sync_state(TaskDatabase& db,
                                                                                              std::string_view instance_id,
                                                                                              std::string_view now) {
    using Due = std::optional<std::pair<CommentSyncState, std::int64_t>>;
    return guarded([&]() -> DbResult<Due> {
        SQLite::Statement query(
            db.connection(),
            "SELECT s.id, s.instance_id, s.post_id, s.last_seen_comment_count, s.comment_cursor, s.has_history, "
            "s.needs_fetch, s.last_checked_at, s.next_check_at, s.created_at, s.updated_at, s.last_fetch_error, "
            "s.fetch_error_count, COALESCE(p.comment_count, 0) FROM comment_sync_state s LEFT JOIN synced_posts p ON "
            "p.instance_id = s.instance_id AND p.platform_post_id = s.post_id WHERE s.instance_id = ?1 AND "
            "s.needs_fetch = 1 AND s.next_check_at <= ?2 ORDER BY s.next_check_at ASC LIMIT 1");
        bind_text(query, 1, instance_id);
        bind_text(query, 2, now);
        if (!query.executeStep())
            return Due{};
        auto state = read_state(query);
        return Due{std::pair{std::move(state), integer(query.getColumn(13))}};
    });
}

DbResult<void> update_comment_sync_state(TaskDatabase& db, std::int64_t id, std::int64_t count, const OptText& cursor,
                                         bool has_history, std::string_view next_check_at) {
    return guarded([&]() -> DbResult<void> {
        const auto now = task_database::now_rfc3339();
        SQLite::Statement update(db.connection(),
                                 "UPDATE comment_sync_state SET last_seen_comment_count = ?1, comment_cursor = ?2, "
                                 "has_history = ?3, needs_fetch = 0, last_checked_at = ?4, next_check_at = ?5, "
                                 "updated_at = ?4, last_fetch_error = NULL, fetch_error_count = 0 WHERE id = ?6");
        update.bind(1, static_cast<std::int64_t>(count));
        bind_opt(update, 2, cursor);
        update.bind(3, has_history ? 1 : 0);
        bind_text(update, 4, now);
        bind_text(update, 5, next_check_at);
        update.bind(6, static_cast<std::int64_t>(id));
        update.exec();
        return {};
    });
}

DbResult<void> retry_comment_sync_state(TaskDatabase& db, std::int64_t id, std::string_view next_check_at,
                                        const OptText& error) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(db.connection(),
                                 "UPDATE comment_sync_state SET next_check_at = ?1, updated_at = ?2, last_fetch_error = "
                                 "COALESCE(?3, last_fetch_error), fetch_error_count = fetch_error_count + 1 WHERE id = ?4");
        bind_text(update, 1, next_check_at);
        bind_text(update, 2, task_database::now_rfc3339());
        bind_opt(update, 3, error);
        update.bind(4, static_cast<std::int64_t>(id));
        update.exec();
        return {};
    });
}

DbResult<std::int64_t> count_synced_comments(TaskDatabase& db, std::string_view instance_id, std::string_view post_id) {
    return count_of(db, "SELECT COUNT(*) FROM synced_comments WHERE instance_id = ?1 AND post_id = ?2", instance_id,
                    post_id);
}

DbResult<bool> insert_synced_comment(TaskDatabase& db, const SyncedCommentInput& input) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement insert(db.connection(),
                                 "INSERT OR IGNORE INTO synced_comments (instance_id, post_id, platform_comment_id, "
                                 "author, content, created_at, fetched_at, status, raw_data) VALUES (?1, ?2, ?3, ?4, ?5, "
                                 "?6, ?7, 'pending', ?8)");
        bind_text(insert, 1, input.instance_id);
        bind_text(insert, 2, input.post_id);
        bind_text(insert, 3, input.platform_comment_id);
        bind_opt(insert, 4, input.author);
        bind_text(insert, 5, input.content);
        bind_opt(insert, 6, input.created_at);
        bind_text(insert, 7, task_database::now_rfc3339());
        bind_opt(insert, 8, input.raw_data);
        return insert.exec() > 0;
    });
}

DbResult<std::vector<PendingCommentWithPost>> get_pending_comments_with_post(TaskDatabase& db,
                                                                             std::string_view instance_id,
                                                                             std::int64_t limit) {
    return guarded([&]() -> DbResult<std::vector<PendingCommentWithPost>> {
        SQLite::Statement query(
            db.connection(),
            fmt::format("SELECT c.id, c.instance_id, c.post_id, c.platform_comment_id, c.author, c.content, c.created_at, "
                        "c.fetched_at, p.content, p.platform, c.raw_data FROM synced_comments c LEFT JOIN synced_posts p "
                        "ON p.instance_id = c.instance_id AND p.platform_post_id = c.post_id WHERE c.instance_id = ?1 "
                        "AND c.status = 'pending' AND {} ORDER BY c.fetched_at ASC LIMIT ?2",
                        ready_condition));
        bind_text(query, 1, instance_id);
        query.bind(2, static_cast<std::int64_t>(limit));
        std::vector<PendingCommentWithPost> out;
        while (query.executeStep()) {
            PendingCommentWithPost c;
            c.id = integer(query.getColumn(0));
            c.instance_id = text(query.getColumn(1));
            c.post_id = text(query.getColumn(2));
            c.platform_comment_id = text(query.getColumn(3));
            c.author = opt_text(query.getColumn(4));
            c.content = text(query.getColumn(5));
            c.created_at = opt_text(query.getColumn(6));
            c.fetched_at = text(query.getColumn(7));
            c.post_content = opt_text(query.getColumn(8));
            if (auto platform = opt_text(query.getColumn(9))) {
                auto parsed = task_database::platform_from_db_str(*platform);
                if (!parsed)
                    throw ConversionError(parsed.error());
                c.post_platform = *parsed;
            }
            c.raw_data = opt_text(query.getColumn(10));
            out.push_back(std::move(c));
        }
        return out;
    });
}

DbResult<std::int64_t> count_pending_comments_for_reply(TaskDatabase& db, std::string_view instance_id) {
    return count_of(db,
                    fmt::format("SELECT COUNT(*) FROM synced_comments c LEFT JOIN synced_posts p ON p.instance_id = "
                                "c.instance_id AND p.platform_post_id = c.post_id WHERE c.instance_id = ?1 AND c.status "
                                "= 'pending' AND {}",
                                ready_condition),
                    instance_id);
}

DbResult<std::int64_t> count_pending_comments_for_reply_raw(TaskDatabase& db, std::string_view instance_id) {
    return count_of(db, "SELECT COUNT(*) FROM synced_comments WHERE instance_id = ?1 AND status = 'pending'",
                    instance_id);
}

DbResult<void> mark_comment_replied(TaskDatabase& db, std::string_view instance_id, std::string_view platform_comment_id,
                                    std::string_view reply, const OptText& reply_id) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(db.connection(),
                                 "UPDATE synced_comments SET status = 'replied', ai_reply_content = ?1, "
                                 "ai_reply_platform_id = ?2, replied_at = ?3 WHERE instance_id = ?4 AND "
                                 "platform_comment_id = ?5");
        bind_text(update, 1, reply);
        bind_opt(update, 2, reply_id);
        bind_text(update, 3, task_database::now_rfc3339());
        bind_text(update, 4, instance_id);
        bind_text(update, 5, platform_comment_id);
        if (update.exec() == 0)
            return std::unexpected(DbError::no_rows());
        return {};
    });
}

DbResult<void> update_comment_status_by_platform_id(TaskDatabase& db, std::string_view instance_id,
                                                    std::string_view platform_comment_id, std::string_view status,
                                                    const OptText& error) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(db.connection(),
                                 "UPDATE synced_comments SET status = ?1, replied_at = ?2, last_error = ?3 WHERE "
                                 "instance_id = ?4 AND platform_comment_id = ?5");
        bind_text(update, 1, status);
        bind_text(update, 2, task_database::now_rfc3339());
        bind_opt(update, 3, error);
        bind_text(update, 4, instance_id);
        bind_text(update, 5, platform_comment_id);
        if (update.exec() == 0)
            return std::unexpected(DbError::no_rows());
        return {};
    });
}

DbResult<std::vector<std::string>> reactivate_xhs_gated_comment_sync_states(TaskDatabase& db,
                                                                            std::string_view instance_id) {
    return guarded([&]() -> DbResult<std::vector<std::string>> {
        std::vector<std::string> posts;
        {
            SQLite::Statement query(
                db.connection(),
                fmt::format("SELECT DISTINCT c.post_id FROM synced_comments c JOIN synced_posts p ON p.instance_id = "
                            "c.instance_id AND p.platform_post_id = c.post_id LEFT JOIN comment_sync_state s ON "
                            "s.instance_id = c.instance_id AND s.post_id = c.post_id WHERE c.instance_id = ?1 AND "
                            "c.status = 'pending' AND p.platform = 'xhs' AND {} AND COALESCE(s.needs_fetch, 0) = 0",
                            body_missing));
            bind_text(query, 1, instance_id);
            while (query.executeStep())
                posts.push_back(text(query.getColumn(0)));
        }
        if (posts.empty())
            return posts;
        SQLite::Statement update(
            db.connection(),
            fmt::format("UPDATE comment_sync_state SET needs_fetch = 1, next_check_at = ?1, updated_at = ?1, "
                        "last_fetch_error = NULL, fetch_error_count = 0 WHERE instance_id = ?2 AND needs_fetch = 0 AND "
                        "post_id IN (SELECT c.post_id FROM synced_comments c JOIN synced_posts p ON p.instance_id = "
                        "c.instance_id AND p.platform_post_id = c.post_id WHERE c.instance_id = ?2 AND c.status = "
                        "'pending' AND p.platform = 'xhs' AND {})",
                        body_missing));
        bind_text(update, 1, task_database::now_rfc3339());
        bind_text(update, 2, instance_id);
        update.exec();
        return posts;
    });
}

DbResult<std::uint64_t> cleanup_legacy_comment_reply_shadow_tasks(TaskDatabase& db) {
    std::vector<std::string> ids;
    auto read = guarded([&]() -> DbResult<void> {
        SQLite::Statement query(db.connection(), "SELECT id FROM tasks WHERE id LIKE 'comment-reply-%'");
        while (query.executeStep())
            ids.push_back(text(query.getColumn(0)));
        return {};
    });
    if (!read)
        return std::unexpected(read.error());
    if (ids.empty())
        return 0u;
    std::uint64_t removed = 0;
    for (const auto& id : ids) {
        if (auto cleared = db.clear_task_execution_history(id); !cleared)
            module_log.warn("[CommentReply] cleanup: clear_task_execution_history failed for task_id={}: {}", id,
                            cleared.error().message);
        auto deleted = guarded([&]() -> DbResult<void> {
            SQLite::Statement statement(db.connection(), "DELETE FROM tasks WHERE id = ?1");
            bind_text(statement, 1, id);
            statement.exec();
            return {};
        });
        if (!deleted) {
            module_log.warn("[CommentReply] cleanup: DELETE tasks failed for task_id={}: {}", id, deleted.error().message);
            continue;
        }
        ++removed;
    }
    module_log.info("[CommentReply] cleanup: removed {} legacy shadow task rows", removed);
    return removed;
}

}  // namespace rudevezivi::post_sync::store
