#include "task_database/ai_storage.hpp"
#include "task_database/database_impl.hpp"
#include "task_database/localized.hpp"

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

void bind_optional_flag(SQLite::Statement& statement, int index, std::optional<bool> flag) {
    detail::bind_opt(statement, index, flag);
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
        insert.bind(1, *message.id);
        detail::bind_text(insert, 2, session_id);
        insert.bind(3, message.role);
        insert.bind(4, message.content);
        detail::bind_int(insert, 5, message.timestamp);
        detail::bind_opt(insert, 6, message.thinking);
        bind_optional_flag(insert, 7, message.thinking_complete);
        detail::bind_opt(insert, 8, message.status);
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
        update.bind(1, message.content);
        detail::bind_opt(update, 2, message.thinking);
        bind_optional_flag(update, 3, message.thinking_complete);
        detail::bind_opt(update, 4, message.status);
        detail::bind_int(update, 5, message.timestamp);
        update.bind(6, *message.id);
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
            insert.bind(1, call.id);
            detail::bind_text(insert, 2, message_id);
            insert.bind(3, call.tool);
            insert.bind(4, call.action);
            detail::bind_opt(insert, 5, call.input);
            detail::bind_opt(insert, 6, call.output);
            insert.bind(7, call.status);
            detail::bind_opt(insert, 8, call.duration);
            detail::bind_int(insert, 9, call.start_time);
            detail::bind_opt(insert, 10, call.end_time);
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
            detail::bind_text(insert, 2, message_id);
            if (const auto* thinking = std::get_if<ThinkingItem>(&item)) {
                insert.bind(1, thinking->id);
                insert.bind(3, "thinking");
                detail::bind_int(insert, 4, thinking->sequence);
                insert.bind(5, thinking->content);
                insert.bind(6);
                bind_optional_flag(insert, 7, thinking->is_complete);
            } else if (const auto* tool = std::get_if<ToolItem>(&item)) {
                insert.bind(1, tool->id);
                insert.bind(3, "tool");
                detail::bind_int(insert, 4, tool->sequence);
                insert.bind(5);
                insert.bind(6, tool->tool_call_id);
                insert.bind(7);
            } else {
                const auto& text = std::get<TextItem>(item);
                insert.bind(1, text.id);
                insert.bind(3, "text");
                detail::bind_int(insert, 4, text.sequence);
                insert.bind(5, text.content);
                insert.bind(6);
                insert.bind(7);
            }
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
        const std::int64_t updated = messages > 0 ? detail::integer(count.getColumn(1)) : now_unix_millis();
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
            StoredMessage m;
            m.id = detail::text(query.getColumn(0));
            m.role = detail::text(query.getColumn(1));
            m.content = detail::text(query.getColumn(2));
            m.timestamp = detail::integer(query.getColumn(3));
            m.thinking = detail::opt_text(query.getColumn(4));
            if (auto flag = detail::opt_integer(query.getColumn(5)))
                m.thinking_complete = *flag != 0;
            m.status = detail::opt_text(query.getColumn(6));
            messages.push_back(std::move(m));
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
            while (calls.executeStep()) {
                StoredToolCall c;
                c.id = detail::text(calls.getColumn(0));
                c.tool = detail::text(calls.getColumn(1));
                c.action = detail::text(calls.getColumn(2));
                c.input = detail::opt_text(calls.getColumn(3));
                c.output = detail::opt_text(calls.getColumn(4));
                c.status = detail::text(calls.getColumn(5));
                c.duration = detail::opt_real(calls.getColumn(6));
                c.start_time = detail::integer(calls.getColumn(7));
                c.end_time = detail::opt_integer(calls.getColumn(8));
                call_list.push_back(std::move(c));
            }
            calls.reset();
            if (!call_list.empty())
                message.tool_calls = std::move(call_list);

            timeline.bind(1, *message.id);
            std::vector<StoredTimelineItem> items;
            while (timeline.executeStep()) {
                auto id = detail::text(timeline.getColumn(0));
                auto type = detail::text(timeline.getColumn(1));
                auto sequence = detail::integer(timeline.getColumn(2));
                auto content = detail::opt_text(timeline.getColumn(3)).value_or("");
                if (type == "tool") {
                    items.push_back(ToolItem{id, detail::opt_text(timeline.getColumn(4)).value_or(""), sequence});
                } else if (type == "thinking") {
                    std::optional<bool> complete;
                    if (auto flag = detail::opt_integer(timeline.getColumn(5)))
                        complete = *flag != 0;
                    items.push_back(ThinkingItem{id, content, sequence, complete});
                } else {
                    items.push_back(TextItem{id, content, sequence});
                }
            }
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
        bind_optional_flag(update, 2, complete);
        detail::bind_text(update, 3, message_id);
        update.exec();
        return {};
    });
}

}  // namespace rudevezivi::task_database
