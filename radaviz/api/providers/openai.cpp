#include "radaviz/api/providers/openai.hpp"

#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/protocol/openai_chat.hpp"
#include "radaviz/api/providers/request_options.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/api/schema_dialect_map.hpp"
#include "radaviz/api/stream_parser.hpp"

#include <spdlog/spdlog.h>

namespace radaviz::api {

namespace net = rudevezivi::net;
using nlohmann::json;

// ---- shared pieces of the wire format -----------------------------------------------------------

namespace chat_wire {

ProviderError error_of_response(const ProviderId& provider, const net::HttpResponse& response, bool with_retry_after) {
    std::optional<std::chrono::nanoseconds> delay;
    if (with_retry_after)
        delay = retry::retry_after(response.headers);
    auto error = error_handling::parse_error_response(provider, static_cast<std::uint16_t>(response.status),
                                                      utf8_lossy(response.body));
    if (delay) {
        if (auto* limited = std::get_if<ProviderError::RateLimited>(&error.kind))
            limited->retry_after = delay;
        else if (auto* server = std::get_if<ProviderError::ServerError>(&error.kind))
            server->retry_after = delay;
    }
    return error;
}

std::optional<std::string_view> string_member(const json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::string_view> finish_reason_of(const json& choice) {
    auto reason = string_member(choice, "finish_reason");
    if (!reason || reason->empty() || *reason == "null")
        return std::nullopt;
    return reason;
}

std::size_t tool_block_index(const json& call) {
    auto it = call.find("index");
    if (it != call.end()) {
        if (it->is_number_unsigned())
            return it->get<std::size_t>() + 1;
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            return static_cast<std::size_t>(it->get<std::int64_t>()) + 1;
    }
    return 1;
}

std::optional<std::string_view> data_payload(std::string_view line) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!line.empty() && is_space(line.back()))
        line.remove_suffix(1);
    while (!line.empty() && is_space(line.front()))
        line.remove_prefix(1);
    if (!line.starts_with("data:"))
        return std::nullopt;
    line.remove_prefix(5);
    while (!line.empty() && is_space(line.front()))
        line.remove_prefix(1);
    return line;
}

}  // namespace chat_wire

namespace {

std::string system_text(const SystemPrompt& system) {
    if (const auto* text = std::get_if<std::string>(&system.value))
        return *text;
    std::string out;
    bool first = true;
    for (const auto& block : std::get<std::vector<SystemBlock>>(system.value)) {
        if (!first)
            out += '\n';
        out += block.text;
        first = false;
    }
    return out;
}

std::string compact_arguments(const json& input) {
    try {
        return input.dump();
    } catch (const json::exception&) {
        return {};
    }
}

json image_part(const core::ImageSource& source) {
    std::string url = source.url ? *source.url
                                 : "data:" + source.media_type.value_or("image/png") + ";base64," + source.data.value_or("");
    return json{{"type", "image_url"}, {"image_url", json{{"url", std::move(url)}}}};
}

std::optional<std::uint64_t> count_of(const json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// ---- conversions ------------------------------------------------------------------------------

std::optional<json> OpenAiProvider::tool_result_to_openai_message(const ContentBlock& block) {
    const auto* result = block.as<ContentBlock::ToolResult>();
    if (result == nullptr)
        return std::nullopt;
    std::string content;
    if (result->content.is_text()) {
        content = result->content.text();
    } else {
        bool first = true;
        for (const auto& inner : result->content.blocks()) {
            const auto* text = inner.as<ContentBlock::Text>();
            if (text == nullptr)
                continue;
            if (!first)
                content += '\n';
            content += text->text;
            first = false;
        }
    }
    return json{{"role", "tool"}, {"tool_call_id", result->tool_use_id}, {"content", std::move(content)}};
}

void OpenAiProvider::append_user_messages(const std::vector<ContentBlock>& blocks, std::vector<json>& out) {
    json pending = json::array();
    auto flush = [&] {
        if (pending.empty())
            return;
        out.push_back(json{{"role", "user"}, {"content", std::move(pending)}});
        pending = json::array();
    };
    for (const auto& block : blocks) {
        if (block.is<ContentBlock::ToolResult>()) {
            flush();
            out.push_back(*tool_result_to_openai_message(block));
        } else if (const auto* image = block.as<ContentBlock::Image>()) {
            pending.push_back(image_part(image->source));
        } else if (const auto* text = block.as<ContentBlock::Text>()) {
            pending.push_back(json{{"type", "text"}, {"text", text->text}});
        }
    }
    flush();
}

std::vector<json> OpenAiProvider::to_openai_messages(const std::vector<Message>& messages,
                                                     const std::optional<SystemPrompt>& system) {
    std::vector<json> out;
    if (system)
        out.push_back(json{{"role", "system"}, {"content", system_text(*system)}});
    for (const auto& message : messages) {
        if (message.role == core::Role::Assistant) {
            if (message.content.is_text()) {
                out.push_back(json{{"role", "assistant"}, {"content", message.content.text()}});
                continue;
            }
            std::string text;
            bool has_text = false;
            json calls = json::array();
            for (const auto& block : message.content.blocks()) {
                if (const auto* t = block.as<ContentBlock::Text>()) {
                    text += t->text;
                    has_text = true;
                } else if (const auto* tool = block.as<ContentBlock::ToolUse>()) {
                    calls.push_back(json{{"id", tool->id},
                                         {"type", "function"},
                                         {"function", json{{"name", tool->name},
                                                           {"arguments", compact_arguments(tool->input)}}}});
                }
            }
            json assistant{{"role", "assistant"}, {"content", has_text ? json(std::move(text)) : json(nullptr)}};
            if (!calls.empty())
                assistant["tool_calls"] = std::move(calls);
            out.push_back(std::move(assistant));
            for (const auto& block : message.content.blocks())
                if (auto tool_message = tool_result_to_openai_message(block))
                    out.push_back(std::move(*tool_message));
        } else if (message.content.is_text()) {
            out.push_back(json{{"role", "user"}, {"content", message.content.text()}});
        } else {
            append_user_messages(message.content.blocks(), out);
        }
    }
    return out;
}

std::vector<json> OpenAiProvider::to_openai_tools(std::string_view provider, const std::vector<ToolDefinition>& tools) {
    std::vector<json> out;
    for (auto& tool : schema_dialect_map::filter_tools(provider, tools))
        out.push_back(json{{"type", "function"},
                           {"function", json{{"name", std::move(tool.name)},
                                             {"description", std::move(tool.description)},
                                             {"parameters", std::move(tool.input_schema)}}}});
    return out;
}

UsageInfo OpenAiProvider::parse_usage(const json* usage) {
    UsageInfo info;
    if (usage == nullptr)
        return info;
    const std::uint64_t prompt = count_of(*usage, "prompt_tokens").value_or(0);
    std::uint64_t cached = 0;
    if (usage->is_object())
        if (auto details = usage->find("prompt_tokens_details"); details != usage->end())
            cached = count_of(*details, "cached_tokens").value_or(0);
    cached = std::min(cached, prompt);
    info.input_tokens = prompt - cached;
    info.output_tokens = count_of(*usage, "completion_tokens").value_or(0);
    info.cache_read_input_tokens = cached;
    return info;
}

StopReason OpenAiProvider::map_finish_reason(std::string_view reason) {
    using K = StopReason::Kind;
    if (reason == "stop")
        return {K::EndTurn, {}};
    if (reason == "length")
        return {K::MaxTokens, {}};
    if (reason == "tool_calls" || reason == "function_call")
        return {K::ToolUse, {}};
    if (reason == "content_filter")
        return {K::ContentFiltered, {}};
    return StopReason::of_other(std::string(reason));
}

ProviderResult<ProviderResponse> OpenAiProvider::parse_non_streaming_response(const json& body,
                                                                              const ProviderId& provider) {
    auto fail = [&](std::string message) {
        return std::unexpected(ProviderError{provider, ProviderError::Other{std::nullopt, std::move(message), std::nullopt}});
    };
    ProviderResponse response;
    response.id = std::string(chat_wire::string_member(body, "id").value_or("unknown"));
    response.model = std::string(chat_wire::string_member(body, "model").value_or(""));
    const json* choices = body.is_object() && body.contains("choices") ? &body["choices"] : nullptr;
    if (choices == nullptr || !choices->is_array() || choices->empty())
        return fail("No choices in response");
    const json& choice = (*choices)[0];
    if (!choice.is_object() || !choice.contains("message"))
        return fail("No message in choice");
    const json& message = choice["message"];
    if (auto content = chat_wire::string_member(message, "content"); content && !content->empty())
        response.content.push_back(ContentBlock::text_block(std::string(*content)));
    if (message.is_object())
        if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array())
            for (const auto& call : *calls) {
                ContentBlock::ToolUse tool;
                tool.id = std::string(chat_wire::string_member(call, "id").value_or(""));
                const json* function = call.is_object() && call.contains("function") ? &call["function"] : nullptr;
                std::string arguments = "{}";
                if (function != nullptr) {
                    tool.name = std::string(chat_wire::string_member(*function, "name").value_or(""));
                    if (auto args = chat_wire::string_member(*function, "arguments"))
                        arguments = std::string(*args);
                }
                tool.input = json::parse(arguments, nullptr, false);
                if (tool.input.is_discarded())
                    tool.input = json::object();
                response.content.push_back(ContentBlock(std::move(tool)));
            }
    response.stop_reason = map_finish_reason(chat_wire::string_member(choice, "finish_reason").value_or("stop"));
    const json* usage = body.contains("usage") ? &body["usage"] : nullptr;
    response.usage = parse_usage(usage);
    return response;
}

// ---- the provider -------------------------------------------------------------------------------

OpenAiProvider::OpenAiProvider(std::string api_key) : api_key_(std::move(api_key)), client_(chat_http::Client::make()) {}

OpenAiProvider OpenAiProvider::with_base_url(std::string base_url) && {
    base_url_ = std::move(base_url);
    return std::move(*this);
}

ProviderCapabilities OpenAiProvider::capabilities() const {
    ProviderCapabilities caps;
    caps.supports_streaming = true;
    caps.supports_tools = true;
    caps.supports_thinking = false;
    caps.supports_images = true;
    caps.supports_pdf = false;
    caps.supports_audio = false;
    caps.supports_video = false;
    caps.supports_prompt_cache = false;
    caps.supports_system_prompt = true;
    caps.api_family = ApiFamily::OpenAi;
    return caps;
}

json OpenAiProvider::build_body(const ProviderRequest& request, bool stream) const {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    body["messages"] = to_openai_messages(request.messages, request.system);
    body["stream"] = stream;
    if (stream)
        body["stream_options"] = json{{"include_usage", true}};
    body["store"] = false;
    if (!request.tools.empty())
        body["tools"] = to_openai_tools(id_.str(), request.tools);
    if (request.temperature)
        body["temperature"] = *request.temperature;
    if (request.top_p)
        body["top_p"] = *request.top_p;
    if (!request.stop_sequences.empty())
        body["stop"] = request.stop_sequences;
    request_options::merge_openai_compatible_options(body, request.provider_options);
    return body;
}

namespace {

std::optional<ProviderError> model_gate(const ProviderId& provider, const std::string& model) {
    if (!model.starts_with("o3") && !model.starts_with("o4") && !model.starts_with("gpt-5"))
        return std::nullopt;
    return ProviderError{provider, ProviderError::InvalidRequest{
                                       "Model '" + model +
                                       "' requires the OpenAI Responses API which is not yet fully implemented. Use "
                                       "gpt-4o or gpt-4o-mini for now, or set OPENAI_BASE_URL to a compatible "
                                       "endpoint."}};
}

ProviderError transport_error(const ProviderId& provider, const std::string& text) {
    return {provider, ProviderError::Other{std::nullopt, "HTTP request failed: " + text, std::nullopt}};
}

}  // namespace

boost::asio::awaitable<ProviderResult<ProviderResponse>> OpenAiProvider::create_message(ProviderRequest request) const {
    if (auto refused = model_gate(id_, request.model))
        co_return std::unexpected(std::move(*refused));
    const std::string url = base_url_ + "/v1/chat/completions";
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Authorization", "Bearer " + api_key_);
    http.headers.add("Content-Type", "application/json");
    http.body = chat_http::body_text(build_body(request, false));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(transport_error(id_, sent.error()));
    if (!sent->ok())
        co_return std::unexpected(chat_wire::error_of_response(id_, *sent, false));
    const std::string text = utf8_lossy(sent->body);
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(ProviderError{
            id_, ProviderError::Other{static_cast<std::uint16_t>(sent->status),
                                      std::string("Failed to parse response JSON: ") + error.what(), text}});
    }
    co_return parse_non_streaming_response(parsed, id_);
}

boost::asio::awaitable<ProviderResult<ProviderStream>> OpenAiProvider::create_message_stream(
    ProviderRequest request) const {
    if (auto refused = model_gate(id_, request.model))
        co_return std::unexpected(std::move(*refused));
    const std::string url = base_url_ + "/v1/chat/completions";
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Authorization", "Bearer " + api_key_);
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Accept", "text/event-stream");
    http.body = chat_http::body_text(build_body(request, true));
    const auto stall = chat_http::default_stall_limit();
    auto opened = co_await chat_http::open(client_, std::move(http), stall);
    if (!opened)
        co_return std::unexpected(transport_error(id_, opened.error()));
    if (!opened->body)
        co_return std::unexpected(chat_wire::error_of_response(id_, opened->head, true));
    ProviderStream stream = std::make_unique<ChatEventStream>(id_, std::move(opened->body),
                                                              std::make_unique<OpenAiStreamDecoder>("OpenAI"), stall);
    co_return stream;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> OpenAiProvider::health_check() const {
    using K = ProviderStatus::Kind;
    const std::string url = base_url_ + "/v1/models";
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return ProviderStatus{K::Unavailable, refused->to_string()};
    auto http = client_.request("GET", url);
    http.headers.add("Authorization", "Bearer " + api_key_);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return ProviderStatus{K::Unavailable, sent.error()};
    if (!sent->ok())
        co_return ProviderStatus{K::Unavailable, "models endpoint returned " + chat_http::status_text(sent->status)};
    co_return ProviderStatus{K::Healthy, {}};
}

// ---- the stream decoder -------------------------------------------------------------------------

bool OpenAiStreamDecoder::feed_line(std::string_view line, std::vector<StreamEvent>& out) {
    auto payload = chat_wire::data_payload(line);
    if (!payload)
        return false;
    if (*payload == "[DONE]") {
        finished_ = true;
        out.push_back(StreamEvent{StreamEvent::MessageStop{}});
        return true;
    }
    auto parsed = protocol::parse_chunk(*payload, log_label_ + " ");
    if (!parsed)
        return false;
    const json& chunk = *parsed;
    if (!started_) {
        if (auto id = chat_wire::string_member(chunk, "id"))
            id_ = std::string(*id);
        if (auto model = chat_wire::string_member(chunk, "model"))
            model_ = std::string(*model);
        out.push_back(StreamEvent{StreamEvent::MessageStart{id_, model_, UsageInfo{}}});
        out.push_back(StreamEvent{StreamEvent::ContentBlockStart{0, ContentBlock::text_block("")}});
        started_ = true;
    }
    handle_chunk(chunk, out);
    return false;
}

void OpenAiStreamDecoder::handle_chunk(const json& chunk, std::vector<StreamEvent>& out) {
    if (!chunk.is_object())
        return;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) {
        if (auto usage = chunk.find("usage"); usage != chunk.end())
            out.push_back(StreamEvent{StreamEvent::MessageDelta{std::nullopt, OpenAiProvider::parse_usage(&*usage)}});
        return;
    }
    const json& choice = (*choices)[0];
    if (!choice.is_object() || !choice.contains("delta"))
        return;
    const json& delta = choice["delta"];
    if (auto content = chat_wire::string_member(delta, "content"); content && !content->empty())
        out.push_back(StreamEvent{StreamEvent::TextDelta{0, std::string(*content)}});
    if (delta.is_object())
        if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array())
            for (const auto& call : *calls) {
                const std::size_t index = chat_wire::tool_block_index(call);
                const json* function = call.is_object() && call.contains("function") ? &call["function"] : nullptr;
                if (auto id = chat_wire::string_member(call, "id")) {
                    open_tool_blocks_.insert(index);
                    ContentBlock::ToolUse tool;
                    tool.id = std::string(*id);
                    if (function != nullptr)
                        tool.name = std::string(chat_wire::string_member(*function, "name").value_or(""));
                    tool.input = json::object();
                    out.push_back(StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock(std::move(tool))}});
                }
                if (function != nullptr)
                    if (auto args = chat_wire::string_member(*function, "arguments"); args && !args->empty())
                        out.push_back(StreamEvent{StreamEvent::InputJsonDelta{index, std::string(*args)}});
            }
    if (auto reason = chat_wire::finish_reason_of(choice)) {
        finished_ = true;
        out.push_back(StreamEvent{StreamEvent::ContentBlockStop{0}});
        for (std::size_t index : open_tool_blocks_)
            out.push_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
        std::optional<UsageInfo> usage;
        if (auto found = chunk.find("usage"); found != chunk.end())
            usage = OpenAiProvider::parse_usage(&*found);
        out.push_back(StreamEvent{StreamEvent::MessageDelta{OpenAiProvider::map_finish_reason(*reason), usage}});
    }
}

void OpenAiStreamDecoder::finish(std::vector<StreamEvent>& out) {
    if (finished_)
        out.push_back(StreamEvent{StreamEvent::MessageStop{}});
}

}  // namespace radaviz::api
