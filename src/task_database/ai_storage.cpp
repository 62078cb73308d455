#include "task_database/ai_storage.hpp"

#include "task_database/message_rows.hpp"
#include "task_database/sql_support.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <spdlog/spdlog.h>

#include <unordered_map>

namespace rudevezivi::task_database {

namespace {
constexpr util::LogTarget module_log("rudevezivi::task_database::ai_storage");

using Statement = SQLite::Statement;

// The error text of a failed step: the fixed prefix, then SQLite's (or our reader's) text.
std::string step_error(std::string_view prefix, const std::exception& error) {
    return fmt::format("{}: {}", prefix, error.what());
}

// Runs `body`; any exception becomes "<prefix>: <error>".
template <class Body>
auto step(std::string_view prefix, Body&& body) -> util::Result<decltype(body())> {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (const std::exception& error) {
        return util::fail(step_error(prefix, error));
    }
}

std::string path_text(const std::filesystem::path& path) {
    // Replace bytes that are not valid UTF-8 with U+FFFD.
    const std::string raw = path.string();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        auto byte = static_cast<unsigned char>(raw[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
        bool valid = length > 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(raw[i + k]) & 0xc0) == 0x80;
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(raw, i, length);
        i += length;
    }
    return out;
}

SessionMetadata map_session(Statement& row, const std::string& workspace) {
    SessionMetadata s;
    s.id = detail::text(row.getColumn(0));
    s.title = detail::text(row.getColumn(1));
    s.created_at = detail::integer(row.getColumn(2));
    s.updated_at = detail::integer(row.getColumn(3));
    s.message_count = static_cast<std::uint64_t>(detail::integer(row.getColumn(4)));
    s.workspace = workspace;
    if (auto version = detail::opt_integer(row.getColumn(5)))
        s.schema_version = static_cast<std::uint32_t>(*version);
    s.session_type = detail::opt_text(row.getColumn(6)).value_or("general");
    return s;
}

std::string_view kind_name(const StoredTimelineItem& item) {
    if (std::holds_alternative<ThinkingItem>(item))
        return "thinking";
    if (std::holds_alternative<ToolItem>(item))
        return "tool";
    return "text";
}

constexpr const char* insert_timeline_sql =
    "INSERT INTO ai_message_timeline_items (id, message_id, type, sequence, content, tool_call_id, is_complete) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

using Connection = std::unique_ptr<SQLite::Database>;

}  // namespace

namespace ai_storage {

bool is_placeholder_session_title(std::string_view title) {
    // Trim Unicode white space from both ends.
    auto is_space_at = [&](std::size_t pos, std::size_t& length) {
        static constexpr std::string_view spaces[] = {
            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
            "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
            "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
            "\xE3\x80\x80"};
        char c = title[pos];
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            length = 1;
            return true;
        }
        for (auto space : spaces)
            if (title.substr(pos).starts_with(space)) {
                length = space.size();
                return true;
            }
        return false;
    };
    std::size_t length = 0;
    while (!title.empty() && is_space_at(0, length))
        title.remove_prefix(length);
    while (!title.empty()) {
        // Find the start of the last code point.
        std::size_t start = title.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(title[start]) & 0xc0) == 0x80)
            --start;
        if (!is_space_at(start, length) || start + length != title.size())
            break;
        title.remove_suffix(length);
    }
    return title.empty() || title == "New Session" || title == chinese_default_title;
}

std::string derive_title(std::string_view content) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if ((static_cast<unsigned char>(content[i]) & 0xc0) == 0x80)
            continue;
        if (chars == 50)
            return std::string(content.substr(0, i)) + "...";
        ++chars;
    }
    return std::string(content);
}

}  // namespace ai_storage

AiStorage::AiStorage(std::filesystem::path db_path, std::string workspace)
    : db_path_(std::move(db_path)), workspace_(std::move(workspace)) {}

util::Result<AiStorage> AiStorage::open(const std::filesystem::path& workspace) {
    std::error_code ec;
    auto status = std::filesystem::status(workspace, ec);
    if (ec || !std::filesystem::exists(status))
        return util::fail(fmt::format("Directory does not exist: {}", workspace.string()));
    auto db_path = workspace / ".rudevezivi" / "rudevezivi.db";
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec)
        return util::fail(fmt::format("Failed to create workspace database directory: {}", ec.message()));
    return AiStorage(std::move(db_path), path_text(workspace));
}

namespace {

util::Result<Connection> open_connection(const std::filesystem::path& db_path) {
    Connection db;
    try {
        db = std::make_unique<SQLite::Database>(
            db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
    } catch (const std::exception& error) {
        return util::fail(step_error("Failed to open AI workspace database", error));
    }
    try {
        db->exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
    } catch (const std::exception& error) {
        return util::fail(step_error("Failed to configure AI workspace database", error));
    }
    try {
        db->exec("PRAGMA journal_mode = WAL;");
    } catch (const std::exception& error) {
        module_log.warn("[ai-storage] Failed to enable WAL for {}: {}", db_path.string(), error.what());
    }
    return db;
}

}  // namespace

// ---- sessions ----

util::Result<void> AiStorage::create_session(CreateSessionInput input) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    module_log.info("[ai-storage] create_session: workspace={}, session_id={}, db_path={}", workspace_, input.id,
                 db_path_.string());
    return step("Failed to create AI session", [&] {
        Statement insert(*db,
                         "INSERT INTO ai_sessions (id, title, created_at, updated_at, message_count, provider_id, "
                         "model, system_prompt, schema_version, session_type) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, "
                         "5, ?8)");
        insert.bind(1, input.id);
        insert.bind(2, input.title);
        detail::bind_int(insert, 3, input.created_at);
        detail::bind_int(insert, 4, input.updated_at);
        detail::bind_opt(insert, 5, input.provider_id);
        insert.bind(6, input.model);
        detail::bind_opt(insert, 7, input.system_prompt);
        insert.bind(8, input.session_type);
        insert.exec();
    });
}

util::Result<SessionMetadata> AiStorage::get_session_metadata(std::string_view session_id) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    return step("Failed to load AI session metadata", [&] {
        Statement query(*db,
                        "SELECT id, title, created_at, updated_at, message_count, schema_version, session_type FROM "
                        "ai_sessions WHERE id = ?1");
        detail::bind_text(query, 1, session_id);
        if (!query.executeStep())
            throw detail::NoRowsError();
        return map_session(query, workspace_);
    });
}

util::Result<LoadedSession> AiStorage::load_session(std::string_view session_id) const {
    module_log.info("[ai-storage] load_session: workspace={}, session_id={}", workspace_, session_id);
    LoadedSession loaded;
    loaded.session = RDZ_TRY(get_session_metadata(session_id));
    loaded.messages = RDZ_TRY(load_messages(session_id));
    loaded.interrupted = false;
    return loaded;
}

util::Result<std::vector<SessionMetadata>> AiStorage::query_sessions(std::uint64_t limit, std::uint64_t offset,
                                                                     const std::optional<std::string>& search) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    std::optional<std::string> pattern;
    if (search) {
        std::string escaped;
        for (char c : *search) {
            if (c == '\\' || c == '%' || c == '_')
                escaped += '\\';
            escaped += c;
        }
        pattern = "%" + escaped + "%";
    }
    auto statement = step("Failed to prepare AI session list query", [&] {
        return std::make_unique<Statement>(*db,
                                           "SELECT id, title, created_at, updated_at, message_count, schema_version, "
                                           "session_type FROM ai_sessions WHERE ?1 IS NULL OR title LIKE ?1 ESCAPE "
                                           "'\\' ORDER BY created_at DESC, id ASC LIMIT ?2 OFFSET ?3");
    });
    if (!statement)
        return util::fail(statement.error());
    auto& query = **statement;
    RDZ_TRY_VOID(step("Failed to query AI sessions", [&] {
        detail::bind_opt(query, 1, pattern);
        detail::bind_int(query, 2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
        detail::bind_int(query, 3, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
    }));
    return step("Failed to load AI sessions", [&] {
        std::vector<SessionMetadata> out;
        while (query.executeStep())
            out.push_back(map_session(query, workspace_));
        return out;
    });
}

util::Result<void> AiStorage::update_session_title(std::string_view session_id, std::string_view title) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    return step("Failed to update AI session title", [&] {
        Statement update(*db, "UPDATE ai_sessions SET title = ?1 WHERE id = ?2");
        detail::bind_text(update, 1, title);
        detail::bind_text(update, 2, session_id);
        update.exec();
    });
}

util::Result<void> AiStorage::delete_session(std::string_view session_id) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    module_log.info("[ai-storage] delete_session: workspace={}, session_id={}", workspace_, session_id);
    return step("Failed to delete AI session", [&] {
        Statement remove(*db, "DELETE FROM ai_sessions WHERE id = ?1");
        detail::bind_text(remove, 1, session_id);
        remove.exec();
    });
}

util::Result<void> AiStorage::refresh_session_metadata(std::string_view session_id) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    auto count = RDZ_TRY(step("Failed to count AI session messages", [&] {
        Statement query(*db, "SELECT COUNT(*) FROM ai_messages WHERE session_id = ?1");
        detail::bind_text(query, 1, session_id);
        query.executeStep();
        return detail::integer(query.getColumn(0));
    }));
    if (count == 0) {
        return step("Failed to update empty AI session metadata", [&] {
            Statement update(*db, "UPDATE ai_sessions SET title = ?1, message_count = 0, updated_at = ?2 WHERE id = ?3");
            update.bind(1, std::string(ai_storage::chinese_default_title));
            detail::bind_int(update, 2, util::now_ms());
            detail::bind_text(update, 3, session_id);
            update.exec();
        });
    }
    auto updated_at = RDZ_TRY(step("Failed to determine AI session update time", [&] {
        Statement query(*db, "SELECT MAX(timestamp) FROM ai_messages WHERE session_id = ?1");
        detail::bind_text(query, 1, session_id);
        query.executeStep();
        return detail::integer(query.getColumn(0));
    }));
    auto current = RDZ_TRY(step("Failed to read AI session title", [&] {
        Statement query(*db, "SELECT title FROM ai_sessions WHERE id = ?1");
        detail::bind_text(query, 1, session_id);
        return query.executeStep() ? detail::opt_text(query.getColumn(0)) : std::optional<std::string>{};
    }));
    std::string title;
    if (current && !ai_storage::is_placeholder_session_title(*current)) {
        title = *current;
    } else {
        auto first = RDZ_TRY(step("Failed to derive AI session title", [&] {
            Statement query(*db,
                            "SELECT content FROM ai_messages WHERE session_id = ?1 AND role = 'user' ORDER BY "
                            "timestamp ASC, id ASC LIMIT 1");
            detail::bind_text(query, 1, session_id);
            return query.executeStep() ? std::optional<std::string>(detail::text(query.getColumn(0)))
                                       : std::optional<std::string>{};
        }));
        title = first && !first->empty() ? ai_storage::derive_title(*first)
                                         : std::string(ai_storage::chinese_default_title);
    }
    return step("Failed to refresh AI session metadata", [&] {
        Statement update(*db, "UPDATE ai_sessions SET title = ?1, message_count = ?2, updated_at = ?3 WHERE id = ?4");
        update.bind(1, title);
        detail::bind_int(update, 2, count);
        detail::bind_int(update, 3, updated_at);
        detail::bind_text(update, 4, session_id);
        update.exec();
    });
}

util::Result<std::optional<AiStorage::RuntimeConfig>> AiStorage::get_session_runtime_config(
    std::string_view session_id) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    return step("Failed to read AI runtime config", [&] {
        Statement query(*db, "SELECT model, system_prompt, provider_id FROM ai_sessions WHERE id = ?1");
        detail::bind_text(query, 1, session_id);
        if (!query.executeStep())
            return std::optional<RuntimeConfig>{};
        return std::optional<RuntimeConfig>(RuntimeConfig{detail::text(query.getColumn(0)),
                                                          detail::opt_text(query.getColumn(1)),
                                                          detail::opt_text(query.getColumn(2))});
    });
}

util::Result<std::optional<std::string>> AiStorage::find_planning_session_by_task(std::string_view task_id) const {
    while (!task_id.empty() && std::isspace(static_cast<unsigned char>(task_id.front())))
        task_id.remove_prefix(1);
    while (!task_id.empty() && std::isspace(static_cast<unsigned char>(task_id.back())))
        task_id.remove_suffix(1);
    if (task_id.size() < 8 || task_id.size() > 64)
        return std::optional<std::string>{};
    for (char c : task_id)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-')
            return std::optional<std::string>{};
    auto db = RDZ_TRY(open_connection(db_path_));
    auto statement = step("Failed to prepare planning session query", [&] {
        return std::make_unique<Statement>(*db,
                                           "SELECT id FROM ai_sessions WHERE session_type = 'monetize_planning' AND "
                                           "instr(COALESCE(system_prompt, ''), ?1) > 0 AND message_count > 0 ORDER BY "
                                           "message_count DESC, updated_at DESC, created_at DESC LIMIT 1");
    });
    if (!statement)
        return util::fail(statement.error());
    auto& query = **statement;
    RDZ_TRY_VOID(step("Failed to query planning session", [&] { detail::bind_text(query, 1, task_id); }));
    return step("Failed to read planning session", [&] {
        if (!query.executeStep())
            return std::optional<std::string>{};
        return std::optional<std::string>(detail::text(query.getColumn(0)));
    });
}

// ---- messages ----

util::Result<void> AiStorage::insert_message(std::string_view session_id, const StoredMessage& message) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    if (!message.id)
        return util::fail("AI message id is required for persistence");
    module_log.info("[ai-storage] insert_message: workspace={}, session_id={}, message_id={}, role={}", workspace_,
                 session_id, *message.id, message.role);
    std::optional<std::string> attachments;
    if (message.attachments) {
        try {
            attachments = attachments_to_column_text(*message.attachments);
        } catch (const std::exception& error) {
            return util::fail(step_error("Failed to serialize AI message attachments", error));
        }
    }
    RDZ_TRY_VOID(step("Failed to insert AI message", [&] {
        Statement insert(*db,
                         "INSERT INTO ai_messages (id, session_id, role, content, timestamp, thinking, "
                         "thinking_complete, status, attachments) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        detail::bind_new_message(insert, session_id, message);
        detail::bind_opt(insert, 9, attachments);
        insert.exec();
    }));
    db.reset();
    RDZ_TRY_VOID(replace_timeline_items(*message.id, message.timeline.value_or(std::vector<StoredTimelineItem>{})));
    return refresh_session_metadata(session_id);
}

util::Result<void> AiStorage::finalize_message(std::string_view session_id, const StoredMessage& message) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    if (!message.id)
        return util::fail("AI message id is required for finalization");
    module_log.info(
        "[ai-storage] finalize_message: workspace={}, session_id={}, message_id={}, status={}, tool_call_count={}, "
        "timeline_item_count={}",
        workspace_, session_id, *message.id, detail::debug_optional(message.status),
        message.tool_calls ? message.tool_calls->size() : 0, message.timeline ? message.timeline->size() : 0);
    RDZ_TRY_VOID(step("Failed to finalize AI message", [&] {
        Statement update(*db,
                         "UPDATE ai_messages SET content = ?1, thinking = ?2, thinking_complete = ?3, status = ?4, "
                         "timestamp = ?5 WHERE id = ?6");
        detail::bind_final_message(update, message);
        update.exec();
    }));
    db.reset();
    RDZ_TRY_VOID(replace_tool_calls(*message.id, message.tool_calls.value_or(std::vector<StoredToolCall>{})));
    RDZ_TRY_VOID(replace_timeline_items(*message.id, message.timeline.value_or(std::vector<StoredTimelineItem>{})));
    return refresh_session_metadata(session_id);
}

util::Result<void> AiStorage::replace_tool_calls(std::string_view message_id,
                                                 const std::vector<StoredToolCall>& calls) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    std::optional<detail::DeferredTransaction> transaction;
    RDZ_TRY_VOID(step("Failed to start AI tool-call transaction", [&] { transaction.emplace(*db); }));
    RDZ_TRY_VOID(step("Failed to delete AI tool calls", [&] {
        Statement remove(*db, "DELETE FROM ai_tool_calls WHERE message_id = ?1");
        detail::bind_text(remove, 1, message_id);
        remove.exec();
    }));
    RDZ_TRY_VOID(step("Failed to insert AI tool call", [&] {
        Statement insert(*db,
                         "INSERT INTO ai_tool_calls (id, message_id, tool, action, input, output, status, duration, "
                         "start_time, end_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        for (const auto& call : calls) {
            detail::bind_tool_call(insert, message_id, call);
            insert.exec();
            insert.reset();
        }
    }));
    return step("Failed to commit AI tool-call transaction", [&] { transaction->commit(); });
}

util::Result<void> AiStorage::replace_timeline_items(std::string_view message_id,
                                                     const std::vector<StoredTimelineItem>& items) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    std::optional<detail::DeferredTransaction> transaction;
    RDZ_TRY_VOID(step("Failed to start AI timeline transaction", [&] { transaction.emplace(*db); }));
    RDZ_TRY_VOID(step("Failed to delete AI timeline items", [&] {
        Statement remove(*db, "DELETE FROM ai_message_timeline_items WHERE message_id = ?1");
        detail::bind_text(remove, 1, message_id);
        remove.exec();
    }));
    Statement* insert_ptr = nullptr;
    std::optional<Statement> insert;
    for (const auto& item : items) {
        auto written = step(fmt::format("Failed to insert AI {} timeline item", kind_name(item)), [&] {
            if (!insert_ptr) {
                insert.emplace(*db, insert_timeline_sql);
                insert_ptr = &*insert;
            }
            detail::bind_timeline_item(*insert_ptr, message_id, item);
            insert_ptr->exec();
            insert_ptr->reset();
        });
        if (!written)
            return written;
    }
    insert.reset();
    return step("Failed to commit AI timeline transaction", [&] { transaction->commit(); });
}

util::Result<void> AiStorage::upsert_timeline_item(std::string_view message_id, const StoredTimelineItem& item) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    const char* conflict = std::holds_alternative<TextItem>(item)       ? " ON CONFLICT(id) DO UPDATE SET content = excluded.content"
                           : std::holds_alternative<ThinkingItem>(item) ? " ON CONFLICT(id) DO UPDATE SET content = "
                                                                          "excluded.content, is_complete = excluded.is_complete"
                                                                        : " ON CONFLICT(id) DO UPDATE SET tool_call_id = "
                                                                          "excluded.tool_call_id";
    return step(fmt::format("Failed to upsert AI {} timeline item", kind_name(item)), [&] {
        Statement upsert(*db, std::string(insert_timeline_sql) + conflict);
        detail::bind_timeline_item(upsert, message_id, item);
        upsert.exec();
    });
}

util::Result<void> AiStorage::update_message_status(std::string_view message_id, std::string_view status) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    return step("Failed to update AI message status", [&] {
        Statement update(*db, "UPDATE ai_messages SET status = ?1 WHERE id = ?2");
        detail::bind_text(update, 1, status);
        detail::bind_text(update, 2, message_id);
        update.exec();
    });
}

util::Result<void> AiStorage::append_message_content(std::string_view message_id, std::string_view chunk) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    return step("Failed to append AI message content", [&] {
        Statement update(*db, "UPDATE ai_messages SET content = content || ?1 WHERE id = ?2");
        detail::bind_text(update, 1, chunk);
        detail::bind_text(update, 2, message_id);
        update.exec();
    });
}

util::Result<void> AiStorage::update_message_thinking(std::string_view message_id, std::string_view thinking,
                                                      std::optional<bool> complete) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    return step("Failed to update AI thinking", [&] {
        Statement update(*db,
                         "UPDATE ai_messages SET thinking = ?1, thinking_complete = COALESCE(?2, thinking_complete) "
                         "WHERE id = ?3");
        detail::bind_text(update, 1, thinking);
        detail::bind_opt(update, 2, complete);
        detail::bind_text(update, 3, message_id);
        update.exec();
    });
}

util::Result<void> AiStorage::delete_message(std::string_view message_id) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    auto session = RDZ_TRY(step("Failed to resolve AI message session", [&] {
        Statement query(*db, "SELECT session_id FROM ai_messages WHERE id = ?1");
        detail::bind_text(query, 1, message_id);
        return query.executeStep() ? std::optional<std::string>(detail::text(query.getColumn(0)))
                                   : std::optional<std::string>{};
    }));
    RDZ_TRY_VOID(step("Failed to delete AI message", [&] {
        Statement remove(*db, "DELETE FROM ai_messages WHERE id = ?1");
        detail::bind_text(remove, 1, message_id);
        remove.exec();
    }));
    db.reset();
    if (!session)
        return {};
    return refresh_session_metadata(*session);
}

util::Result<void> AiStorage::clear_session_messages(std::string_view session_id) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    module_log.info("[ai-storage] clear_session_messages: workspace={}, session_id={}", workspace_, session_id);
    RDZ_TRY_VOID(step("Failed to clear AI session messages", [&] {
        Statement remove(*db, "DELETE FROM ai_messages WHERE session_id = ?1");
        detail::bind_text(remove, 1, session_id);
        remove.exec();
    }));
    db.reset();
    return refresh_session_metadata(session_id);
}

util::Result<std::vector<StoredMessage>> AiStorage::load_messages(std::string_view session_id) const {
    auto db = RDZ_TRY(open_connection(db_path_));
    auto statement = step("Failed to prepare AI message query", [&] {
        return std::make_unique<Statement>(*db,
                                           "SELECT id, role, content, timestamp, thinking, thinking_complete, status, "
                                           "attachments FROM ai_messages WHERE session_id = ?1 ORDER BY timestamp ASC, "
                                           "CASE WHEN role = 'user' THEN 0 ELSE 1 END ASC, id ASC");
    });
    if (!statement)
        return util::fail(statement.error());
    auto& query = **statement;
    RDZ_TRY_VOID(step("Failed to query AI messages", [&] { detail::bind_text(query, 1, session_id); }));
    auto messages = RDZ_TRY(step("Failed to load AI messages", [&] {
        std::vector<StoredMessage> out;
        while (query.executeStep()) {
            auto m = detail::read_message(query);
            if (auto text = detail::opt_text(query.getColumn(7))) {
                auto attachments = attachments_from_column_text(*text);
                if (attachments)
                    m.attachments = std::move(*attachments);
                else
                    module_log.warn("[ai-storage] failed to parse attachments for message {}: {}", *m.id,
                                 attachments.error());
            }
            out.push_back(std::move(m));
        }
        return out;
    }));

    // One query per table for the whole session, grouped by message, keeps a long conversation
    // cheap; the per-message order (start time, sequence, then id) is the same.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < messages.size(); ++i)
        index.emplace(*messages[i].id, i);

    auto calls = step("Failed to prepare AI tool-call query", [&] {
        return std::make_unique<Statement>(*db,
                                           "SELECT c.message_id, c.id, c.tool, c.action, c.input, c.output, c.status, "
                                           "c.duration, c.start_time, c.end_time FROM ai_tool_calls c JOIN ai_messages m "
                                           "ON m.id = c.message_id WHERE m.session_id = ?1 ORDER BY c.message_id, "
                                           "c.start_time ASC, c.id ASC");
    });
    if (!calls)
        return util::fail(calls.error());
    RDZ_TRY_VOID(step("Failed to query AI tool calls", [&] { detail::bind_text(**calls, 1, session_id); }));
    RDZ_TRY_VOID(step("Failed to load AI tool calls", [&] {
        auto& q = **calls;
        while (q.executeStep()) {
            auto it = index.find(detail::text(q.getColumn(0)));
            if (it == index.end())
                continue;
            auto& list = messages[it->second].tool_calls;
            if (!list)
                list.emplace();
            list->push_back(detail::read_tool_call(q, 1));
        }
    }));

    auto timeline = step("Failed to prepare AI timeline query", [&] {
        return std::make_unique<Statement>(*db,
                                           "SELECT t.message_id, t.id, t.type, t.sequence, t.content, t.tool_call_id, "
                                           "t.is_complete FROM ai_message_timeline_items t JOIN ai_messages m ON m.id = "
                                           "t.message_id WHERE m.session_id = ?1 ORDER BY t.message_id, t.sequence ASC, "
                                           "t.id ASC");
    });
    if (!timeline)
        return util::fail(timeline.error());
    RDZ_TRY_VOID(step("Failed to query AI timeline items", [&] { detail::bind_text(**timeline, 1, session_id); }));
    RDZ_TRY_VOID(step("Failed to load AI timeline items", [&] {
        auto& q = **timeline;
        while (q.executeStep()) {
            auto it = index.find(detail::text(q.getColumn(0)));
            if (it == index.end())
                continue;
            auto& list = messages[it->second].timeline;
            if (!list)
                list.emplace();
            list->push_back(detail::read_timeline_item(q, 1));
        }
    }));
    ai_storage::restore_image_attachments(messages, workspace_);
    return messages;
}

}  // namespace rudevezivi::task_database
