#pragma once

#include "radaviz/core/content_block.hpp"
#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace radaviz::core {

enum class Role : std::uint8_t { User, Assistant };
std::string_view to_string(Role role);

// A message's content: a plain text or a list of blocks (untagged in JSON).
struct MessageContent {
    std::variant<std::string, std::vector<ContentBlock>> value;
    bool is_text() const { return value.index() == 0; }
    const std::string& text() const { return std::get<0>(value); }
    const std::vector<ContentBlock>& blocks() const { return std::get<1>(value); }
    std::vector<ContentBlock>& blocks() { return std::get<1>(value); }
    bool operator==(const MessageContent&) const = default;
};

// What one message was charged.
struct MessageCost {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    double cost_usd = 0;
    bool operator==(const MessageCost&) const = default;
};

// The snapshot of the project tree a message is linked to.
struct Patch {
    std::string hash;
    std::vector<std::filesystem::path> files;
    bool operator==(const Patch&) const = default;
};

// A writing fault (only a snapshot path that is not UTF-8 can cause one).
struct WriteError {
    std::string message;
};

// The unit of a conversation. Plain value: producers fill the fields; copies are deep.
struct Message {
    Role role = Role::User;
    MessageContent content;
    std::optional<std::string> uuid;
    std::optional<MessageCost> cost;
    std::optional<Patch> snapshot_patch;

    // A user message holding `text` as plain content.
    static Message user_text(std::string text) { return Message{Role::User, {std::move(text)}, {}, {}, {}}; }

    // The text of every text block, concatenated; plain content as is.
    std::string get_all_text() const;
    // The blocks, copied; plain content gives one text block (also when empty).
    std::vector<ContentBlock> content_blocks() const;
    // The tool-use blocks, in order; valid while the message is unchanged.
    std::vector<std::reference_wrapper<const ContentBlock>> get_tool_use_blocks() const;

    // The compact JSON form, which is also what the journal hashes.
    [[nodiscard]] std::expected<void, WriteError> serialize(json::ByteSink& sink) const;
    [[nodiscard]] std::expected<std::string, WriteError> to_json_string() const;

    // Reads a message from a tree that keeps repeated names (a repeated member is an error).
    [[nodiscard]] static json::Read<Message> read(const json::Node& node);
    // Parses one JSON text and reads the message from it; the error names the fault.
    [[nodiscard]] static std::expected<Message, std::string> parse(std::string_view text);
    // Reads from an already parsed value.
    [[nodiscard]] static std::expected<Message, std::string> from_value(const nlohmann::json& value);
    [[nodiscard]] static std::expected<Message, std::string> from_value(const nlohmann::ordered_json& value);

    bool operator==(const Message&) const = default;
};

// Token usage reported by one model call. Only ever read.
struct UsageInfo {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;

    [[nodiscard]] static json::Read<UsageInfo> read(const json::Node& node);
    [[nodiscard]] static std::expected<UsageInfo, std::string> parse(std::string_view text);
    [[nodiscard]] static std::expected<UsageInfo, std::string> from_value(const nlohmann::json& value);
    [[nodiscard]] static std::expected<UsageInfo, std::string> from_value(const nlohmann::ordered_json& value);
    bool operator==(const UsageInfo&) const = default;
};

// A tool as offered to a model.
struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    bool operator==(const ToolDefinition&) const = default;
};

[[nodiscard]] std::expected<void, WriteError> write_patch(json::ByteSink& sink, const Patch& patch);
json::Read<Patch> read_patch(const json::Node& node);

namespace session_journal {
// The 64-bit hash of a message's compact JSON form. A writing fault is ignored: the hash of
// the bytes written before it is returned.
std::uint64_t message_hash(const Message& message);
}  // namespace session_journal

}  // namespace radaviz::core
