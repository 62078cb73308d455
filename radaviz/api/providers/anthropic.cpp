#include "radaviz/api/providers/anthropic.hpp"

#include "radaviz/api/providers/message_normalization.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/api/schema_dialect_map.hpp"

namespace radaviz::api {

using core::RurevoError;

namespace {

// Maps the client's events as they are taken from its queue.
class AnthropicProviderStream final : public ProviderEventStream {
public:
    explicit AnthropicProviderStream(AnthropicEventReceiver receiver) : receiver_(std::move(receiver)) {}

    boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override {
        while (!ended_) {
            auto event = co_await receiver_.recv();
            if (!event) {
                ended_ = true;
                break;
            }
            if (auto mapped = AnthropicProvider::map_stream_event(std::move(*event)))
                co_return ProviderResult<StreamEvent>(std::move(*mapped));
        }
        co_return std::nullopt;
    }

private:
    AnthropicEventReceiver receiver_;
    bool ended_ = false;
};

}  // namespace

AnthropicProvider::AnthropicProvider(std::shared_ptr<const AnthropicClient> client) : client_(std::move(client)) {}

rudevezivi::util::Result<std::shared_ptr<AnthropicProvider>> AnthropicProvider::from_config(ClientConfig config) {
    auto client = AnthropicClient::create(std::move(config));
    if (!client)
        return rudevezivi::util::fail("AnthropicProvider::from_config: failed to create AnthropicClient");
    return std::make_shared<AnthropicProvider>(std::make_shared<const AnthropicClient>(std::move(*client)));
}

ProviderCapabilities AnthropicProvider::capabilities() const {
    ProviderCapabilities caps;
    caps.supports_streaming = true;
    caps.supports_tools = true;
    caps.supports_thinking = true;
    caps.supports_images = true;
    caps.supports_pdf = true;
    caps.supports_audio = false;
    caps.supports_video = false;
    caps.supports_prompt_cache = true;
    caps.supports_system_prompt = true;
    caps.api_family = ApiFamily::Anthropic;
    return caps;
}

std::optional<StreamEvent> AnthropicProvider::map_stream_event(AnthropicStreamEvent event) {
    using A = AnthropicStreamEvent;
    using S = StreamEvent;
    struct Visitor {
        std::optional<S> operator()(A::MessageStart& e) const {
            return S{S::MessageStart{std::move(e.id), std::move(e.model), e.usage}};
        }
        std::optional<S> operator()(A::ContentBlockStart& e) const {
            return S{S::ContentBlockStart{static_cast<std::size_t>(e.index), std::move(e.content_block)}};
        }
        std::optional<S> operator()(A::ContentBlockDelta& e) const {
            const auto index = static_cast<std::size_t>(e.index);
            auto& d = e.delta.value;
            if (auto* text = std::get_if<ContentDelta::TextDelta>(&d))
                return S{S::TextDelta{index, std::move(text->text)}};
            if (auto* json = std::get_if<ContentDelta::InputJsonDelta>(&d))
                return S{S::InputJsonDelta{index, std::move(json->partial_json)}};
            if (auto* thinking = std::get_if<ContentDelta::ThinkingDelta>(&d))
                return S{S::ThinkingDelta{index, std::move(thinking->thinking)}};
            auto& signature = std::get<ContentDelta::SignatureDelta>(d);
            return S{S::SignatureDelta{index, std::move(signature.signature)}};
        }
        std::optional<S> operator()(A::ContentBlockStop& e) const {
            return S{S::ContentBlockStop{static_cast<std::size_t>(e.index)}};
        }
        std::optional<S> operator()(A::MessageDelta& e) const {
            std::optional<StopReason> reason;
            if (e.stop_reason)
                reason = StopReason::from_anthropic(*e.stop_reason);
            return S{S::MessageDelta{std::move(reason), e.usage}};
        }
        std::optional<S> operator()(A::MessageStop&) const { return S{S::MessageStop{}}; }
        std::optional<S> operator()(A::Error& e) const {
            return S{S::Error{std::move(e.error_type), std::move(e.message)}};
        }
        std::optional<S> operator()(A::Ping&) const { return std::nullopt; }
    };
    return std::visit(Visitor{}, event.value);
}

CreateMessageRequest AnthropicProvider::build_request(const ProviderRequest& request) {
    std::vector<ApiMessage> messages;
    for (const auto& message : message_normalization::normalize_anthropic_messages(request.messages))
        messages.push_back(ApiMessage::from(message));
    CreateMessageRequestBuilder builder(request.model, request.max_tokens);
    builder.messages(std::move(messages));
    if (request.system)
        builder.system(*request.system);
    if (!request.tools.empty()) {
        std::vector<ApiToolDefinition> tools;
        for (const auto& tool : schema_dialect_map::filter_tools("anthropic", request.tools))
            tools.push_back(ApiToolDefinition::from(tool));
        builder.tools(std::move(tools));
    }
    if (request.thinking)
        builder.thinking(*request.thinking);
    if (request.provider_options.is_object()) {
        if (auto effort = request.provider_options.find("effort");
            effort != request.provider_options.end() && effort->is_string())
            builder.effort(effort->get<std::string>());
    }
    CreateMessageRequest out = std::move(builder).build();
    if (request.temperature)
        out.temperature = static_cast<float>(*request.temperature);
    if (request.top_p)
        out.top_p = static_cast<float>(*request.top_p);
    out.top_k = request.top_k;
    if (!request.stop_sequences.empty())
        out.stop_sequences = request.stop_sequences;
    out.apply_cache_breakpoints();
    return out;
}

ProviderError AnthropicProvider::map_client_error(RurevoError error) const {
    using P = ProviderError;
    if (auto* auth = error.as<RurevoError::Authentication>())
        return {id_, P::AuthFailed{auth->message}};
    if (error.is<RurevoError::ContextWindowExceeded>())
        return {id_, P::ContextOverflow{"context window exceeded", std::nullopt}};
    if (auto* status = error.as<RurevoError::ApiStatus>()) {
        const bool fatal = retry::is_fatal_message(status->message);
        if (status->status == 429 && !fatal)
            return {id_, P::RateLimited{status->retry_after}};
        return {id_, P::ServerError{status->status, status->message, status->retry_after,
                                    retry::is_retryable_status(status->status) && !fatal}};
    }
    return {id_, P::Other{std::nullopt, error.to_string(), std::nullopt}};
}

boost::asio::awaitable<ProviderResult<ProviderStream>> AnthropicProvider::create_message_stream(
    ProviderRequest request) const {
    auto anthropic = build_request(request);
    auto client = client_;
    auto handler = std::make_shared<NullStreamHandler>();
    auto opened = co_await client->open_stream(std::move(anthropic), std::move(handler));
    if (!opened)
        co_return std::unexpected(map_client_error(std::move(opened).error()));
    ProviderStream stream = std::make_unique<AnthropicProviderStream>(std::move(*opened));
    co_return stream;
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> AnthropicProvider::create_message(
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

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> AnthropicProvider::discover_models() const {
    auto client = client_;
    auto listed = co_await client->fetch_available_models();
    std::vector<ModelInfo> models;
    if (!listed)
        co_return models;
    for (auto& model : *listed) {
        ModelInfo info;
        info.id = model.id;
        info.provider_id = id_.str();
        info.name = model.display_name.value_or(model.id);
        info.context_window = 200000;
        info.max_output_tokens = 64000;
        models.push_back(std::move(info));
    }
    co_return models;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> AnthropicProvider::health_check() const {
    co_return ProviderStatus{ProviderStatus::Kind::Healthy, {}};
}

}  // namespace radaviz::api
