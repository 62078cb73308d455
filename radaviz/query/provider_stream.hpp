#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/query/query.hpp"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The provider path of a turn: a provider's event stream read into the turn's assistant message.
namespace radaviz::query::provider_stream {

// The status verbs shown while a provider answers.
extern const std::array<std::string_view, 205> spinner_verbs;
// "✳ <verb>…" for a provider and model.
[[nodiscard]] std::string dispatch_status(std::string_view provider_id, std::string_view model);

struct Response {
    enum class Kind : std::uint8_t { Completed, Cancelled, Failed };
    Kind kind = Kind::Completed;
    std::optional<core::RurevoError> error;  // Failed: the run's error
    core::Message message;                   // Completed: uuid is the response id
    core::UsageInfo usage;
    std::string stop_reason = "end_turn";
    std::string answer_text;
    std::string thinking_text;
    std::map<std::string, std::string> invalid_tool_inputs;
};

// Opens the provider's stream and reads it to its end, forwarding Anthropic-shaped events and
// rate-limit reports to `tx`. No item for `idle` ends the reading as stalled.
boost::asio::awaitable<Response> read_response(const api::LlmProvider& provider, std::string provider_id,
                                               std::string model, api::ProviderRequest request,
                                               std::optional<EventSender> tx, rt::CancellationToken cancel,
                                               std::chrono::seconds idle);

}  // namespace radaviz::query::provider_stream
