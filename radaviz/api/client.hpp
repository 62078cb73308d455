#pragma once

#include "net/http_client.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/api/streaming.hpp"
#include "radaviz/api/types.hpp"
#include "radaviz/core/error.hpp"
#include "runtime/channel.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::core::config {
struct Config;
}

// The HTTP client of the Anthropic Messages API (and of services speaking the same format).
namespace radaviz::api {

template <class T>
using ApiResult = std::expected<T, core::RurevoError>;

inline constexpr std::size_t ANTHROPIC_EVENT_CHANNEL_CAPACITY = 256;
inline constexpr std::string_view default_anthropic_betas =
    "interleaved-thinking-2025-05-14,token-efficient-tools-2025-02-19,files-api-2025-04-14,effort-2025-11-24";
inline constexpr std::string_view oauth_beta = "oauth-2025-04-20";

// The process-wide request time-out in seconds (600 until the configuration sets it). Read when a
// default ClientConfig is made, so clients built earlier keep theirs.
std::uint64_t request_timeout_secs();
void set_request_timeout_secs(std::uint64_t seconds);

// The settings of one client.
struct ClientConfig {
    std::string api_key;
    std::string api_base;  // "/v1/messages" is appended unchanged
    std::string api_version = "2023-06-01";
    std::string betas = std::string(default_anthropic_betas);
    RetryConfig retry;
    std::chrono::nanoseconds timeout{std::chrono::seconds(600)};
    bool use_bearer_auth = false;  // the key is a subscription sign-in token
    bool codex_account = false;    // the client stands for a ChatGPT/Codex account

    // The defaults, with the current process-wide time-out.
    static ClientConfig defaults();
};

// The receiving end of a stream's events. Dropping it stops the stream's reading task.
class AnthropicEventReceiver {
public:
    explicit AnthropicEventReceiver(rudevezivi::runtime::Channel<AnthropicStreamEvent> channel)
        : channel_(std::move(channel)) {}
    AnthropicEventReceiver(AnthropicEventReceiver&& other) noexcept : channel_(std::move(other.channel_)) {
        other.channel_.reset();
    }
    AnthropicEventReceiver& operator=(AnthropicEventReceiver&& other) noexcept;
    AnthropicEventReceiver(const AnthropicEventReceiver&) = delete;
    AnthropicEventReceiver& operator=(const AnthropicEventReceiver&) = delete;
    ~AnthropicEventReceiver();

    // The next event; nothing once the stream has ended and every event was taken.
    boost::asio::awaitable<std::optional<AnthropicStreamEvent>> recv();
    // For blocking code (tests, benchmarks).
    std::optional<AnthropicStreamEvent> blocking_recv();
    void close();

private:
    std::optional<rudevezivi::runtime::Channel<AnthropicStreamEvent>> channel_;
};

class AnthropicClient {
public:
    // Fails only when the HTTP client cannot be built.
    [[nodiscard]] static rudevezivi::util::Result<AnthropicClient> create(ClientConfig config);
    // Key and base URL of the configuration's selected provider; "No API key found" without a key.
    [[nodiscard]] static rudevezivi::util::Result<AnthropicClient> from_config(const core::config::Config& config);

    const ClientConfig& config() const;
    // A copy sharing the HTTP client and its connection pool.
    AnthropicClient clone() const { return *this; }

    // POSTs `body` to /v1/messages, retrying what the retry policy finds transient. The response of
    // the first 2xx attempt, body buffered.
    boost::asio::awaitable<ApiResult<rudevezivi::net::HttpResponse>> send_with_retry(nlohmann::json body,
                                                                                     std::uint32_t max_retries) const;
    // One streamed attempt; on success the events arrive through the receiver as the body is read.
    boost::asio::awaitable<ApiResult<AnthropicEventReceiver>> open_stream(CreateMessageRequest request,
                                                                          std::shared_ptr<StreamHandler> handler) const;
    // The query loop's entry: the credential checks (Codex account first, then a missing key), then
    // one streamed attempt. Retries belong to the caller.
    boost::asio::awaitable<ApiResult<AnthropicEventReceiver>> create_message_stream_once(
        CreateMessageRequest request, std::shared_ptr<StreamHandler> handler) const;
    // The whole answer of a non-streamed request, with the configured retries.
    boost::asio::awaitable<ApiResult<CreateMessageResponse>> create_message(CreateMessageRequest request) const;
    // GET /v1/models; the error is a short reason text.
    boost::asio::awaitable<rudevezivi::util::Result<std::vector<AvailableModel>>> fetch_available_models() const;

    static core::RurevoError parse_api_error(std::uint16_t status, std::string_view body,
                                             std::optional<std::chrono::nanoseconds> retry_after);
    static std::optional<AnthropicStreamEvent> frame_to_event(const SseFrame& frame) { return api::frame_to_event(frame); }

    struct State;

private:
    explicit AnthropicClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// "No API key for the selected model. " and the hint for the model's family. The non-streamed
// request names GROQ_API_KEY in its Llama hint.
std::string missing_key_message(std::string_view model, bool non_streaming);

// Refuses to send a credential over plain HTTP to a host other than loopback.
std::optional<std::string> insecure_base_reason(std::string_view url);

}  // namespace radaviz::api
