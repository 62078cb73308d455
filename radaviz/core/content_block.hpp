#pragma once

#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace radaviz::core {

struct ContentBlock;

// Where the bytes of an image come from ("base64" with a MIME type and data, or a URL).
struct ImageSource {
    std::string type;
    std::optional<std::string> media_type;
    std::optional<std::string> data;
    std::optional<std::string> url;
    bool operator==(const ImageSource&) const = default;
};

// Where the bytes of a document come from; the same shape as ImageSource.
struct DocumentSource {
    std::string type;
    std::optional<std::string> media_type;
    std::optional<std::string> data;
    std::optional<std::string> url;
    bool operator==(const DocumentSource&) const = default;
};

struct CitationsConfig {
    bool enabled = false;
    bool operator==(const CitationsConfig&) const = default;
};

// The Responses-API provider that produced a reasoning block.
enum class ResponsesReasoningProvider : std::uint8_t { Codex, Copilot };

// A tool's output: a plain text or a list of blocks (written untagged: a string or an array).
struct ToolResultContent {
    std::variant<std::string, std::vector<ContentBlock>> value;
    bool is_text() const { return value.index() == 0; }
    const std::string& text() const { return std::get<0>(value); }
    const std::vector<ContentBlock>& blocks() const { return std::get<1>(value); }
    bool operator==(const ToolResultContent&) const;
};

// One block of a message's content, tagged by "type" in JSON. Copies are deep.
struct ContentBlock {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Image {
        ImageSource source;
        bool operator==(const Image&) const = default;
    };
    struct ToolUse {
        std::string id;
        std::string name;
        nlohmann::json input;  // the model's arguments; objects keep keys in ascending order
        std::optional<std::string> thought_signature;
        bool operator==(const ToolUse&) const = default;
    };
    struct ToolResult {
        std::string tool_use_id;
        ToolResultContent content;
        std::optional<bool> is_error;
        bool operator==(const ToolResult&) const = default;
    };
    struct Thinking {
        std::string thinking;
        std::string signature;
        bool operator==(const Thinking&) const = default;
    };
    struct RedactedThinking {
        std::string data;
        bool operator==(const RedactedThinking&) const = default;
    };
    struct ResponsesReasoning {
        ResponsesReasoningProvider provider = ResponsesReasoningProvider::Codex;
        std::optional<std::string> item_id;
        std::string summary;
        std::optional<std::string> encrypted_content;
        bool operator==(const ResponsesReasoning&) const = default;
    };
    struct Document {
        DocumentSource source;
        std::optional<std::string> title;
        std::optional<std::string> context;
        std::optional<CitationsConfig> citations;
        bool operator==(const Document&) const = default;
    };
    struct UserLocalCommandOutput {
        std::string command;
        std::string output;
        bool operator==(const UserLocalCommandOutput&) const = default;
    };
    struct UserCommand {
        std::string name;
        std::string args;
        bool operator==(const UserCommand&) const = default;
    };
    struct UserMemoryInput {
        std::string key;
        std::string value;
        bool operator==(const UserMemoryInput&) const = default;
    };
    struct SystemAPIError {
        std::string message;
        std::optional<std::uint32_t> retry_secs;
        bool operator==(const SystemAPIError&) const = default;
    };
    struct CollapsedReadSearch {
        std::string tool_name;
        std::vector<std::string> paths;
        std::uint64_t n_hidden = 0;
        bool operator==(const CollapsedReadSearch&) const = default;
    };
    struct TaskAssignment {
        std::string id;
        std::string subject;
        std::string description;
        bool operator==(const TaskAssignment&) const = default;
    };

    // The kinds in their fixed order; the index is the numeric tag some readers accept.
    using Value = std::variant<Text, Image, ToolUse, ToolResult, Thinking, RedactedThinking, ResponsesReasoning,
                               Document, UserLocalCommandOutput, UserCommand, UserMemoryInput, SystemAPIError,
                               CollapsedReadSearch, TaskAssignment>;
    Value value;

    ContentBlock() = default;
    template <class Kind>
        requires std::is_constructible_v<Value, Kind&&>
    ContentBlock(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT: blocks convert from their kinds

    static ContentBlock text_block(std::string text) { return ContentBlock(Text{std::move(text)}); }

    // The "type" tag of the block's kind.
    std::string_view tag() const;
    template <class Kind>
    bool is() const { return std::holds_alternative<Kind>(value); }
    template <class Kind>
    const Kind* as() const { return std::get_if<Kind>(&value); }
    template <class Kind>
    Kind* as() { return std::get_if<Kind>(&value); }

    // Appends the compact JSON object of the block.
    void serialize(json::ByteSink& sink) const;
    std::string to_json_string() const;
    // The same members as a JSON value (members in the value's ascending key order).
    nlohmann::json to_value() const;

    // Reads a block from a parsed JSON value: "type" must be a string. Later duplicates of a
    // name in the value have already replaced earlier ones.
    [[nodiscard]] static std::expected<ContentBlock, std::string> deserialize(const nlohmann::json& value);
    [[nodiscard]] static std::expected<ContentBlock, std::string> deserialize(const nlohmann::ordered_json& value);
    // Reads a block from a tree that still holds repeated names (the form a journal line is
    // read in): repeated members fail, and "type" may also be a kind index 0 to 13.
    [[nodiscard]] static json::Read<ContentBlock> read_buffered(const json::Node& node);

    ContentBlock clone() const { return *this; }
    bool operator==(const ContentBlock&) const = default;
};

// The fourteen tags in kind order.
inline constexpr std::string_view content_block_tags[] = {
    "text",     "image",  "tool_use",    "tool_result", "thinking", "redacted_thinking", "responses_reasoning",
    "document", "user_local_command_output", "user_command", "user_memory_input", "system_a_p_i_error",
    "collapsed_read_search", "task_assignment"};

// A size estimate of one block in bytes of text (200 for media and transcript records).
std::uint64_t estimate_block_chars(const ContentBlock& block);
std::uint64_t estimate_blocks_chars(const std::vector<ContentBlock>& blocks);

std::string_view to_string(ResponsesReasoningProvider provider);

// Writers and readers of the nested records, used inside blocks.
void write_image_source(json::ByteSink& sink, const ImageSource& source);
void write_document_source(json::ByteSink& sink, const DocumentSource& source);
void write_tool_result_content(json::ByteSink& sink, const ToolResultContent& content);
json::Read<ImageSource> read_image_source(const json::Node& node);
json::Read<DocumentSource> read_document_source(const json::Node& node);
json::Read<CitationsConfig> read_citations_config(const json::Node& node);
json::Read<ResponsesReasoningProvider> read_responses_reasoning_provider(const json::Node& node);
// A string, or an array of readable blocks; anything else fails with the untagged-enum text.
json::Read<ToolResultContent> read_tool_result_content(const json::Node& node);
// The same test for message content, with its own wrapper text.
json::Read<std::vector<ContentBlock>> read_block_list(const json::Node& node);

}  // namespace radaviz::core
