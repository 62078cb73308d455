#include "radaviz/api/providers/cohere.hpp"

#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/request_options.hpp"
#include "radaviz/api/retry.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace radaviz::api {

using nlohmann::json;
namespace net = rudevezivi::net;

namespace {

constexpr int retryable_statuses[] = {408, 409, 425, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529};

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json* path(const json& root, std::initializer_list<std::string_view> keys) {
    const json* at = &root;
    for (auto key : keys) {
        at = member(*at, key);
        if (at == nullptr)
            return nullptr;
    }
    return at;
}

std::size_t tool_index(const json& event) {
    const json* index = member(event, "index");
    if (index != nullptr) {
        if (index->is_number_unsigned())
            return index->get<std::size_t>() + 1;
        if (index->is_number_integer() && index->get<std::int64_t>() >= 0)
            return static_cast<std::size_t>(index->get<std::int64_t>()) + 1;
    }
    return 1;
}

std::string trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

CohereProvider::CohereProvider(std::string api_key) : api_key_(std::move(api_key)), client_(chat_http::Client::make()) {}

std::optional<CohereProvider> CohereProvider::from_env() {
    const char* key = std::getenv("COHERE_API_KEY");
    if (key == nullptr || *key == '\0')
        return std::nullopt;
    return CohereProvider(key);
}

CohereProvider CohereProvider::with_base_url(std::string base_url) && {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    base_url_ = std::move(base_url);
    return std::move(*this);
}

ProviderCapabilities CohereProvider::capabilities() const {
    return ProviderCapabilities{true, true, false, false, false, false, false, false, false, ApiFamily::OpenAi};
}

json CohereProvider::build_body(const ProviderRequest& request, bool stream) const {
    json body = json::object();
    body["model"] = request.model;
    body["messages"] = OpenAiProvider::to_openai_messages(request.messages, request.system);
    body["max_tokens"] = request.max_tokens;
    body["stream"] = stream;
    auto tools = OpenAiProvider::to_openai_tools(id_.str(), request.tools);
    if (!tools.empty())
        body["tools"] = std::move(tools);
    if (request.temperature)
        body["temperature"] = *request.temperature;
    if (request.top_p)
        body["p"] = *request.top_p;
    if (!request.stop_sequences.empty())
        body["stop_sequences"] = request.stop_sequences;
    if (request.provider_options.is_object())
        request_options::merge_maps(body, request.provider_options);
    return body;
}

ProviderError CohereProvider::map_http_error(int status, std::string_view body) const {
    std::string message(body);
    const json parsed = json::parse(body, nullptr, false);
    if (const json* text = member(parsed, "message"); text != nullptr && text->is_string())
        message = text->get<std::string>();
    switch (status) {
    case 400:
        return {id_, ProviderError::InvalidRequest{std::move(message)}};
    case 401:
    case 403:
        return {id_, ProviderError::AuthFailed{std::move(message)}};
    case 404:
        return {id_, ProviderError::ModelNotFound{std::move(message), {}}};
    case 429:
        return {id_, ProviderError::RateLimited{}};
    default:
        break;
    }
    bool retryable = false;
    for (int code : retryable_statuses)
        retryable = retryable || code == status;
    return {id_, ProviderError::ServerError{static_cast<std::uint16_t>(status), std::move(message), std::nullopt, retryable}};
}

ProviderResponse CohereProvider::parse_response(const json& answer, const std::string& model) {
    ProviderResponse response;
    response.id = vendor_http::string_or(answer, "id", "unknown");
    response.stop_reason = cohere::map_finish_reason(vendor_http::string_or(answer, "finish_reason", "COMPLETE"));
    response.usage = cohere::parse_cohere_usage(member(answer, "usage"));
    response.model = model;
    if (const json* content = path(answer, {"message", "content"}); content != nullptr && content->is_array())
        for (const json& part : *content) {
            const json* type = member(part, "type");
            const json* text = member(part, "text");
            if (type != nullptr && type->is_string() && *type == "text" && text != nullptr && text->is_string())
                response.content.push_back(ContentBlock::text_block(text->get<std::string>()));
        }
    if (const json* calls = path(answer, {"message", "tool_calls"}); calls != nullptr && calls->is_array())
        for (const json& call : *calls) {
            ContentBlock::ToolUse tool;
            tool.id = vendor_http::string_or(call, "id", "");
            const json* function = member(call, "function");
            tool.name = function ? vendor_http::string_or(*function, "name", "") : std::string();
            const std::string arguments = function ? vendor_http::string_or(*function, "arguments", "{}") : "{}";
            tool.input = json::parse(arguments, nullptr, false);
            if (tool.input.is_discarded())
                tool.input = json::object();
            response.content.push_back(ContentBlock(std::move(tool)));
        }
    if (response.content.empty())
        response.content.push_back(ContentBlock::text_block(""));
    return response;
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> CohereProvider::create_message(ProviderRequest request) const {
    const std::string url = base_url_ + "/v2/chat";
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Authorization", "Bearer " + api_key_);
    http.headers.add("Content-Type", "application/json");
    http.body = chat_http::body_text(build_body(request, false));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(vendor_http::transport_error(id_, sent.error()));
    const std::string text = utf8_lossy(sent->body);
    if (!sent->ok())
        co_return std::unexpected(map_http_error(sent->status, text));
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(ProviderError{
            id_, ProviderError::Other{static_cast<std::uint16_t>(sent->status),
                                      std::string("Failed to parse response JSON: ") + error.what(), text}});
    }
    co_return parse_response(parsed, request.model);
}

boost::asio::awaitable<ProviderResult<ProviderStream>> CohereProvider::create_message_stream(
    ProviderRequest request) const {
    const std::string url = base_url_ + "/v2/chat";
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Authorization", "Bearer " + api_key_);
    http.headers.add("Content-Type", "application/json");
    http.body = chat_http::body_text(build_body(request, true));
    const auto stall = chat_http::default_stall_limit();
    auto opened = co_await chat_http::open(client_, std::move(http), stall);
    if (!opened)
        co_return std::unexpected(vendor_http::transport_error(id_, opened.error()));
    if (!opened->body) {
        const auto delay = retry::retry_after(opened->head.headers);
        auto error = map_http_error(opened->head.status, utf8_lossy(opened->head.body));
        vendor_http::attach_retry_after(error, delay);
        co_return std::unexpected(std::move(error));
    }
    ProviderStream stream = std::make_unique<DecodedEventStream>(
        id_, std::move(opened->body), std::make_unique<cohere::StreamDecoder>(id_, request.model), stall);
    co_return stream;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> CohereProvider::health_check() const {
    using K = ProviderStatus::Kind;
    if (api_key_.empty())
        co_return ProviderStatus{K::Unavailable, "No API key configured"};
    const std::string url = base_url_ + "/v2/models";
    if (auto refused = chat_http::refuse_insecure(id_, url, true))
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

namespace cohere {

StopReason map_finish_reason(std::string_view reason) {
    using K = StopReason::Kind;
    if (reason == "COMPLETE")
        return {K::EndTurn, {}};
    if (reason == "STOP_SEQUENCE")
        return {K::StopSequence, {}};
    if (reason == "MAX_TOKENS")
        return {K::MaxTokens, {}};
    if (reason == "TOOL_CALL")
        return {K::ToolUse, {}};
    return StopReason::of_other(std::string(reason));
}

UsageInfo parse_cohere_usage(const json* usage) {
    UsageInfo info;
    if (usage == nullptr)
        return info;
    const json* tokens = member(*usage, "tokens");
    const json& source = tokens != nullptr ? *tokens : *usage;
    info.input_tokens = vendor_http::count_member(source, "input_tokens");
    info.output_tokens = vendor_http::count_member(source, "output_tokens");
    return info;
}

void StreamDecoder::start(std::string id, Items& out) {
    out.emplace_back(StreamEvent{StreamEvent::MessageStart{std::move(id), model_, UsageInfo{}}});
    out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{0, ContentBlock::text_block("")}});
    started_ = true;
}

bool StreamDecoder::feed(std::string_view bytes, Items& out) {
    lines_.push_lines(bytes, [&](std::string_view line) {
        if (!done_)
            done_ = handle_line(line, out);
    });
    return done_;
}

void StreamDecoder::finish(Items& out) {
    if (started_ && !done_)
        out.emplace_back(StreamEvent{StreamEvent::MessageStop{}});
}

bool StreamDecoder::handle_line(std::string_view raw, Items& out) {
    std::string line = trim(raw);
    if (line.empty())
        return false;
    std::string payload = line.starts_with("data:") ? trim(std::string_view(line).substr(5)) : line;
    if (payload == "[DONE]") {
        out.emplace_back(StreamEvent{StreamEvent::MessageStop{}});
        return true;
    }
    // Event-name lines land here too: parse without throwing, and find the reader's text only to log it.
    json event = json::parse(payload, nullptr, false);
    if (event.is_discarded()) {
        if (spdlog::should_log(spdlog::level::debug)) {
            try {
                (void)json::parse(payload);
            } catch (const json::exception& error) {
                spdlog::debug("Failed to parse Cohere stream chunk: {}: {}", error.what(), payload);
            }
        }
        return false;
    }
    const std::string type = vendor_http::string_or(event, "type", "");
    if (type == "message-start") {
        if (!started_)
            start(vendor_http::string_or(event, "id", "unknown"), out);
    } else if (type == "content-start" || type == "content-end" || type == "tool-call-end") {
    } else if (type == "content-delta") {
        if (!started_)
            start("unknown", out);
        const json* text = path(event, {"delta", "message", "content", "text"});
        if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty())
            out.emplace_back(StreamEvent{StreamEvent::TextDelta{0, text->get<std::string>()}});
    } else if (type == "tool-call-start") {
        if (!started_)
            start("unknown", out);
        const std::size_t index = tool_index(event);
        const json* call = path(event, {"delta", "message", "tool_calls"});
        if (call == nullptr)
            return false;
        ContentBlock::ToolUse tool;
        tool.id = vendor_http::string_or(*call, "id", "");
        const json* function = member(*call, "function");
        tool.name = function ? vendor_http::string_or(*function, "name", "") : std::string();
        tool.input = json::object();
        open_tools_.insert(index);
        out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock(std::move(tool))}});
    } else if (type == "tool-call-delta") {
        const std::size_t index = tool_index(event);
        const json* piece = path(event, {"delta", "message", "tool_calls", "function", "arguments"});
        if (piece != nullptr && piece->is_string() && !piece->get_ref<const std::string&>().empty())
            out.emplace_back(StreamEvent{StreamEvent::InputJsonDelta{index, piece->get<std::string>()}});
    } else if (type == "message-end") {
        const json* delta = member(event, "delta");
        std::string reason = "COMPLETE";
        if (const json* r = delta ? member(*delta, "finish_reason") : nullptr; r != nullptr && r->is_string())
            reason = r->get<std::string>();
        else if (const json* own = member(event, "finish_reason"); own != nullptr && own->is_string())
            reason = own->get<std::string>();
        out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{0}});
        for (std::size_t index : open_tools_)
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
        std::optional<UsageInfo> usage;
        if (const json* u = delta ? member(*delta, "usage") : nullptr)
            usage = parse_cohere_usage(u);
        out.emplace_back(StreamEvent{StreamEvent::MessageDelta{map_finish_reason(reason), usage}});
        out.emplace_back(StreamEvent{StreamEvent::MessageStop{}});
        return true;
    } else {
        spdlog::debug("Unhandled Cohere stream event type: {}", type);
    }
    return false;
}

}  // namespace cohere

}  // namespace radaviz::api
