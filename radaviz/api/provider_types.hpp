#pragma once

#include "radaviz/api/types.hpp"
#include "radaviz/core/content_block.hpp"
#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/message.hpp"
#include "radaviz/core/provider_id.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Provider-neutral records that cross the provider interface.
namespace radaviz::api {

using core::ContentBlock;
using core::Message;
using core::ProviderId;
using core::ToolDefinition;
using core::UsageInfo;

// Why an answer ended.
struct StopReason {
    enum class Kind : std::uint8_t { EndTurn, StopSequence, MaxTokens, ToolUse, ContentFiltered, Other };
    Kind kind = Kind::EndTurn;
    std::string other;  // the provider's own text, for Kind::Other

    static StopReason end_turn() { return {Kind::EndTurn, {}}; }
    static StopReason of_other(std::string text) { return {Kind::Other, std::move(text)}; }
    // The four Anthropic texts map to their kinds (exact comparison); anything else is Other.
    static StopReason from_anthropic(std::string_view text);
    std::string to_string() const;
    bool operator==(const StopReason&) const = default;
};

// Usage-window figures of an account, in percent.
struct RateLimits {
    std::optional<float> primary_used_percent;
    std::optional<float> secondary_used_percent;
    bool operator==(const RateLimits&) const = default;
};

// One item of a streamed answer. Kind order is fixed; ReasoningDelta is consumed like ThinkingDelta.
struct StreamEvent {
    struct MessageStart {
        std::string id;
        std::string model;
        UsageInfo usage;
        bool operator==(const MessageStart&) const = default;
    };
    struct ContentBlockStart {
        std::size_t index = 0;
        ContentBlock content_block;
        bool operator==(const ContentBlockStart&) const = default;
    };
    struct TextDelta {
        std::size_t index = 0;
        std::string text;
        bool operator==(const TextDelta&) const = default;
    };
    struct ThinkingDelta {
        std::size_t index = 0;
        std::string thinking;
        bool operator==(const ThinkingDelta&) const = default;
    };
    struct InputJsonDelta {
        std::size_t index = 0;
        std::string partial_json;
        bool operator==(const InputJsonDelta&) const = default;
    };
    struct SignatureDelta {
        std::size_t index = 0;
        std::string signature;
        bool operator==(const SignatureDelta&) const = default;
    };
    struct ContentBlockStop {
        std::size_t index = 0;
        bool operator==(const ContentBlockStop&) const = default;
    };
    struct MessageDelta {
        std::optional<StopReason> stop_reason;
        std::optional<UsageInfo> usage;
        bool operator==(const MessageDelta&) const = default;
    };
    struct MessageStop {
        bool operator==(const MessageStop&) const = default;
    };
    struct Error {
        std::string error_type;
        std::string message;
        bool operator==(const Error&) const = default;
    };
    struct ReasoningDelta {
        std::size_t index = 0;
        std::string text;
        bool operator==(const ReasoningDelta&) const = default;
    };
    struct RateLimitsUpdate {
        RateLimits limits;
        bool operator==(const RateLimitsUpdate&) const = default;
    };

    using Value = std::variant<MessageStart, ContentBlockStart, TextDelta, ThinkingDelta, InputJsonDelta,
                               SignatureDelta, ContentBlockStop, MessageDelta, MessageStop, Error, ReasoningDelta,
                               RateLimitsUpdate>;
    Value value;

    template <class K>
    bool is() const { return std::holds_alternative<K>(value); }
    template <class K>
    const K* as() const { return std::get_if<K>(&value); }
    bool operator==(const StreamEvent&) const = default;
};

// Result of a health check.
struct ProviderStatus {
    enum class Kind : std::uint8_t { Healthy, Degraded, Unavailable };
    Kind kind = Kind::Healthy;
    std::string reason;
    bool operator==(const ProviderStatus&) const = default;
};

// Which protocol family a provider speaks.
enum class ApiFamily : std::uint8_t { Anthropic = 0, OpenAi = 1, Google = 2 };

// What a provider accepts; answered without a request. Callers read the second to fifth values.
struct ProviderCapabilities {
    bool supports_streaming = true;
    bool supports_tools = false;
    bool supports_thinking = false;
    bool supports_images = false;
    bool supports_pdf = false;
    bool supports_audio = false;
    bool supports_video = false;
    bool supports_prompt_cache = false;
    bool supports_system_prompt = true;
    ApiFamily api_family = ApiFamily::Anthropic;
    bool operator==(const ProviderCapabilities&) const = default;
};

// One model a provider offers.
struct ModelInfo {
    std::string id;
    std::string provider_id;
    std::string name;
    std::uint32_t context_window = 0;
    std::uint32_t max_output_tokens = 0;
    std::optional<std::string> release_date;
    std::optional<std::string> status;

    // Keys in field order; absent optionals left out.
    nlohmann::ordered_json to_json() const;
    // An object by its keys, or the seven values as an array in field order.
    [[nodiscard]] static core::json::Read<ModelInfo> read(const core::json::Node& node);
    [[nodiscard]] static std::expected<ModelInfo, std::string> parse(std::string_view text);
    bool operator==(const ModelInfo&) const = default;
};

// The request a host hands to any provider. Copies are deep.
struct ProviderRequest {
    std::string model;
    std::vector<Message> messages;
    std::optional<SystemPrompt> system;
    std::vector<ToolDefinition> tools;
    std::uint32_t max_tokens = 0;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::uint32_t> top_k;
    std::vector<std::string> stop_sequences;
    std::optional<ThinkingConfig> thinking;
    nlohmann::json provider_options = nlohmann::json::object();
};

// A complete answer.
struct ProviderResponse {
    std::string id;
    std::vector<ContentBlock> content;
    std::string model;
    StopReason stop_reason;
    UsageInfo usage;
    std::optional<RateLimits> rate_limits;
};

namespace provider_types {

// A block being rebuilt from stream fragments.
struct PartialBlock {
    struct Text {
        std::string text;
    };
    struct Thinking {
        std::string thinking;
        std::string signature;
    };
    struct ToolUse {
        std::string id;
        std::string name;
        std::string input_json;
        std::optional<std::string> thought_signature;
        nlohmann::json input;
    };
    struct Complete {
        ContentBlock block;
    };
    std::variant<Text, Thinking, ToolUse, Complete> value;

    // The content block this becomes; tool input is parsed leniently (an unreadable one gives {}).
    ContentBlock finish() &&;
};

}  // namespace provider_types

// Rebuilds the finished blocks of any provider's stream, whatever order and overlap of indices it
// uses. Blocks sharing an index come out thinking first, then other blocks, then text, then tool calls.
class StreamBlockAccumulator {
public:
    void on_event(const StreamEvent& event);
    // The blocks in order, and tool-call id -> parse error for every tool input that could not be read.
    std::pair<std::vector<ContentBlock>, std::map<std::string, std::string>> finish_with_invalid_tools() &&;

private:
    std::map<std::pair<std::size_t, int>, provider_types::PartialBlock> blocks_;
};

// A Responses-API reasoning item as a content block.
ContentBlock responses_reasoning_block(const nlohmann::json& item, core::ResponsesReasoningProvider provider);

}  // namespace radaviz::api
