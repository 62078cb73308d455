#pragma once

#include "radaviz/core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The smaller records of the engine settings: command templates, bang commands, agents and
// managed agents, formatters, status line, completion wake-ups, skills, sandbox settings,
// permission rules and language servers. Each has a reader over the JSON tree (keyed or
// positional form) and a writer with its keys in declaration order.
namespace radaviz::core::config {

struct CommandTemplate {
    std::string template_text;  // "template"
    std::optional<std::string> description;
    std::optional<std::string> agent;
    std::optional<std::string> model;
    bool operator==(const CommandTemplate&) const = default;
};

struct BangCommandsConfig {
    bool enabled = false;
    bool show_in_transcript = true;  // "showInTranscript"
    bool operator==(const BangCommandsConfig&) const = default;
};

std::string default_agent_access();

// A named sub-agent; its name is its key in the "agents" map.
struct AgentDefinition {
    std::optional<std::string> description;
    std::optional<std::string> model;
    std::optional<double> temperature;
    std::optional<std::string> prompt;
    std::string access = default_agent_access();  // free text, not checked
    bool visible = true;
    std::optional<std::uint32_t> max_turns;
    std::optional<std::string> color;
    bool operator==(const AgentDefinition&) const = default;
};

// How the money budget of managed mode is divided between manager and executors.
struct BudgetSplitPolicy {
    struct SharedPool {
        bool operator==(const SharedPool&) const = default;
    };
    struct Percentage {
        std::uint8_t manager_pct = 0;
        bool operator==(const Percentage&) const = default;
    };
    struct FixedCaps {
        double manager_usd = 0;
        double executor_usd = 0;
        bool operator==(const FixedCaps&) const = default;
    };
    std::variant<SharedPool, Percentage, FixedCaps> value;
    bool operator==(const BudgetSplitPolicy&) const = default;
};

struct ManagedAgentConfig {
    bool enabled = false;
    std::string manager_model;
    std::string executor_model;
    std::uint32_t executor_max_turns = 10;
    std::uint32_t max_concurrent_executors = 4;
    BudgetSplitPolicy budget_split;
    std::optional<double> total_budget_usd;
    std::optional<std::string> preset_name;
    bool executor_isolation = false;
    bool operator==(const ManagedAgentConfig&) const = default;
};

struct FormatterConfig {
    std::vector<std::string> command;     // program and arguments; "$FILE" / "{file}" placeholders
    std::vector<std::string> extensions;  // with the leading dot
    bool disabled = false;
    bool operator==(const FormatterConfig&) const = default;
};

struct StatusLineConfig {
    std::string command;
    std::optional<std::uint64_t> poll_interval_ms;
    std::optional<std::uint16_t> padding;
    std::optional<std::uint16_t> max_lines;
    bool operator==(const StatusLineConfig&) const = default;
};

struct CompletionWakeups {
    std::optional<bool> subagents;
    std::optional<bool> shell;
    bool operator==(const CompletionWakeups&) const = default;
};

struct SkillsConfig {
    std::vector<std::string> paths;
    std::vector<std::string> urls;
    bool skip_project_skills = false;  // set by code only, never in JSON
    bool operator==(const SkillsConfig&) const = default;
};

enum class SandboxMode : std::uint8_t { Off, WorkspaceWrite, ReadOnly };

struct SandboxSettings {
    SandboxMode mode = SandboxMode::WorkspaceWrite;
    bool network = false;
    std::vector<std::string> unsandboxed_prefixes;
    bool operator==(const SandboxSettings&) const = default;
};

enum class PermissionAction : std::uint8_t { Allow, Deny };

struct SerializedPermissionRule {
    std::optional<std::string> tool_name;
    std::optional<std::string> path_pattern;
    PermissionAction action = PermissionAction::Allow;
    bool operator==(const SerializedPermissionRule&) const = default;
};

// One configured language server.
struct LspServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> file_patterns;
    std::optional<nlohmann::json> initialization_options;
    std::map<std::string, std::string> extension_to_language;
    std::map<std::string, std::string> env;
    bool operator==(const LspServerConfig&) const = default;
};

json::Read<CommandTemplate> read_command_template(const json::Node& node);
json::Read<std::map<std::string, CommandTemplate>> read_command_map(const json::Node& node);
json::Read<BangCommandsConfig> read_bang_commands(const json::Node& node);
json::Read<AgentDefinition> read_agent_definition(const json::Node& node);
json::Read<std::map<std::string, AgentDefinition>> read_agent_map(const json::Node& node);
json::Read<BudgetSplitPolicy> read_budget_split(const json::Node& node);
json::Read<ManagedAgentConfig> read_managed_agents(const json::Node& node);
json::Read<FormatterConfig> read_formatter(const json::Node& node);
json::Read<std::map<std::string, FormatterConfig>> read_formatter_map(const json::Node& node);
json::Read<StatusLineConfig> read_status_line(const json::Node& node);
json::Read<CompletionWakeups> read_completion_wakeups(const json::Node& node);
json::Read<SkillsConfig> read_skills(const json::Node& node);
json::Read<SandboxSettings> read_sandbox_settings(const json::Node& node);
json::Read<SerializedPermissionRule> read_permission_rule(const json::Node& node);
json::Read<std::vector<SerializedPermissionRule>> read_permission_rules(const json::Node& node);
json::Read<LspServerConfig> read_lsp_server(const json::Node& node);
json::Read<std::vector<LspServerConfig>> read_lsp_servers(const json::Node& node);

nlohmann::ordered_json to_json(const CommandTemplate& value);
nlohmann::ordered_json to_json(const BangCommandsConfig& value);
nlohmann::ordered_json to_json(const AgentDefinition& value);
nlohmann::ordered_json to_json(const BudgetSplitPolicy& value);
nlohmann::ordered_json to_json(const ManagedAgentConfig& value);
nlohmann::ordered_json to_json(const FormatterConfig& value);
nlohmann::ordered_json to_json(const StatusLineConfig& value);
nlohmann::ordered_json to_json(const CompletionWakeups& value);
nlohmann::ordered_json to_json(const SkillsConfig& value);
nlohmann::ordered_json to_json(const SandboxSettings& value);
nlohmann::ordered_json to_json(const SerializedPermissionRule& value);
nlohmann::ordered_json to_json(const LspServerConfig& value);

std::string_view to_string(SandboxMode mode);

}  // namespace radaviz::core::config
