#include "radaviz/api/streaming.hpp"

#include "radaviz/api/tool_json.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace radaviz::api {

namespace {

using Event = AnthropicStreamEvent;

std::optional<std::uint64_t> read_index(const nlohmann::json& data) {
    auto it = data.find("index");
    if (it == data.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<core::UsageInfo> read_usage(const nlohmann::json& object) {
    auto it = object.find("usage");
    if (it == object.end())
        return std::nullopt;
    auto usage = core::UsageInfo::from_value(*it);
    if (!usage)
        return std::nullopt;
    return *usage;
}

// The usage of a message delta: the service sends only the counts that changed (often just
// "output_tokens"), so absent counts read as 0 here.
std::optional<core::UsageInfo> read_delta_usage(const nlohmann::json& object) {
    if (auto full = read_usage(object))
        return full;
    auto it = object.find("usage");
    if (it == object.end() || !it->is_object())
        return std::nullopt;
    core::UsageInfo usage;
    bool any = false;
    auto take = [&](const char* key, std::uint64_t& field) {
        auto value = it->find(key);
        if (value == it->end())
            return true;
        if (!value->is_number_unsigned())
            return false;
        field = value->get<std::uint64_t>();
        any = true;
        return true;
    };
    if (!take("input_tokens", usage.input_tokens) || !take("output_tokens", usage.output_tokens) ||
        !take("cache_creation_input_tokens", usage.cache_creation_input_tokens) ||
        !take("cache_read_input_tokens", usage.cache_read_input_tokens) || !any)
        return std::nullopt;
    return usage;
}

std::optional<ContentDelta> read_delta(const nlohmann::json& delta) {
    auto type = text_at(delta, "type");
    if (!type)
        return std::nullopt;
    if (*type == "text_delta") {
        if (auto text = text_at(delta, "text"))
            return ContentDelta{ContentDelta::TextDelta{std::move(*text)}};
    } else if (*type == "input_json_delta") {
        if (auto text = text_at(delta, "partial_json"))
            return ContentDelta{ContentDelta::InputJsonDelta{std::move(*text)}};
    } else if (*type == "thinking_delta") {
        if (auto text = text_at(delta, "thinking"))
            return ContentDelta{ContentDelta::ThinkingDelta{std::move(*text)}};
    } else if (*type == "signature_delta") {
        if (auto text = text_at(delta, "signature"))
            return ContentDelta{ContentDelta::SignatureDelta{std::move(*text)}};
    }
    return std::nullopt;
}

std::optional<Event> decode(const std::string& name, const nlohmann::json& data) {
    if (!data.is_object())
        return std::nullopt;
    if (name == "message_start") {
        auto message = data.find("message");
        if (message == data.end() || !message->is_object())
            return std::nullopt;
        auto id = text_at(*message, "id");
        auto model = text_at(*message, "model");
        if (!id || !model)
            return std::nullopt;
        return Event{Event::MessageStart{std::move(*id), std::move(*model), read_usage(*message).value_or(core::UsageInfo{})}};
    }
    if (name == "message_delta") {
        auto delta = data.find("delta");
        if (delta == data.end())
            return std::nullopt;
        std::optional<std::string> stop_reason;
        if (delta->is_object())
            stop_reason = text_at(*delta, "stop_reason");
        return Event{Event::MessageDelta{std::move(stop_reason), read_delta_usage(data)}};
    }
    if (name == "content_block_start") {
        auto index = read_index(data);
        auto block = data.find("content_block");
        if (!index || block == data.end())
            return std::nullopt;
        auto content = core::ContentBlock::deserialize(*block);
        if (!content)
            return std::nullopt;
        return Event{Event::ContentBlockStart{*index, std::move(*content)}};
    }
    if (name == "content_block_delta") {
        auto index = read_index(data);
        auto delta = data.find("delta");
        if (!index || delta == data.end())
            return std::nullopt;
        auto read = read_delta(*delta);
        if (!read)
            return std::nullopt;
        return Event{Event::ContentBlockDelta{*index, std::move(*read)}};
    }
    if (name == "content_block_stop") {
        auto index = read_index(data);
        if (!index)
            return std::nullopt;
        return Event{Event::ContentBlockStop{*index}};
    }
    if (name == "error") {
        auto error = data.find("error");
        if (error == data.end())
            return std::nullopt;
        std::optional<std::string> type;
        std::optional<std::string> message;
        if (error->is_object()) {
            type = text_at(*error, "type");
            message = text_at(*error, "message");
        }
        return Event{Event::Error{type.value_or("unknown"), message.value_or("Unknown error")}};
    }
    return std::nullopt;
}

bool known_name(std::string_view name) {
    return name == "message_start" || name == "message_delta" || name == "content_block_start" ||
           name == "content_block_delta" || name == "content_block_stop" || name == "error";
}

}  // namespace

std::optional<AnthropicStreamEvent> frame_to_event(const SseFrame& frame) {
    const std::string name = frame.event.value_or("");
    if (name == "ping")
        return Event{Event::Ping{}};
    if (name == "message_stop")
        return Event{Event::MessageStop{}};
    if (!known_name(name)) {
        spdlog::debug("radaviz_api::client: Unhandled SSE event type event={:?}", name);
        return std::nullopt;
    }
    auto data = nlohmann::json::parse(frame.data, nullptr, false);
    if (data.is_discarded())
        return std::nullopt;
    return decode(name, data);
}

void StreamAccumulator::on_event(const AnthropicStreamEvent& event) {
    if (const auto* start = event.as<Event::MessageStart>()) {
        id_ = start->id;
        model_ = start->model;
        usage_ = start->usage;
    } else if (const auto* block = event.as<Event::ContentBlockStart>()) {
        const auto& content = block->content_block;
        if (const auto* text = content.as<core::ContentBlock::Text>())
            partial_.insert_or_assign(block->index, Part{TextPart{text->text}});
        else if (const auto* tool = content.as<core::ContentBlock::ToolUse>())
            partial_.insert_or_assign(block->index, Part{ToolPart{tool->id, tool->name, {}}});
        else if (const auto* thinking = content.as<core::ContentBlock::Thinking>())
            partial_.insert_or_assign(block->index, Part{ThinkingPart{thinking->thinking, thinking->signature}});
    } else if (const auto* delta = event.as<Event::ContentBlockDelta>()) {
        auto it = partial_.find(delta->index);
        if (it == partial_.end())
            return;
        auto& part = it->second;
        const auto& d = delta->delta.value;
        if (auto* text = std::get_if<TextPart>(&part)) {
            if (const auto* piece = std::get_if<ContentDelta::TextDelta>(&d))
                text->text += piece->text;
        } else if (auto* tool = std::get_if<ToolPart>(&part)) {
            if (const auto* piece = std::get_if<ContentDelta::InputJsonDelta>(&d))
                tool->input += piece->partial_json;
        } else if (auto* thinking = std::get_if<ThinkingPart>(&part)) {
            if (const auto* piece = std::get_if<ContentDelta::ThinkingDelta>(&d))
                thinking->thinking += piece->thinking;
            else if (const auto* sig = std::get_if<ContentDelta::SignatureDelta>(&d))
                thinking->signature += sig->signature;
        }
    } else if (const auto* stop = event.as<Event::ContentBlockStop>()) {
        auto it = partial_.find(stop->index);
        if (it == partial_.end())
            return;
        Part part = std::move(it->second);
        partial_.erase(it);
        if (auto* text = std::get_if<TextPart>(&part)) {
            content_.push_back(core::ContentBlock::Text{std::move(text->text)});
        } else if (auto* thinking = std::get_if<ThinkingPart>(&part)) {
            content_.push_back(core::ContentBlock::Thinking{std::move(thinking->thinking), std::move(thinking->signature)});
        } else if (auto* tool = std::get_if<ToolPart>(&part)) {
            auto input = tool_json::parse_tool_input(tool->input);
            if (!input) {
                spdlog::warn("radaviz_api: Invalid tool-call JSON tool={:?} tool_id={:?} error={:?}", tool->name,
                             tool->id, input.error());
                invalid_tool_inputs_.insert_or_assign(tool->id, input.error());
            }
            content_.push_back(core::ContentBlock::ToolUse{std::move(tool->id), std::move(tool->name),
                                                           input ? std::move(*input) : nlohmann::json::object(),
                                                           std::nullopt});
        }
    } else if (const auto* message_delta = event.as<Event::MessageDelta>()) {
        if (message_delta->stop_reason)
            stop_reason_ = message_delta->stop_reason;
        if (message_delta->usage)
            usage_.output_tokens += message_delta->usage->output_tokens;
    }
}

std::map<std::string, std::string> StreamAccumulator::take_invalid_tool_inputs() {
    return std::exchange(invalid_tool_inputs_, {});
}

StreamAccumulator::Finished StreamAccumulator::finish() && {
    core::Message message;
    message.role = core::Role::Assistant;
    message.content.value = std::move(content_);
    message.uuid = std::move(id_);
    return Finished{std::move(message), usage_, std::move(stop_reason_)};
}

}  // namespace radaviz::api
