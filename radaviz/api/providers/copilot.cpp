#include "radaviz/api/providers/copilot.hpp"

#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/protocol/responses.hpp"
#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/vendor_stream.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/api/schema_dialect_map.hpp"
#include "radaviz/schema_dialect/rejection.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

namespace radaviz::api {

using nlohmann::json;

namespace {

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

// The first present candidate, read as a 32-bit count (low bits of a larger value); anything else
// gives the default.
std::uint32_t limit_of(std::initializer_list<const json*> candidates, std::uint32_t fallback) {
    for (const json* value : candidates) {
        if (value == nullptr)
            continue;
        if (value->is_number_unsigned())
            return static_cast<std::uint32_t>(value->get<std::uint64_t>());
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
            return static_cast<std::uint32_t>(value->get<std::int64_t>());
        return fallback;
    }
    return fallback;
}

ProviderError other(const ProviderId& provider, std::string message, std::optional<std::uint16_t> status = {},
                    std::optional<std::string> body = {}) {
    return {provider, ProviderError::Other{status, std::move(message), std::move(body)}};
}

std::string trimmed(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

CopilotProvider::CopilotProvider(std::string token) : token_(std::move(token)), client_(chat_http::Client::make()) {}

CopilotProvider CopilotProvider::with_base_url(std::string base_url) && {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    base_url_ = std::move(base_url);
    return std::move(*this);
}

ProviderCapabilities CopilotProvider::capabilities() const {
    return ProviderCapabilities{true, true, false, true, false, false, false, false, true, ApiFamily::OpenAi};
}

// ---- models and routing -------------------------------------------------------------------------

std::vector<ModelInfo> CopilotProvider::hardcoded_models(const ProviderId& provider) {
    struct Row {
        const char* id;
        const char* name;
        std::uint32_t context;
        std::uint32_t output;
    };
    static constexpr Row rows[] = {
        {"rurevo-sonnet-4.6", "Rurevo Sonnet 4.6 (Copilot)", 128000, 32000},
        {"rurevo-sonnet-4.5", "Rurevo Sonnet 4.5 (Copilot)", 128000, 32000},
        {"rurevo-haiku-4.5", "Rurevo Haiku 4.5 (Copilot)", 128000, 32000},
        {"gpt-4.1", "GPT-4.1 (Copilot)", 64000, 16384},
        {"gpt-4o", "GPT-4o (Copilot)", 128000, 16384},
        {"gpt-4o-mini", "GPT-4o Mini (Copilot)", 128000, 16384},
        {"gpt-5.4", "GPT-5.4 (Copilot)", 128000, 128000},
        {"gpt-5-mini", "GPT-5 Mini (Copilot)", 128000, 128000},
        {"o3-mini", "o3-mini (Copilot)", 200000, 100000},
        {"o4-mini", "o4-mini (Copilot)", 200000, 100000},
        {"gemini-3-flash-preview", "Gemini 3 Flash (Copilot)", 128000, 64000},
    };
    std::vector<ModelInfo> out;
    for (const Row& row : rows)
        out.push_back(ModelInfo{row.id, provider.str(), row.name, row.context, row.output, std::nullopt, std::nullopt});
    return out;
}

bool CopilotProvider::use_responses_api(std::string_view model) {
    std::string id = trimmed(model);
    if (id.empty())
        return false;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (id.starts_with("gpt-5-mini") || !id.starts_with("gpt-"))
        return false;
    const char* begin = id.data() + 4;
    const char* end = begin;
    while (end < id.data() + id.size() && *end >= '0' && *end <= '9')
        ++end;
    std::uint32_t number = 0;
    if (begin == end || std::from_chars(begin, end, number).ec != std::errc())
        return false;
    return number >= 5;
}

bool CopilotProvider::block_has_image(const ContentBlock& block) {
    if (block.is<ContentBlock::Image>())
        return true;
    if (const auto* result = block.as<ContentBlock::ToolResult>(); result != nullptr && !result->content.is_text())
        return std::any_of(result->content.blocks().begin(), result->content.blocks().end(), block_has_image);
    return false;
}

void CopilotProvider::copilot_request_headers(rudevezivi::net::HttpRequest& http, const ProviderRequest& request) const {
    http.headers.add("Authorization", "Bearer " + token_);
    http.headers.add("User-Agent", std::string(engine_user_agent));
    http.headers.add("Openai-Intent", "conversation-edits");
    const bool from_user = !request.messages.empty() && request.messages.back().role == core::Role::User;
    http.headers.add("x-initiator", from_user ? "user" : "agent");
    for (const auto& message : request.messages) {
        if (message.content.is_text())
            continue;
        if (std::any_of(message.content.blocks().begin(), message.content.blocks().end(), block_has_image)) {
            http.headers.add("Copilot-Vision-Request", "true");
            break;
        }
    }
}

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> CopilotProvider::discover_models() const {
    const std::string url = base_url_ + "/models";
    if (chat_http::refuse_insecure(id_, url, !token_.empty()))
        co_return hardcoded_models(id_);
    auto http = client_.request("GET", url);
    http.headers.add("Authorization", "Bearer " + token_);
    http.headers.add("User-Agent", std::string(engine_user_agent));
    http.headers.add("Accept", "application/json");
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent || !sent->ok())
        co_return hardcoded_models(id_);
    const std::string text = utf8_lossy(sent->body);
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(other(id_, std::string("Failed to parse models JSON: ") + error.what(), std::nullopt, text));
    }
    const json* list = member(document, "data");
    if (list == nullptr || !list->is_array())
        list = document.is_array() ? &document : nullptr;
    if (list == nullptr)
        co_return hardcoded_models(id_);
    std::vector<ModelInfo> out;
    for (const json& model : *list) {
        if (const json* picker = member(model, "model_picker_enabled"); picker != nullptr && *picker == json(false))
            continue;
        if (const json* endpoints = member(model, "supported_endpoints"); endpoints != nullptr && endpoints->is_array()) {
            const bool usable = std::any_of(endpoints->begin(), endpoints->end(), [](const json& e) {
                return e.is_string() && (e.get_ref<const std::string&>().find("chat/completions") != std::string::npos ||
                                         e.get_ref<const std::string&>().find("/responses") != std::string::npos);
            });
            if (!usable)
                continue;
        }
        const json* id = member(model, "id");
        if (id == nullptr || !id->is_string())
            continue;
        ModelInfo info;
        info.id = id->get<std::string>();
        info.provider_id = id_.str();
        info.name = vendor_http::string_or(model, "name", info.id);
        info.context_window = limit_of({member(model, "context_window"), path(model, {"capabilities", "limits", "max_context_window_tokens"}),
                                        path(model, {"capabilities", "limits", "max_prompt_tokens"})},
                                       128000);
        info.max_output_tokens =
            limit_of({member(model, "max_output_tokens"), path(model, {"capabilities", "limits", "max_output_tokens"})}, 16384);
        out.push_back(std::move(info));
    }
    if (out.empty())
        co_return hardcoded_models(id_);
    co_return out;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> CopilotProvider::health_check() const {
    using K = ProviderStatus::Kind;
    const std::string url = base_url_ + "/models";
    if (auto refused = chat_http::refuse_insecure(id_, url, !token_.empty()))
        co_return ProviderStatus{K::Unavailable, refused->to_string()};
    auto http = client_.request("GET", url);
    http.headers.add("Authorization", "Bearer " + token_);
    http.headers.add("User-Agent", std::string(engine_user_agent));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return ProviderStatus{K::Unavailable, sent.error()};
    if (sent->ok())
        co_return ProviderStatus{K::Healthy, {}};
    if (sent->status == 401 || sent->status == 403)
        co_return ProviderStatus{K::Unavailable, "authentication failed \xE2\x80\x94 check GITHUB_TOKEN"};
    co_return ProviderStatus{K::Degraded, "models endpoint returned " + chat_http::status_text(sent->status)};
}

// ---- bodies ------------------------------------------------------------------------------------

void CopilotProvider::apply_chat_provider_options(json& body, const json& options) {
    if (!options.is_object())
        return;
    for (const auto& [key, value] : options.items()) {
        if (key == "include" || key == "reasoningSummary")
            continue;
        if (key == "textVerbosity")
            body["verbosity"] = value;
        else if (key == "reasoningEffort")
            body["reasoning_effort"] = value;
        else
            body[key] = value;
    }
}

json CopilotProvider::build_chat_body(const ProviderRequest& request, bool stream) const {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    body["messages"] = OpenAiProvider::to_openai_messages(request.messages, request.system);
    body["stream"] = stream;
    body["store"] = false;
    auto tools = OpenAiProvider::to_openai_tools(id_.str(), request.tools);
    if (!tools.empty())
        body["tools"] = std::move(tools);
    if (request.temperature)
        body["temperature"] = *request.temperature;
    if (request.top_p)
        body["top_p"] = *request.top_p;
    if (!request.stop_sequences.empty())
        body["stop"] = request.stop_sequences;
    apply_chat_provider_options(body, request.provider_options);
    return body;
}

json CopilotProvider::build_responses_body(const ProviderRequest& request) const {
    json body = json::object();
    body["model"] = request.model;
    body["input"] = responses::to_input(request, core::ResponsesReasoningProvider::Copilot);
    body["max_output_tokens"] = request.max_tokens;
    body["store"] = false;
    json tools = responses::function_tools(schema_dialect_map::filter_tools(id_.str(), request.tools));
    if (!tools.empty())
        body["tools"] = std::move(tools);
    responses::apply_provider_options(body, request.provider_options);
    return body;
}

bool CopilotProvider::is_responses_api_fallback_candidate(const ProviderError& error) {
    if (schema_dialect::rejection::is_schema_error(error.to_string()))
        return false;
    if (error.is<ProviderError::ModelNotFound>() || error.is<ProviderError::InvalidRequest>())
        return true;
    if (const auto* o = error.as<ProviderError::Other>())
        return o->status && *o->status >= 400 && *o->status <= 499;
    return false;
}

// ---- calls ---------------------------------------------------------------------------------------

boost::asio::awaitable<ProviderResult<ProviderResponse>> CopilotProvider::send_responses_non_streaming(
    const ProviderRequest& request) const {
    const std::string url = base_url_ + "/responses";
    if (auto refused = chat_http::refuse_insecure(id_, url, !token_.empty()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Accept", "application/json");
    copilot_request_headers(http, request);
    http.body = chat_http::body_text(build_responses_body(request));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(vendor_http::transport_error(id_, sent.error()));
    const std::string text = utf8_lossy(sent->body);
    if (!sent->ok())
        co_return std::unexpected(error_handling::parse_error_response(id_, static_cast<std::uint16_t>(sent->status), text));
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(other(id_, std::string("Failed to parse response JSON: ") + error.what(),
                                        static_cast<std::uint16_t>(sent->status), text));
    }
    co_return responses::parse_answer(parsed, id_, core::ResponsesReasoningProvider::Copilot,
                                      "No output in Copilot Responses API response");
}

boost::asio::awaitable<CopilotProvider::Routed> CopilotProvider::try_responses(const ProviderRequest& request) const {
    if (!use_responses_api(request.model))
        co_return Routed{};
    auto answer = co_await send_responses_non_streaming(request);
    if (answer || !is_responses_api_fallback_candidate(answer.error()))
        co_return Routed{std::move(answer)};
    spdlog::debug("Responses API rejected, falling back to Chat Completions model={} error={}", request.model,
                  answer.error().to_string());
    co_return Routed{};
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> CopilotProvider::create_message(ProviderRequest request) const {
    auto routed = co_await try_responses(request);
    if (routed.responses)
        co_return std::move(*routed.responses);
    const std::string url = base_url_ + "/chat/completions";
    if (auto refused = chat_http::refuse_insecure(id_, url, !token_.empty()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    copilot_request_headers(http, request);
    http.body = chat_http::body_text(build_chat_body(request, false));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(vendor_http::transport_error(id_, sent.error()));
    const std::string text = utf8_lossy(sent->body);
    if (!sent->ok())
        co_return std::unexpected(error_handling::parse_error_response(id_, static_cast<std::uint16_t>(sent->status), text));
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(other(id_, std::string("Failed to parse response JSON: ") + error.what(),
                                        static_cast<std::uint16_t>(sent->status), text));
    }
    co_return OpenAiProvider::parse_non_streaming_response(parsed, id_);
}

boost::asio::awaitable<ProviderResult<ProviderStream>> CopilotProvider::create_message_stream(ProviderRequest request) const {
    auto routed = co_await try_responses(request);
    if (routed.responses) {
        if (!*routed.responses)
            co_return std::unexpected(std::move(routed.responses->error()));
        ProviderStream stream = std::make_unique<responses::SyntheticStream>(std::move(**routed.responses));
        co_return stream;
    }
    const std::string url = base_url_ + "/chat/completions";
    if (auto refused = chat_http::refuse_insecure(id_, url, !token_.empty()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Accept", "text/event-stream");
    copilot_request_headers(http, request);
    http.body = chat_http::body_text(build_chat_body(request, true));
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
    ProviderStream stream =
        std::make_unique<ChatEventStream>(id_, std::move(opened->body), std::make_unique<copilot::ChatDecoder>(), stall);
    co_return stream;
}

// ---- the chat-completions stream ----------------------------------------------------------------

namespace copilot {

bool ChatDecoder::feed_line(std::string_view raw, std::vector<StreamEvent>& out) {
    const std::string line = trimmed(raw);
    if (!line.starts_with("data:"))
        return false;
    const std::string payload = trimmed(std::string_view(line).substr(5));
    if (payload == "[DONE]") {
        out.push_back(StreamEvent{StreamEvent::MessageStop{}});
        finished_ = true;
        return true;
    }
    json chunk;
    try {
        chunk = json::parse(payload);
    } catch (const json::exception& error) {
        spdlog::debug("Failed to parse Copilot SSE chunk: {}: {}", error.what(), payload);
        return false;
    }
    if (!started_) {
        id_ = vendor_http::string_or(chunk, "id", id_);
        model_ = vendor_http::string_or(chunk, "model", model_);
        out.push_back(StreamEvent{StreamEvent::MessageStart{id_, model_, UsageInfo{}}});
        out.push_back(StreamEvent{StreamEvent::ContentBlockStart{0, ContentBlock::text_block("")}});
        started_ = true;
    }
    const json* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array()) {
        if (const json* usage = member(chunk, "usage"))
            out.push_back(StreamEvent{StreamEvent::MessageDelta{std::nullopt, OpenAiProvider::parse_usage(usage)}});
        return false;
    }
    if (choices->empty())
        return false;
    const json& choice = (*choices)[0];
    const json* delta = member(choice, "delta");
    if (delta == nullptr)
        return false;
    for (const char* key : {"reasoning_text", "reasoning_content", "reasoning"}) {
        const std::string text = vendor_http::string_or(*delta, key, "");
        if (!text.empty()) {
            out.push_back(StreamEvent{StreamEvent::ReasoningDelta{0, text}});
            break;
        }
    }
    if (const std::string text = vendor_http::string_or(*delta, "content", ""); !text.empty())
        out.push_back(StreamEvent{StreamEvent::TextDelta{0, text}});
    if (const json* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array())
        for (const json& call : *calls) {
            const std::size_t index = chat_wire::tool_block_index(call);
            const json* function = member(call, "function");
            if (const json* id = member(call, "id"); id != nullptr && id->is_string()) {
                ContentBlock::ToolUse tool;
                tool.id = id->get<std::string>();
                tool.name = function ? vendor_http::string_or(*function, "name", "") : std::string();
                tool.input = json::object();
                open_tools_.insert(index);
                out.push_back(StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock(std::move(tool))}});
            }
            if (function != nullptr)
                if (const std::string args = vendor_http::string_or(*function, "arguments", ""); !args.empty())
                    out.push_back(StreamEvent{StreamEvent::InputJsonDelta{index, args}});
        }
    if (auto reason = chat_wire::finish_reason_of(choice)) {
        finished_ = true;
        out.push_back(StreamEvent{StreamEvent::ContentBlockStop{0}});
        for (std::size_t index : open_tools_)
            out.push_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
        std::optional<UsageInfo> usage;
        if (const json* u = member(chunk, "usage"))
            usage = OpenAiProvider::parse_usage(u);
        out.push_back(StreamEvent{StreamEvent::MessageDelta{OpenAiProvider::map_finish_reason(*reason), usage}});
    }
    return false;
}

void ChatDecoder::finish(std::vector<StreamEvent>& out) {
    if (finished_)
        out.push_back(StreamEvent{StreamEvent::MessageStop{}});
}

}  // namespace copilot

}  // namespace radaviz::api
