#include "radaviz/api/providers/openai_compat.hpp"

#include "radaviz/api/protocol/dsml.hpp"
#include "radaviz/api/protocol/openai_chat.hpp"
#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/request_options.hpp"
#include "radaviz/api/stream_parser.hpp"
#include "radaviz/core/json_reader.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <set>

namespace radaviz::api {

namespace net = rudevezivi::net;
using nlohmann::json;

namespace {

std::string_view strip_trailing_slashes(std::string_view url) {
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return url;
}

// One code point of UTF-8 text from `pos`; its byte length goes to `length`.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (pos + need > text.size())
        need = 1;
    length = need;
    if (need == 1)
        return lead;
    char32_t cp = lead & (0xFF >> (need + 1));
    for (std::size_t i = 1; i < need; ++i)
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    return cp;
}

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr))
        return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
    return cp >= 0xC0;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

ProviderError other_error(const ProviderId& provider, std::string message, std::optional<int> status = std::nullopt,
                          std::optional<std::string> body = std::nullopt) {
    std::optional<std::uint16_t> code;
    if (status)
        code = static_cast<std::uint16_t>(*status);
    return {provider, ProviderError::Other{code, std::move(message), std::move(body)}};
}

}  // namespace

std::string server_root(std::string_view url) {
    url = strip_trailing_slashes(url);
    while (url.ends_with("/v1"))
        url.remove_suffix(3);
    return std::string(strip_trailing_slashes(url));
}

OpenAiCompatProvider::OpenAiCompatProvider(std::string id, std::string name, std::string base_url)
    : id_(std::move(id)), name_(std::move(name)), base_url_(std::move(base_url)), client_(chat_http::Client::make()) {}

OpenAiCompatProvider OpenAiCompatProvider::with_header(std::string name, std::string value) && {
    extra_headers_.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

OpenAiCompatProvider OpenAiCompatProvider::with_base_url(std::string base_url) && {
    base_url_ = std::move(base_url);
    if (quirks.ollama_native_root || quirks.lm_studio_native_root) {
        const std::string root = server_root(base_url_);
        if (quirks.ollama_native_root)
            quirks.ollama_native_root = root;
        if (quirks.lm_studio_native_root)
            quirks.lm_studio_native_root = root;
    }
    return std::move(*this);
}

OpenAiCompatProvider OpenAiCompatProvider::with_api_key(std::string key) && {
    if (key.empty())
        api_key_.reset();
    else
        api_key_ = std::move(key);
    return std::move(*this);
}

ProviderCapabilities OpenAiCompatProvider::capabilities() const {
    ProviderCapabilities caps;
    caps.supports_streaming = true;
    caps.supports_tools = true;
    caps.supports_thinking = quirks.reasoning_field.has_value();
    caps.supports_images = true;
    caps.supports_pdf = false;
    caps.supports_audio = false;
    caps.supports_video = false;
    caps.supports_prompt_cache = false;
    caps.supports_system_prompt = true;
    caps.api_family = ApiFamily::OpenAi;
    return caps;
}

bool OpenAiCompatProvider::dsml_enabled(const ProviderRequest& request) const {
    return quirks.force_dsml || lower_ascii(request.model).find("deepseek") != std::string::npos;
}

std::string OpenAiCompatProvider::scrub_tool_id(std::string_view id) const {
    if (!quirks.alphanumeric_tool_ids && !quirks.tool_id_length)
        return std::string(id);
    std::string out;
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < id.size();) {
        std::size_t length = 1;
        const char32_t cp = decode_utf8(id, pos, length);
        if (!quirks.alphanumeric_tool_ids || is_alphanumeric(cp)) {
            if (quirks.tool_id_length && characters == *quirks.tool_id_length)
                break;
            out.append(id.substr(pos, length));
            ++characters;
        }
        pos += length;
    }
    if (quirks.tool_id_length)
        for (; characters < *quirks.tool_id_length; ++characters)
            out += '0';
    return out;
}

void OpenAiCompatProvider::inject_reasoning_for_tool_turns(const ProviderRequest& request,
                                                           std::vector<json>& messages) const {
    std::vector<std::optional<std::string>> reasoning;
    for (const auto& message : request.messages) {
        if (message.role != core::Role::Assistant || message.content.is_text())
            continue;
        const auto& blocks = message.content.blocks();
        if (std::none_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.template is<ContentBlock::ToolUse>(); }))
            continue;
        std::optional<std::string> text;
        for (const auto& block : blocks)
            if (const auto* thinking = block.as<ContentBlock::Thinking>())
                text = text.value_or("") + thinking->thinking;
        reasoning.push_back(std::move(text));
    }
    std::size_t turn = 0;
    for (auto& message : messages) {
        if (message.value("role", "") != "assistant")
            continue;
        auto calls = message.find("tool_calls");
        if (calls == message.end() || !calls->is_array() || calls->empty())
            continue;
        if (turn < reasoning.size() && reasoning[turn])
            message[*quirks.reasoning_field] = *reasoning[turn];
        ++turn;
    }
}

std::vector<json> OpenAiCompatProvider::build_messages(const ProviderRequest& request) const {
    auto messages = OpenAiProvider::to_openai_messages(request.messages, request.system);
    if ((quirks.tool_id_length || quirks.alphanumeric_tool_ids) && !messages.empty()) {
        for (auto& message : messages) {
            if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array())
                for (auto& call : *calls)
                    if (auto id = call.find("id"); id != call.end() && id->is_string())
                        *id = scrub_tool_id(id->get_ref<const std::string&>());
            if (auto id = message.find("tool_call_id"); id != message.end() && id->is_string())
                *id = scrub_tool_id(id->get_ref<const std::string&>());
        }
    }
    if (quirks.assistant_after_tool) {
        for (std::size_t i = 1; i < messages.size(); ++i) {
            if (messages[i - 1].value("role", "") == "tool" && messages[i].value("role", "") == "user") {
                messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i),
                                json{{"role", "assistant"}, {"content", "Done."}});
                ++i;
            }
        }
    }
    if (quirks.reasoning_in_tool_turns && quirks.reasoning_field)
        inject_reasoning_for_tool_turns(request, messages);
    if (quirks.reasoning_in_tool_turns || quirks.local_server)
        for (auto& message : messages)
            if (message.value("role", "") == "assistant")
                if (auto content = message.find("content"); content != message.end() && content->is_null())
                    *content = "";
    return messages;
}

json OpenAiCompatProvider::build_body(const ProviderRequest& request, bool stream) const {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = quirks.max_tokens_cap ? std::min(request.max_tokens, *quirks.max_tokens_cap) : request.max_tokens;
    body["messages"] = build_messages(request);
    body["stream"] = stream;
    if (stream && quirks.stream_usage)
        body["stream_options"] = json{{"include_usage", true}};
    if (!request.tools.empty())
        body["tools"] = OpenAiProvider::to_openai_tools(id_.str(), request.tools);
    if (request.temperature)
        body["temperature"] = *request.temperature;
    else if (quirks.default_temperature)
        body["temperature"] = *quirks.default_temperature;
    if (request.top_p)
        body["top_p"] = *request.top_p;
    if (!request.stop_sequences.empty())
        body["stop"] = request.stop_sequences;
    request_options::merge_openai_compatible_options(body, request.provider_options);
    return body;
}

net::HttpRequest OpenAiCompatProvider::request_to(std::string method, std::string url, bool with_credentials) const {
    auto http = client_.request(std::move(method), std::move(url));
    if (with_credentials) {
        if (api_key_)
            http.headers.add("Authorization", "Bearer " + *api_key_);
        for (const auto& [name, value] : extra_headers_)
            http.headers.add(name, value);
    }
    return http;
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> OpenAiCompatProvider::create_message(
    ProviderRequest request) const {
    const std::string url = std::string(strip_trailing_slashes(base_url_)) + "/chat/completions";
    if (auto refused = chat_http::refuse_insecure(id_, url, api_key_.has_value()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    if (api_key_)
        http.headers.add("Authorization", "Bearer " + *api_key_);
    for (const auto& [name, value] : extra_headers_)
        http.headers.add(name, value);
    http.body = chat_http::body_text(build_body(request, false));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(other_error(id_, "HTTP request failed: " + sent.error()));
    if (!sent->ok())
        co_return std::unexpected(chat_wire::error_of_response(id_, *sent, false));
    const std::string text = utf8_lossy(sent->body);
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(
            other_error(id_, std::string("Failed to parse response JSON: ") + error.what(), sent->status, text));
    }
    auto response = OpenAiProvider::parse_non_streaming_response(parsed, id_);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (dsml_enabled(request) && dsml::extract_tool_calls_from_blocks(response->content) &&
        response->stop_reason.kind == StopReason::Kind::EndTurn)
        response->stop_reason = StopReason{StopReason::Kind::ToolUse, {}};
    co_return std::move(*response);
}

boost::asio::awaitable<ProviderResult<ProviderStream>> OpenAiCompatProvider::create_message_stream(
    ProviderRequest request) const {
    const std::string url = std::string(strip_trailing_slashes(base_url_)) + "/chat/completions";
    if (auto refused = chat_http::refuse_insecure(id_, url, api_key_.has_value()))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Accept", "text/event-stream");
    if (api_key_)
        http.headers.add("Authorization", "Bearer " + *api_key_);
    for (const auto& [name, value] : extra_headers_)
        http.headers.add(name, value);
    http.body = chat_http::body_text(build_body(request, true));
    const auto stall = chat_http::default_stall_limit();
    auto opened = co_await chat_http::open(client_, std::move(http), stall);
    if (!opened)
        co_return std::unexpected(other_error(id_, "HTTP request failed: " + opened.error()));
    if (!opened->body)
        co_return std::unexpected(chat_wire::error_of_response(id_, opened->head, true));
    auto decoder = std::make_unique<protocol::OpenAiChatDecoder>(quirks.reasoning_field, dsml_enabled(request));
    ProviderStream stream = std::make_unique<ChatEventStream>(id_, std::move(opened->body), std::move(decoder), stall);
    co_return stream;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> OpenAiCompatProvider::health_check() const {
    using K = ProviderStatus::Kind;
    if (!api_key_ && !quirks.local_server && base_url_.find("localhost") == std::string::npos &&
        base_url_.find("127.0.0.1") == std::string::npos && base_url_.find("::1") == std::string::npos)
        co_return ProviderStatus{K::Unavailable, "No API key configured"};
    const std::string url = quirks.ollama_native_root
                                ? std::string(strip_trailing_slashes(*quirks.ollama_native_root)) + "/api/tags"
                                : std::string(strip_trailing_slashes(base_url_)) + "/models";
    if (auto refused = chat_http::refuse_insecure(id_, url, api_key_.has_value()))
        co_return ProviderStatus{K::Unavailable, refused->to_string()};
    auto http = request_to("GET", url, true);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return ProviderStatus{K::Unavailable, sent.error()};
    if (!sent->ok())
        co_return ProviderStatus{K::Unavailable, "models endpoint returned " + chat_http::status_text(sent->status)};
    co_return ProviderStatus{K::Healthy, {}};
}

// ---- model discovery ----------------------------------------------------------------------------

std::uint32_t OpenAiCompatProvider::known_context_window(std::string_view model) {
    static const std::set<std::string_view> o_series = {"o3", "o3-mini", "o4-mini"};
    static const std::set<std::string_view> gpt5 = {"gpt-5",       "gpt-5.2",       "gpt-5.4",           "gpt-5-mini",
                                                     "gpt-5-nano",  "gpt-5.1-codex", "gpt-5.2-codex",     "gpt-5-chat-latest",
                                                     "gpt-5.1-codex-max", "gpt-5.1-codex-mini"};
    if (o_series.contains(model))
        return 200000;
    if (gpt5.contains(model))
        return 400000;
    return 128000;
}

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> OpenAiCompatProvider::discover_models() const {
    if (quirks.ollama_native_root)
        co_return co_await discover_models_ollama_native(*quirks.ollama_native_root);
    if (quirks.lm_studio_native_root) {
        auto listed = co_await discover_models_lm_studio_native(*quirks.lm_studio_native_root);
        if (listed)
            co_return std::move(*listed);
    }
    const std::string url = std::string(strip_trailing_slashes(base_url_)) + "/models";
    if (auto refused = chat_http::refuse_insecure(id_, url, api_key_.has_value()))
        co_return std::unexpected(std::move(*refused));
    auto http = request_to("GET", url, true);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(other_error(id_, "HTTP request failed: " + sent.error()));
    if (!sent->ok())
        co_return std::unexpected(chat_wire::error_of_response(id_, *sent, false));
    const std::string text = utf8_lossy(sent->body);
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(
            other_error(id_, std::string("Failed to parse models JSON: ") + error.what(), sent->status, text));
    }
    std::vector<ModelInfo> models;
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array())
        co_return models;
    for (const auto& entry : parsed["data"]) {
        auto id = chat_wire::string_member(entry, "id");
        if (!id)
            continue;
        ModelInfo info;
        info.id = std::string(*id);
        info.provider_id = id_.str();
        info.name = info.id;
        info.context_window = known_context_window(*id);
        info.max_output_tokens = 16384;
        models.push_back(std::move(info));
    }
    co_return models;
}

namespace {

std::optional<std::uint32_t> low_bits_of_count(const json& value) {
    if (value.is_number_unsigned())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::string_view trim_unicode_space(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> OpenAiCompatProvider::extract_num_ctx(const json& details) {
    if (details.is_object())
        if (auto info = details.find("model_info"); info != details.end() && info->is_object()) {
            for (std::string_view key : {"llama.context_length", "qwen2.context_length", "gemma.context_length",
                                         "gemma2.context_length", "phi3.context_length", "mistral.context_length",
                                         "starcoder2.context_length", "deepseek2.context_length",
                                         "command-r.context_length", "granite.context_length"})
                if (auto found = info->find(key); found != info->end())
                    if (auto value = low_bits_of_count(*found))
                        return value;
            for (const auto& [key, value] : info->items())
                if (key.size() >= 15 && std::string_view(key).ends_with(".context_length"))
                    if (auto count = low_bits_of_count(value))
                        return count;
        }
    auto parameters = chat_wire::string_member(details, "parameters");
    if (!parameters)
        return std::nullopt;
    std::string_view rest = *parameters;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (!line.starts_with("num_ctx"))
            continue;
        if (auto value = parse_u32(trim_unicode_space(line.substr(7))))
            return value;
    }
    return std::nullopt;
}

std::string OpenAiCompatProvider::ollama_display_name(std::string_view tag_name) {
    std::string_view base = tag_name;
    std::string_view tag = "latest";
    if (auto colon = tag_name.find(':'); colon != std::string_view::npos) {
        base = tag_name.substr(0, colon);
        tag = tag_name.substr(colon + 1);
    }
    std::string spaced(base);
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::string display;
    std::size_t pos = 0;
    while (pos < spaced.size()) {
        while (pos < spaced.size() && std::isspace(static_cast<unsigned char>(spaced[pos])))
            ++pos;
        std::size_t end = pos;
        while (end < spaced.size() && !std::isspace(static_cast<unsigned char>(spaced[end])))
            ++end;
        if (end > pos) {
            std::string word = spaced.substr(pos, end - pos);
            word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            if (!display.empty())
                display += ' ';
            display += word;
        }
        pos = end;
    }
    if (tag == "latest")
        return display;
    auto upper = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return text;
    };
    std::optional<std::string> size;
    std::optional<std::string> quant;
    std::size_t start = 0;
    for (;;) {
        const auto dash = tag.find('-', start);
        const std::string_view part = tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        const std::string lowered = lower_ascii(part);
        if (!lowered.empty()) {
            bool is_size = false;
            if (lowered.ends_with('b')) {
                std::string number = lowered;
                while (number.ends_with('b'))
                    number.pop_back();
                char* parse_end = nullptr;
                if (!number.empty()) {
                    (void)std::strtod(number.c_str(), &parse_end);
                    is_size = parse_end != nullptr && *parse_end == '\0' &&
                              number.find_first_of("xXpP") == std::string::npos;
                }
            }
            if (is_size)
                size = upper(std::string(part));
            else if (lowered.starts_with('q') && lowered.size() > 1)
                quant = upper(std::string(part));
        }
        if (dash == std::string_view::npos)
            break;
        start = dash + 1;
    }
    if (size && quant)
        return display + " (" + *size + ", " + *quant + ")";
    if (size)
        return display + " (" + *size + ")";
    if (quant)
        return display + " (" + *quant + ")";
    return display + " (" + std::string(tag) + ")";
}

boost::asio::awaitable<OpenAiCompatProvider::OllamaDetails> OpenAiCompatProvider::fetch_ollama_model_info(
    std::string show_url, std::string tag) const {
    OllamaDetails details;
    const std::string lowered = lower_ascii(tag);
    details.code_model = lowered.find("code") != std::string::npos;
    auto http = client_.request("POST", show_url);
    http.headers.add("Content-Type", "application/json");
    http.body = chat_http::body_text(json{{"name", tag}});
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent || !sent->ok())
        co_return details;
    json reply = json::parse(utf8_lossy(sent->body), nullptr, false);
    if (reply.is_discarded())
        co_return details;
    if (reply.is_object())
        if (auto info = reply.find("model_info"); info != reply.end() && info->is_object()) {
            if (auto count = info->find("general.parameter_count"); count != info->end()) {
                if (count->is_number_unsigned())
                    details.parameter_count = count->get<std::uint64_t>();
                else if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
                    details.parameter_count = static_cast<std::uint64_t>(count->get<std::int64_t>());
            }
            if (!details.code_model) {
                auto basename = chat_wire::string_member(*info, "general.basename").value_or("");
                details.code_model = basename.find("code") != std::string_view::npos;
            }
        }
    details.context_window = extract_num_ctx(reply).value_or(4096);
    details.max_output_tokens = std::min<std::uint32_t>(details.context_window / 2, 4096);
    co_return details;
}

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> OpenAiCompatProvider::discover_models_ollama_native(
    std::string root) const {
    const std::string base = std::string(strip_trailing_slashes(root));
    auto http = request_to("GET", base + "/api/tags", false);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(other_error(id_, "Ollama /api/tags request failed: " + sent.error()));
    if (!sent->ok())
        co_return std::unexpected(chat_wire::error_of_response(id_, *sent, false));
    const std::string text = utf8_lossy(sent->body);
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(
            other_error(id_, std::string("Failed to parse /api/tags JSON: ") + error.what(), sent->status, text));
    }
    std::vector<ModelInfo> none;
    if (!parsed.is_object() || !parsed.contains("models") || !parsed["models"].is_array())
        co_return none;
    std::vector<std::string> names;
    for (const auto& entry : parsed["models"])
        if (auto name = chat_wire::string_member(entry, "name"))
            names.emplace_back(*name);
    struct Ranked {
        ModelInfo info;
        bool code_model;
        std::uint64_t parameters;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(names.size());
    const std::string show_url = base + "/api/show";
    for (const auto& name : names) {
        auto details = co_await fetch_ollama_model_info(show_url, name);
        ModelInfo info;
        info.id = name;
        info.provider_id = id_.str();
        info.name = ollama_display_name(name);
        info.context_window = details.context_window;
        info.max_output_tokens = details.max_output_tokens;
        ranked.push_back(Ranked{std::move(info), details.code_model, details.parameter_count});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.code_model != b.code_model)
            return a.code_model;
        return a.parameters > b.parameters;
    });
    std::vector<ModelInfo> models;
    for (auto& entry : ranked)
        models.push_back(std::move(entry.info));
    co_return models;
}

namespace {

namespace cj = core::json;

// The members of an object, each name at most once; nothing when a name repeats.
std::optional<std::map<std::string_view, const cj::Node*>> members_once(const cj::Node& node) {
    if (!node.is_object())
        return std::nullopt;
    std::map<std::string_view, const cj::Node*> out;
    for (std::size_t i = 0; i < node.keys.size(); ++i)
        if (!out.emplace(node.keys[i], &node.items[i]).second)
            return std::nullopt;
    return out;
}

const cj::Node* member(const std::map<std::string_view, const cj::Node*>& members, std::string_view key) {
    auto it = members.find(key);
    return it == members.end() ? nullptr : it->second;
}

// Absent or null: nothing; a u32: its value; anything else: unreadable.
bool read_optional_u32(const cj::Node* node, std::optional<std::uint32_t>& out) {
    if (node == nullptr || node->is_null())
        return true;
    if (node->kind != cj::Kind::Unsigned || node->unsigned_value > 0xFFFFFFFFull)
        return false;
    out = static_cast<std::uint32_t>(node->unsigned_value);
    return true;
}

}  // namespace

std::optional<LmStudioModelsResponse> LmStudioModelsResponse::parse(std::string_view text) {
    auto tree = cj::parse(text);
    if (!tree)
        return std::nullopt;
    auto top = members_once(*tree);
    if (!top)
        return std::nullopt;
    LmStudioModelsResponse response;
    const cj::Node* models = member(*top, "models");
    if (models == nullptr)
        return response;
    if (!models->is_array())
        return std::nullopt;
    for (const auto& entry : models->items) {
        auto fields = members_once(entry);
        if (!fields)
            return std::nullopt;
        LmStudioModel model;
        const cj::Node* type = member(*fields, "type");
        const cj::Node* key = member(*fields, "key");
        if (type == nullptr || !type->is_string() || key == nullptr || !key->is_string())
            return std::nullopt;
        model.type = type->text;
        model.key = key->text;
        if (const cj::Node* display = member(*fields, "display_name"); display != nullptr && !display->is_null()) {
            if (!display->is_string())
                return std::nullopt;
            model.display_name = display->text;
        }
        if (!read_optional_u32(member(*fields, "max_context_length"), model.max_context_length))
            return std::nullopt;
        if (const cj::Node* loaded = member(*fields, "loaded_instances"); loaded != nullptr) {
            if (!loaded->is_array())
                return std::nullopt;
            for (const auto& item : loaded->items) {
                auto instance_fields = members_once(item);
                if (!instance_fields)
                    return std::nullopt;
                const cj::Node* id = member(*instance_fields, "id");
                const cj::Node* config = member(*instance_fields, "config");
                if (id == nullptr || !id->is_string() || config == nullptr)
                    return std::nullopt;
                auto config_fields = members_once(*config);
                if (!config_fields)
                    return std::nullopt;
                LmStudioLoadedInstance instance;
                instance.id = id->text;
                if (!read_optional_u32(member(*config_fields, "context_length"), instance.config.context_length))
                    return std::nullopt;
                model.loaded_instances.push_back(std::move(instance));
            }
        }
        response.models.push_back(std::move(model));
    }
    return response;
}

std::vector<ModelInfo> OpenAiCompatProvider::parse_lm_studio_native_models(std::vector<LmStudioModel> models,
                                                                          const ProviderId& provider) {
    std::set<std::string> seen;
    std::vector<ModelInfo> out;
    for (auto& model : models) {
        if (model.type != "llm")
            continue;
        const std::string name = model.display_name.value_or(model.key);
        const std::uint32_t default_window = model.max_context_length.value_or(128000);
        for (auto& instance : model.loaded_instances) {
            if (!seen.insert(instance.id).second)
                continue;
            ModelInfo info;
            info.id = instance.id;
            info.provider_id = provider.str();
            info.name = name;
            info.context_window = instance.config.context_length.value_or(default_window);
            info.max_output_tokens = std::min<std::uint32_t>(info.context_window / 2, 16384);
            out.push_back(std::move(info));
        }
    }
    return out;
}

boost::asio::awaitable<std::optional<std::vector<ModelInfo>>> OpenAiCompatProvider::discover_models_lm_studio_native(
    std::string root) const {
    const std::string url = std::string(strip_trailing_slashes(root)) + "/api/v1/models";
    if (chat_http::refuse_insecure(id_, url, api_key_.has_value()))
        co_return std::nullopt;
    auto http = request_to("GET", url, true);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent || !sent->ok())
        co_return std::nullopt;
    auto parsed = LmStudioModelsResponse::parse(sent->body);
    if (!parsed)
        co_return std::nullopt;
    co_return parse_lm_studio_native_models(std::move(parsed->models), id_);
}

}  // namespace radaviz::api
