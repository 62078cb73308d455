#pragma once

#include "radaviz/api/provider.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

// The OpenAI Responses API format shared by the Copilot and ChatGPT/Codex providers.
namespace radaviz::api::responses {

// The "input" items of a request: the system prompt, messages, function calls and their outputs, and
// the reasoning items that `origin` itself produced (others are never sent back).
std::vector<nlohmann::json> to_input(const ProviderRequest& request, core::ResponsesReasoningProvider origin);

// Lays provider options over a Responses body: "reasoningEffort"/"reasoningSummary" become "reasoning",
// "textVerbosity" becomes "text", "include" is kept, "thinking_budget" is dropped, anything else is
// copied under its own name.
void apply_provider_options(nlohmann::json& body, const nlohmann::json& options);

// {"type":"function","name","description","parameters","strict":false} per tool, in order.
nlohmann::json function_tools(const std::vector<ToolDefinition>& tools);

// A complete Responses answer; `missing_output` is the message when "output" is not an array.
ProviderResult<ProviderResponse> parse_answer(const nlohmann::json& answer, const ProviderId& provider,
                                              core::ResponsesReasoningProvider origin, std::string_view missing_output);

// A complete answer replayed as stream events: message start, per block start / one delta / stop,
// message delta, message stop.
class SyntheticStream final : public ProviderEventStream {
public:
    explicit SyntheticStream(ProviderResponse response);
    boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override;
    static std::vector<StreamEvent> events_of(const ProviderResponse& response);

private:
    std::vector<StreamEvent> events_;
    std::size_t next_ = 0;
};

}  // namespace radaviz::api::responses
