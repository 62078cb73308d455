#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rudevezivi::task_database {

// Chat and task-transcript records. JSON keys are snake_case, every key always present (absent
// values as null), except `StoredAttachment::base64`, which is left out when absent.

enum class AttachmentKind { Image, Document };

// A file attached to a user message. `base64` is filled only in loaded copies of restored images.
struct StoredAttachment {
    std::string name;
    std::string media_type;
    std::uint64_t bytes = 0;
    AttachmentKind kind = AttachmentKind::Document;
    std::optional<std::string> rel_path;
    std::optional<std::string> abs_path;
    std::optional<std::string> base64;
};

// What the attachment service hands over after checking and copying a file.
struct PreparedAttachment {
    std::string name;
    std::string media_type;
    std::uint64_t bytes = 0;
    AttachmentKind kind = AttachmentKind::Document;
    std::optional<std::string> rel_path;
    std::optional<std::string> abs_path;
    std::optional<std::string> base64;
};

// Metadata only: never copies the content.
StoredAttachment stored_attachment_from(const PreparedAttachment& prepared);

struct StoredToolCall {
    std::string id;
    std::string tool;
    std::string action;
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::string status;
    std::optional<double> duration;  // seconds
    std::int64_t start_time = 0;     // Unix milliseconds
    std::optional<std::int64_t> end_time;
};

struct ThinkingItem {
    std::string id;
    std::string content;
    std::int64_t sequence = 0;
    std::optional<bool> is_complete;
};
struct ToolItem {
    std::string id;
    std::string tool_call_id;
    std::int64_t sequence = 0;
};
struct TextItem {
    std::string id;
    std::string content;
    std::int64_t sequence = 0;
};
// One entry of a message's timeline; JSON carries the kind in "type" ("thinking", "tool", "text").
using StoredTimelineItem = std::variant<ThinkingItem, ToolItem, TextItem>;

const std::string& timeline_item_id(const StoredTimelineItem& item);

struct StoredMessage {
    std::optional<std::string> id;
    std::string role;
    std::string content;
    std::int64_t timestamp = 0;  // Unix milliseconds
    std::optional<std::string> thinking;
    std::optional<bool> thinking_complete;
    std::optional<std::vector<StoredToolCall>> tool_calls;
    std::optional<std::vector<StoredTimelineItem>> timeline;
    std::optional<std::string> status;
    std::optional<std::vector<StoredAttachment>> attachments;
};

struct SessionMetadata {
    std::string id;
    std::string title;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::uint64_t message_count = 0;
    std::string workspace;
    std::optional<std::uint32_t> schema_version;
    std::string session_type = "general";
};

struct LoadedSession {
    SessionMetadata session;
    std::vector<StoredMessage> messages;
    bool interrupted = false;
};

struct CreateSessionInput {
    std::string id;
    std::string title;
    std::string model;
    std::string session_type = "general";
    std::optional<std::string> provider_id;
    std::optional<std::string> system_prompt;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

void to_json(util::Json& json, AttachmentKind kind);
void to_json(util::Json& json, const StoredAttachment& attachment);
void to_json(util::Json& json, const StoredToolCall& call);
void to_json(util::Json& json, const StoredTimelineItem& item);
void to_json(util::Json& json, const StoredMessage& message);
void to_json(util::Json& json, const SessionMetadata& metadata);
void to_json(util::Json& json, const LoadedSession& session);

// Readers report the failing field's path.
[[nodiscard]] util::Result<StoredAttachment> read_stored_attachment(const util::Json& json);
[[nodiscard]] util::Result<std::vector<StoredAttachment>> read_stored_attachments(const util::Json& json);
[[nodiscard]] util::Result<StoredToolCall> read_stored_tool_call(const util::Json& json);
[[nodiscard]] util::Result<StoredTimelineItem> read_stored_timeline_item(const util::Json& json);
[[nodiscard]] util::Result<StoredMessage> read_stored_message(const util::Json& json);
[[nodiscard]] util::Result<SessionMetadata> read_session_metadata(const util::Json& json);

// The compact JSON array stored in `ai_messages.attachments` (never with content).
std::string attachments_to_column_text(const std::vector<StoredAttachment>& attachments);
[[nodiscard]] util::Result<std::vector<StoredAttachment>> attachments_from_column_text(std::string_view text);

}  // namespace rudevezivi::task_database
