#pragma once

#include "radaviz/core/config.hpp"
#include "radaviz/core/config_sections.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The vocabulary of tool-call permissions: the question a call puts, the rules that answer it and
// the decision a check returns.
namespace radaviz::core {

using config::PermissionAction;
using config::PermissionMode;
using config::SerializedPermissionRule;

// Where a rule came from; kept in memory only.
enum class PermissionScope : std::uint8_t { Session, Persistent, Project, Configured };

struct PermissionRule {
    std::optional<std::string> tool_name;     // none: every tool; "mcp__<server>" covers the server's tools
    std::optional<std::string> path_pattern;  // glob over the target; a command pattern for Bash
    PermissionAction action = PermissionAction::Allow;
    PermissionScope scope = PermissionScope::Session;

    // Whether the rule applies to a call of `tool_name` on `path` (glob match of the whole path).
    [[nodiscard]] bool matches(std::string_view call_tool_name, std::optional<std::string_view> path) const;

    [[nodiscard]] SerializedPermissionRule to_serialized() const;
    static PermissionRule from_serialized(const SerializedPermissionRule& rule, PermissionScope scope);
    bool operator==(const PermissionRule&) const = default;
};

struct PermissionRequest {
    std::string tool_name;
    std::string description;
    std::vector<std::filesystem::path> allowed_roots;
    std::optional<std::string> details;
    std::optional<std::string> path;  // file path, URL, or the whole shell command line
    std::optional<std::string> working_dir;
    bool read_only = false;
};

struct PermissionDecision {
    struct Allow {
        bool operator==(const Allow&) const = default;
    };
    struct AllowPermanently {
        bool operator==(const AllowPermanently&) const = default;
    };
    struct Deny {
        bool operator==(const Deny&) const = default;
    };
    struct DenyPermanently {
        bool operator==(const DenyPermanently&) const = default;
    };
    struct DenyWithFeedback {
        std::string feedback;
        bool operator==(const DenyWithFeedback&) const = default;
    };
    struct Ask {
        std::string reason;
        bool operator==(const Ask&) const = default;
    };
    std::variant<Allow, AllowPermanently, Deny, DenyPermanently, DenyWithFeedback, Ask> value;

    static PermissionDecision allow() { return {Allow{}}; }
    static PermissionDecision deny() { return {Deny{}}; }
    static PermissionDecision ask(std::string reason) { return {Ask{std::move(reason)}}; }
    [[nodiscard]] bool is_allowed() const {
        return std::holds_alternative<Allow>(value) || std::holds_alternative<AllowPermanently>(value);
    }
    [[nodiscard]] bool is_ask() const { return std::holds_alternative<Ask>(value); }
    bool operator==(const PermissionDecision&) const = default;
};

// The persisted rules of the engine settings ("permissionRules", then "allowedBashPrefixes" as
// "<prefix> *" allow rules for Bash), all with scope Persistent. Legacy "cmd*" shell rules are read
// as "cmd *" (logged once with their count).
[[nodiscard]] std::vector<PermissionRule> global_rules(const config::Settings& settings);
[[nodiscard]] std::vector<PermissionRule> global_rules(std::span<const SerializedPermissionRule> permission_rules,
                                                       std::span<const std::string> allowed_bash_prefixes);

// "git*" for Bash becomes "git *"; none when the rule is no legacy shell rule.
[[nodiscard]] std::optional<std::string> legacy_shell_pattern(const PermissionRule& rule);

// Whether the rule's tool name "mcp__<server>" or "mcp__<server>__*" covers `call_tool_name`.
[[nodiscard]] bool mcp_server_rule_matches(std::string_view rule_tool_name, std::string_view call_tool_name);

// Whole-text glob match: "*" crosses "/", "?" one character, "[a-z]"/"[!x]" classes, "**" as a whole
// component spans components. None when the pattern is invalid.
[[nodiscard]] std::optional<bool> glob_matches(std::string_view pattern, std::string_view text);

}  // namespace radaviz::core
