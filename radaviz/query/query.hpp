#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/api/model_registry.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/api/streaming.hpp"
#include "radaviz/core/config.hpp"
#include "radaviz/core/cost.hpp"
#include "radaviz/core/effort.hpp"
#include "radaviz/core/error.hpp"
#include "radaviz/core/message.hpp"
#include "radaviz/core/prompt_style.hpp"
#include "radaviz/core/system_prompt.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/tool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// One agent run: model turns with their tool calls until the model ends, a limit is reached, the run
// fails or it is cancelled. Hosts call run_query_loop and read its events and outcome; nothing else
// of this package is theirs to call.
namespace radaviz::query {

namespace rt = rudevezivi::runtime;

enum class ContinuationMode : std::uint8_t { Stop, Goal };

// The settings of one run. Hosts build it with from_config and adjust a few fields; the loop only
// reads it (each turn works on its own copy).
struct QueryConfig {
    std::string model;
    std::uint32_t max_tokens = 32000;
    std::uint32_t max_turns = 100;
    std::optional<std::uint32_t> max_turns_override;
    bool degradation_summary = true;
    std::optional<std::string> custom_system_prompt;
    std::optional<std::string> append_system_prompt;
    std::optional<std::string> extra_instructions;
    std::string memory_content;
    core::OutputStyle output_style;
    std::optional<std::string> output_style_prompt;
    std::optional<std::string> working_directory;
    std::vector<core::system_prompt::SkillListing> skills;
    std::vector<core::rurevomd::InstructionFile> instruction_files;
    std::optional<std::uint32_t> thinking_budget;
    std::optional<float> temperature;
    std::size_t tool_result_budget = 64000;
    std::optional<core::EffortLevel> effort;
    std::optional<double> max_budget_usd;
    std::optional<std::string> fallback_model;
    std::optional<core::config::AgentDefinition> agent_definition;
    std::optional<core::config::ManagedAgentConfig> managed_agents;
    std::optional<std::vector<std::string>> tool_names;
    std::optional<core::PermissionMode> permission_mode;
    std::vector<std::string> workspace_roots;
    ContinuationMode continuation_mode = ContinuationMode::Stop;
    api::RetryConfig retry;
    bool auto_compact = true;
    bool is_subagent = false;
    std::optional<std::string> sandbox_state;

    // Switches for what arrives with later work; every host leaves them off until then. Turned on
    // before that work exists, a run ends with an error at its first turn instead of guessing.
    bool provider_route = false;       // turns for other providers go through a provider object
    // What the provider route works with: the providers by id, and the model catalog that places bare
    // model names and gives context windows (none: the built-in catalog with the cache file).
    std::shared_ptr<const api::ProviderRegistry> provider_registry;
    std::shared_ptr<const api::ModelRegistry> model_registry;
    bool recover_failures = false;     // retries, fallback model and compaction after a failed request
    bool durable_session = false;      // journal, snapshots, goals and steering persistence

    [[nodiscard]] static QueryConfig from_config(const core::config::Config& config);
    [[nodiscard]] QueryConfig clone() const { return *this; }
};

// The effort of the coming turn: ultracode when the newest user message asks for it, else `configured`.
[[nodiscard]] std::optional<core::EffortLevel> effective_effort_for_turn(std::optional<core::EffortLevel> configured,
                                                                        const std::vector<core::Message>& messages);
// The output style of the coming turn: an inline persona in the newest user message wins.
[[nodiscard]] std::pair<core::OutputStyle, std::optional<std::string>> effective_output_style_for_turn(
    const QueryConfig& config, const std::vector<core::Message>& messages);
// The memory section of the system prompt for `config`; empty when memory is off or has no index.
[[nodiscard]] std::string memory_content_for_config(const core::config::Config& config);

// A compaction applied to the conversation, as journalled.
struct CompactionRecord {
    nlohmann::json record;
    bool operator==(const CompactionRecord&) const = default;
};

// One progress event of a run, in the order the run sends them.
struct QueryEvent {
    struct Stream {
        api::AnthropicStreamEvent event;
    };
    struct ToolStart {
        std::string tool_name;
        std::string tool_id;
        std::string input_json;
    };
    struct ToolEnd {
        std::string tool_name;
        std::string tool_id;
        std::string result;
        bool is_error = false;
    };
    struct TurnComplete {
        std::uint32_t turn = 0;
        std::string stop_reason;
        std::optional<core::UsageInfo> usage;
    };
    struct Status {
        std::string text;
    };
    struct TokenWarning {
        std::uint8_t level = 0;
        double fraction_used = 0;
    };
    struct UpstreamRetry {
        std::uint32_t attempt = 0;
        std::uint32_t max_retries = 0;
        std::uint64_t delay_ms = 0;
        std::string reason;
    };
    struct Compaction {
        CompactionRecord record;
    };
    struct RateLimits {
        std::optional<float> primary_used_percent;
        std::optional<float> secondary_used_percent;
    };
    struct SteeringInjected {
        std::vector<std::string> messages;
    };
    struct MessageAppended {
        core::Message message;
    };
    struct MaxTurnsReached {
        std::uint32_t max_turns = 0;
    };
    using Value = std::variant<Stream, ToolStart, ToolEnd, TurnComplete, Status, TokenWarning, UpstreamRetry,
                               Compaction, RateLimits, SteeringInjected, MessageAppended, MaxTurnsReached>;
    Value value;

    template <class K>
    [[nodiscard]] bool is() const { return std::holds_alternative<K>(value); }
    template <class K>
    [[nodiscard]] const K* as() const { return std::get_if<K>(&value); }
};

// The sending end of a run's event channel (unbounded: sends never wait).
using EventSender = rt::Channel<QueryEvent>;

// The single result of a run.
struct QueryOutcome {
    struct EndTurn {
        core::Message message;
        core::UsageInfo usage;
    };
    struct MaxTokens {
        core::Message partial_message;
        core::UsageInfo usage;
    };
    struct Cancelled {};
    struct Error {
        core::RurevoError error;
    };
    struct BudgetExceeded {
        double cost_usd = 0;
        double limit_usd = 0;
    };
    using Value = std::variant<EndTurn, MaxTokens, Cancelled, Error, BudgetExceeded>;
    Value value;

    template <class K>
    [[nodiscard]] bool is() const { return std::holds_alternative<K>(value); }
    template <class K>
    [[nodiscard]] const K* as() const { return std::get_if<K>(&value); }
};

// Forwards every event of a direct Anthropic stream into the run's event channel.
class ChannelStreamHandler final : public api::StreamHandler {
public:
    explicit ChannelStreamHandler(EventSender sender) : sender_(std::move(sender)) {}
    void on_event(const api::AnthropicStreamEvent& event) override;

private:
    EventSender sender_;
};

// Runs the agent until the model ends its turn or the run ends otherwise. `client`, `messages`,
// `tools`, `tool_ctx`, `config` and `pending_messages` are borrowed and must outlive the awaited run;
// `messages` holds the conversation as the run left it. Every failure is an Error outcome, every
// cancellation a Cancelled one.
boost::asio::awaitable<QueryOutcome> run_query_loop(const api::AnthropicClient& client,
                                                    std::vector<core::Message>& messages,
                                                    const radaviz::tools::ToolList& tools,
                                                    const radaviz::tools::ToolContext& tool_ctx,
                                                    const QueryConfig& config,
                                                    std::shared_ptr<core::CostTracker> cost_tracker,
                                                    std::optional<EventSender> event_tx, rt::CancellationToken cancel,
                                                    std::vector<std::string>* pending_messages = nullptr);

// Journals the conversation after a step; without a durable session there is nothing to write.
void persist_step(const QueryConfig& config, const std::vector<core::Message>& messages);

// Answers every tool call of `assistant` with "Blocked by PostModelTurn hook: <reason>" without
// running anything, and appends one user message of these results (none without tool calls).
void reject_model_turn_tools(const core::Message& assistant, std::string_view reason,
                             std::vector<core::Message>& messages, const QueryConfig& config,
                             const std::optional<EventSender>& event_tx);

// Fixed texts of the loop.
inline constexpr std::string_view summary_instruction =
    "You have reached the maximum number of steps for this run, so tools are now disabled \xE2\x80\x94 do not "
    "attempt to call any tools. In plain text, briefly summarize what you accomplished, what remains unfinished, "
    "and exactly where you stopped, so the work can be resumed later.";
inline constexpr std::string_view max_tokens_continuation =
    "Output token limit hit. Resume directly \xE2\x80\x94 no apology, no recap of what you were doing. Pick up "
    "mid-thought if that is where the cut happened. Break remaining work into smaller pieces.";
inline constexpr std::uint32_t max_tokens_recovery_limit = 3;
inline constexpr std::string_view default_hook_reason = "blocked by hook";

}  // namespace radaviz::query
