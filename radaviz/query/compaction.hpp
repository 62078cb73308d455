#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/api/provider.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/core/error.hpp"
#include "radaviz/core/message.hpp"
#include "radaviz/query/provider_route.hpp"
#include "radaviz/query/query.hpp"
#include "runtime/cancellation.hpp"
#include "radaviz/tools/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

// Summary compaction: the older part of a conversation replaced by one model-written summary
// message, with a recent tail kept verbatim.
namespace radaviz::query::compact {

enum class CompactionTrigger : std::uint8_t { Threshold, Overflow, Manual };
[[nodiscard]] std::string_view trigger_name(CompactionTrigger trigger);

// The account of one compaction.
struct CompactionFacts {
    std::string at;  // RFC 3339 UTC
    CompactionTrigger trigger = CompactionTrigger::Overflow;
    std::string summary_uuid;
    std::uint64_t messages_before = 0;
    std::uint64_t messages_after = 0;
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
    bool summarised = false;
    std::vector<core::Message> replaced;

    // The journal form: keys in this order, "replaced" left out when empty.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
    // Reads the journal form back: unknown keys ignored, a missing required key is an error, `at`
    // converted to UTC.
    [[nodiscard]] static std::expected<CompactionFacts, std::string> from_json(const nlohmann::json& value);
};

// An instant as RFC 3339 UTC text: fractional seconds only when not zero, in 3, 6 or 9 digits.
[[nodiscard]] std::string format_instant(std::chrono::system_clock::time_point at);

// The files the file tools read and changed, each set sorted and without duplicates.
struct FileOps {
    std::set<std::string> read;
    std::set<std::string> written;
    std::set<std::string> edited;

    [[nodiscard]] bool empty() const { return read.empty() && written.empty() && edited.empty(); }
    void merge(const FileOps& other);
    // Modified (edited or written) and read-only paths, sorted.
    [[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> computed_lists() const;
};

[[nodiscard]] FileOps extract_file_operations(const std::vector<core::Message>& messages);
// "\n\nFiles touched:" with its "Modified:" and "Read:" lines; empty when there is nothing to list.
[[nodiscard]] std::string format_files_touched(const FileOps& ops);
[[nodiscard]] std::string format_manifest_line(const std::vector<std::string>& paths);
[[nodiscard]] FileOps parse_files_touched(std::string_view text);
[[nodiscard]] std::vector<std::string> split_manifest_line(std::string_view text);

struct Compaction {
    std::vector<core::Message> messages;
    CompactionFacts record;
};

inline constexpr std::string_view summariser_system_prompt =
    "You are a helpful assistant that creates concise yet thorough conversation summaries. Preserve all technical "
    "details, file names, code snippets, and decisions that would be important for continuing the work. Follow the "
    "structured format exactly.";

// The instructions of a summary request, fresh or updating `previous`.
[[nodiscard]] std::string get_compact_prompt(const std::optional<std::string>& custom_instructions,
                                             const std::optional<std::string>& previous);
// Instructions, earlier summary and transcript of `messages`.
[[nodiscard]] std::string summary_prompt(const std::vector<core::Message>& messages,
                                         const std::optional<std::string>& previous,
                                         const std::optional<std::string>& custom_instructions);
[[nodiscard]] std::string format_compact_summary(std::string_view answer);
[[nodiscard]] std::expected<std::string, core::RurevoError> validate_summary(std::string_view answer,
                                                                            std::optional<api::StopReason> stop,
                                                                            std::uint64_t original_estimate);
[[nodiscard]] std::optional<std::string> extract_previous_summary(const std::vector<core::Message>& messages);
[[nodiscard]] std::string summarised_notice(std::string_view summary, const std::vector<core::Message>& summarised);
[[nodiscard]] core::Message summary_message(std::string notice, const std::vector<core::Message>& summarised,
                                            std::size_t recent_user_budget);

struct SummaryAnswer {
    std::string text;
    std::optional<api::StopReason> stop_reason;
};

boost::asio::awaitable<std::expected<SummaryAnswer, core::RurevoError>> request_summary(
    const api::LlmProvider& provider, std::string model, std::string system, std::string prompt,
    api::RetryConfig retry, std::uint32_t max_tokens);
boost::asio::awaitable<std::expected<std::string, core::RurevoError>> generate_summary(
    const api::LlmProvider& provider, std::string model, const std::vector<core::Message>& messages,
    api::RetryConfig retry, std::optional<std::string> custom_instructions, std::uint32_t max_tokens);

// Nothing when the whole conversation fits the kept tail.
boost::asio::awaitable<std::expected<std::optional<Compaction>, core::RurevoError>> compact_conversation_for_window(
    std::optional<std::string> custom_instructions, const api::LlmProvider& provider, std::string model,
    const std::vector<core::Message>& messages, std::uint64_t window, api::RetryConfig retry,
    std::uint32_t max_summary_tokens, CompactionTrigger trigger);

// The circuit breaker of automatic compaction, one per run.
struct AutoCompactState {
    std::uint32_t compaction_count = 0;
    std::uint32_t failures = 0;
    bool disabled = false;

    // Opens the breaker at the third failure in a row.
    void on_failure();
};

// What a compaction without a journal record yields: the new list and the tokens it freed.
struct CompactResult {
    std::vector<core::Message> messages;
    std::uint64_t tokens_freed = 0;
};

// The whole conversation condensed into an ultra-short summary and the newest user message.
boost::asio::awaitable<std::expected<CompactResult, core::RurevoError>> context_collapse(
    std::vector<core::Message> messages, const api::LlmProvider& provider, std::string model);
// The part before a recent tail of 16,000 tokens summarised; images removed.
boost::asio::awaitable<std::expected<CompactResult, core::RurevoError>> reactive_compact(
    std::vector<core::Message> messages, const api::LlmProvider& provider, std::string model,
    rudevezivi::runtime::CancellationToken cancel);

}  // namespace radaviz::query::compact

// The loop's reaction to a context-window error, and installing a compaction into a run.
namespace radaviz::query::compaction {

[[nodiscard]] bool rurevo_error_is_overflow(const core::RurevoError& error);
[[nodiscard]] bool provider_error_is_overflow(const api::ProviderError& error);
// A provider writing summaries through the same endpoint and credential as `client`.
[[nodiscard]] std::shared_ptr<const api::LlmProvider> anthropic_summariser(const api::AnthropicClient& client);

// Shrinks the conversation before a request when its estimate reached the threshold; true when
// `messages` was replaced. Failures leave it as it was.
boost::asio::awaitable<bool> compact_before_request(std::vector<core::Message>& messages,
                                                    const api::AnthropicClient& client, std::string model,
                                                    const route::ProviderRoute* route, std::uint64_t estimated_tokens,
                                                    std::uint64_t window, std::optional<EventSender> tx,
                                                    api::RetryConfig retry, compact::AutoCompactState& state,
                                                    rudevezivi::runtime::CancellationToken cancel,
                                                    const radaviz::tools::ToolContext& ctx, std::uint32_t max_tokens);

// Replaces `messages` with the compaction's and reports it to the host.
void apply_compaction(std::vector<core::Message>& messages, compact::Compaction compaction,
                      const std::optional<EventSender>& tx);

// PreCompact hooks, then a summary compaction of `messages`; true when it was replaced and the
// request should go out again.
boost::asio::awaitable<bool> compact_after_overflow(std::vector<core::Message>& messages,
                                                    const api::LlmProvider& summariser, std::string model,
                                                    api::RetryConfig retry, const radaviz::tools::ToolContext& ctx,
                                                    std::uint64_t window, std::optional<EventSender> tx,
                                                    std::uint32_t max_tokens);

}  // namespace radaviz::query::compaction
