#include "radaviz/api/client.hpp"

#include "radaviz/api/codex_adapter.hpp"
#include "radaviz/api/stream_parser.hpp"
#include "radaviz/core/config.hpp"
#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/provider_id.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace radaviz::api {

namespace net = rudevezivi::net;
namespace runtime = rudevezivi::runtime;
namespace util = rudevezivi::util;
using core::RurevoError;

namespace {

std::atomic<std::uint64_t> g_request_timeout_secs{600};

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    const std::string h = to_lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]" || h.ends_with(".localhost"))
        return true;
    if (h.starts_with("127.")) {
        int dots = 0;
        for (char c : h) {
            if (c == '.')
                ++dots;
            else if (c < '0' || c > '9')
                return false;
        }
        return dots == 3;
    }
    return false;
}

}  // namespace

std::uint64_t request_timeout_secs() { return g_request_timeout_secs.load(); }
void set_request_timeout_secs(std::uint64_t seconds) { g_request_timeout_secs.store(seconds); }

ClientConfig ClientConfig::defaults() {
    ClientConfig config;
    config.api_base = std::string(core::config::anthropic_public_api_base);
    config.timeout = std::chrono::seconds(request_timeout_secs());
    return config;
}

std::optional<std::string> insecure_base_reason(std::string_view url) {
    const std::string lowered = to_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
    if (!lowered.starts_with("http://"))
        return std::nullopt;
    std::string_view rest = url.substr(7);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (is_loopback_host(host))
        return std::nullopt;
    return fmt::format(
        "Refusing to send an API key or token over plain http:// to '{}'; use an https:// base URL (plain http is "
        "allowed only for loopback hosts)",
        host);
}

std::string missing_key_message(std::string_view model, bool non_streaming) {
    auto starts = [&](std::string_view prefix) { return model.starts_with(prefix); };
    std::string hint;
    if (starts("gemini") || starts("gemma"))
        hint = fmt::format("Model '{}' is a Google model. Use `--provider google` or set GOOGLE_API_KEY.", model);
    else if (starts("gpt-") || starts("o1") || starts("o3") || starts("o4"))
        hint = fmt::format("Model '{}' is an OpenAI model. Use `--provider openai` or set OPENAI_API_KEY.", model);
    else if (starts("deepseek"))
        hint = fmt::format("Model '{}' is a DeepSeek model. Use `--provider deepseek` or set DEEPSEEK_API_KEY.", model);
    else if (starts("grok"))
        hint = fmt::format("Model '{}' is an xAI model. Use `--provider xai` or set XAI_API_KEY.", model);
    else if (starts("mistral") || starts("codestral"))
        hint = fmt::format("Model '{}' is a Mistral model. Use `--provider mistral` or set MISTRAL_API_KEY.", model);
    else if (starts("command-"))
        hint = fmt::format("Model '{}' is a Cohere model. Use `--provider cohere` or set COHERE_API_KEY.", model);
    else if (starts("llama"))
        hint = non_streaming ? fmt::format("Model '{}' looks like a Llama model. Use `--provider groq` (set "
                                           "GROQ_API_KEY) or `--provider ollama` for local.",
                                           model)
                             : fmt::format("Model '{}' looks like a Llama model. Use `--provider groq` or "
                                           "`--provider ollama` for local.",
                                           model);
    else
        hint = "Set ANTHROPIC_API_KEY, run `radaviz auth login`, or use --provider to select a different provider "
               "(e.g. --provider openai).";
    return "No API key for the selected model. " + hint;
}

// ---- receiver -----------------------------------------------------------------------------------

AnthropicEventReceiver& AnthropicEventReceiver::operator=(AnthropicEventReceiver&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        other.channel_.reset();
    }
    return *this;
}

AnthropicEventReceiver::~AnthropicEventReceiver() { close(); }

void AnthropicEventReceiver::close() {
    if (channel_)
        channel_->close();
}

boost::asio::awaitable<std::optional<AnthropicStreamEvent>> AnthropicEventReceiver::recv() {
    if (!channel_)
        co_return std::nullopt;
    auto item = co_await channel_->receive();
    if (!item)
        co_return std::nullopt;
    co_return std::move(*item);
}

std::optional<AnthropicStreamEvent> AnthropicEventReceiver::blocking_recv() {
    if (!channel_)
        return std::nullopt;
    auto item = channel_->blocking_receive();
    if (!item)
        return std::nullopt;
    return std::move(*item);
}

// ---- client -------------------------------------------------------------------------------------

struct AnthropicClient::State {
    ClientConfig config;
    std::shared_ptr<net::HttpClient> http;
};

namespace {

using State = AnthropicClient::State;

net::HttpRequest build_request(const ClientConfig& config, std::string method, std::string url, std::string body) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
    if (request.total_timeout.count() > 0 && request.connect_timeout > request.total_timeout)
        request.connect_timeout = request.total_timeout;
    return request;
}

void add_credential(net::HttpRequest& request, const ClientConfig& config) {
    if (config.use_bearer_auth)
        request.headers.add("Authorization", "Bearer " + config.api_key);
    else
        request.headers.add("x-api-key", config.api_key);
}

net::HttpRequest messages_request(const ClientConfig& config, std::string body) {
    auto request = build_request(config, "POST", config.api_base + "/v1/messages", std::move(body));
    request.headers.add("anthropic-version", config.api_version);
    if (config.use_bearer_auth)
        request.headers.add("anthropic-beta", config.betas.empty() ? std::string(oauth_beta)
                                                                   : std::string(oauth_beta) + "," + config.betas);
    else
        request.headers.add("anthropic-beta", config.betas);
    request.headers.add("content-type", "application/json");
    request.headers.add("accept", "text/event-stream");
    add_credential(request, config);
    return request;
}

std::optional<RurevoError> transport_refusal(const ClientConfig& config, std::string_view url) {
    if (config.api_key.empty())
        return std::nullopt;
    if (auto reason = insecure_base_reason(url))
        return RurevoError(RurevoError::Configuration{std::move(*reason)});
    return std::nullopt;
}

RurevoError error_of_response(const net::HttpResponse& response) {
    const auto delay = retry::retry_after(response.headers);
    return AnthropicClient::parse_api_error(static_cast<std::uint16_t>(response.status), utf8_lossy(response.body),
                                            delay);
}

boost::asio::awaitable<ApiResult<net::HttpResponse>> send_with_retry_impl(std::shared_ptr<const State> state,
                                                                           std::string text,
                                                                           std::uint32_t max_retries) {
    const ClientConfig& config = state->config;
    if (auto refused = transport_refusal(config, config.api_base))
        co_return std::unexpected(std::move(*refused));
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto request = messages_request(config, text);
        auto http = state->http;
        auto job = [http, request = std::move(request)](const runtime::CancellationToken& token) {
            return http->send(request, [&token] { return token.is_cancelled(); });
        };
        auto sent = co_await runtime::global().spawn_blocking(std::string("anthropic request"), std::move(job));
        std::optional<RurevoError> error;
        if (!sent) {
            error.emplace(RurevoError::api("connection error: " + sent.error()));
        } else if (sent->ok()) {
            co_return std::move(*sent);
        } else {
            error.emplace(error_of_response(*sent));
        }
        const RetryClass verdict = retry::classify_rurevo_error(*error);
        if (verdict.kind == RetryClass::Kind::Fatal || attempt > max_retries)
            co_return std::unexpected(std::move(*error));
        const auto delay = config.retry.delay_for(
            attempt, verdict.kind == RetryClass::Kind::RetryAfter ? std::optional(verdict.after) : std::nullopt);
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        spdlog::warn("radaviz_api::client: Retryable API error, backing off attempt={} max_retries={} wait_ms={} "
                     "error={:?}",
                     attempt, max_retries, wait_ms, error->to_string());
        co_await runtime::sleep_for(std::chrono::duration_cast<runtime::Clock::duration>(delay));
    }
}

// What the reading task reports before the stream starts: a 2xx head, or the whole failed exchange.
struct StreamHead {
    bool streaming = false;
    util::Result<net::HttpResponse> response;
};

// The reading task of one stream, run on the blocking pool.
struct StreamJob {
    std::shared_ptr<net::HttpClient> http;
    net::HttpRequest request;
    std::shared_ptr<StreamHandler> handler;
    runtime::Channel<AnthropicStreamEvent> channel;
    std::shared_ptr<runtime::OneShotSender<StreamHead>> head;
    std::shared_ptr<std::atomic<bool>> abandoned;

    void operator()(const runtime::CancellationToken& token) {
        bool head_sent = false;
        bool saw_stop = false;
        bool receiver_gone = false;
        SseByteDecoder decoder;
        SseLineParser parser;

        auto deliver = [&](AnthropicStreamEvent event, bool tell_handler) {
            if (tell_handler && handler)
                handler->on_event(event);
            if (!channel.blocking_send(std::move(event), token)) {
                receiver_gone = true;
                return false;
            }
            return true;
        };
        auto on_head = [&](int status, const net::HttpHeaders& headers) {
            if (status < 200 || status >= 300)
                return;
            head_sent = true;
            net::HttpResponse response;
            response.status = status;
            response.headers = headers;
            (void)head->set(StreamHead{true, std::move(response)});
        };
        auto on_chunk = [&](std::string_view chunk) {
            bool open = true;
            decoder.push_lines(chunk, [&](std::string_view line) {
                if (!open)
                    return;
                while (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                auto frame = parser.feed_line(line);
                if (!frame)
                    return;
                auto event = frame_to_event(*frame);
                if (!event)
                    return;
                if (event->is<AnthropicStreamEvent::MessageStop>())
                    saw_stop = true;
                open = deliver(std::move(*event), true);
            });
            return open;
        };
        auto cancel = [&] {
            return token.is_cancelled() || abandoned->load() || (head_sent && channel.is_closed());
        };
        auto result = http->stream(request, on_chunk, cancel, on_head);
        if (!head_sent) {
            (void)head->set(StreamHead{false, std::move(result)});
            channel.close();
            return;
        }
        if (!receiver_gone && !channel.is_closed()) {
            if (!result) {
                AnthropicStreamEvent event{AnthropicStreamEvent::Error{
                    "stream_error", RurevoError::api("stream read error: " + result.error()).to_string()}};
                (void)deliver(std::move(event), false);
            } else if (!saw_stop) {
                AnthropicStreamEvent event{
                    AnthropicStreamEvent::Error{"stream_incomplete", "stream ended before message_stop"}};
                (void)deliver(std::move(event), true);
            }
        }
        channel.close();
    }
};

// Marks an opening as given up when the awaiting coroutine goes away before it took the receiver.
struct OpenGuard {
    std::shared_ptr<std::atomic<bool>> abandoned;
    runtime::Channel<AnthropicStreamEvent> channel;
    bool armed = true;
    ~OpenGuard() {
        if (armed) {
            abandoned->store(true);
            channel.close();
        }
    }
};

boost::asio::awaitable<ApiResult<AnthropicEventReceiver>> open_stream_impl(std::shared_ptr<const State> state,
                                                                           CreateMessageRequest request,
                                                                           std::shared_ptr<StreamHandler> handler) {
    const ClientConfig& config = state->config;
    if (config.codex_account)
        co_return std::unexpected(RurevoError::other("Codex provider does not support streaming yet"));
    if (config.api_key.empty())
        co_return std::unexpected(RurevoError(RurevoError::Authentication{missing_key_message(request.model, false)}));
    if (auto refused = transport_refusal(config, config.api_base))
        co_return std::unexpected(std::move(*refused));
    request.stream = true;
    std::string text = core::json::compact_text(request.to_json());

    runtime::Channel<AnthropicStreamEvent> channel(ANTHROPIC_EVENT_CHANNEL_CAPACITY);
    auto [head_sender, head_receiver] = runtime::make_one_shot<StreamHead>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    StreamJob job{state->http,
                  messages_request(config, std::move(text)),
                  handler ? std::move(handler) : std::make_shared<NullStreamHandler>(),
                  channel,
                  std::make_shared<runtime::OneShotSender<StreamHead>>(std::move(head_sender)),
                  abandoned};
    OpenGuard guard{abandoned, channel};
    if (auto posted = runtime::global().post_blocking("anthropic stream", std::move(job)); !posted)
        co_return std::unexpected(RurevoError::api("connection error: " + posted.error()));
    auto head = co_await head_receiver.wait();
    if (!head)
        co_return std::unexpected(RurevoError::api("connection error: " + head.error()));
    if (head->streaming) {
        guard.armed = false;
        co_return AnthropicEventReceiver(channel);
    }
    if (!head->response)
        co_return std::unexpected(RurevoError::api("connection error: " + head->response.error()));
    co_return std::unexpected(error_of_response(*head->response));
}

}  // namespace

util::Result<AnthropicClient> AnthropicClient::create(ClientConfig config) {
    try {
        auto state = std::make_shared<State>();
        state->config = std::move(config);
        state->http = std::make_shared<net::HttpClient>();
        return AnthropicClient(std::move(state));
    } catch (const std::exception& error) {
        return util::fail(error.what());
    }
}

util::Result<AnthropicClient> AnthropicClient::from_config(const core::config::Config& engine) {
    auto key = engine.resolve_api_key();
    if (!key)
        return util::fail("No API key found");
    ClientConfig config = ClientConfig::defaults();
    config.api_key = std::move(*key);
    config.api_base = engine.resolve_api_base();
    config.timeout = std::chrono::seconds(engine.resolve_request_timeout_secs(engine.selected_provider_id()));
    return create(std::move(config));
}

const ClientConfig& AnthropicClient::config() const { return state_->config; }

boost::asio::awaitable<ApiResult<net::HttpResponse>> AnthropicClient::send_with_retry(nlohmann::json body,
                                                                                      std::uint32_t max_retries) const {
    return send_with_retry_impl(state_, core::json::compact_text(body), max_retries);
}

boost::asio::awaitable<ApiResult<AnthropicEventReceiver>> AnthropicClient::open_stream(
    CreateMessageRequest request, std::shared_ptr<StreamHandler> handler) const {
    return open_stream_impl(state_, std::move(request), std::move(handler));
}

boost::asio::awaitable<ApiResult<AnthropicEventReceiver>> AnthropicClient::create_message_stream_once(
    CreateMessageRequest request, std::shared_ptr<StreamHandler> handler) const {
    return open_stream_impl(state_, std::move(request), std::move(handler));
}

namespace {

boost::asio::awaitable<ApiResult<CreateMessageResponse>> create_message_impl(std::shared_ptr<const State> state,
                                                                             CreateMessageRequest request) {
    const ClientConfig& config = state->config;
    if (config.codex_account)
        co_return co_await codex_adapter::create_message(config, std::move(request));
    if (config.api_key.empty())
        co_return std::unexpected(RurevoError(RurevoError::Authentication{missing_key_message(request.model, true)}));
    request.stream = false;
    auto response = co_await send_with_retry_impl(state, core::json::compact_text(request.to_json()),
                                                  config.retry.max_retries);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    auto parsed = CreateMessageResponse::parse(utf8_lossy(response->body));
    if (!parsed)
        co_return std::unexpected(RurevoError::json(core::JsonError{std::move(parsed).error()}));
    co_return std::move(*parsed);
}

boost::asio::awaitable<util::Result<std::vector<AvailableModel>>> fetch_models_impl(std::shared_ptr<const State> state) {
    const ClientConfig& config = state->config;
    if (auto refused = transport_refusal(config, config.api_base))
        co_return util::fail(refused->to_string());
    auto request = build_request(config, "GET", config.api_base + "/v1/models", {});
    request.headers.add("anthropic-version", config.api_version);
    request.headers.add("content-type", "application/json");
    add_credential(request, config);
    auto http = state->http;
    auto job = [http, request = std::move(request)](const runtime::CancellationToken& token) {
        return http->send(request, [&token] { return token.is_cancelled(); });
    };
    auto sent = co_await runtime::global().spawn_blocking(std::string("anthropic models"), std::move(job));
    if (!sent)
        co_return util::fail(sent.error());
    if (!sent->ok())
        co_return util::fail(fmt::format("models endpoint returned {}", sent->status));
    auto models = parse_models_response(sent->body);
    if (!models)
        co_return util::fail(models.error());
    co_return std::move(*models);
}

}  // namespace

boost::asio::awaitable<ApiResult<CreateMessageResponse>> AnthropicClient::create_message(
    CreateMessageRequest request) const {
    return create_message_impl(state_, std::move(request));
}

boost::asio::awaitable<util::Result<std::vector<AvailableModel>>> AnthropicClient::fetch_available_models() const {
    return fetch_models_impl(state_);
}

RurevoError AnthropicClient::parse_api_error(std::uint16_t status, std::string_view body,
                                             std::optional<std::chrono::nanoseconds> retry_after) {
    auto parsed = ApiErrorResponse::parse(body);
    if (!parsed)
        return RurevoError::api_status(status, std::string(body), retry_after);
    if (status == 529)
        return RurevoError::api_status(529, "Overloaded: " + parsed->error.message, retry_after);
    if (status == 401)
        return RurevoError::Authentication{std::move(parsed->error.message)};
    return RurevoError::api_status(status, std::move(parsed->error.message), retry_after);
}

}  // namespace radaviz::api
