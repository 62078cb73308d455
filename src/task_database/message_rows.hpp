#pragma once

// Internal to rdz_task_database: the message, tool-call and timeline rows that the chat store
// (ai_* tables) and the task transcripts (task_ai_* tables) have in common.

#include "task_database/chat_records.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string_view>

namespace rudevezivi::task_database::detail {

// Binds ?1..?8 of (id, session_id, role, content, timestamp, thinking, thinking_complete, status);
// the message must have an id.
void bind_new_message(SQLite::Statement& insert, std::string_view session_id, const StoredMessage& message);
// Binds ?1..?6 of "SET content = ?1, thinking = ?2, thinking_complete = ?3, status = ?4, timestamp = ?5
// WHERE id = ?6"; the message must have an id.
void bind_final_message(SQLite::Statement& update, const StoredMessage& message);
// Binds ?1..?7 of (id, message_id, type, sequence, content, tool_call_id, is_complete).
void bind_timeline_item(SQLite::Statement& insert, std::string_view message_id, const StoredTimelineItem& item);
// Binds ?1..?10 of (id, message_id, tool, action, input, output, status, duration, start_time, end_time).
void bind_tool_call(SQLite::Statement& insert, std::string_view message_id, const StoredToolCall& call);

// Columns 0..6: id, role, content, timestamp, thinking, thinking_complete, status.
StoredMessage read_message(SQLite::Statement& row);
// From column `first` on: id, tool, action, input, output, status, duration, start_time, end_time.
StoredToolCall read_tool_call(SQLite::Statement& row, int first);
// From column `first` on: id, type, sequence, content, tool_call_id, is_complete.
StoredTimelineItem read_timeline_item(SQLite::Statement& row, int first);

}  // namespace rudevezivi::task_database::detail
