#include "radaviz/api/providers/azure.hpp"

#include "radaviz/api/providers/chat_stream.hpp"
#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/request_options.hpp"
#include "radaviz/api/stream_parser.hpp"
#include "radaviz/core/env.hpp"

namespace radaviz::api {

namespace net = rudevezivi::net;
using nlohmann::json;

AzureProvider::AzureProvider(std::string resource_name, std::string api_key)
    : resource_name_(std::move(resource_name)),
      api_key_(std::move(api_key)),
      endpoint_("https://" + resource_name_ + ".openai.azure.com"),
      client_(chat_http::Client::make()) {}

std::optional<AzureProvider> AzureProvider::from_env() {
    auto key = core::env_value("AZURE_API_KEY");
    auto resource = core::env_value("AZURE_RESOURCE_NAME");
    if (!key || !resource)
        return std::nullopt;
    AzureProvider provider(std::move(*resource), std::move(*key));
    if (auto version = core::env_value("AZURE_API_VERSION"))
        provider.api_version_ = std::move(*version);
    return provider;
}

AzureProvider AzureProvider::with_api_version(std::string version) && {
    api_version_ = std::move(version);
    return std::move(*this);
}

AzureProvider AzureProvider::with_endpoint(std::string endpoint) && {
    while (endpoint.ends_with('/'))
        endpoint.pop_back();
    endpoint_ = std::move(endpoint);
    return std::move(*this);
}

std::string AzureProvider::chat_url(std::string_view deployment) const {
    return endpoint_ + "/openai/deployments/" + std::string(deployment) + "/chat/completions?api-version=" + api_version_;
}

std::string AzureProvider::models_url() const { return endpoint_ + "/openai/models?api-version=" + api_version_; }

ProviderCapabilities AzureProvider::capabilities() const {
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

json AzureProvider::build_body(const ProviderRequest& request, bool stream) const {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    body["messages"] = OpenAiProvider::to_openai_messages(request.messages, request.system);
    body["stream"] = stream;
    if (stream)
        body["stream_options"] = json{{"include_usage", true}};
    if (!request.tools.empty())
        body["tools"] = OpenAiProvider::to_openai_tools("azure", request.tools);
    if (request.temperature)
        body["temperature"] = *request.temperature;
    if (request.top_p)
        body["top_p"] = *request.top_p;
    if (!request.stop_sequences.empty())
        body["stop"] = request.stop_sequences;
    request_options::merge_openai_compatible_options(body, request.provider_options);
    return body;
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> AzureProvider::create_message(ProviderRequest request) const {
    const std::string url = chat_url(request.model);
    if (auto refused = chat_http::refuse_insecure(id_, url, true))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("api-key", api_key_);
    http.headers.add("Content-Type", "application/json");
    http.body = chat_http::body_text(build_body(request, false));
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(
            ProviderError{id_, ProviderError::Other{std::nullopt, "HTTP request failed: " + sent.error(), std::nullopt}});
    if (!sent->ok())
        co_return std::unexpected(chat_wire::error_of_response(id_, *sent, false));
    json parsed;
    try {
        parsed = json::parse(utf8_lossy(sent->body));
    } catch (const json::exception& error) {
        co_return std::unexpected(ProviderError{
            id_, ProviderError::Other{static_cast<std::uint16_t>(sent->status),
                                      std::string("Failed to parse response JSON: ") + error.what(), std::nullopt}});
    }
    co_return OpenAiProvider::parse_non_streaming_response(parsed, id_);
}

boost::asio::awaitable<ProviderResult<ProviderStream>> AzureProvider::create_message_stream(
    ProviderRequest request) const {
    const std::string url = chat_url(request.model);
    if (auto refused = chat_http::refuse_insecure(id_, url, true))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", url);
    http.headers.add("api-key", api_key_);
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Accept", "text/event-stream");
    http.body = chat_http::body_text(build_body(request, true));
    const auto stall = chat_http::default_stall_limit();
    auto opened = co_await chat_http::open(client_, std::move(http), stall);
    if (!opened)
        co_return std::unexpected(
            ProviderError{id_, ProviderError::Other{std::nullopt, "HTTP request failed: " + opened.error(), std::nullopt}});
    if (!opened->body)
        co_return std::unexpected(chat_wire::error_of_response(id_, opened->head, true));
    ProviderStream stream = std::make_unique<ChatEventStream>(id_, std::move(opened->body),
                                                              std::make_unique<OpenAiStreamDecoder>("Azure"), stall);
    co_return stream;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> AzureProvider::health_check() const {
    using K = ProviderStatus::Kind;
    const std::string url = models_url();
    if (auto refused = chat_http::refuse_insecure(id_, url, true))
        co_return ProviderStatus{K::Unavailable, refused->to_string()};
    auto http = client_.request("GET", url);
    http.headers.add("api-key", api_key_);
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return ProviderStatus{K::Unavailable, sent.error()};
    if (sent->ok())
        co_return ProviderStatus{K::Healthy, {}};
    if (sent->status == 401 || sent->status == 403)
        co_return ProviderStatus{K::Unavailable, "authentication failed"};
    co_return ProviderStatus{K::Degraded, "models endpoint returned " + chat_http::status_text(sent->status)};
}

}  // namespace radaviz::api
