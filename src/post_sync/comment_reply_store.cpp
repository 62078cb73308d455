#include "post_sync/store.hpp"

#include "task_database/sql_support.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"

#include <fmt/format.h>

#include <chrono>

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

}  // namespace rudevezivi::post_sync::store
