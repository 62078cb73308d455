#include "radaviz/api/providers/minimax.hpp"

#include "net/http_client.hpp"
#include "radaviz/api/client.hpp"
#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/providers/message_normalization.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/api/stream_parser.hpp"
#include "radaviz/api/types.hpp"
#include "radaviz/core/json_writer.hpp"
#include "runtime/channel.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>

namespace radaviz::api {

namespace net = rudevezivi::net;
namespace runtime = rudevezivi::runtime;
namespace util = rudevezivi::util;
using json = nlohmann::json;

namespace {

constexpr std::size_t chunk_channel_capacity = 64;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f' || text.front() == '\v'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\f' || text.back() == '\v'))
        text.remove_suffix(1);
    return text;
}

const json* at_path(const json& value, std::initializer_list<std::string_view> path) {
    const json* node = &value;
    for (std::string_view key : path) {
        if (!node->is_object())
            return nullptr;
        auto found = node->find(std::string(key));
        if (found == node->end())
            return nullptr;
        node = &*found;
    }
    return node;
}

std::optional<std::string> text_at(const json& value, std::initializer_list<std::string_view> path) {
    const json* node = at_path(value, path);
    if (node == nullptr || !node->is_string())
        return std::nullopt;
    return node->get<std::string>();
}

std::optional<std::uint64_t> unsigned_at(const json& value, std::initializer_list<std::string_view> path) {
    const json* node = at_path(value, path);
    if (node == nullptr || !node->is_number_unsigned())
        return std::nullopt;
    return node->get<std::uint64_t>();
}

std::optional<core::UsageInfo> delta_usage(const json& usage) {
    if (!usage.is_object())
        return std::nullopt;
    for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
        if (!usage.contains(key))
            return std::nullopt;
    }
    auto input = unsigned_at(usage, {"input_tokens"});
    auto output = unsigned_at(usage, {"output_tokens"});
    if (!input || !output)
        return std::nullopt;
    core::UsageInfo info;
    info.input_tokens = *input;
    info.output_tokens = *output;
    info.cache_creation_input_tokens = unsigned_at(usage, {"cache_creation_input_tokens"}).value_or(0);
    info.cache_read_input_tokens = unsigned_at(usage, {"cache_read_input_tokens"}).value_or(0);
    return info;
}

// One piece of the response body, or the failure that interrupted reading it.
struct BodyChunk {
    std::string bytes;
    std::optional<std::string> error;
};

struct Head {
    bool streaming = false;
    util::Result<net::HttpResponse> response;
};

// Reads the body on the blocking pool and hands its chunks on as they arrive.
struct BodyReader {
    std::shared_ptr<net::HttpClient> http;
    net::HttpRequest request;
    runtime::Channel<BodyChunk> channel;
    std::shared_ptr<runtime::OneShotSender<Head>> head;
    std::shared_ptr<std::atomic<bool>> abandoned;

    void operator()(const runtime::CancellationToken& token) {
        bool head_sent = false;
        auto on_head = [&](int status, const net::HttpHeaders& headers) {
            if (status < 200 || status >= 300)
                return;
            head_sent = true;
            net::HttpResponse response;
            response.status = status;
            response.headers = headers;
            (void)head->set(Head{true, std::move(response)});
        };
        auto on_chunk = [&](std::string_view chunk) {
            return channel.blocking_send(BodyChunk{std::string(chunk), std::nullopt}, token).has_value();
        };
        auto cancel = [&] { return token.is_cancelled() || abandoned->load() || (head_sent && channel.is_closed()); };
        auto result = http->stream(request, on_chunk, cancel, on_head);
        if (!head_sent) {
            (void)head->set(Head{false, std::move(result)});
        } else if (!result && !channel.is_closed() && !abandoned->load()) {
            (void)channel.blocking_send(BodyChunk{{}, result.error()}, token);
        }
        channel.close();
    }
};

class MinimaxEventStream final : public ProviderEventStream {
public:
    MinimaxEventStream(ProviderId provider, runtime::Channel<BodyChunk> channel,
                       std::shared_ptr<std::atomic<bool>> abandoned)
        : provider_(std::move(provider)), channel_(std::move(channel)), abandoned_(std::move(abandoned)) {}
    ~MinimaxEventStream() override {
        abandoned_->store(true);
        channel_.close();
    }

    boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override {
        while (true) {
            if (!pending_.empty()) {
                auto item = std::move(pending_.front());
                pending_.pop_front();
                co_return std::optional<ProviderResult<StreamEvent>>(std::move(item));
            }
            if (ended_)
                co_return std::nullopt;
            auto chunk = co_await channel_.receive();
            if (!chunk) {
                ended_ = true;  // an unfinished last line is dropped
                continue;
            }
            if (chunk->error) {
                pending_.emplace_back(std::unexpected(
                    ProviderError{provider_, ProviderError::StreamError{"Stream error: " + *chunk->error, std::nullopt}}));
                continue;
            }
            decoder_.push_lines(chunk->bytes, [&](std::string_view line) { on_line(line); });
        }
    }

private:
    void on_line(std::string_view line) {
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.starts_with(':') || line.starts_with("event:") || line.starts_with("id:") ||
            line.starts_with("retry:"))
            return;
        std::string_view payload = line.starts_with("data:") ? trim(line.substr(5)) : line;
        json event;
        try {
            event = json::parse(payload);
        } catch (const json::exception& error) {
            pending_.emplace_back(std::unexpected(ProviderError{
                provider_, ProviderError::StreamError{std::string("Failed to parse event: ") + error.what(), std::nullopt}}));
            return;
        }
        if (auto mapped = MinimaxProvider::map_anthropic_event(event))
            pending_.emplace_back(std::move(*mapped));
    }

    ProviderId provider_;
    runtime::Channel<BodyChunk> channel_;
    std::shared_ptr<std::atomic<bool>> abandoned_;
    SseByteDecoder decoder_;
    std::deque<ProviderResult<StreamEvent>> pending_;
    bool ended_ = false;
};

// Marks an opening as given up when the awaiting coroutine goes away first.
struct OpenGuard {
    std::shared_ptr<std::atomic<bool>> abandoned;
    runtime::Channel<BodyChunk> channel;
    bool armed = true;
    ~OpenGuard() {
        if (armed) {
            abandoned->store(true);
            channel.close();
        }
    }
};

}  // namespace

MinimaxProvider::MinimaxProvider(std::string api_key)
    : api_key_(std::move(api_key)),
      http_(std::make_shared<net::HttpClient>()),
      timeout_(std::chrono::seconds(request_timeout_secs())) {
    if (const char* base = std::getenv("MINIMAX_BASE_URL"); base != nullptr && core::json::is_valid_utf8(base))
        base_url_ = base;
    else
        base_url_ = std::string(default_origin) + "/anthropic";
}

MinimaxProvider MinimaxProvider::with_service_tier(std::string tier) && {
    service_tier_ = std::move(tier);
    return std::move(*this);
}

MinimaxProvider MinimaxProvider::with_base_url(std::string base_url) && {
    base_url_ = std::move(base_url);
    return std::move(*this);
}

ProviderCapabilities MinimaxProvider::capabilities() const {
    ProviderCapabilities caps;
    caps.supports_streaming = true;
    caps.supports_tools = true;
    caps.supports_thinking = true;
    caps.supports_images = true;
    caps.supports_pdf = false;
    caps.supports_audio = false;
    caps.supports_video = false;
    caps.supports_prompt_cache = true;
    caps.supports_system_prompt = true;
    caps.api_family = ApiFamily::Anthropic;
    return caps;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> MinimaxProvider::health_check() const {
    co_return ProviderStatus{};
}

json MinimaxProvider::build_body(const ProviderRequest& request) const {
    std::vector<ApiMessage> messages;
    for (const core::Message& message : message_normalization::normalize_anthropic_messages(request.messages))
        messages.push_back(ApiMessage::from(message));
    CreateMessageRequestBuilder builder(request.model, request.max_tokens);
    builder.messages(std::move(messages));
    if (request.system)
        builder.system(*request.system);
    if (!request.tools.empty()) {
        std::vector<ApiToolDefinition> tools;
        for (const core::ToolDefinition& tool : request.tools)
            tools.push_back(ApiToolDefinition::from(tool));
        builder.tools(std::move(tools));
    }
    const std::string model = lower_ascii(request.model);
    const bool flash = model == "minimax-m3.1-flash";
    if (flash) {
        builder.thinking(ThinkingConfig::adaptive());
        if (request.provider_options.is_object()) {
            auto effort = request.provider_options.find("effort");
            if (effort != request.provider_options.end() && effort->is_string()) {
                const auto& text = effort->get_ref<const std::string&>();
                if (text == "low" || text == "medium" || text == "high" || text == "xhigh" || text == "max")
                    builder.effort(text);
            }
        }
    } else if (model == "minimax-m3" && request.thinking) {
        builder.thinking(ThinkingConfig::adaptive());
    }
    CreateMessageRequest built = std::move(builder).build();
    if (request.temperature)
        built.temperature = static_cast<float>(*request.temperature);
    if (request.top_p)
        built.top_p = static_cast<float>(*request.top_p);
    built.top_k = request.top_k;
    if (!request.stop_sequences.empty())
        built.stop_sequences = request.stop_sequences;
    built.stream = true;
    json body = built.to_json();
    if (service_tier_ && !flash)
        body["service_tier"] = *service_tier_;
    return body;
}

std::optional<StreamEvent> MinimaxProvider::map_anthropic_event(const json& event) {
    auto type = text_at(event, {"type"});
    if (!type)
        return std::nullopt;
    if (*type == "message_start") {
        auto id = text_at(event, {"message", "id"});
        auto model = text_at(event, {"message", "model"});
        auto input = unsigned_at(event, {"message", "usage", "input_tokens"});
        if (!id || !model || !input)
            return std::nullopt;
        core::UsageInfo usage;
        usage.input_tokens = *input;
        return StreamEvent{StreamEvent::MessageStart{std::move(*id), std::move(*model), usage}};
    }
    if (*type == "content_block_start") {
        auto index = unsigned_at(event, {"index"});
        auto block_type = text_at(event, {"content_block", "type"});
        if (!index || !block_type)
            return std::nullopt;
        if (*block_type == "text")
            return StreamEvent{StreamEvent::ContentBlockStart{*index, ContentBlock{ContentBlock::Text{}}}};
        if (*block_type == "thinking") {
            ContentBlock::Thinking thinking;
            thinking.thinking = text_at(event, {"content_block", "thinking"}).value_or("");
            thinking.signature = text_at(event, {"content_block", "signature"}).value_or("");
            return StreamEvent{StreamEvent::ContentBlockStart{*index, ContentBlock{std::move(thinking)}}};
        }
        if (*block_type == "tool_use") {
            auto id = text_at(event, {"content_block", "id"});
            auto name = text_at(event, {"content_block", "name"});
            if (!id || !name)
                return std::nullopt;
            ContentBlock::ToolUse tool;
            tool.id = std::move(*id);
            tool.name = std::move(*name);
            tool.input = json::object();
            return StreamEvent{StreamEvent::ContentBlockStart{*index, ContentBlock{std::move(tool)}}};
        }
        return std::nullopt;
    }
    if (*type == "content_block_delta") {
        auto index = unsigned_at(event, {"index"});
        auto delta_type = text_at(event, {"delta", "type"});
        if (!index || !delta_type)
            return std::nullopt;
        auto value = [&](std::string_view key) { return text_at(event, {"delta", key}); };
        if (*delta_type == "text_delta") {
            if (auto text = value("text"))
                return StreamEvent{StreamEvent::TextDelta{*index, std::move(*text)}};
        } else if (*delta_type == "thinking_delta") {
            if (auto text = value("thinking"))
                return StreamEvent{StreamEvent::ThinkingDelta{*index, std::move(*text)}};
        } else if (*delta_type == "signature_delta") {
            if (auto text = value("signature"))
                return StreamEvent{StreamEvent::SignatureDelta{*index, std::move(*text)}};
        } else if (*delta_type == "input_json_delta") {
            if (auto text = value("partial_json"))
                return StreamEvent{StreamEvent::InputJsonDelta{*index, std::move(*text)}};
        }
        return std::nullopt;
    }
    if (*type == "content_block_stop") {
        auto index = unsigned_at(event, {"index"});
        if (!index)
            return std::nullopt;
        return StreamEvent{StreamEvent::ContentBlockStop{*index}};
    }
    if (*type == "message_delta") {
        const json* delta = at_path(event, {"delta"});
        if (delta == nullptr || !delta->is_object() || !delta->contains("stop_reason"))
            return std::nullopt;
        StreamEvent::MessageDelta out;
        const json& stop = (*delta)["stop_reason"];
        if (stop.is_string())
            out.stop_reason = map_stop_reason(stop.get<std::string>());
        if (const json* usage = at_path(*delta, {"usage"}))
            out.usage = delta_usage(*usage);
        return StreamEvent{std::move(out)};
    }
    if (*type == "message_stop")
        return StreamEvent{StreamEvent::MessageStop{}};
    if (*type == "error") {
        auto error_type = text_at(event, {"error", "type"});
        auto message = text_at(event, {"error", "message"});
        if (!error_type || !message)
            return std::nullopt;
        return StreamEvent{StreamEvent::Error{std::move(*error_type), std::move(*message)}};
    }
    return std::nullopt;
}

bool MinimaxProvider::is_sendable_key(std::string_view key) {
    for (char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

StopReason MinimaxProvider::map_stop_reason(std::string_view text) {
    if (text == "end_turn")
        return {StopReason::Kind::EndTurn, {}};
    if (text == "stop_sequence")
        return {StopReason::Kind::StopSequence, {}};
    if (text == "max_tokens")
        return {StopReason::Kind::MaxTokens, {}};
    if (text == "tool_use")
        return {StopReason::Kind::ToolUse, {}};
    return StopReason::of_other(std::string(text));
}

boost::asio::awaitable<ProviderResult<ProviderStream>> MinimaxProvider::create_message_stream(
    ProviderRequest request) const {
    auto other = [this](std::string message) {
        return std::unexpected(ProviderError{id_, ProviderError::Other{std::nullopt, std::move(message), std::nullopt}});
    };
    std::string body;
    try {
        body = core::json::compact_text(build_body(request));
    } catch (const std::exception& error) {
        co_return other(std::string("Failed to serialize request: ") + error.what());
    }
    std::string url = base_url_;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += "/v1/messages";
    if (auto refused = insecure_base_reason(url))
        co_return other("HTTP request failed: " + *refused);
    if (!is_sendable_key(api_key_))
        co_return other("HTTP request failed: the API key holds a control character");

    net::HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = url;
    http_request.headers.set("X-Api-Key", api_key_);
    http_request.headers.set("Authorization", api_key_);
    http_request.headers.set("anthropic-version", "2023-06-01");
    http_request.headers.set("content-type", "application/json");
    http_request.headers.set("accept", "text/event-stream");
    http_request.body = std::move(body);
    http_request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);

    runtime::Channel<BodyChunk> channel(chunk_channel_capacity);
    auto [head_sender, head_receiver] = runtime::make_one_shot<Head>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    BodyReader reader{http_, std::move(http_request), channel,
                      std::make_shared<runtime::OneShotSender<Head>>(std::move(head_sender)), abandoned};
    OpenGuard guard{abandoned, channel};
    if (auto posted = runtime::global().post_blocking("minimax stream", std::move(reader)); !posted)
        co_return other("HTTP request failed: " + posted.error());
    auto head = co_await head_receiver.wait();
    if (!head)
        co_return other("HTTP request failed: " + head.error());
    if (head->streaming) {
        guard.armed = false;
        co_return ProviderStream(std::make_unique<MinimaxEventStream>(id_, channel, abandoned));
    }
    if (!head->response)
        co_return other("HTTP request failed: " + head->response.error());
    const net::HttpResponse& response = *head->response;
    auto delay = retry::retry_after(response.headers);
    ProviderError error = error_handling::parse_error_response(id_, static_cast<std::uint16_t>(response.status),
                                                               utf8_lossy(response.body));
    if (delay) {
        if (auto* limited = std::get_if<ProviderError::RateLimited>(&error.kind))
            limited->retry_after = delay;
        else if (auto* server = std::get_if<ProviderError::ServerError>(&error.kind))
            server->retry_after = delay;
    }
    co_return std::unexpected(std::move(error));
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> MinimaxProvider::create_message(
    ProviderRequest request) const {
    auto opened = co_await create_message_stream(std::move(request));
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    ProviderStream stream = std::move(*opened);
    ProviderResponse response;
    response.id = "unknown";
    response.stop_reason = StopReason::end_turn();
    StreamBlockAccumulator accumulator;
    while (auto item = co_await stream->next()) {
        if (!*item)
            co_return std::unexpected(std::move(*item).error());
        const StreamEvent& event = **item;
        accumulator.on_event(event);
        if (const auto* start = event.as<StreamEvent::MessageStart>()) {
            response.id = start->id;
            response.model = start->model;
            response.usage = start->usage;
        } else if (const auto* delta = event.as<StreamEvent::MessageDelta>()) {
            if (delta->stop_reason)
                response.stop_reason = *delta->stop_reason;
            if (delta->usage)
                response.usage.output_tokens += delta->usage->output_tokens;
        } else if (const auto* error = event.as<StreamEvent::Error>()) {
            co_return std::unexpected(ProviderError{
                id_, ProviderError::StreamError{"[" + error->error_type + "] " + error->message, std::nullopt}});
        } else if (event.is<StreamEvent::MessageStop>()) {
            break;
        }
    }
    response.content = std::move(accumulator).finish_with_invalid_tools().first;
    co_return response;
}

}  // namespace radaviz::api
