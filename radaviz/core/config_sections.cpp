#include "radaviz/core/config_sections.hpp"

#include "radaviz/core/provider_config.hpp"
#include "radaviz/core/record_json.hpp"

namespace radaviz::core::config {
namespace {

Read<SandboxMode> read_sandbox_mode(const Node& node) {
    static constexpr std::string_view names[] = {"off", "workspace-write", "read-only"};
    return json::read_unit_variant<SandboxMode>(node, names, json::VariantForm::NameOrUnitObject);
}

Read<PermissionAction> read_permission_action(const Node& node) {
    static constexpr std::string_view names[] = {"Allow", "Deny"};
    return json::read_unit_variant<PermissionAction>(node, names, json::VariantForm::NameOrUnitObject);
}

// The members of one budget-split kind, read from the entries other than the tag.
template <class Kind, std::size_t N>
Read<BudgetSplitPolicy> read_split_kind(const Node& node, const Field<Kind> (&fields)[N], std::string_view name) {
    Kind kind{};
    if (auto done = json::read_tagged_members<Kind>(node, kind, fields, {name, N}); !done)
        return std::unexpected(std::move(done).error());
    return BudgetSplitPolicy{kind};
}

}  // namespace

std::string default_agent_access() {
    return "full";
}

std::string_view to_string(SandboxMode mode) {
    switch (mode) {
    case SandboxMode::Off: return "off";
    case SandboxMode::WorkspaceWrite: return "workspace-write";
    case SandboxMode::ReadOnly: return "read-only";
    }
    return "workspace-write";
}

Read<CommandTemplate> read_command_template(const Node& node) {
    using C = CommandTemplate;
    static constexpr Field<C> fields[] = {
        {"template", "", true, &assign<&C::template_text, C, json::read_string>},
        {"description", "", false, &assign_optional<&C::description, C, json::read_string>},
        {"agent", "", false, &assign_optional<&C::agent, C, json::read_string>},
        {"model", "", false, &assign_optional<&C::model, C, json::read_string>},
    };
    return json::read_record_as<C>(node, fields, {"struct CommandTemplate", 4});
}

Read<std::map<std::string, CommandTemplate>> read_command_map(const Node& node) {
    return json::read_map<CommandTemplate>(node, read_command_template);
}

Read<BangCommandsConfig> read_bang_commands(const Node& node) {
    using B = BangCommandsConfig;
    static constexpr Field<B> fields[] = {
        {"enabled", "", false, &assign<&B::enabled, B, json::read_bool>},
        {"showInTranscript", "", false, &assign<&B::show_in_transcript, B, json::read_bool>},
    };
    return json::read_record_as<B>(node, fields, {"struct BangCommandsConfig", 0});
}

Read<AgentDefinition> read_agent_definition(const Node& node) {
    using A = AgentDefinition;
    static constexpr Field<A> fields[] = {
        {"description", "", false, &assign_optional<&A::description, A, json::read_string>},
        {"model", "", false, &assign_optional<&A::model, A, json::read_string>},
        {"temperature", "", false, &assign_optional<&A::temperature, A, json::read_f64>},
        {"prompt", "", false, &assign_optional<&A::prompt, A, json::read_string>},
        {"access", "", false, &assign<&A::access, A, json::read_string>},
        {"visible", "", false, &assign<&A::visible, A, json::read_bool>},
        {"max_turns", "", false, &assign_optional<&A::max_turns, A, json::read_u32>},
        {"color", "", false, &assign_optional<&A::color, A, json::read_string>},
    };
    return json::read_record_as<A>(node, fields, {"struct AgentDefinition", 0});
}

Read<std::map<std::string, AgentDefinition>> read_agent_map(const Node& node) {
    return json::read_map<AgentDefinition>(node, read_agent_definition);
}

Read<BudgetSplitPolicy> read_budget_split(const Node& node) {
    static constexpr std::string_view tags[] = {"shared_pool", "percentage", "fixed_caps"};
    auto tag = json::find_type_tag(node, "internally tagged enum BudgetSplitPolicy", json::TagForm::ObjectOrArray);
    if (!tag)
        return std::unexpected(std::move(tag).error());
    auto index = json::read_variant_index(**tag, tags, json::VariantForm::Name);
    if (!index)
        return std::unexpected(std::move(index).error());
    using P = BudgetSplitPolicy::Percentage;
    using F = BudgetSplitPolicy::FixedCaps;
    static constexpr Field<P> percentage_fields[] = {
        {"manager_pct", "", true, &assign<&P::manager_pct, P, json::read_u8>},
    };
    static constexpr Field<F> fixed_fields[] = {
        {"manager_usd", "", true, &assign<&F::manager_usd, F, json::read_f64>},
        {"executor_usd", "", true, &assign<&F::executor_usd, F, json::read_f64>},
    };
    switch (*index) {
    case 0:
        if (node.is_array() && node.items.size() > 1)
            return std::unexpected(json::invalid_length(node.items.size() - 1, "fewer elements in array", node.offset));
        return BudgetSplitPolicy{BudgetSplitPolicy::SharedPool{}};
    case 1: return read_split_kind<P>(node, percentage_fields, "struct variant BudgetSplitPolicy::Percentage");
    default: return read_split_kind<F>(node, fixed_fields, "struct variant BudgetSplitPolicy::FixedCaps");
    }
}

Read<ManagedAgentConfig> read_managed_agents(const Node& node) {
    using M = ManagedAgentConfig;
    static constexpr Field<M> fields[] = {
        {"enabled", "", true, &assign<&M::enabled, M, json::read_bool>},
        {"manager_model", "", true, &assign<&M::manager_model, M, json::read_string>},
        {"executor_model", "", true, &assign<&M::executor_model, M, json::read_string>},
        {"executor_max_turns", "", false, &assign<&M::executor_max_turns, M, json::read_u32>},
        {"max_concurrent_executors", "", false, &assign<&M::max_concurrent_executors, M, json::read_u32>},
        {"budget_split", "", false, &assign<&M::budget_split, M, read_budget_split>},
        {"total_budget_usd", "", false, &assign_optional<&M::total_budget_usd, M, json::read_f64>},
        {"preset_name", "", false, &assign_optional<&M::preset_name, M, json::read_string>},
        {"executor_isolation", "", false, &assign<&M::executor_isolation, M, json::read_bool>},
    };
    return json::read_record_as<M>(node, fields, {"struct ManagedAgentConfig", 3});
}

Read<FormatterConfig> read_formatter(const Node& node) {
    using F = FormatterConfig;
    static constexpr Field<F> fields[] = {
        {"command", "", true, &assign<&F::command, F, json::read_string_list>},
        {"extensions", "", true, &assign<&F::extensions, F, json::read_string_list>},
        {"disabled", "", false, &assign<&F::disabled, F, json::read_bool>},
    };
    return json::read_record_as<F>(node, fields, {"struct FormatterConfig", 2});
}

Read<std::map<std::string, FormatterConfig>> read_formatter_map(const Node& node) {
    return json::read_map<FormatterConfig>(node, read_formatter);
}

Read<StatusLineConfig> read_status_line(const Node& node) {
    using S = StatusLineConfig;
    static constexpr Field<S> fields[] = {
        {"command", "", true, &assign<&S::command, S, json::read_string>},
        {"pollIntervalMs", "poll_interval_ms", false, &assign_optional<&S::poll_interval_ms, S, json::read_u64>},
        {"padding", "", false, &assign_optional<&S::padding, S, json::read_u16>},
        {"maxLines", "max_lines", false, &assign_optional<&S::max_lines, S, json::read_u16>},
    };
    return json::read_record_as<S>(node, fields, {"struct StatusLineConfig", 1});
}

Read<CompletionWakeups> read_completion_wakeups(const Node& node) {
    using C = CompletionWakeups;
    static constexpr Field<C> fields[] = {
        {"subagents", "", false, &assign_optional<&C::subagents, C, json::read_bool>},
        {"shell", "", false, &assign_optional<&C::shell, C, json::read_bool>},
    };
    return json::read_record_as<C>(node, fields, {"struct CompletionWakeups", 0});
}

Read<SkillsConfig> read_skills(const Node& node) {
    using S = SkillsConfig;
    static constexpr Field<S> fields[] = {
        {"paths", "", false, &assign<&S::paths, S, json::read_string_list>},
        {"urls", "", false, &assign<&S::urls, S, json::read_string_list>},
    };
    return json::read_record_as<S>(node, fields, {"struct SkillsConfig", 0});
}

Read<SandboxSettings> read_sandbox_settings(const Node& node) {
    using S = SandboxSettings;
    // Field order of the record (the array form): prefixes, network, mode.
    static constexpr Field<S> fields[] = {
        {"unsandboxedPrefixes", "", false, &assign<&S::unsandboxed_prefixes, S, json::read_string_list>},
        {"network", "", false, &assign<&S::network, S, json::read_bool>},
        {"mode", "", false, &assign<&S::mode, S, read_sandbox_mode>},
    };
    return json::read_record_as<S>(node, fields, {"struct SandboxSettings", 0});
}

Read<SerializedPermissionRule> read_permission_rule(const Node& node) {
    using R = SerializedPermissionRule;
    static constexpr Field<R> fields[] = {
        {"tool_name", "", false, &assign_optional<&R::tool_name, R, json::read_string>},
        {"path_pattern", "", false, &assign_optional<&R::path_pattern, R, json::read_string>},
        {"action", "", true, &assign<&R::action, R, read_permission_action>},
    };
    return json::read_record_as<R>(node, fields, {"struct SerializedPermissionRule", 3});
}

Read<std::vector<SerializedPermissionRule>> read_permission_rules(const Node& node) {
    return json::read_list<SerializedPermissionRule>(node, read_permission_rule);
}

Read<LspServerConfig> read_lsp_server(const Node& node) {
    using L = LspServerConfig;
    static constexpr Field<L> fields[] = {
        {"name", "", true, &assign<&L::name, L, json::read_string>},
        {"command", "", true, &assign<&L::command, L, json::read_string>},
        {"args", "", true, &assign<&L::args, L, json::read_string_list>},
        {"file_patterns", "", true, &assign<&L::file_patterns, L, json::read_string_list>},
        {"initialization_options", "", false, &assign_optional<&L::initialization_options, L, json::read_any>},
        {"extension_to_language", "", false, &assign<&L::extension_to_language, L, json::read_string_map>},
        {"env", "", false, &assign<&L::env, L, json::read_string_map>},
    };
    return json::read_record_as<L>(node, fields, {"struct LspServerConfig", 5});
}

Read<std::vector<LspServerConfig>> read_lsp_servers(const Node& node) {
    return json::read_list<LspServerConfig>(node, read_lsp_server);
}

Json to_json(const CommandTemplate& value) {
    Json out = Json::object();
    out["template"] = value.template_text;
    out["description"] = optional_json(value.description);
    out["agent"] = optional_json(value.agent);
    out["model"] = optional_json(value.model);
    return out;
}

Json to_json(const BangCommandsConfig& value) {
    Json out = Json::object();
    out["enabled"] = value.enabled;
    out["showInTranscript"] = value.show_in_transcript;
    return out;
}

Json to_json(const AgentDefinition& value) {
    Json out = Json::object();
    out["description"] = optional_json(value.description);
    out["model"] = optional_json(value.model);
    out["temperature"] = optional_json(value.temperature);
    out["prompt"] = optional_json(value.prompt);
    out["access"] = value.access;
    out["visible"] = value.visible;
    out["max_turns"] = optional_json(value.max_turns);
    out["color"] = optional_json(value.color);
    return out;
}

Json to_json(const BudgetSplitPolicy& value) {
    Json out = Json::object();
    if (const auto* percentage = std::get_if<BudgetSplitPolicy::Percentage>(&value.value)) {
        out["type"] = "percentage";
        out["manager_pct"] = percentage->manager_pct;
    } else if (const auto* caps = std::get_if<BudgetSplitPolicy::FixedCaps>(&value.value)) {
        out["type"] = "fixed_caps";
        out["manager_usd"] = caps->manager_usd;
        out["executor_usd"] = caps->executor_usd;
    } else {
        out["type"] = "shared_pool";
    }
    return out;
}

Json to_json(const ManagedAgentConfig& value) {
    Json out = Json::object();
    out["enabled"] = value.enabled;
    out["manager_model"] = value.manager_model;
    out["executor_model"] = value.executor_model;
    out["executor_max_turns"] = value.executor_max_turns;
    out["max_concurrent_executors"] = value.max_concurrent_executors;
    out["budget_split"] = to_json(value.budget_split);
    out["total_budget_usd"] = optional_json(value.total_budget_usd);
    out["preset_name"] = optional_json(value.preset_name);
    out["executor_isolation"] = value.executor_isolation;
    return out;
}

Json to_json(const FormatterConfig& value) {
    Json out = Json::object();
    out["command"] = value.command;
    out["extensions"] = value.extensions;
    out["disabled"] = value.disabled;
    return out;
}

Json to_json(const StatusLineConfig& value) {
    Json out = Json::object();
    out["command"] = value.command;
    if (value.poll_interval_ms)
        out["pollIntervalMs"] = *value.poll_interval_ms;
    if (value.padding)
        out["padding"] = *value.padding;
    if (value.max_lines)
        out["maxLines"] = *value.max_lines;
    return out;
}

Json to_json(const CompletionWakeups& value) {
    Json out = Json::object();
    if (value.subagents)
        out["subagents"] = *value.subagents;
    if (value.shell)
        out["shell"] = *value.shell;
    return out;
}

Json to_json(const SkillsConfig& value) {
    Json out = Json::object();
    out["paths"] = value.paths;
    out["urls"] = value.urls;
    return out;
}

Json to_json(const SandboxSettings& value) {
    Json out = Json::object();
    out["mode"] = std::string(to_string(value.mode));
    out["network"] = value.network;
    out["unsandboxedPrefixes"] = value.unsandboxed_prefixes;
    return out;
}

Json to_json(const SerializedPermissionRule& value) {
    Json out = Json::object();
    if (value.tool_name)
        out["tool_name"] = *value.tool_name;
    if (value.path_pattern)
        out["path_pattern"] = *value.path_pattern;
    out["action"] = value.action == PermissionAction::Allow ? "Allow" : "Deny";
    return out;
}

Json to_json(const LspServerConfig& value) {
    Json out = Json::object();
    out["name"] = value.name;
    out["command"] = value.command;
    out["args"] = value.args;
    out["file_patterns"] = value.file_patterns;
    out["initialization_options"] =
        value.initialization_options ? Json(*value.initialization_options) : Json(nullptr);
    out["extension_to_language"] = Json(value.extension_to_language);
    out["env"] = Json(value.env);
    return out;
}

}  // namespace radaviz::core::config
