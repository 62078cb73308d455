#pragma once

#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The Anthropic Messages wire format: the request body and the bodies read back outside a stream.
// Request bodies are nlohmann::json trees, so every object is written with its keys in ascending order.
namespace radaviz::api {

// A prompt-cache mark; only ever "ephemeral".
struct CacheControl {
    std::string type = "ephemeral";
    bool operator==(const CacheControl&) const = default;
};

struct SystemBlock {
    std::string type = "text";
    std::string text;
    std::optional<CacheControl> cache_control;
    bool operator==(const SystemBlock&) const = default;
};

// A system prompt: one text, or a list of blocks.
struct SystemPrompt {
    std::variant<std::string, std::vector<SystemBlock>> value;
    bool operator==(const SystemPrompt&) const = default;
};

struct ApiMessage {
    std::string role;
    nlohmann::json content;

    // Plain text becomes a JSON string, blocks their JSON array; never fails.
    static ApiMessage from(const core::Message& message);
    bool operator==(const ApiMessage&) const = default;
};

struct ApiToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    std::optional<CacheControl> cache_control;

    static ApiToolDefinition from(const core::ToolDefinition& tool);
    bool operator==(const ApiToolDefinition&) const = default;
};

struct ThinkingConfig {
    std::string type;
    std::uint32_t budget_tokens = 0;  // written only when not zero
    std::optional<std::string> display;

    static ThinkingConfig enabled(std::uint32_t budget) { return {"enabled", budget, std::nullopt}; }
    static ThinkingConfig adaptive() { return {"adaptive", 0, std::nullopt}; }
    static ThinkingConfig adaptive_summarized() { return {"adaptive", 0, "summarized"}; }
    bool operator==(const ThinkingConfig&) const = default;
};

struct OutputConfig {
    std::string effort;
    bool operator==(const OutputConfig&) const = default;
};

// The body of a POST to /v1/messages.
struct CreateMessageRequest {
    std::string model;
    std::uint32_t max_tokens = 0;
    std::vector<ApiMessage> messages;
    std::optional<SystemPrompt> system;
    std::optional<std::vector<ApiToolDefinition>> tools;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<std::vector<std::string>> stop_sequences;
    bool stream = false;
    std::optional<ThinkingConfig> thinking;
    std::optional<OutputConfig> output_config;

    // Places at most four "ephemeral" marks in total (marks already present count): the first
    // non-empty system block, the last tool, the last two user messages.
    void apply_cache_breakpoints();
    // The JSON tree of the body; absent optionals are left out.
    nlohmann::json to_json() const;
    bool operator==(const CreateMessageRequest&) const = default;
};

// Marks the last cacheable block of one message content; true when a mark was placed.
bool mark_last_cacheable_block(nlohmann::json& content);

// Fills a CreateMessageRequest step by step.
class CreateMessageRequestBuilder {
public:
    CreateMessageRequestBuilder(std::string model, std::uint32_t max_tokens);
    CreateMessageRequestBuilder& system(SystemPrompt system);
    CreateMessageRequestBuilder& messages(std::vector<ApiMessage> messages);
    CreateMessageRequestBuilder& tools(std::vector<ApiToolDefinition> tools);
    CreateMessageRequestBuilder& thinking(ThinkingConfig thinking);
    CreateMessageRequestBuilder& effort(std::string effort);
    CreateMessageRequest build() &&;

private:
    CreateMessageRequest request_;
};

// A complete (non-streamed) answer. Content blocks stay raw JSON values.
struct CreateMessageResponse {
    std::string id;
    std::string type;
    std::string role;
    std::vector<nlohmann::json> content;
    std::string model;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_sequence;
    core::UsageInfo usage;

    [[nodiscard]] static std::expected<CreateMessageResponse, std::string> parse(std::string_view text);
};

struct ApiErrorDetail {
    std::string type;
    std::string message;
};

// The body of a failed request.
struct ApiErrorResponse {
    std::string type;
    ApiErrorDetail error;

    [[nodiscard]] static std::expected<ApiErrorResponse, std::string> parse(std::string_view text);
};

// One entry of GET /v1/models.
struct AvailableModel {
    std::string id;
    std::optional<std::string> display_name;
    std::optional<std::int64_t> created_at;
};

// The answer of GET /v1/models (further pages are never asked for).
[[nodiscard]] std::expected<std::vector<AvailableModel>, std::string> parse_models_response(std::string_view body);

namespace wire {
// Reads one whole JSON text with a record reader; errors carry the reader's message and position.
template <class T>
std::expected<T, std::string> parse_with(std::string_view text, core::json::Read<T> (*read)(const core::json::Node&)) {
    if (!core::json::is_valid_utf8(text))
        return std::unexpected(std::string("invalid UTF-8 in JSON text"));
    auto tree = core::json::parse(text);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    auto value = read(*tree);
    if (!value)
        return std::unexpected(core::json::with_position(value.error(), text));
    return std::move(*value);
}
}  // namespace wire

}  // namespace radaviz::api
