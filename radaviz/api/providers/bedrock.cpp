#include "radaviz/api/providers/bedrock.hpp"

#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/protocol/event_stream.hpp"
#include "radaviz/api/providers/message_normalization.hpp"
#include "radaviz/api/providers/request_options.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/api/schema_dialect_map.hpp"
#include "util/ids.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace radaviz::api {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    std::string text(value);
    if (utf8_lossy(text) != text)
        return std::nullopt;
    return text;
}

// A region goes into host names: lower-case letters, digits and "-" only.
bool is_region_name(std::string_view region) {
    if (region.empty())
        return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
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

std::string strip_image_prefix(std::string media) {
    for (auto at = media.find("image/"); at != std::string::npos; at = media.find("image/"))
        media.erase(at, 6);
    return media;
}

std::size_t block_index(const json& payload) {
    return static_cast<std::size_t>(vendor_http::count_member(payload, "contentBlockIndex"));
}

ProviderError other(const ProviderId& provider, std::string message, std::optional<std::uint16_t> status = {},
                    std::optional<std::string> body = {}) {
    return {provider, ProviderError::Other{status, std::move(message), std::move(body)}};
}

}  // namespace

// ---- construction, ids and URLs ---------------------------------------------------------------

BedrockProvider::BedrockProvider(std::string region, Credentials credentials)
    : region_(std::move(region)), credentials_(std::move(credentials)),
      runtime_base_("https://bedrock-runtime." + region_ + ".amazonaws.com"),
      control_base_("https://bedrock." + region_ + ".amazonaws.com"), client_(chat_http::Client::make()) {}

std::optional<BedrockProvider> BedrockProvider::from_env() {
    std::string region = env_value("AWS_REGION").value_or(env_value("AWS_DEFAULT_REGION").value_or("us-east-1"));
    if (!is_region_name(region)) {
        spdlog::warn("radaviz_api::bedrock: AWS region is not a plain region name; provider not built");
        return std::nullopt;
    }
    Credentials credentials;
    if (auto bearer = env_value("AWS_BEARER_TOKEN_BEDROCK")) {
        credentials.bearer_token = std::move(*bearer);
    } else {
        auto key_id = env_value("AWS_ACCESS_KEY_ID");
        auto secret = env_value("AWS_SECRET_ACCESS_KEY");
        if (!key_id || !secret)
            return std::nullopt;
        credentials.keys = sigv4::Credentials{std::move(*key_id), std::move(*secret), env_value("AWS_SESSION_TOKEN")};
    }
    return BedrockProvider(std::move(region), std::move(credentials));
}

BedrockProvider BedrockProvider::with_endpoints(std::string runtime_base, std::string control_base) && {
    runtime_base_ = std::move(runtime_base);
    control_base_ = std::move(control_base);
    return std::move(*this);
}

ProviderCapabilities BedrockProvider::capabilities() const {
    return ProviderCapabilities{true, true, true, true, true, false, false, true, false, ApiFamily::Anthropic};
}

std::string BedrockProvider::model_id_with_prefix(std::string_view model) const {
    const std::string id(model);
    if (model.find('.') != std::string_view::npos || region_.size() < 3)
        return id;
    const bool rurevo = model.find("rurevo") != std::string_view::npos;
    if (region_.starts_with("us-") && region_.find("gov") == std::string::npos &&
        (rurevo || model.find("nova") != std::string_view::npos))
        return "us." + id;
    if (region_.starts_with("eu-") && rurevo)
        return "eu." + id;
    return id;
}

std::string BedrockProvider::endpoint_url(std::string_view model) const {
    return runtime_base_ + "/model/" + sigv4::uri_encode(model, false) + "/converse-stream";
}

std::string BedrockProvider::converse_url(std::string_view model) const {
    return runtime_base_ + "/model/" + sigv4::uri_encode(model, false) + "/converse";
}

// ---- body ----------------------------------------------------------------------------------------

std::optional<json> BedrockProvider::content_block_to_converse(const ContentBlock& block) {
    using B = ContentBlock;
    if (const auto* text = block.as<B::Text>())
        return json{{"text", text->text}};
    if (const auto* image = block.as<B::Image>()) {
        if (image->source.data)
            return json{{"image", json{{"format", strip_image_prefix(image->source.media_type.value_or("image/png"))},
                                       {"source", json{{"bytes", *image->source.data}}}}}};
        if (image->source.url)
            spdlog::debug("Bedrock does not support URL images: {}", *image->source.url);
        return std::nullopt;
    }
    if (const auto* tool = block.as<B::ToolUse>())
        return json{{"toolUse", json{{"toolUseId", tool->id}, {"name", tool->name}, {"input", tool->input}}}};
    if (const auto* result = block.as<B::ToolResult>()) {
        json content = json::array();
        if (result->content.is_text()) {
            content.push_back(json{{"text", result->content.text()}});
        } else {
            for (const auto& inner : result->content.blocks())
                if (auto converted = content_block_to_converse(inner))
                    content.push_back(std::move(*converted));
        }
        return json{{"toolResult", json{{"toolUseId", result->tool_use_id},
                                        {"content", std::move(content)},
                                        {"status", result->is_error.value_or(false) ? "error" : "success"}}}};
    }
    if (const auto* thinking = block.as<B::Thinking>())
        return json{{"text", thinking->thinking}};
    return std::nullopt;
}

json BedrockProvider::message_content_to_converse(const core::MessageContent& content) {
    json out = json::array();
    if (content.is_text()) {
        out.push_back(json{{"text", content.text()}});
        return out;
    }
    for (const auto& block : content.blocks())
        if (auto converted = content_block_to_converse(block))
            out.push_back(std::move(*converted));
    return out;
}

json BedrockProvider::build_converse_messages(const std::vector<Message>& messages) {
    json out = json::array();
    for (const auto& message : message_normalization::remove_empty_message(messages))
        out.push_back(json{{"role", message.role == core::Role::Assistant ? "assistant" : "user"},
                           {"content", message_content_to_converse(message.content)}});
    return out;
}

json BedrockProvider::build_converse_body(const ProviderRequest& request) {
    json body = json::object();
    body["messages"] = build_converse_messages(request.messages);
    body["inferenceConfig"] = json{{"maxTokens", request.max_tokens},
                                   {"temperature", request.temperature.value_or(0.7)},
                                   {"topP", request.top_p.value_or(0.9)},
                                   {"stopSequences", request.stop_sequences}};
    if (request.system)
        body["system"] = json::array({json{{"text", system_text(*request.system)}}});
    if (!request.tools.empty()) {
        const auto adapted = schema_dialect_map::filter_tools("bedrock", request.tools);
        json tools = json::array();
        for (std::size_t i = 0; i < request.tools.size(); ++i)
            tools.push_back(json{{"toolSpec", json{{"name", request.tools[i].name},
                                                   {"description", request.tools[i].description},
                                                   {"inputSchema", json{{"json", adapted[i].input_schema}}}}}});
        body["toolConfig"] = json{{"tools", std::move(tools)}};
    }
    if (request.thinking)
        body["reasoningConfig"] = json{{"type", "enabled"}, {"budgetTokens", request.thinking->budget_tokens}};
    request_options::merge_bedrock_options(body, request.provider_options);
    return body;
}

// ---- answers ---------------------------------------------------------------------------------------

namespace bedrock {

StopReason map_stop_reason(std::string_view reason, bool content_filter_kind) {
    using K = StopReason::Kind;
    if (reason == "end_turn")
        return {K::EndTurn, {}};
    if (reason == "tool_use")
        return {K::ToolUse, {}};
    if (reason == "max_tokens")
        return {K::MaxTokens, {}};
    if (reason == "stop_sequence")
        return {K::StopSequence, {}};
    if (content_filter_kind && reason == "content_filtered")
        return {K::ContentFiltered, {}};
    return StopReason::of_other(std::string(reason));
}

}  // namespace bedrock

std::optional<ContentBlock> BedrockProvider::parse_converse_content(const json& element) {
    if (const json* text = member(element, "text"); text != nullptr && text->is_string())
        return ContentBlock::text_block(text->get<std::string>());
    if (const json* tool = member(element, "toolUse")) {
        ContentBlock::ToolUse use;
        use.id = vendor_http::string_or(*tool, "toolUseId", "");
        use.name = vendor_http::string_or(*tool, "name", "");
        const json* input = member(*tool, "input");
        use.input = input ? *input : json::object();
        return ContentBlock(std::move(use));
    }
    return std::nullopt;
}

ProviderResult<ProviderResponse> BedrockProvider::parse_converse_response(const json& answer, const ProviderId& provider) {
    const json* output = member(answer, "output");
    const json* message = output ? member(*output, "message") : nullptr;
    if (message == nullptr)
        return std::unexpected(other(provider, "No output.message in Bedrock response"));
    ProviderResponse response;
    if (const json* content = member(*message, "content"); content != nullptr && content->is_array())
        for (const json& element : *content)
            if (auto block = parse_converse_content(element))
                response.content.push_back(std::move(*block));
    response.stop_reason = bedrock::map_stop_reason(vendor_http::string_or(answer, "stopReason", "end_turn"), true);
    if (const json* usage = member(answer, "usage")) {
        response.usage.input_tokens = vendor_http::count_member(*usage, "inputTokens");
        response.usage.output_tokens = vendor_http::count_member(*usage, "outputTokens");
    }
    response.id = rudevezivi::util::uuid_v4();
    response.model = vendor_http::string_or(answer, "model", "");
    return response;
}

// ---- signing and calls -------------------------------------------------------------------------

std::map<std::string, std::string> BedrockProvider::sign_request(std::string_view method, std::string_view url,
                                                                 std::string_view body,
                                                                 std::chrono::system_clock::time_point time) const {
    if (credentials_.bearer_token)
        return {{"Authorization", "Bearer " + *credentials_.bearer_token}};
    if (!credentials_.keys)
        return {};
    return sigv4::sign(sigv4::Request{method, url, body, time}, *credentials_.keys, region_, "bedrock",
                       "bedrock-runtime.us-east-1.amazonaws.com")
        .headers;
}

std::optional<ProviderError> BedrockProvider::refuse_insecure(std::string_view url) const {
    return chat_http::refuse_insecure(id_, url, credentials_.bearer_token || credentials_.keys);
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> BedrockProvider::create_message(ProviderRequest request) const {
    const std::string url = converse_url(model_id_with_prefix(request.model));
    if (auto refused = refuse_insecure(url))
        co_return std::unexpected(std::move(*refused));
    const std::string body = chat_http::body_text(build_converse_body(request));
    auto http = client_.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    for (const auto& [name, value] : sign_request("POST", url, body, std::chrono::system_clock::now()))
        http.headers.add(name, value);
    http.body = body;
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(vendor_http::transport_error(id_, sent.error()));
    const std::string text = utf8_lossy(sent->body);
    if (!sent->ok())
        co_return std::unexpected(
            error_handling::parse_error_response(id_, static_cast<std::uint16_t>(sent->status), text));
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(other(id_, std::string("Failed to parse response JSON: ") + error.what(),
                                        static_cast<std::uint16_t>(sent->status), text));
    }
    co_return parse_converse_response(parsed, id_);
}

boost::asio::awaitable<ProviderResult<ProviderStream>> BedrockProvider::create_message_stream(
    ProviderRequest request) const {
    const std::string url = endpoint_url(model_id_with_prefix(request.model));
    if (auto refused = refuse_insecure(url))
        co_return std::unexpected(std::move(*refused));
    const std::string body = chat_http::body_text(build_converse_body(request));
    auto http = client_.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Accept", "application/vnd.amazon.eventstream");
    for (const auto& [name, value] : sign_request("POST", url, body, std::chrono::system_clock::now()))
        http.headers.add(name, value);
    http.body = body;
    const auto stall = chat_http::default_stall_limit();
    auto opened = co_await chat_http::open(client_, std::move(http), stall);
    if (!opened)
        co_return std::unexpected(vendor_http::transport_error(id_, opened.error()));
    if (!opened->body) {
        const auto delay = retry::retry_after(opened->head.headers);
        auto error = error_handling::parse_error_response(id_, static_cast<std::uint16_t>(opened->head.status),
                                                          utf8_lossy(opened->head.body));
        vendor_http::attach_retry_after(error, delay);
        co_return std::unexpected(std::move(error));
    }
    ProviderStream stream = std::make_unique<DecodedEventStream>(id_, std::move(opened->body),
                                                                 std::make_unique<bedrock::StreamDecoder>(id_), stall);
    co_return stream;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> BedrockProvider::health_check() const {
    using K = ProviderStatus::Kind;
    const std::string url = control_base_ + "/foundation-models";
    if (auto refused = refuse_insecure(url))
        co_return ProviderStatus{K::Unavailable, refused->to_string()};
    auto http = client_.request("GET", url);
    http.headers.add("Content-Type", "application/json");
    for (const auto& [name, value] : sign_request("GET", url, "", std::chrono::system_clock::now()))
        http.headers.add(name, value);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return ProviderStatus{K::Unavailable, sent.error()};
    if (sent->ok())
        co_return ProviderStatus{K::Healthy, {}};
    if (sent->status == 401 || sent->status == 403)
        co_return ProviderStatus{K::Unavailable, "authentication failed"};
    co_return ProviderStatus{K::Degraded, "foundation-models returned " + chat_http::status_text(sent->status)};
}

// ---- the event stream ----------------------------------------------------------------------------

namespace bedrock {

namespace {

StreamEvent message_start() {
    return StreamEvent{StreamEvent::MessageStart{rudevezivi::util::uuid_v4(), "", UsageInfo{}}};
}

void frame_items(const std::string& key, const json& payload, BodyDecoder::Items& out, const ProviderId& provider,
                 bool& started) {
    if (key == "messageStart") {
        if (!started) {
            out.emplace_back(message_start());
            started = true;
        }
    } else if (key == "contentBlockStart") {
        const std::size_t index = block_index(payload);
        if (!started) {
            out.emplace_back(message_start());
            started = true;
        }
        const json* start = member(payload, "start");
        const json* tool = start ? member(*start, "toolUse") : nullptr;
        if (tool != nullptr) {
            ContentBlock::ToolUse use;
            use.id = vendor_http::string_or(*tool, "toolUseId", "");
            use.name = vendor_http::string_or(*tool, "name", "");
            use.input = json::object();
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock(std::move(use))}});
        } else {
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock::text_block("")}});
        }
    } else if (key == "contentBlockDelta") {
        const std::size_t index = block_index(payload);
        if (!started) {
            out.emplace_back(message_start());
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{0, ContentBlock::text_block("")}});
            started = true;
        }
        const json* delta = member(payload, "delta");
        if (delta == nullptr)
            return;
        if (const json* text = member(*delta, "text"); text != nullptr && text->is_string()) {
            if (!text->get_ref<const std::string&>().empty())
                out.emplace_back(StreamEvent{StreamEvent::TextDelta{index, text->get<std::string>()}});
            return;
        }
        const json* tool = member(*delta, "toolUse");
        const json* input = tool ? member(*tool, "input") : nullptr;
        if (input != nullptr && input->is_string() && !input->get_ref<const std::string&>().empty())
            out.emplace_back(StreamEvent{StreamEvent::InputJsonDelta{index, input->get<std::string>()}});
    } else if (key == "contentBlockStop") {
        out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{block_index(payload)}});
    } else if (key == "messageStop") {
        auto reason = map_stop_reason(vendor_http::string_or(payload, "stopReason", "end_turn"), false);
        out.emplace_back(StreamEvent{StreamEvent::MessageDelta{std::move(reason), std::nullopt}});
        out.emplace_back(StreamEvent{StreamEvent::MessageStop{}});
    } else if (key == "metadata") {
        if (const json* usage = member(payload, "usage")) {
            UsageInfo info;
            info.input_tokens = vendor_http::count_member(*usage, "inputTokens");
            info.output_tokens = vendor_http::count_member(*usage, "outputTokens");
            out.emplace_back(StreamEvent{StreamEvent::MessageDelta{std::nullopt, info}});
        }
    } else if (key == "validationException") {
        out.emplace_back(std::unexpected(ProviderError{
            provider, ProviderError::InvalidRequest{vendor_http::string_or(payload, "message",
                                                                           "Unknown Bedrock validation error")}}));
    } else if (key == "internalServerException" || key == "throttlingException" || key == "modelStreamErrorException") {
        out.emplace_back(std::unexpected(ProviderError{
            provider, ProviderError::StreamError{vendor_http::string_or(payload, "message", "Unknown Bedrock error"), {}}}));
    }
}

}  // namespace

bool drain_event_stream_frames(BodyDecoder::Items& out, std::string& buffer, const ProviderId& provider, bool& started) {
    while (true) {
        auto decoded = event_stream::decode_next(buffer);
        if (std::holds_alternative<event_stream::NeedMore>(decoded))
            return true;
        if (auto* broken = std::get_if<event_stream::Broken>(&decoded)) {
            out.emplace_back(std::unexpected(ProviderError{provider, ProviderError::StreamError{broken->reason, {}}}));
            return false;
        }
        auto& frame = std::get<event_stream::Frame>(decoded);
        const std::optional<std::string>& key = frame.event_type ? frame.event_type : frame.exception_type;
        if (!key)
            continue;
        const json payload = json::parse(frame.payload, nullptr, false);
        if (payload.is_discarded())
            continue;
        frame_items(*key, payload, out, provider, started);
    }
}

bool StreamDecoder::feed(std::string_view bytes, Items& out) {
    buffer_.append(bytes);
    const std::size_t before = out.size();
    const bool readable = drain_event_stream_frames(out, buffer_, provider_, started_);
    for (std::size_t i = before; i < out.size(); ++i)
        if (out[i] && out[i]->is<StreamEvent::MessageStop>())
            stop_sent_ = true;
    return !readable;
}

void StreamDecoder::finish(Items& out) {
    if (started_ && !stop_sent_)
        out.emplace_back(StreamEvent{StreamEvent::MessageStop{}});
}

}  // namespace bedrock

}  // namespace radaviz::api
