#include "task_database/message_rows.hpp"

#include "task_database/sql_support.hpp"

namespace rudevezivi::task_database::detail {
namespace {

std::optional<bool> opt_flag(const SQLite::Column& column) {
    if (auto flag = opt_integer(column))
        return *flag != 0;
    return std::nullopt;
}

}  // namespace

void bind_new_message(SQLite::Statement& insert, std::string_view session_id, const StoredMessage& message) {
    insert.bind(1, *message.id);
    bind_text(insert, 2, session_id);
    insert.bind(3, message.role);
    insert.bind(4, message.content);
    bind_int(insert, 5, message.timestamp);
    bind_opt(insert, 6, message.thinking);
    bind_opt(insert, 7, message.thinking_complete);
    bind_opt(insert, 8, message.status);
}

void bind_final_message(SQLite::Statement& update, const StoredMessage& message) {
    update.bind(1, message.content);
    bind_opt(update, 2, message.thinking);
    bind_opt(update, 3, message.thinking_complete);
    bind_opt(update, 4, message.status);
    bind_int(update, 5, message.timestamp);
    update.bind(6, *message.id);
}

void bind_timeline_item(SQLite::Statement& insert, std::string_view message_id, const StoredTimelineItem& item) {
    bind_text(insert, 2, message_id);
    if (const auto* thinking = std::get_if<ThinkingItem>(&item)) {
        insert.bind(1, thinking->id);
        insert.bind(3, "thinking");
        bind_int(insert, 4, thinking->sequence);
        insert.bind(5, thinking->content);
        insert.bind(6);
        bind_opt(insert, 7, thinking->is_complete);
    } else if (const auto* tool = std::get_if<ToolItem>(&item)) {
        insert.bind(1, tool->id);
        insert.bind(3, "tool");
        bind_int(insert, 4, tool->sequence);
        insert.bind(5);
        insert.bind(6, tool->tool_call_id);
        insert.bind(7);
    } else {
        const auto& text = std::get<TextItem>(item);
        insert.bind(1, text.id);
        insert.bind(3, "text");
        bind_int(insert, 4, text.sequence);
        insert.bind(5, text.content);
        insert.bind(6);
        insert.bind(7);
    }
}

void bind_tool_call(SQLite::Statement& insert, std::string_view message_id, const StoredToolCall& call) {
    insert.bind(1, call.id);
    bind_text(insert, 2, message_id);
    insert.bind(3, call.tool);
    insert.bind(4, call.action);
    bind_opt(insert, 5, call.input);
    bind_opt(insert, 6, call.output);
    insert.bind(7, call.status);
    bind_opt(insert, 8, call.duration);
    bind_int(insert, 9, call.start_time);
    bind_opt(insert, 10, call.end_time);
}

StoredMessage read_message(SQLite::Statement& row) {
    StoredMessage m;
    m.id = text(row.getColumn(0));
    m.role = text(row.getColumn(1));
    m.content = text(row.getColumn(2));
    m.timestamp = integer(row.getColumn(3));
    m.thinking = opt_text(row.getColumn(4));
    m.thinking_complete = opt_flag(row.getColumn(5));
    m.status = opt_text(row.getColumn(6));
    return m;
}

StoredToolCall read_tool_call(SQLite::Statement& row, int first) {
    StoredToolCall c;
    c.id = text(row.getColumn(first));
    c.tool = text(row.getColumn(first + 1));
    c.action = text(row.getColumn(first + 2));
    c.input = opt_text(row.getColumn(first + 3));
    c.output = opt_text(row.getColumn(first + 4));
    c.status = text(row.getColumn(first + 5));
    c.duration = opt_real(row.getColumn(first + 6));
    c.start_time = integer(row.getColumn(first + 7));
    c.end_time = opt_integer(row.getColumn(first + 8));
    return c;
}

StoredTimelineItem read_timeline_item(SQLite::Statement& row, int first) {
    auto id = text(row.getColumn(first));
    auto type = text(row.getColumn(first + 1));
    auto sequence = integer(row.getColumn(first + 2));
    auto content = opt_text(row.getColumn(first + 3)).value_or("");
    if (type == "tool")
        return ToolItem{std::move(id), opt_text(row.getColumn(first + 4)).value_or(""), sequence};
    if (type == "thinking")
        return ThinkingItem{std::move(id), std::move(content), sequence, opt_flag(row.getColumn(first + 5))};
    return TextItem{std::move(id), std::move(content), sequence};
}

}  // namespace rudevezivi::task_database::detail
