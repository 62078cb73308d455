#include "radaviz/api/providers/google.hpp"

#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/providers/request_options.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/schema_dialect/dialect.hpp"
#include "radaviz/schema_dialect/schema_dialect.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace radaviz::api {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Percent-encodes everything but unreserved characters (and "/" when `keep_slash`).
std::string encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c) || (keep_slash && c == '/'))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string joined_system(const SystemPrompt& system) {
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

template <class Source>
std::optional<json> media_part(const Source& source, std::string_view default_type) {
    if (source.media_type && source.data)
        return json{{"inlineData", json{{"data", *source.data}, {"mimeType", *source.media_type}}}};
    if (source.url)
        return json{{"fileData", json{{"fileUri", *source.url},
                                      {"mimeType", source.media_type.value_or(std::string(default_type))}}}};
    return std::nullopt;
}

std::optional<json> part_of(const ContentBlock& block) {
    using B = ContentBlock;
    if (const auto* text = block.as<B::Text>())
        return json{{"text", text->text}};
    if (const auto* image = block.as<B::Image>())
        return media_part(image->source, "image/jpeg");
    if (const auto* document = block.as<B::Document>())
        return media_part(document->source, "application/pdf");
    if (const auto* tool = block.as<B::ToolUse>()) {
        json part{{"functionCall", json{{"name", tool->name}, {"args", tool->input}}}};
        if (tool->thought_signature)
            part["thoughtSignature"] = *tool->thought_signature;
        return part;
    }
    if (const auto* error = block.as<B::SystemAPIError>())
        return json{{"text", "[error] " + error->message}};
    if (const auto* collapsed = block.as<B::CollapsedReadSearch>()) {
        std::string paths;
        for (std::size_t i = 0; i < collapsed->paths.size(); ++i)
            paths += (i > 0 ? ", " : "") + collapsed->paths[i];
        return json{{"text", fmt::format("[{}] {}", collapsed->tool_name, paths)}};
    }
    if (const auto* command = block.as<B::UserCommand>())
        return json{{"text", fmt::format("/{} {}", command->name, command->args)}};
    if (const auto* output = block.as<B::UserLocalCommandOutput>())
        return json{{"text", fmt::format("$ {}\n{}", output->command, output->output)}};
    if (const auto* memory = block.as<B::UserMemoryInput>())
        return json{{"text", fmt::format("[memory] {}: {}", memory->key, memory->value)}};
    if (const auto* task = block.as<B::TaskAssignment>())
        return json{{"text", fmt::format("[task:{}] {}: {}", task->id, task->subject, task->description)}};
    return std::nullopt;
}

std::string function_name_of(std::string_view id) {
    if (!id.starts_with("call_"))
        return std::string(id);
    std::string_view rest = id.substr(5);
    const auto cut = rest.rfind('_');
    if (cut != std::string_view::npos && cut != 0 &&
        std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(cut) + 1, rest.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(rest.substr(0, cut));
    if (!rest.empty())
        return std::string(rest);
    return std::string(id);
}

std::string tool_result_text(const ContentBlock::ToolResult& result) {
    if (result.content.is_text())
        return result.content.text();
    std::string out;
    bool first = true;
    for (const auto& inner : result.content.blocks())
        if (const auto* text = inner.as<ContentBlock::Text>()) {
            if (!first)
                out += '\n';
            out += text->text;
            first = false;
        }
    return out;
}

ProviderError server_error(const ProviderId& provider, std::optional<std::uint16_t> status, std::string message) {
    return {provider, ProviderError::ServerError{status, std::move(message), std::nullopt, false}};
}

}  // namespace

// ---- request body -------------------------------------------------------------------------------

std::string GoogleProvider::tool_use_id_for_name(std::string_view name, std::size_t index) {
    std::string mapped;
    // One "_" per character outside the safe set; a multi-byte character counts once.
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            mapped += static_cast<char>(c);
            ++i;
            continue;
        }
        mapped += '_';
        std::size_t width = 1;
        if (c >= 0xF0)
            width = 4;
        else if (c >= 0xE0)
            width = 3;
        else if (c >= 0xC0)
            width = 2;
        i += std::min(width, name.size() - i);
    }
    if (mapped.empty())
        mapped = "tool";
    if (index == 0)
        return "call_" + mapped;
    return fmt::format("call_{}_{}", mapped, index + 1);
}

json GoogleProvider::sanitize_schema(json schema) {
    json out = schema_dialect::normalize(schema, schema_dialect::dialects::gemini());
    if (!out.is_object())
        return out;
    std::optional<std::string> type;
    if (const json* t = member(out, "type"); t != nullptr && t->is_string())
        type = t->get<std::string>();
    if (const json* values = member(out, "enum"); values != nullptr && values->is_array() &&
                                                 std::any_of(values->begin(), values->end(),
                                                             [](const json& v) { return v.is_number(); })) {
        json strings = json::array();
        for (const json& value : *values)
            strings.push_back(value.dump());  // "a" keeps its quotes: the JSON text of each value
        out["enum"] = std::move(strings);
        out["type"] = "string";
    }
    if (type == "object") {
        std::vector<std::string> names;
        if (auto properties = out.find("properties"); properties != out.end() && properties->is_object())
            for (auto& [key, value] : properties->items()) {
                names.push_back(key);
                value = sanitize_schema(std::move(value));
            }
        if (auto required = out.find("required"); required != out.end() && required->is_array()) {
            json kept = json::array();
            for (const json& entry : *required)
                if (entry.is_string() && std::find(names.begin(), names.end(), entry.get<std::string>()) != names.end())
                    kept.push_back(entry);
            *required = std::move(kept);
        }
        return out;
    }
    out.erase("properties");
    out.erase("required");
    if (type == "array")
        if (auto items = out.find("items"); items != out.end() && items->is_object()) {
            if (!items->contains("type"))
                (*items)["type"] = "string";
            *items = sanitize_schema(std::move(*items));
        }
    return out;
}

json GoogleProvider::build_request_body(const ProviderRequest& request) {
    std::unordered_map<std::string, std::string> names;
    for (const auto& message : request.messages)
        if (!message.content.is_text())
            for (const auto& block : message.content.blocks())
                if (const auto* tool = block.as<ContentBlock::ToolUse>())
                    names[tool->id] = tool->name;

    json contents = json::array();
    for (const auto& message : request.messages) {
        const char* role = message.role == core::Role::Assistant ? "model" : "user";
        json parts = json::array();
        json responses = json::array();
        auto flush_parts = [&] {
            if (!parts.empty())
                contents.push_back(json{{"role", role}, {"parts", std::move(parts)}});
            parts = json::array();
        };
        auto flush_responses = [&] {
            if (!responses.empty())
                contents.push_back(json{{"role", "user"}, {"parts", std::move(responses)}});
            responses = json::array();
        };
        for (const auto& block : message.content_blocks()) {
            if (const auto* result = block.as<ContentBlock::ToolResult>()) {
                flush_parts();
                auto found = names.find(result->tool_use_id);
                std::string name = found != names.end() ? found->second : function_name_of(result->tool_use_id);
                responses.push_back(json{{"functionResponse",
                                          json{{"name", std::move(name)},
                                               {"response", json{{"content", tool_result_text(*result)}}}}}});
            } else if (auto part = part_of(block)) {
                flush_responses();
                parts.push_back(std::move(*part));
            }
        }
        flush_parts();
        flush_responses();
    }

    json config = json::object();
    config["maxOutputTokens"] = request.max_tokens;
    if (request.temperature)
        config["temperature"] = *request.temperature;
    if (!request.stop_sequences.empty())
        config["stopSequences"] = request.stop_sequences;
    if (request.top_p)
        config["topP"] = *request.top_p;
    if (request.top_k)
        config["topK"] = *request.top_k;
    const std::string& model = request.model;
    const bool thinks = model.find("2.5") != std::string::npos || model.find("3.0") != std::string::npos ||
                        model.find("3.1") != std::string::npos || model.find("gemini-3") != std::string::npos;
    if (thinks && request.thinking)
        config["thinkingConfig"] = json{{"includeThoughts", true}, {"thinkingBudget", request.thinking->budget_tokens}};

    json body = json::object();
    body["contents"] = std::move(contents);
    body["generationConfig"] = std::move(config);
    if (request.system)
        body["systemInstruction"] = json{{"parts", json::array({json{{"text", joined_system(*request.system)}}})}};
    if (!request.tools.empty()) {
        json declarations = json::array();
        for (const auto& tool : request.tools)
            declarations.push_back(json{{"name", tool.name},
                                        {"description", tool.description},
                                        {"parameters", sanitize_schema(tool.input_schema)}});
        body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
    }
    request_options::merge_google_options(body, request.provider_options);
    return body;
}

// ---- answers ------------------------------------------------------------------------------------

StopReason GoogleProvider::map_finish_reason(std::string_view reason) {
    using K = StopReason::Kind;
    if (reason == "STOP")
        return {K::EndTurn, {}};
    if (reason == "MAX_TOKENS")
        return {K::MaxTokens, {}};
    if (reason == "SAFETY" || reason == "RECITATION")
        return {K::ContentFiltered, {}};
    if (reason == "TOOL_CODE" || reason == "FUNCTION_CALL")
        return {K::ToolUse, {}};
    return StopReason::of_other(std::string(reason));
}

UsageInfo GoogleProvider::parse_usage(const json& chunk) {
    UsageInfo usage;
    if (const json* metadata = member(chunk, "usageMetadata")) {
        usage.input_tokens = vendor_http::count_member(*metadata, "promptTokenCount");
        usage.output_tokens = vendor_http::count_member(*metadata, "candidatesTokenCount");
    }
    return usage;
}

std::string GoogleProvider::new_message_id() {
    using u128 = unsigned __int128;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    u128 t = nanos > 0 ? static_cast<u128>(nanos) : 0;
    u128 x = t ^ (t << 13) ^ (t >> 17);
    x *= static_cast<u128>(5871781006564002453ULL);
    return fmt::format("gemini-{:016x}{:016x}", static_cast<std::uint64_t>(x >> 64), static_cast<std::uint64_t>(x));
}

ProviderResult<ProviderResponse> GoogleProvider::parse_response(const json& answer, const ProviderId& provider,
                                                                std::string message_id, std::string model) {
    const json* candidates = member(answer, "candidates");
    if (candidates == nullptr || !candidates->is_array())
        return std::unexpected(ProviderError{
            provider, ProviderError::Other{std::nullopt, "Missing 'candidates' in response", answer.dump()}});
    if (candidates->empty())
        return std::unexpected(ProviderError{
            provider, ProviderError::Other{std::nullopt, "Empty 'candidates' array in response", answer.dump()}});
    const json& candidate = (*candidates)[0];
    ProviderResponse response;
    response.id = std::move(message_id);
    response.model = std::move(model);
    response.stop_reason = map_finish_reason(vendor_http::string_or(candidate, "finishReason", "STOP"));
    response.usage = parse_usage(answer);
    std::unordered_map<std::string, std::size_t> seen;
    const json* content = member(candidate, "content");
    const json* parts = content ? member(*content, "parts") : nullptr;
    if (parts != nullptr && parts->is_array())
        for (const json& part : *parts) {
            if (const json* text = member(part, "text"); text != nullptr && text->is_string()) {
                response.content.push_back(ContentBlock::text_block(text->get<std::string>()));
            } else if (const json* call = member(part, "functionCall")) {
                ContentBlock::ToolUse tool;
                tool.name = vendor_http::string_or(*call, "name", "");
                const json* args = member(*call, "args");
                tool.input = args ? *args : json::object();
                if (const json* signature = member(part, "thoughtSignature"); signature && signature->is_string())
                    tool.thought_signature = signature->get<std::string>();
                tool.id = tool_use_id_for_name(tool.name, seen[tool.name]++);
                response.content.push_back(ContentBlock(std::move(tool)));
            }
        }
    // Gemini ends a turn that calls functions with "STOP": the calls still have to be run.
    if (!seen.empty() && response.stop_reason.kind == StopReason::Kind::EndTurn)
        response.stop_reason = StopReason{StopReason::Kind::ToolUse, {}};
    return response;
}

// ---- the provider -------------------------------------------------------------------------------

GoogleProvider::GoogleProvider(std::string api_key) : api_key_(std::move(api_key)), client_(chat_http::Client::make()) {
    client_.total_timeout = std::chrono::milliseconds(0);
}

GoogleProvider GoogleProvider::with_base_url(std::string base_url) && {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    base_url_ = std::move(base_url);
    return std::move(*this);
}

ProviderCapabilities GoogleProvider::capabilities() const {
    return ProviderCapabilities{true, true, true, true, true, false, true, false, true, ApiFamily::Google};
}

std::string GoogleProvider::model_url(std::string_view model, std::string_view operation) const {
    return fmt::format("{}/v1beta/models/{}:{}", base_url_, encode(model, true), operation);
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> GoogleProvider::create_message(ProviderRequest request) const {
    const std::string url = model_url(request.model, "generateContent") + "?key=" + encode(api_key_, false);
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return std::unexpected(std::move(*refused));
    spdlog::debug("Google create_message: POST {}", vendor_http::without_query(url));
    auto http = client_.request("POST", url);
    http.headers.add("x-goog-api-key", api_key_);
    http.headers.add("Content-Type", "application/json");
    http.body = chat_http::body_text(build_request_body(request));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(server_error(id_, std::nullopt, vendor_http::redact(sent.error(), api_key_)));
    const std::string text = utf8_lossy(sent->body);
    if (sent->status >= 400)
        co_return std::unexpected(
            error_handling::parse_error_response(id_, static_cast<std::uint16_t>(sent->status), text));
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(ProviderError{
            id_, ProviderError::Other{static_cast<std::uint16_t>(sent->status),
                                      std::string("Failed to parse response JSON: ") + error.what(), text}});
    }
    co_return parse_response(parsed, id_, new_message_id(), request.model);
}

boost::asio::awaitable<ProviderResult<ProviderStream>> GoogleProvider::create_message_stream(
    ProviderRequest request) const {
    const std::string url =
        model_url(request.model, "streamGenerateContent") + "?alt=sse&key=" + encode(api_key_, false);
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return std::unexpected(std::move(*refused));
    spdlog::debug("Google create_message_stream: POST {}", vendor_http::without_query(url));
    auto http = client_.request("POST", url);
    http.headers.add("x-goog-api-key", api_key_);
    http.headers.add("Content-Type", "application/json");
    http.body = chat_http::body_text(build_request_body(request));
    const auto stall = chat_http::default_stall_limit();
    auto opened = co_await chat_http::open(client_, std::move(http), stall);
    if (!opened)
        co_return std::unexpected(server_error(id_, std::nullopt, vendor_http::redact(opened.error(), api_key_)));
    if (!opened->body || opened->head.status >= 400) {
        const auto delay = retry::retry_after(opened->head.headers);
        auto error = error_handling::parse_error_response(id_, static_cast<std::uint16_t>(opened->head.status),
                                                          utf8_lossy(opened->head.body));
        vendor_http::attach_retry_after(error, delay);
        co_return std::unexpected(std::move(error));
    }
    ProviderStream stream = std::make_unique<DecodedEventStream>(
        id_, std::move(opened->body), std::make_unique<gemini::StreamDecoder>(id_, request.model, new_message_id()),
        stall);
    co_return stream;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> GoogleProvider::health_check() const {
    using K = ProviderStatus::Kind;
    const std::string url = base_url_ + "/v1beta/models?key=" + encode(api_key_, false);
    if (auto refused = chat_http::refuse_insecure(id_, url, !api_key_.empty()))
        co_return ProviderStatus{K::Unavailable, refused->to_string()};
    auto http = client_.request("GET", url);
    http.headers.add("x-goog-api-key", api_key_);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return ProviderStatus{K::Unavailable, vendor_http::redact(sent.error(), api_key_)};
    if (sent->ok())
        co_return ProviderStatus{K::Healthy, {}};
    auto error = error_handling::parse_error_response(id_, static_cast<std::uint16_t>(sent->status), utf8_lossy(sent->body));
    if (error.is<ProviderError::AuthFailed>())
        co_return std::unexpected(std::move(error));
    co_return ProviderStatus{K::Unavailable, error.to_string()};
}

// ---- the stream decoder -------------------------------------------------------------------------

namespace gemini {

bool StreamDecoder::feed(std::string_view bytes, Items& out) {
    lines_.push_lines(bytes, [&](std::string_view line) {
        if (!done_)
            done_ = handle_line(line, out);
    });
    return done_;
}

bool StreamDecoder::handle_line(std::string_view line, Items& out) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!line.starts_with("data: "))
        return false;
    std::string_view payload = line.substr(6);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!payload.empty() && is_space(payload.front()))
        payload.remove_prefix(1);
    while (!payload.empty() && is_space(payload.back()))
        payload.remove_suffix(1);
    if (payload.empty() || payload == "[DONE]")
        return false;
    json chunk;
    try {
        chunk = json::parse(payload);
    } catch (const json::exception& error) {
        spdlog::warn("Google SSE: JSON parse error: {}: {}", error.what(), payload);
        return false;
    }
    if (const json* error = member(chunk, "error")) {
        const json* message = member(*error, "message");
        out.emplace_back(std::unexpected(ProviderError{
            provider_, ProviderError::StreamError{message && message->is_string() ? message->get<std::string>()
                                                                                  : std::string("unknown error"),
                                                  {}}}));
        return true;
    }
    if (!started_) {
        started_ = true;
        out.emplace_back(StreamEvent{StreamEvent::MessageStart{message_id_, model_, GoogleProvider::parse_usage(chunk)}});
    }
    const json* candidates = member(chunk, "candidates");
    if (candidates == nullptr || !candidates->is_array())
        return false;
    for (const json& candidate : *candidates) {
        const json* content = member(candidate, "content");
        const json* parts = content ? member(*content, "parts") : nullptr;
        if (parts != nullptr && parts->is_array()) {
            std::size_t position = 0;
            for (const json& part : *parts) {
                const std::size_t at = position++;
                if (const json* text = member(part, "text"); text != nullptr && text->is_string()) {
                    out.emplace_back(StreamEvent{StreamEvent::TextDelta{0, text->get<std::string>()}});
                    continue;
                }
                const json* call = member(part, "functionCall");
                if (call == nullptr)
                    continue;
                const json* args = member(*call, "args");
                std::string arguments = args ? args->dump() : "{}";
                if (auto open = open_calls_.find(at); open != open_calls_.end()) {
                    out.emplace_back(StreamEvent{StreamEvent::InputJsonDelta{open->second.index, std::move(arguments)}});
                    continue;
                }
                ContentBlock::ToolUse tool;
                tool.name = vendor_http::string_or(*call, "name", "");
                auto [count, fresh] = name_counts_.try_emplace(tool.name, 0);
                if (!fresh)
                    ++count->second;
                tool.id = GoogleProvider::tool_use_id_for_name(tool.name, count->second);
                tool.input = json::object();
                if (const json* signature = member(part, "thoughtSignature"); signature && signature->is_string())
                    tool.thought_signature = signature->get<std::string>();
                const std::size_t index = next_call_index_++;
                saw_call_ = true;
                open_calls_[at] = OpenCall{index};
                out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock(std::move(tool))}});
                out.emplace_back(StreamEvent{StreamEvent::InputJsonDelta{index, std::move(arguments)}});
            }
        }
        const std::string reason = vendor_http::string_or(candidate, "finishReason", "");
        if (!reason.empty() && reason != "FINISH_REASON_UNSPECIFIED") {
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{0}});
            std::vector<std::size_t> indexes;
            for (const auto& [position, call] : open_calls_)
                indexes.push_back(call.index);
            std::sort(indexes.begin(), indexes.end());
            for (std::size_t index : indexes)
                out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
            open_calls_.clear();
            StopReason stop = GoogleProvider::map_finish_reason(reason);
            if (saw_call_ && stop.kind == StopReason::Kind::EndTurn)
                stop = StopReason{StopReason::Kind::ToolUse, {}};
            out.emplace_back(StreamEvent{StreamEvent::MessageDelta{std::move(stop), GoogleProvider::parse_usage(chunk)}});
            out.emplace_back(StreamEvent{StreamEvent::MessageStop{}});
        }
    }
    return false;
}

}  // namespace gemini

}  // namespace radaviz::api
