#include "task_database/chat_records.hpp"

#include "task_database/json_support.hpp"

namespace rudevezivi::task_database {
namespace {

using detail::opt_json;
using util::Json;

template <class T, class Read>
util::Result<std::vector<T>> read_list(const Json& array, std::string_view name, Read read) {
    if (!array.is_array())
        return util::fail(fmt::format("{}: must be an array", name));
    std::vector<T> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto item = read(array[i]);
        if (!item)
            return util::fail(fmt::format("{}: {}", util::json_path(name, i), item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

util::Result<AttachmentKind> read_kind(const Json& object) {
    auto text = RDZ_TRY(util::read_string(object, "kind"));
    if (text == "image")
        return AttachmentKind::Image;
    if (text == "document")
        return AttachmentKind::Document;
    return util::fail(fmt::format("kind: unknown variant `{}`, expected `image` or `document`", text));
}

}  // namespace

StoredAttachment stored_attachment_from(const PreparedAttachment& prepared) {
    return StoredAttachment{prepared.name,     prepared.media_type, prepared.bytes, prepared.kind,
                            prepared.rel_path, prepared.abs_path,   std::nullopt};
}

const std::string& timeline_item_id(const StoredTimelineItem& item) {
    return std::visit([](const auto& value) -> const std::string& { return value.id; }, item);
}

void to_json(Json& json, AttachmentKind kind) {
    json = kind == AttachmentKind::Image ? "image" : "document";
}

void to_json(Json& json, const StoredAttachment& a) {
    json = Json::object();
    json["name"] = a.name;
    json["media_type"] = a.media_type;
    json["bytes"] = a.bytes;
    json["kind"] = a.kind;
    json["rel_path"] = opt_json(a.rel_path);
    json["abs_path"] = opt_json(a.abs_path);
    if (a.base64)
        json["base64"] = *a.base64;
}

void to_json(Json& json, const StoredToolCall& c) {
    json = Json::object();
    json["id"] = c.id;
    json["tool"] = c.tool;
    json["action"] = c.action;
    json["input"] = opt_json(c.input);
    json["output"] = opt_json(c.output);
    json["status"] = c.status;
    json["duration"] = opt_json(c.duration);
    json["start_time"] = c.start_time;
    json["end_time"] = opt_json(c.end_time);
}

void to_json(Json& json, const StoredTimelineItem& item) {
    json = Json::object();
    if (const auto* thinking = std::get_if<ThinkingItem>(&item)) {
        json["type"] = "thinking";
        json["id"] = thinking->id;
        json["content"] = thinking->content;
        json["sequence"] = thinking->sequence;
        json["is_complete"] = opt_json(thinking->is_complete);
    } else if (const auto* tool = std::get_if<ToolItem>(&item)) {
        json["type"] = "tool";
        json["id"] = tool->id;
        json["tool_call_id"] = tool->tool_call_id;
        json["sequence"] = tool->sequence;
    } else {
        const auto& text = std::get<TextItem>(item);
        json["type"] = "text";
        json["id"] = text.id;
        json["content"] = text.content;
        json["sequence"] = text.sequence;
    }
}

void to_json(Json& json, const StoredMessage& m) {
    json = Json::object();
    json["id"] = opt_json(m.id);
    json["role"] = m.role;
    json["content"] = m.content;
    json["timestamp"] = m.timestamp;
    json["thinking"] = opt_json(m.thinking);
    json["thinking_complete"] = opt_json(m.thinking_complete);
    json["tool_calls"] = opt_json(m.tool_calls);
    json["timeline"] = opt_json(m.timeline);
    json["status"] = opt_json(m.status);
    json["attachments"] = opt_json(m.attachments);
}

void to_json(Json& json, const SessionMetadata& s) {
    json = Json::object();
    json["id"] = s.id;
    json["title"] = s.title;
    json["created_at"] = s.created_at;
    json["updated_at"] = s.updated_at;
    json["message_count"] = s.message_count;
    json["workspace"] = s.workspace;
    json["schema_version"] = opt_json(s.schema_version);
    json["session_type"] = s.session_type;
}

void to_json(Json& json, const LoadedSession& s) {
    json = Json::object();
    json["session"] = s.session;
    json["messages"] = s.messages;
    json["interrupted"] = s.interrupted;
}

util::Result<StoredAttachment> read_stored_attachment(const Json& json) {
    StoredAttachment a;
    a.name = RDZ_TRY(util::read_string(json, "name"));
    a.media_type = RDZ_TRY(util::read_string(json, "media_type"));
    auto bytes = RDZ_TRY(util::read_int(json, "bytes"));
    if (bytes < 0)
        return util::fail("bytes: must not be negative");
    a.bytes = static_cast<std::uint64_t>(bytes);
    a.kind = RDZ_TRY(read_kind(json));
    a.rel_path = RDZ_TRY(util::read_optional_string(json, "rel_path"));
    a.abs_path = RDZ_TRY(util::read_optional_string(json, "abs_path"));
    a.base64 = RDZ_TRY(util::read_optional_string(json, "base64"));
    return a;
}

util::Result<std::vector<StoredAttachment>> read_stored_attachments(const Json& json) {
    return read_list<StoredAttachment>(json, "attachments", read_stored_attachment);
}

util::Result<StoredToolCall> read_stored_tool_call(const Json& json) {
    StoredToolCall c;
    c.id = RDZ_TRY(util::read_string(json, "id"));
    c.tool = RDZ_TRY(util::read_string(json, "tool"));
    c.action = RDZ_TRY(util::read_string(json, "action"));
    c.input = RDZ_TRY(util::read_optional_string(json, "input"));
    c.output = RDZ_TRY(util::read_optional_string(json, "output"));
    c.status = RDZ_TRY(util::read_string(json, "status"));
    c.duration = RDZ_TRY(detail::read_optional_number(json, "duration"));
    c.start_time = RDZ_TRY(util::read_int(json, "start_time"));
    c.end_time = RDZ_TRY(util::read_optional_int(json, "end_time"));
    return c;
}

util::Result<StoredTimelineItem> read_stored_timeline_item(const Json& json) {
    auto type = RDZ_TRY(util::read_string(json, "type"));
    if (type == "thinking") {
        ThinkingItem item;
        item.id = RDZ_TRY(util::read_string(json, "id"));
        item.content = RDZ_TRY(util::read_string(json, "content"));
        item.sequence = RDZ_TRY(util::read_int(json, "sequence"));
        item.is_complete = RDZ_TRY(util::read_optional_bool(json, "is_complete"));
        return item;
    }
    if (type == "tool") {
        ToolItem item;
        item.id = RDZ_TRY(util::read_string(json, "id"));
        item.tool_call_id = RDZ_TRY(util::read_string(json, "tool_call_id"));
        item.sequence = RDZ_TRY(util::read_int(json, "sequence"));
        return item;
    }
    if (type == "text") {
        TextItem item;
        item.id = RDZ_TRY(util::read_string(json, "id"));
        item.content = RDZ_TRY(util::read_string(json, "content"));
        item.sequence = RDZ_TRY(util::read_int(json, "sequence"));
        return item;
    }
    return util::fail(fmt::format("type: unknown variant `{}`, expected `thinking`, `tool` or `text`", type));
}

util::Result<StoredMessage> read_stored_message(const Json& json) {
    StoredMessage m;
    m.id = RDZ_TRY(util::read_optional_string(json, "id"));
    m.role = RDZ_TRY(util::read_string(json, "role"));
    m.content = RDZ_TRY(util::read_string(json, "content"));
    m.timestamp = RDZ_TRY(util::read_int(json, "timestamp"));
    m.thinking = RDZ_TRY(util::read_optional_string(json, "thinking"));
    m.thinking_complete = RDZ_TRY(util::read_optional_bool(json, "thinking_complete"));
    if (auto it = json.find("tool_calls"); it != json.end() && !it->is_null())
        m.tool_calls = RDZ_TRY(read_list<StoredToolCall>(*it, "tool_calls", read_stored_tool_call));
    if (auto it = json.find("timeline"); it != json.end() && !it->is_null())
        m.timeline = RDZ_TRY(read_list<StoredTimelineItem>(*it, "timeline", read_stored_timeline_item));
    m.status = RDZ_TRY(util::read_optional_string(json, "status"));
    if (auto it = json.find("attachments"); it != json.end() && !it->is_null())
        m.attachments = RDZ_TRY(read_stored_attachments(*it));
    return m;
}

util::Result<SessionMetadata> read_session_metadata(const Json& json) {
    SessionMetadata s;
    s.id = RDZ_TRY(util::read_string(json, "id"));
    s.title = RDZ_TRY(util::read_string(json, "title"));
    s.created_at = RDZ_TRY(util::read_int(json, "created_at"));
    s.updated_at = RDZ_TRY(util::read_int(json, "updated_at"));
    s.message_count = static_cast<std::uint64_t>(RDZ_TRY(util::read_int(json, "message_count")));
    s.workspace = RDZ_TRY(util::read_string(json, "workspace"));
    if (auto version = RDZ_TRY(util::read_optional_int(json, "schema_version")))
        s.schema_version = static_cast<std::uint32_t>(*version);
    s.session_type = RDZ_TRY(util::read_string(json, "session_type"));
    return s;
}

std::string attachments_to_column_text(const std::vector<StoredAttachment>& attachments) {
    Json array = Json::array();
    for (const auto& attachment : attachments) {
        Json item = attachment;
        item.erase("base64");  // the column never holds file content
        array.push_back(std::move(item));
    }
    return util::to_compact_json(array);
}

util::Result<std::vector<StoredAttachment>> attachments_from_column_text(std::string_view text) {
    auto json = RDZ_TRY(util::parse_json(text));
    return read_stored_attachments(json);
}

}  // namespace rudevezivi::task_database
