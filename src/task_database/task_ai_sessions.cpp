#include "task_database/ai_storage.hpp"
#include "task_database/database_impl.hpp"
#include "task_database/localized.hpp"
#include "task_database/message_rows.hpp"
#include "util/time.hpp"

#include <set>

namespace rudevezivi::task_database {
namespace {

using detail::guarded;

TaskAiSession map_session_row(SQLite::Statement& row) {
    using namespace detail;
    TaskAiSession s;
    s.id = text(row.getColumn(0));
    s.task_id = text(row.getColumn(1));
    s.task_run_id = text(row.getColumn(2));
    s.session_code = text(row.getColumn(3));
    s.title = text(row.getColumn(4));
    s.source_type = text(row.getColumn(5));
    s.working_dir = text(row.getColumn(6));
    s.provider_id = opt_text(row.getColumn(7));
    s.model = text(row.getColumn(8));
    s.system_prompt = opt_text(row.getColumn(9));
    s.created_at = integer(row.getColumn(10));
    s.updated_at = integer(row.getColumn(11));
    s.message_count = integer(row.getColumn(12));
    if (auto version = opt_integer(row.getColumn(13)))
        s.schema_version = static_cast<std::uint32_t>(*version);
    return s;
}

}  // namespace

DbResult<TaskAiSession> TaskDatabase::create_task_ai_session(CreateTaskAiSessionInput input) {
    RDZ_TRY_VOID(guarded([&]() -> DbResult<void> {
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO task_ai_sessions (id, task_id, task_run_id, session_code, title, "
                                 "source_type, working_dir, provider_id, model, system_prompt, created_at, updated_at, "
                                 "message_count, schema_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                                 "?12, 0, 5)");
        insert.bind(1, input.id);
        insert.bind(2, input.task_id);
        insert.bind(3, input.task_run_id);
        insert.bind(4, input.session_code);
        insert.bind(5, input.title);
        insert.bind(6, input.source_type);
        insert.bind(7, input.working_dir);
        detail::bind_opt(insert, 8, input.provider_id);
        insert.bind(9, input.model);
        detail::bind_opt(insert, 10, input.system_prompt);
        detail::bind_int(insert, 11, input.created_at);
        detail::bind_int(insert, 12, input.updated_at);
        insert.exec();
        return {};
    }));
    return get_task_ai_session_metadata(input.id);
}

DbResult<TaskAiSession> TaskDatabase::get_task_ai_session_metadata(std::string_view session_id) {
    return guarded([&]() -> DbResult<TaskAiSession> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, task_id, task_run_id, session_code, title, source_type, working_dir, "
                                "provider_id, model, system_prompt, created_at, updated_at, message_count, "
                                "schema_version FROM task_ai_sessions WHERE id = ?1");
        detail::bind_text(query, 1, session_id);
        if (!query.executeStep())
            throw detail::NoRowsError();
        return map_session_row(query);
    });
}

DbResult<void> TaskDatabase::insert_task_ai_message(std::string_view session_id, const StoredMessage& message) {
    if (!message.id)
        return std::unexpected(DbError{DbErrorKind::Input, "Invalid query: a stored message needs an id", 0});
    RDZ_TRY_VOID(guarded([&]() -> DbResult<void> {
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO task_ai_messages (id, session_id, role, content, timestamp, thinking, "
                                 "thinking_complete, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        detail::bind_new_message(insert, session_id, message);
        insert.exec();
        return {};
    }));
    RDZ_TRY_VOID(replace_task_ai_tool_calls(*message.id, message.tool_calls.value_or(std::vector<StoredToolCall>{})));
    RDZ_TRY_VOID(
        replace_task_ai_timeline_items(*message.id, message.timeline.value_or(std::vector<StoredTimelineItem>{})));
    return refresh_task_ai_session_metadata(session_id);
}

DbResult<void> TaskDatabase::finalize_task_ai_message(std::string_view session_id, const StoredMessage& message) {
    if (!message.id)
        return std::unexpected(DbError{DbErrorKind::Input, "Invalid query: a stored message needs an id", 0});
    RDZ_TRY_VOID(guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE task_ai_messages SET content = ?1, thinking = ?2, thinking_complete = ?3, "
                                 "status = ?4, timestamp = ?5 WHERE id = ?6");
        detail::bind_final_message(update, message);
        update.exec();
        return {};
    }));
    RDZ_TRY_VOID(replace_task_ai_tool_calls(*message.id, message.tool_calls.value_or(std::vector<StoredToolCall>{})));
    RDZ_TRY_VOID(
        replace_task_ai_timeline_items(*message.id, message.timeline.value_or(std::vector<StoredTimelineItem>{})));
    return refresh_task_ai_session_metadata(session_id);
}

DbResult<void> TaskDatabase::replace_task_ai_tool_calls(std::string_view message_id,
                                                        const std::vector<StoredToolCall>& calls) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement remove(impl_->db, "DELETE FROM task_ai_tool_calls WHERE message_id = ?1");
        detail::bind_text(remove, 1, message_id);
        remove.exec();
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO task_ai_tool_calls (id, message_id, tool, action, input, output, status, "
                                 "duration, start_time, end_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        std::set<std::string> seen;
        for (const auto& call : calls) {
            if (!seen.insert(call.id).second)
                continue;
            detail::bind_tool_call(insert, message_id, call);
            insert.exec();
            insert.reset();
        }
        return {};
    });
}

DbResult<void> TaskDatabase::replace_task_ai_timeline_items(std::string_view message_id,
                                                            const std::vector<StoredTimelineItem>& items) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement remove(impl_->db, "DELETE FROM task_ai_message_timeline_items WHERE message_id = ?1");
        detail::bind_text(remove, 1, message_id);
        remove.exec();
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO task_ai_message_timeline_items (id, message_id, type, sequence, content, "
                                 "tool_call_id, is_complete) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        for (const auto& item : items) {
            detail::bind_timeline_item(insert, message_id, item);
            insert.exec();
            insert.reset();
        }
        return {};
    });
}

DbResult<void> TaskDatabase::refresh_task_ai_session_metadata(std::string_view session_id) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement count(impl_->db,
                                "SELECT COUNT(*), MAX(timestamp) FROM task_ai_messages WHERE session_id = ?1");
        detail::bind_text(count, 1, session_id);
        count.executeStep();
        const std::int64_t messages = detail::integer(count.getColumn(0));
        const std::int64_t updated = messages > 0 ? detail::integer(count.getColumn(1)) : util::now_ms();
        SQLite::Statement first_user(impl_->db,
                                     "SELECT content FROM task_ai_messages WHERE session_id = ?1 AND role = 'user' "
                                     "ORDER BY timestamp ASC, id ASC LIMIT 1");
        detail::bind_text(first_user, 1, session_id);
        std::string title = first_user.executeStep() ? ai_storage::derive_title(detail::text(first_user.getColumn(0)))
                                                     : detail::localized("新会话", "New Session");
        SQLite::Statement update(impl_->db,
                                 "UPDATE task_ai_sessions SET title = ?1, message_count = ?2, updated_at = ?3 WHERE "
                                 "id = ?4");
        update.bind(1, title);
        detail::bind_int(update, 2, messages);
        detail::bind_int(update, 3, updated);
        detail::bind_text(update, 4, session_id);
        update.exec();
        return {};
    });
}

DbResult<std::vector<StoredMessage>> TaskDatabase::load_task_ai_messages(std::string_view session_id) {
    return guarded([&]() -> DbResult<std::vector<StoredMessage>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, role, content, timestamp, thinking, thinking_complete, status FROM "
                                "task_ai_messages WHERE session_id = ?1 ORDER BY timestamp ASC, id ASC");
        detail::bind_text(query, 1, session_id);
        std::vector<StoredMessage> messages;
        while (query.executeStep()) {
            messages.push_back(detail::read_message(query));
        }
        SQLite::Statement calls(impl_->db,
                                "SELECT id, tool, action, input, output, status, duration, start_time, end_time FROM "
                                "task_ai_tool_calls WHERE message_id = ?1 ORDER BY start_time ASC, id ASC");
        SQLite::Statement timeline(impl_->db,
                                   "SELECT id, type, sequence, content, tool_call_id, is_complete FROM "
                                   "task_ai_message_timeline_items WHERE message_id = ?1 ORDER BY sequence ASC, id ASC");
        for (auto& message : messages) {
            calls.bind(1, *message.id);
            std::vector<StoredToolCall> call_list;
            while (calls.executeStep())
                call_list.push_back(detail::read_tool_call(calls, 0));
            calls.reset();
            if (!call_list.empty())
                message.tool_calls = std::move(call_list);

            timeline.bind(1, *message.id);
            std::vector<StoredTimelineItem> items;
            while (timeline.executeStep())
                items.push_back(detail::read_timeline_item(timeline, 0));
            timeline.reset();
            if (!items.empty())
                message.timeline = std::move(items);
        }
        return messages;
    });
}

DbResult<LoadedSession> TaskDatabase::load_task_ai_session(std::string_view session_id) {
    auto row = RDZ_TRY(get_task_ai_session_metadata(session_id));
    auto messages = RDZ_TRY(load_task_ai_messages(session_id));
    LoadedSession loaded;
    loaded.session.id = row.id;
    loaded.session.title = row.title;
    loaded.session.created_at = row.created_at;
    loaded.session.updated_at = row.updated_at;
    loaded.session.message_count = static_cast<std::uint64_t>(row.message_count);
    loaded.session.workspace = row.working_dir;
    loaded.session.schema_version = row.schema_version;
    loaded.session.session_type = "general";
    loaded.messages = std::move(messages);
    loaded.interrupted = false;
    return loaded;
}

DbResult<void> TaskDatabase::update_task_ai_message_status(std::string_view message_id,
                                                           const std::optional<std::string>& status) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db, "UPDATE task_ai_messages SET status = ?1 WHERE id = ?2");
        detail::bind_opt(update, 1, status);
        detail::bind_text(update, 2, message_id);
        update.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::append_task_ai_message_content(std::string_view message_id, std::string_view text) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db, "UPDATE task_ai_messages SET content = content || ?1 WHERE id = ?2");
        detail::bind_text(update, 1, text);
        detail::bind_text(update, 2, message_id);
        update.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::update_task_ai_message_thinking(std::string_view message_id, std::string_view thinking,
                                                             std::optional<bool> complete) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE task_ai_messages SET thinking = ?1, thinking_complete = COALESCE(?2, "
                                 "thinking_complete) WHERE id = ?3");
        detail::bind_text(update, 1, thinking);
        detail::bind_opt(update, 2, complete);
        detail::bind_text(update, 3, message_id);
        update.exec();
        return {};
    });
}

}  // namespace rudevezivi::task_database
