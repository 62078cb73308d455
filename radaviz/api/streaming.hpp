#pragma once

#include "radaviz/api/sse_parser.hpp"
#include "radaviz/core/content_block.hpp"
#include "radaviz/core/message.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace radaviz::api {

// One fragment of a content block in an Anthropic stream.
struct ContentDelta {
    struct TextDelta {
        std::string text;
        bool operator==(const TextDelta&) const = default;
    };
    struct InputJsonDelta {
        std::string partial_json;
        bool operator==(const InputJsonDelta&) const = default;
    };
    struct ThinkingDelta {
        std::string thinking;
        bool operator==(const ThinkingDelta&) const = default;
    };
    struct SignatureDelta {
        std::string signature;
        bool operator==(const SignatureDelta&) const = default;
    };
    std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;
    bool operator==(const ContentDelta&) const = default;
};

// One decoded event of an Anthropic Messages stream.
struct AnthropicStreamEvent {
    struct MessageStart {
        std::string id;
        std::string model;
        core::UsageInfo usage;
        bool operator==(const MessageStart&) const = default;
    };
    struct ContentBlockStart {
        std::uint64_t index = 0;
        core::ContentBlock content_block;
        bool operator==(const ContentBlockStart&) const = default;
    };
    struct ContentBlockDelta {
        std::uint64_t index = 0;
        ContentDelta delta;
        bool operator==(const ContentBlockDelta&) const = default;
    };
    struct ContentBlockStop {
        std::uint64_t index = 0;
        bool operator==(const ContentBlockStop&) const = default;
    };
    struct MessageDelta {
        std::optional<std::string> stop_reason;
        std::optional<core::UsageInfo> usage;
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
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    using Value = std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta,
                               MessageStop, Error, Ping>;
    Value value;

    template <class K>
    bool is() const { return std::holds_alternative<K>(value); }
    template <class K>
    const K* as() const { return std::get_if<K>(&value); }
    bool operator==(const AnthropicStreamEvent&) const = default;
};

// Sees every event of a stream before it is queued; called from the stream's reading task.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual void on_event(const AnthropicStreamEvent& event) = 0;
};

class NullStreamHandler final : public StreamHandler {
public:
    void on_event(const AnthropicStreamEvent&) override {}
};

// The event of one frame by its Anthropic event name; nothing for unknown names or unreadable data.
std::optional<AnthropicStreamEvent> frame_to_event(const SseFrame& frame);

// Folds the events of one response into the final assistant message.
class StreamAccumulator {
public:
    struct Finished {
        core::Message message;
        core::UsageInfo usage;
        std::optional<std::string> stop_reason;
    };

    void on_event(const AnthropicStreamEvent& event);
    // Tool-use id -> reader error for tool inputs that could not be read; leaves an empty map.
    std::map<std::string, std::string> take_invalid_tool_inputs();
    Finished finish() &&;

    const core::UsageInfo& usage() const { return usage_; }

private:
    struct TextPart {
        std::string text;
    };
    struct ToolPart {
        std::string id;
        std::string name;
        std::string input;
    };
    struct ThinkingPart {
        std::string thinking;
        std::string signature;
    };
    using Part = std::variant<TextPart, ToolPart, ThinkingPart>;

    std::vector<core::ContentBlock> content_;
    std::optional<std::string> id_;
    std::optional<std::string> model_;
    std::optional<std::string> stop_reason_;
    std::map<std::uint64_t, Part> partial_;
    std::map<std::string, std::string> invalid_tool_inputs_;
    core::UsageInfo usage_;
};

}  // namespace radaviz::api
