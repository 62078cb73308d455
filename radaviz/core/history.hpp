#pragma once

#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/message.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records an agent conversation lives in beyond one model turn: the whole conversation with
// its metadata, named checkpoints, and the account of each compaction. Their JSON form is stored
// (journal entries), so keys, order and defaults stay as they are: compact text, keys in
// declaration order, timestamps in RFC 3339 UTC with 0, 3, 6 or 9 fraction digits.
namespace radaviz::core::history {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC ending in "Z"; fraction digits only when not zero, 3, 6 or 9 of them.
std::string format_instant(Instant at);

// What started a compaction: "threshold", "overflow" or "manual" (nothing else reads).
enum class CompactionTrigger : std::uint8_t { Threshold, Overflow, Manual };
std::string_view trigger_name(CompactionTrigger trigger);

struct CompactionRecord {
    Instant at{};
    CompactionTrigger trigger = CompactionTrigger::Threshold;
    std::string summary_uuid;  // empty when the summary message has none
    std::uint64_t messages_before = 0;
    std::uint64_t messages_after = 0;  // the summary plus the kept tail
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
    bool summarised = false;  // false: the tail was kept behind a placeholder
    std::vector<Message> replaced;  // written only when not empty

    [[nodiscard]] std::expected<void, WriteError> serialize(json::ByteSink& sink) const;
    [[nodiscard]] std::expected<std::string, WriteError> to_json_string() const;
    [[nodiscard]] static json::Read<CompactionRecord> read(const json::Node& node);
    [[nodiscard]] static std::expected<CompactionRecord, std::string> parse(std::string_view text);
    bool operator==(const CompactionRecord&) const = default;
};

// A named point of a conversation with a full copy of the messages up to it.
struct SessionCheckpoint {
    std::uint64_t message_idx = 0;
    std::optional<std::string> label;
    Instant created_at{};
    std::vector<Message> snapshot;

    [[nodiscard]] std::expected<void, WriteError> serialize(json::ByteSink& sink) const;
    [[nodiscard]] std::expected<std::string, WriteError> to_json_string() const;
    [[nodiscard]] static json::Read<SessionCheckpoint> read(const json::Node& node);
    [[nodiscard]] static std::expected<SessionCheckpoint, std::string> parse(std::string_view text);
    bool operator==(const SessionCheckpoint&) const = default;
};

// A whole conversation with its metadata, as a session journal rebuilds it.
struct ConversationSession {
    std::string id;
    Instant created_at{};
    Instant updated_at{};
    std::vector<Message> messages;
    std::string model;
    std::optional<std::string> title;
    std::optional<std::string> working_dir;
    std::vector<std::string> tags;
    std::optional<std::string> branch_from;
    std::optional<std::uint64_t> branch_at_message;
    std::optional<std::string> remote_session_url;
    double total_cost = 0;
    std::uint64_t total_tokens = 0;
    std::vector<SessionCheckpoint> checkpoints;
    std::optional<std::string> parent_session_id;
    std::optional<std::uint64_t> fork_point_message_index;
    std::vector<CompactionRecord> compactions;
    std::uint64_t journal_seq = 0;

    // A fresh session: a random version-4 id, both times now, everything else empty.
    [[nodiscard]] static ConversationSession create(std::string model);

    [[nodiscard]] std::expected<void, WriteError> serialize(json::ByteSink& sink) const;
    [[nodiscard]] std::expected<std::string, WriteError> to_json_string() const;
    [[nodiscard]] static json::Read<ConversationSession> read(const json::Node& node);
    [[nodiscard]] static std::expected<ConversationSession, std::string> parse(std::string_view text);
    bool operator==(const ConversationSession&) const = default;
};

// Puts `compacted` in place of `messages` and files the messages the summary stands for (the first
// messages_before + 1 - messages_after of the old list, all of a shorter one, none when the record
// claims more after than before + 1) in `record.replaced`, replacing what it held.
void apply_compaction(std::vector<Message>& messages, std::vector<Message> compacted, CompactionRecord& record);

}  // namespace radaviz::core::history
