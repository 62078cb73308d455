#pragma once

#include "radaviz/core/hooks_config.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What a hook command reads on standard input, what it may print back, and how the replies of an
// event's hooks fold into one result.
namespace radaviz::core::hooks {

using config::HookEvent;

enum class SessionStartSource : std::uint8_t { Startup, Resume };
enum class CompactTrigger : std::uint8_t { Manual, Auto };
enum class SessionEndReason : std::uint8_t { PromptInputExit, Other };

std::string_view to_string(SessionStartSource value);
std::string_view to_string(CompactTrigger value);
std::string_view to_string(SessionEndReason value);

struct ToolResponse {
    std::string content;
    bool is_error = false;
};

namespace payload {
struct PreToolUse {
    std::string tool_name;
    nlohmann::json tool_input;
};
struct PostToolUse {
    std::string tool_name;
    nlohmann::json tool_input;
    ToolResponse tool_response;
};
struct UserPromptSubmit {
    std::string prompt;
};
struct Stop {
    bool stop_hook_active = false;
    std::string last_assistant_message;
};
struct SubagentStop {
    bool stop_hook_active = false;
    std::string last_assistant_message;
};
struct SessionStart {
    SessionStartSource source = SessionStartSource::Startup;
};
struct SessionEnd {
    SessionEndReason reason = SessionEndReason::Other;
};
struct Notification {
    std::string message;
};
struct PreCompact {
    CompactTrigger trigger = CompactTrigger::Manual;
    std::string custom_instructions;
};
struct PostModelTurn {
    std::string last_assistant_message;
};
}  // namespace payload

using PayloadKind = std::variant<payload::PreToolUse, payload::PostToolUse, payload::UserPromptSubmit, payload::Stop,
                                 payload::SubagentStop, payload::SessionStart, payload::SessionEnd,
                                 payload::Notification, payload::PreCompact, payload::PostModelTurn>;

// One event occurrence as a hook sees it. The caller sets the event name to the event whose kind
// it fills in.
struct HookPayload {
    std::string session_id;
    std::filesystem::path cwd;
    HookEvent hook_event_name = HookEvent::PreToolUse;
    PayloadKind kind;

    // The text hook matchers are tested against: tool name, session source or end reason, compaction
    // trigger; none for the other events.
    [[nodiscard]] std::optional<std::string> match_subject() const;
    // Compact JSON: the three common keys, then the kind's keys. Fails only for a working directory
    // that is not valid UTF-8.
    [[nodiscard]] rudevezivi::util::Result<std::string> to_json_text() const;
};

// Ordered by strictness: deny wins.
enum class HookDecision : std::uint8_t { Allow, Ask, Deny };
std::string_view to_string(HookDecision decision);

struct HookSpecificOutput {
    std::optional<HookDecision> permission_decision;
    std::optional<std::string> permission_decision_reason;
    std::optional<nlohmann::json> updated_input;
    std::optional<std::string> additional_context;
};

// The JSON object a hook may print.
struct HookOutput {
    std::optional<HookDecision> decision;
    std::optional<std::string> reason;
    std::optional<nlohmann::json> updated_input;
    std::optional<std::string> additional_context;
    std::optional<HookSpecificOutput> hook_specific_output;
};

// Reads a reply strictly: one object, listed keys with their types, no key twice.
[[nodiscard]] rudevezivi::util::Result<HookOutput> parse_hook_output(std::string_view text);

// One hook's contribution.
struct HookVerdict {
    std::optional<std::string> reason;
    std::optional<std::string> additional_context;
    std::optional<nlohmann::json> updated_input;
    std::optional<HookDecision> decision;

    // The nested "hookSpecificOutput" values win over their top-level counterparts.
    static HookVerdict from(HookOutput output);
    bool operator==(const HookVerdict&) const = default;
};

// The folded outcome of all hooks of one event occurrence.
struct HookResult {
    std::optional<std::string> reason;
    std::optional<std::string> additional_context;
    std::optional<nlohmann::json> updated_input;
    std::optional<HookDecision> decision;

    // The strictest decision wins with its reason (equal decisions join reasons); the last
    // updated input wins; non-blank context is appended line by line.
    void absorb(HookVerdict verdict);
    bool operator==(const HookResult&) const = default;
};

// target + "\n" + addition; an absent side leaves the other.
void append_line(std::optional<std::string>& target, std::optional<std::string> addition);

// One command's standard output as a verdict: a JSON reply, or plain text (context for
// UserPromptSubmit and SessionStart, ignored elsewhere). Never fails.
[[nodiscard]] HookVerdict parse_stdout(HookEvent event, std::string_view command, std::string_view stdout_text);

}  // namespace radaviz::core::hooks
