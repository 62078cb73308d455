#include "radaviz/api/protocol/responses.hpp"

#include "radaviz/api/providers/vendor_stream.hpp"

namespace radaviz::api::responses {

using nlohmann::json;
using core::ResponsesReasoningProvider;

namespace {

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string compact(const json& value, std::string_view fallback) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return std::string(fallback);
    }
}

std::string system_text(const SystemPrompt& system) {
    if (const auto* text = std::get_if<std::string>(&system.value))
        return *text;
    std::string out;
    const auto& blocks = std::get<std::vector<SystemBlock>>(system.value);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += blocks[i].text;
    }
    return out;
}

void flush(std::vector<json>& out, json& parts, const char* role) {
    if (parts.empty())
        return;
    out.push_back(json{{"role", role}, {"content", std::move(parts)}});
    parts = json::array();
}

std::string tool_output(const ContentBlock::ToolResult& result) {
    if (result.content.is_text())
        return result.content.text();
    std::string text;
    bool first = true;
    for (const auto& inner : result.content.blocks())
        if (const auto* t = inner.as<ContentBlock::Text>()) {
            if (!first)
                text += '\n';
            text += t->text;
            first = false;
        }
    if (!text.empty())
        return text;
    json all = json::array();
    for (const auto& inner : result.content.blocks())
        all.push_back(inner.to_value());
    return compact(all, "[]");
}

}  // namespace

std::vector<json> to_input(const ProviderRequest& request, ResponsesReasoningProvider origin) {
    std::vector<json> out;
    if (request.system)
        out.push_back(json{{"role", "system"},
                           {"content", json::array({json{{"type", "input_text"}, {"text", system_text(*request.system)}}})}});
    for (const auto& message : request.messages) {
        const bool assistant = message.role == core::Role::Assistant;
        if (message.content.is_text()) {
            out.push_back(json{{"role", assistant ? "assistant" : "user"},
                               {"content", json::array({json{{"type", assistant ? "output_text" : "input_text"},
                                                             {"text", message.content.text()}}})}});
            continue;
        }
        json parts = json::array();
        if (assistant) {
            for (const auto& block : message.content.blocks()) {
                if (const auto* text = block.as<ContentBlock::Text>()) {
                    parts.push_back(json{{"type", "output_text"}, {"text", text->text}});
                } else if (const auto* tool = block.as<ContentBlock::ToolUse>()) {
                    flush(out, parts, "assistant");
                    out.push_back(json{{"type", "function_call"},
                                       {"call_id", tool->id},
                                       {"name", tool->name},
                                       {"arguments", compact(tool->input, "{}")}});
                } else if (const auto* reasoning = block.as<ContentBlock::ResponsesReasoning>();
                           reasoning != nullptr && reasoning->provider == origin) {
                    flush(out, parts, "assistant");
                    json item{{"type", "reasoning"}, {"summary", json::array()}};
                    if (!reasoning->summary.empty())
                        item["summary"] = json::array({json{{"type", "summary_text"}, {"text", reasoning->summary}}});
                    if (reasoning->item_id)
                        item["id"] = *reasoning->item_id;
                    if (reasoning->encrypted_content)
                        item["encrypted_content"] = *reasoning->encrypted_content;
                    out.push_back(std::move(item));
                }
            }
            flush(out, parts, "assistant");
            continue;
        }
        std::size_t position = 0;
        for (const auto& block : message.content.blocks()) {
            const std::size_t at = position++;
            if (const auto* text = block.as<ContentBlock::Text>()) {
                parts.push_back(json{{"type", "input_text"}, {"text", text->text}});
            } else if (const auto* image = block.as<ContentBlock::Image>()) {
                const auto& source = image->source;
                std::string url = source.url ? *source.url
                                             : "data:" + source.media_type.value_or("image/png") + ";base64," +
                                                   source.data.value_or("");
                parts.push_back(json{{"type", "input_image"}, {"image_url", std::move(url)}});
            } else if (const auto* document = block.as<ContentBlock::Document>()) {
                const auto& source = document->source;
                if (source.media_type != std::optional<std::string>("application/pdf"))
                    continue;
                if (source.url)
                    parts.push_back(json{{"type", "input_file"}, {"file_url", *source.url}});
                else if (source.data)
                    parts.push_back(json{{"type", "input_file"},
                                         {"filename", "document-" + std::to_string(at) + ".pdf"},
                                         {"file_data", "data:application/pdf;base64," + *source.data}});
            } else if (const auto* result = block.as<ContentBlock::ToolResult>()) {
                flush(out, parts, "user");
                out.push_back(json{{"type", "function_call_output"}, {"call_id", result->tool_use_id}, {"output", tool_output(*result)}});
            }
        }
        flush(out, parts, "user");
    }
    return out;
}

void apply_provider_options(json& body, const json& options) {
    if (!options.is_object())
        return;
    const json* effort = member(options, "reasoningEffort");
    const json* summary = member(options, "reasoningSummary");
    if (effort != nullptr || summary != nullptr) {
        json reasoning = json::object();
        if (effort != nullptr)
            reasoning["effort"] = *effort;
        if (summary != nullptr)
            reasoning["summary"] = *summary;
        body["reasoning"] = std::move(reasoning);
    }
    if (const json* verbosity = member(options, "textVerbosity"))
        body["text"] = json{{"verbosity", *verbosity}};
    if (const json* include = member(options, "include"))
        body["include"] = *include;
    for (const auto& [key, value] : options.items()) {
        if (key == "include" || key == "textVerbosity" || key == "reasoningEffort" || key == "thinking_budget" ||
            key == "reasoningSummary")
            continue;
        body[key] = value;
    }
}

json function_tools(const std::vector<ToolDefinition>& tools) {
    json out = json::array();
    for (const auto& tool : tools)
        out.push_back(json{{"type", "function"},
                           {"name", tool.name},
                           {"description", tool.description},
                           {"parameters", tool.input_schema},
                           {"strict", false}});
    return out;
}

ProviderResult<ProviderResponse> parse_answer(const json& answer, const ProviderId& provider, ResponsesReasoningProvider origin,
                                              std::string_view missing_output) {
    ProviderResponse response;
    response.id = vendor_http::string_or(answer, "id", "unknown");
    response.model = vendor_http::string_or(answer, "model", "");
    const json* output = member(answer, "output");
    if (output == nullptr || !output->is_array())
        return std::unexpected(ProviderError{
            provider, ProviderError::Other{std::nullopt, std::string(missing_output), compact(answer, "")}});
    bool saw_call = false;
    for (const json& item : *output) {
        const std::string type = vendor_http::string_or(item, "type", "");
        if (type == "reasoning") {
            response.content.push_back(responses_reasoning_block(item, origin));
        } else if (type == "message") {
            const json* content = member(item, "content");
            if (content == nullptr || !content->is_array())
                continue;
            for (const json& part : *content) {
                const std::string part_type = vendor_http::string_or(part, "type", "");
                const std::string text = vendor_http::string_or(part, "text", "");
                if ((part_type == "text" || part_type == "output_text") && !text.empty())
                    response.content.push_back(ContentBlock::text_block(text));
            }
        } else if (type == "function_call") {
            ContentBlock::ToolUse tool;
            const json* id = member(item, "call_id");
            if (id == nullptr)
                id = member(item, "id");
            tool.id = id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
            tool.name = vendor_http::string_or(item, "name", "");
            tool.input = json::parse(vendor_http::string_or(item, "arguments", "{}"), nullptr, false);
            if (tool.input.is_discarded())
                tool.input = json::object();
            response.content.push_back(ContentBlock(std::move(tool)));
            saw_call = true;
        }
    }
    using K = StopReason::Kind;
    if (saw_call) {
        response.stop_reason = {K::ToolUse, {}};
    } else {
        const json* details = member(answer, "incomplete_details");
        const std::string reason = details ? vendor_http::string_or(*details, "reason", "") : std::string();
        if (reason == "max_output_tokens")
            response.stop_reason = {K::MaxTokens, {}};
        else if (reason == "content_filter")
            response.stop_reason = {K::ContentFiltered, {}};
        else if (!reason.empty())
            response.stop_reason = StopReason::of_other(reason);
    }
    if (const json* usage = member(answer, "usage")) {
        response.usage.input_tokens = vendor_http::count_member(*usage, "input_tokens");
        response.usage.output_tokens = vendor_http::count_member(*usage, "output_tokens");
        if (const json* details = member(*usage, "input_tokens_details"))
            response.usage.cache_read_input_tokens = vendor_http::count_member(*details, "cached_tokens");
    }
    return response;
}

std::vector<StreamEvent> SyntheticStream::events_of(const ProviderResponse& response) {
    std::vector<StreamEvent> out;
    out.push_back(StreamEvent{StreamEvent::MessageStart{response.id, response.model, UsageInfo{}}});
    for (std::size_t i = 0; i < response.content.size(); ++i) {
        const ContentBlock& block = response.content[i];
        if (const auto* text = block.as<ContentBlock::Text>()) {
            out.push_back(StreamEvent{StreamEvent::ContentBlockStart{i, ContentBlock::text_block("")}});
            if (!text->text.empty())
                out.push_back(StreamEvent{StreamEvent::TextDelta{i, text->text}});
        } else if (const auto* tool = block.as<ContentBlock::ToolUse>()) {
            out.push_back(StreamEvent{StreamEvent::ContentBlockStart{
                i, ContentBlock(ContentBlock::ToolUse{tool->id, tool->name, json::object(), tool->thought_signature})}});
            const std::string input = compact(tool->input, "{}");
            if (input != "{}")
                out.push_back(StreamEvent{StreamEvent::InputJsonDelta{i, input}});
        } else {
            out.push_back(StreamEvent{StreamEvent::ContentBlockStart{i, block}});
        }
        out.push_back(StreamEvent{StreamEvent::ContentBlockStop{i}});
    }
    out.push_back(StreamEvent{StreamEvent::MessageDelta{response.stop_reason, response.usage}});
    out.push_back(StreamEvent{StreamEvent::MessageStop{}});
    return out;
}

SyntheticStream::SyntheticStream(ProviderResponse response) : events_(events_of(response)) {}

boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> SyntheticStream::next() {
    if (next_ >= events_.size())
        co_return std::nullopt;
    co_return ProviderResult<StreamEvent>(std::move(events_[next_++]));
}

}  // namespace radaviz::api::responses
