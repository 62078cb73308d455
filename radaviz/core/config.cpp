#include "radaviz/core/config.hpp"

#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/record_json.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <string>

namespace radaviz::core::config {
namespace {

constexpr std::string_view permission_mode_texts[] = {"default", "acceptEdits", "bypassPermissions", "plan"};
constexpr std::string_view output_format_texts[] = {"text", "json", "streamjson"};

// A blank prefix would become the pattern " *", which allows every shell command.
Read<std::vector<std::string>> read_bash_prefixes(const Node& node) {
    auto prefixes = json::read_string_list(node);
    if (!prefixes)
        return prefixes;
    for (std::size_t i = 0; i < prefixes->size(); ++i) {
        if (rudevezivi::util::is_blank((*prefixes)[i]))
            return std::unexpected(json::ReadError{
                fmt::format("allowedBashPrefixes entry {} is blank; a blank prefix would allow every command, "
                            "so remove it or name a command",
                            i + 1),
                node.items[i].offset});
    }
    return prefixes;
}

Read<std::filesystem::path> read_path(const Node& node) {
    if (!node.is_string())
        return std::unexpected(json::invalid_type(node, "path string"));
    return std::filesystem::path(node.text);
}

Read<std::vector<std::filesystem::path>> read_path_list(const Node& node) {
    return json::read_list<std::filesystem::path>(node, read_path);
}

Read<void> read_hooks_into_config(const Node& node, Config& config) {
    config.hooks = deserialize_hook_map(node);
    return {};
}

Read<void> read_hooks_into_settings(const Node& node, Settings& settings) {
    settings.hooks = deserialize_hook_map(node);
    return {};
}

Read<std::map<std::string, ProjectSettings>> read_project_map(const Node& node) {
    return json::read_map<ProjectSettings>(node, read_project_settings);
}

Json paths_json(const std::vector<std::filesystem::path>& paths) {
    Json out = Json::array();
    for (const auto& path : paths)
        out.push_back(path.string());
    return out;
}

// A single-precision value written with its own shortest text (0.9f as 0.9, not 0.8999999…).
Json float_json(float value) {
    std::string text = json::float_text(value);
    if (text == "null")
        return nullptr;
    return Json(std::stod(text));
}

constexpr Field<Config> config_fields[] = {
    {"api_key", "", false, &assign_optional<&Config::api_key, Config, json::read_string>},
    {"model", "", false, &assign_optional<&Config::model, Config, json::read_string>},
    {"max_tokens", "", false, &assign_optional<&Config::max_tokens, Config, json::read_u32>},
    {"permission_mode", "", false, &assign<&Config::permission_mode, Config, read_permission_mode>},
    {"theme", "", false, &assign<&Config::theme, Config, read_theme>},
    {"output_style", "", false, &assign_optional<&Config::output_style, Config, json::read_string>},
    {"effort", "", false, &assign_optional<&Config::effort, Config, json::read_string>},
    {"auto_compact", "", false, &assign<&Config::auto_compact, Config, json::read_bool>},
    {"compact_threshold", "", false, &assign<&Config::compact_threshold, Config, json::read_f32>},
    {"verbose", "", false, &assign<&Config::verbose, Config, json::read_bool>},
    {"output_format", "", false, &assign<&Config::output_format, Config, read_output_format>},
    {"mcp_servers", "", false, &assign<&Config::mcp_servers, Config, read_mcp_server_list>},
    {"lsp_servers", "", false, &assign<&Config::lsp_servers, Config, read_lsp_servers>},
    {"allowed_tools", "", false, &assign<&Config::allowed_tools, Config, json::read_string_list>},
    {"disallowed_tools", "", false, &assign<&Config::disallowed_tools, Config, json::read_string_list>},
    {"env", "", false, &assign<&Config::env, Config, json::read_string_map>},
    {"enable_all_mcp_servers", "", false, &assign<&Config::enable_all_mcp_servers, Config, json::read_bool>},
    {"custom_system_prompt", "", false, &assign_optional<&Config::custom_system_prompt, Config, json::read_string>},
    {"append_system_prompt", "", false, &assign_optional<&Config::append_system_prompt, Config, json::read_string>},
    {"disable_rurevo_mds", "", false, &assign<&Config::disable_rurevo_mds, Config, json::read_bool>},
    {"project_dir", "", false, &assign_optional<&Config::project_dir, Config, read_path>},
    {"workspace_paths", "", false, &assign<&Config::workspace_paths, Config, read_path_list>},
    {"additional_dirs", "", false, &assign<&Config::additional_dirs, Config, read_path_list>},
    {"hooks", "", false, &read_hooks_into_config},
    {"provider", "", false, &assign_optional<&Config::provider, Config, json::read_string>},
    {"provider_configs", "", false, &assign<&Config::provider_configs, Config, read_provider_map>},
    {"modelOverrides", "model_overrides", false, &assign<&Config::model_overrides, Config, read_model_override_map>},
    {"yoloMode", "", false, &assign<&Config::yolo_mode, Config, json::read_bool>},
    {"bangCommands", "", false, &assign<&Config::bang_commands, Config, read_bang_commands>},
    {"formatter", "", false, &assign<&Config::formatter, Config, read_formatter_map>},
    {"commands", "", false, &assign<&Config::commands, Config, read_command_map>},
    {"agents", "", false, &assign<&Config::agents, Config, read_agent_map>},
    {"skills", "", false, &assign<&Config::skills, Config, read_skills>},
    {"managed_agents", "", false, &assign_optional<&Config::managed_agents, Config, read_managed_agents>},
    {"autoCommits", "", false, &assign_optional<&Config::auto_commits, Config, json::read_bool>},
    {"cursorBlinkEnabled", "", false, &assign<&Config::cursor_blink_enabled, Config, json::read_bool>},
    {"fileAutocompleteLimit", "", false, &assign<&Config::file_autocomplete_limit, Config, json::read_u64>},
    {"fileAutocompleteShowHiddenFiles", "", false,
     &assign<&Config::file_autocomplete_show_hidden_files, Config, json::read_bool>},
    {"fileInjectionEnabled", "", false, &assign<&Config::file_injection_enabled, Config, json::read_bool>},
    {"fileInjectionMaxSize", "", false, &assign<&Config::file_injection_max_size, Config, json::read_u64>},
    {"requestTimeoutSecs", "request_timeout_secs", false,
     &assign_optional<&Config::request_timeout_secs, Config, json::read_u64>},
    {"maxRetries", "max_retries", false, &assign_optional<&Config::max_retries, Config, json::read_u32>},
    {"mouseCapture", "", false, &assign_optional<&Config::mouse_capture, Config, json::read_bool>},
    {"degradationSummaryEnabled", "", false,
     &assign_optional<&Config::degradation_summary_enabled, Config, json::read_bool>},
    {"memoryExtractionEnabled", "", false, &assign<&Config::memory_extraction_enabled, Config, json::read_bool>},
    {"autoMemoryEnabled", "", false, &assign_optional<&Config::auto_memory_enabled, Config, json::read_bool>},
    {"autoPokeEnabled", "", false, &assign<&Config::auto_poke_enabled, Config, json::read_bool>},
    {"statusLine", "status_line", false, &assign_optional<&Config::status_line, Config, read_status_line>},
    {"completionWakeups", "completion_wakeups", false,
     &assign_optional<&Config::completion_wakeups, Config, read_completion_wakeups>},
};
static_assert(std::size(config_fields) == 49);

// Settings fields; the "config" key is read only when present, so an absent key leaves
// `Config::make_default()` in place.
Read<void> read_config_into_settings(const Node& node, Settings& settings) {
    auto config = read_config(node);
    if (!config)
        return std::unexpected(std::move(config).error());
    settings.config = std::move(*config);
    return {};
}

using S = Settings;
constexpr Field<S> settings_fields[] = {
    {"config", "", false, &read_config_into_settings},
    {"version", "", false, &assign_optional<&S::version, S, json::read_u32>},
    {"projects", "", false, &assign<&S::projects, S, read_project_map>},
    {"remoteControlAtStartup", "", false, &assign<&S::remote_control_at_startup, S, json::read_bool>},
    {"trustProjectMcpServers", "", false, &assign<&S::trust_project_mcp_servers, S, json::read_bool>},
    {"permissionRules", "", false, &assign<&S::permission_rules, S, read_permission_rules>},
    {"enabledPlugins", "", false, &assign<&S::enabled_plugins, S, json::read_string_set>},
    {"disabledPlugins", "", false, &assign<&S::disabled_plugins, S, json::read_string_set>},
    {"disabledMcpServers", "", false, &assign<&S::disabled_mcp_servers, S, json::read_string_set>},
    {"hasCompletedOnboarding", "", false, &assign<&S::has_completed_onboarding, S, json::read_bool>},
    {"skipDangerousModePermissionPrompt", "", false,
     &assign<&S::skip_dangerous_mode_permission_prompt, S, json::read_bool>},
    {"allowedBashPrefixes", "", false, &assign<&S::allowed_bash_prefixes, S, read_bash_prefixes>},
    {"sandbox", "", false, &assign<&S::sandbox, S, read_sandbox_settings>},
    {"lastSeenVersion", "", false, &assign_optional<&S::last_seen_version, S, json::read_string>},
    {"provider", "", false, &assign_optional<&S::provider, S, json::read_string>},
    {"providers", "", false, &assign<&S::providers, S, read_provider_map>},
    {"modelOverrides", "model_overrides", false, &assign<&S::model_overrides, S, read_model_override_map>},
    {"commands", "", false, &assign<&S::commands, S, read_command_map>},
    {"formatter", "", false, &assign<&S::formatter, S, read_formatter_map>},
    {"agents", "", false, &assign<&S::agents, S, read_agent_map>},
    {"hooks", "", false, &read_hooks_into_settings},
    {"skills", "", false, &assign<&S::skills, S, read_skills>},
    {"managed_agents", "", false, &assign_optional<&S::managed_agents, S, read_managed_agents>},
    {"autoCopyOnHighlight", "", false, &assign<&S::auto_copy_on_highlight, S, json::read_bool>},
    {"showCwd", "", false, &assign<&S::show_cwd, S, json::read_bool>},
    {"showGitBranch", "", false, &assign<&S::show_git_branch, S, json::read_bool>},
    {"notifications", "", false, &assign<&S::notifications, S, json::read_bool>},
    {"showTurnDuration", "", false, &assign<&S::show_turn_duration, S, json::read_bool>},
    {"reduceMotion", "", false, &assign<&S::reduce_motion, S, json::read_bool>},
    {"terminalProgressBar", "", false, &assign<&S::terminal_progress_bar, S, json::read_bool>},
    {"terminalProgramStatus", "", false, &assign<&S::terminal_program_status, S, json::read_bool>},
    {"autoCompact", "", false, &assign<&S::auto_compact, S, json::read_bool>},
    {"fileAutocompleteLimit", "", false, &assign<&S::file_autocomplete_limit, S, json::read_u64>},
    {"fileAutocompleteShowHiddenFiles", "", false,
     &assign<&S::file_autocomplete_show_hidden_files, S, json::read_bool>},
    {"fileInjectionEnabled", "", false, &assign<&S::file_injection_enabled, S, json::read_bool>},
    {"fileInjectionMaxSize", "", false, &assign<&S::file_injection_max_size, S, json::read_u64>},
};
static_assert(std::size(settings_fields) == 36);

}  // namespace

std::string_view to_json_text(PermissionMode mode) {
    return permission_mode_texts[static_cast<std::size_t>(mode)];
}

std::string_view display_name(PermissionMode mode) {
    static constexpr std::string_view names[] = {"Default", "AcceptEdits", "BypassPermissions", "Plan"};
    return names[static_cast<std::size_t>(mode)];
}

std::string_view to_json_text(OutputFormat format) {
    return output_format_texts[static_cast<std::size_t>(format)];
}

Read<PermissionMode> read_permission_mode(const Node& node) {
    return json::read_unit_variant<PermissionMode>(node, permission_mode_texts, json::VariantForm::NameOrUnitObject);
}

Read<OutputFormat> read_output_format(const Node& node) {
    return json::read_unit_variant<OutputFormat>(node, output_format_texts, json::VariantForm::NameOrUnitObject);
}

namespace {

Theme theme_from_name(const std::string& name) {
    if (name == "default")
        return {Theme::Kind::Default, {}};
    if (name == "dark")
        return {Theme::Kind::Dark, {}};
    if (name == "light")
        return {Theme::Kind::Light, {}};
    if (name == "deuteranopia")
        return {Theme::Kind::Deuteranopia, {}};
    return {Theme::Kind::Custom, name};
}

}  // namespace

Read<Theme> read_theme(const Node& node) {
    if (node.is_string())
        return theme_from_name(node.text);
    if (node.is_object()) {
        if (node.items.empty())
            return std::unexpected(json::ReadError{"empty theme object", node.offset});
        if (node.items.size() > 1)
            return std::unexpected(json::invalid_length(node.items.size(), "a map with a single member", node.offset));
        const Node& value = node.items[0];
        if (!value.is_string())
            return std::unexpected(json::invalid_type(value, "a string"));
        if (node.keys[0] == "custom")
            return Theme{Theme::Kind::Custom, value.text};
        return theme_from_name(value.text);
    }
    return std::unexpected(json::invalid_type(node, "a theme name or a custom theme object"));
}

Json to_json(const Theme& theme) {
    switch (theme.kind) {
    case Theme::Kind::Default: return "default";
    case Theme::Kind::Dark: return "dark";
    case Theme::Kind::Light: return "light";
    case Theme::Kind::Deuteranopia: return "deuteranopia";
    case Theme::Kind::Custom: break;
    }
    Json out = Json::object();
    out["custom"] = theme.custom_name;
    return out;
}

Read<Config> read_config(const Node& node) {
    Config config = Config::make_default();
    config.file_autocomplete_limit = 15;
    config.file_injection_enabled = true;
    config.file_injection_max_size = 100;
    return json::read_record_as<Config>(node, config_fields, {"struct Config", 0}, std::move(config));
}

Json to_json(const Config& config) {
    Json out = Json::object();
    out["api_key"] = optional_json(config.api_key);
    out["model"] = optional_json(config.model);
    out["max_tokens"] = optional_json(config.max_tokens);
    out["permission_mode"] = std::string(to_json_text(config.permission_mode));
    out["theme"] = to_json(config.theme);
    out["output_style"] = optional_json(config.output_style);
    out["effort"] = optional_json(config.effort);
    out["auto_compact"] = config.auto_compact;
    out["compact_threshold"] = float_json(config.compact_threshold);
    out["verbose"] = config.verbose;
    out["output_format"] = std::string(to_json_text(config.output_format));
    out["mcp_servers"] = mcp_server_list_to_json(config.mcp_servers);
    out["lsp_servers"] = list_to_json(config.lsp_servers);
    out["allowed_tools"] = config.allowed_tools;
    out["disallowed_tools"] = config.disallowed_tools;
    out["env"] = Json(config.env);
    out["enable_all_mcp_servers"] = config.enable_all_mcp_servers;
    out["custom_system_prompt"] = optional_json(config.custom_system_prompt);
    out["append_system_prompt"] = optional_json(config.append_system_prompt);
    out["disable_rurevo_mds"] = config.disable_rurevo_mds;
    out["project_dir"] = config.project_dir ? Json(config.project_dir->string()) : Json(nullptr);
    out["workspace_paths"] = paths_json(config.workspace_paths);
    out["additional_dirs"] = paths_json(config.additional_dirs);
    out["hooks"] = hook_map_to_json(config.hooks);
    out["provider"] = optional_json(config.provider);
    out["provider_configs"] = map_to_json(config.provider_configs);
    out["modelOverrides"] = map_to_json(config.model_overrides);
    out["yoloMode"] = config.yolo_mode;
    out["bangCommands"] = to_json(config.bang_commands);
    out["formatter"] = map_to_json(config.formatter);
    out["commands"] = map_to_json(config.commands);
    out["agents"] = map_to_json(config.agents);
    out["skills"] = to_json(config.skills);
    out["managed_agents"] = config.managed_agents ? to_json(*config.managed_agents) : Json(nullptr);
    if (config.auto_commits)
        out["autoCommits"] = *config.auto_commits;
    if (config.cursor_blink_enabled)
        out["cursorBlinkEnabled"] = true;
    out["fileAutocompleteLimit"] = config.file_autocomplete_limit;
    out["fileAutocompleteShowHiddenFiles"] = config.file_autocomplete_show_hidden_files;
    out["fileInjectionEnabled"] = config.file_injection_enabled;
    out["fileInjectionMaxSize"] = config.file_injection_max_size;
    if (config.request_timeout_secs)
        out["requestTimeoutSecs"] = *config.request_timeout_secs;
    if (config.max_retries)
        out["maxRetries"] = *config.max_retries;
    if (config.mouse_capture)
        out["mouseCapture"] = *config.mouse_capture;
    if (config.degradation_summary_enabled)
        out["degradationSummaryEnabled"] = *config.degradation_summary_enabled;
    out["memoryExtractionEnabled"] = config.memory_extraction_enabled;
    if (config.auto_memory_enabled)
        out["autoMemoryEnabled"] = *config.auto_memory_enabled;
    out["autoPokeEnabled"] = config.auto_poke_enabled;
    if (config.status_line)
        out["statusLine"] = to_json(*config.status_line);
    if (config.completion_wakeups)
        out["completionWakeups"] = to_json(*config.completion_wakeups);
    return out;
}

Read<ProjectSettings> read_project_settings(const Node& node) {
    using P = ProjectSettings;
    static constexpr Field<P> fields[] = {
        {"allowed_tools", "", false, &assign<&P::allowed_tools, P, json::read_string_list>},
        {"mcp_servers", "", false, &assign<&P::mcp_servers, P, read_mcp_server_list>},
        {"custom_system_prompt", "", false, &assign_optional<&P::custom_system_prompt, P, json::read_string>},
    };
    return json::read_record_as<P>(node, fields, {"struct ProjectSettings", 0});
}

Json to_json(const ProjectSettings& project) {
    Json out = Json::object();
    out["allowed_tools"] = project.allowed_tools;
    out["mcp_servers"] = mcp_server_list_to_json(project.mcp_servers);
    out["custom_system_prompt"] = optional_json(project.custom_system_prompt);
    return out;
}

Read<Settings> read_settings(const Node& node) {
    Settings settings;
    settings.show_cwd = true;
    settings.show_git_branch = true;
    settings.notifications = true;
    settings.terminal_progress_bar = true;
    settings.terminal_program_status = true;
    settings.file_autocomplete_limit = 15;
    settings.file_injection_enabled = true;
    settings.file_injection_max_size = 100;
    return json::read_record_as<Settings>(node, settings_fields, {"struct Settings", 0}, std::move(settings));
}

Json to_json(const Settings& s) {
    Json out = Json::object();
    out["config"] = to_json(s.config);
    out["version"] = optional_json(s.version);
    out["projects"] = map_to_json(s.projects);
    out["remoteControlAtStartup"] = s.remote_control_at_startup;
    out["trustProjectMcpServers"] = s.trust_project_mcp_servers;
    out["permissionRules"] = list_to_json(s.permission_rules);
    out["enabledPlugins"] = Json(s.enabled_plugins);
    out["disabledPlugins"] = Json(s.disabled_plugins);
    out["disabledMcpServers"] = Json(s.disabled_mcp_servers);
    out["hasCompletedOnboarding"] = s.has_completed_onboarding;
    out["skipDangerousModePermissionPrompt"] = s.skip_dangerous_mode_permission_prompt;
    out["allowedBashPrefixes"] = s.allowed_bash_prefixes;
    out["sandbox"] = to_json(s.sandbox);
    out["lastSeenVersion"] = optional_json(s.last_seen_version);
    out["provider"] = optional_json(s.provider);
    out["providers"] = map_to_json(s.providers);
    out["modelOverrides"] = map_to_json(s.model_overrides);
    out["commands"] = map_to_json(s.commands);
    out["formatter"] = map_to_json(s.formatter);
    out["agents"] = map_to_json(s.agents);
    if (!s.hooks.empty())
        out["hooks"] = hook_map_to_json(s.hooks);
    out["skills"] = to_json(s.skills);
    out["managed_agents"] = s.managed_agents ? to_json(*s.managed_agents) : Json(nullptr);
    out["autoCopyOnHighlight"] = s.auto_copy_on_highlight;
    out["showCwd"] = s.show_cwd;
    out["showGitBranch"] = s.show_git_branch;
    out["notifications"] = s.notifications;
    out["showTurnDuration"] = s.show_turn_duration;
    out["reduceMotion"] = s.reduce_motion;
    out["terminalProgressBar"] = s.terminal_progress_bar;
    out["terminalProgramStatus"] = s.terminal_program_status;
    out["autoCompact"] = s.auto_compact;
    out["fileAutocompleteLimit"] = s.file_autocomplete_limit;
    out["fileAutocompleteShowHiddenFiles"] = s.file_autocomplete_show_hidden_files;
    out["fileInjectionEnabled"] = s.file_injection_enabled;
    out["fileInjectionMaxSize"] = s.file_injection_max_size;
    return out;
}

std::string Settings::to_pretty_json() const {
    return to_json(*this).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string ConfigError::to_string() const {
    if (!cause)
        return message;
    return fmt::format("{}: {}", message, cause.message());
}

}  // namespace radaviz::core::config
