#pragma once

#include "radaviz/core/config_sections.hpp"
#include "radaviz/core/effort.hpp"
#include "radaviz/core/hooks_config.hpp"
#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/mcp_config.hpp"
#include "radaviz/core/paths.hpp"
#include "radaviz/core/prompt_style.hpp"
#include "radaviz/core/provider_config.hpp"
#include "radaviz/core/provider_id.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace radaviz::core::config {

enum class PermissionMode : std::uint8_t { Default, AcceptEdits, BypassPermissions, Plan };
// "default", "acceptEdits", "bypassPermissions", "plan".
std::string_view to_json_text(PermissionMode mode);
// "Default", "AcceptEdits", "BypassPermissions", "Plan" (what log lines show).
std::string_view display_name(PermissionMode mode);

enum class OutputFormat : std::uint8_t { Text, Json, StreamJson };
std::string_view to_json_text(OutputFormat format);

// A colour theme: one of four names, or a custom theme carrying its name.
struct Theme {
    enum class Kind : std::uint8_t { Default, Dark, Light, Custom, Deuteranopia };
    Kind kind = Kind::Default;
    std::string custom_name;  // Kind::Custom only
    bool operator==(const Theme&) const = default;
};

// The engine configuration from which every agent session is built. Read from the "config"
// object of the settings file, or built from `make_default()` by a host.
struct Config {
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::optional<std::uint32_t> max_tokens;
    PermissionMode permission_mode = PermissionMode::Default;
    Theme theme;
    std::optional<std::string> output_style;
    std::optional<std::string> effort;
    bool auto_compact = true;
    float compact_threshold = 0.0F;
    bool verbose = false;
    OutputFormat output_format = OutputFormat::Text;
    std::vector<McpServerConfig> mcp_servers;
    std::vector<LspServerConfig> lsp_servers;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
    std::map<std::string, std::string> env;
    bool enable_all_mcp_servers = false;
    std::optional<std::string> custom_system_prompt;
    std::optional<std::string> append_system_prompt;
    bool disable_rurevo_mds = false;
    std::optional<std::filesystem::path> project_dir;
    std::vector<std::filesystem::path> workspace_paths;
    std::vector<std::filesystem::path> additional_dirs;
    HookMap hooks;
    std::optional<std::string> provider;
    std::map<std::string, ProviderConfig> provider_configs;
    std::map<std::string, ModelOverride> model_overrides;  // "modelOverrides"
    bool yolo_mode = false;
    BangCommandsConfig bang_commands;
    std::map<std::string, FormatterConfig> formatter;
    std::map<std::string, CommandTemplate> commands;
    std::map<std::string, AgentDefinition> agents;
    SkillsConfig skills;
    std::optional<ManagedAgentConfig> managed_agents;
    std::optional<bool> auto_commits;
    bool cursor_blink_enabled = false;
    std::uint64_t file_autocomplete_limit = 0;
    bool file_autocomplete_show_hidden_files = false;
    bool file_injection_enabled = false;
    std::uint64_t file_injection_max_size = 0;
    std::optional<std::uint64_t> request_timeout_secs;
    std::optional<std::uint32_t> max_retries;
    std::optional<bool> mouse_capture;
    std::optional<bool> degradation_summary_enabled;
    bool memory_extraction_enabled = false;
    std::optional<bool> auto_memory_enabled;
    bool auto_poke_enabled = false;
    std::optional<StatusLineConfig> status_line;
    std::optional<CompletionWakeups> completion_wakeups;
    SandboxSettings sandbox;  // never in the "config" object

    static Config make_default() { return {}; }
    bool operator==(const Config&) const = default;

    // Questions answered from the record, the environment at the moment of the call and, for
    // keys, the credential store. None of them fails or changes anything.
    std::string selected_provider_id() const;
    std::string effective_model() const;
    std::optional<std::string> resolve_provider_api_key(std::string_view provider) const;
    std::optional<std::string> resolve_api_key() const;
    std::optional<std::string> resolve_anthropic_api_key() const;
    std::optional<std::string> resolve_provider_api_base(std::string_view provider) const;
    std::string resolve_api_base() const;
    std::string resolve_anthropic_api_base() const;
    std::uint64_t resolve_request_timeout_secs(std::string_view provider) const;
    std::optional<EffortLevel> effective_effort_level() const;
    OutputStyle effective_output_style() const;
    std::optional<std::string> resolve_output_style_prompt() const;
};

// The `Config` reader: an object by its keys (alternative names included) or a positional
// array; members whose key is absent take 15 / true / 100 for the three file-injection and
// autocomplete members, `Config::make_default()` values otherwise.
json::Read<Config> read_config(const json::Node& node);
nlohmann::ordered_json to_json(const Config& config);

json::Read<PermissionMode> read_permission_mode(const json::Node& node);
json::Read<OutputFormat> read_output_format(const json::Node& node);
json::Read<Theme> read_theme(const json::Node& node);
nlohmann::ordered_json to_json(const Theme& theme);

// Replaces every "{env:NAME}" reference by the variable's value (nothing when unset).
// References brought in by substituted values are replaced in turn; a self-referring chain is
// cut off after a bounded number of replacements.
std::string substitute_env_vars(std::string_view text);

// The per-project entry of the settings file.
struct ProjectSettings {
    std::vector<std::string> allowed_tools;
    std::vector<McpServerConfig> mcp_servers;
    std::optional<std::string> custom_system_prompt;
    bool operator==(const ProjectSettings&) const = default;
};

// The failure of a settings-file operation: a readable message and, for file-system
// failures, the system error.
struct ConfigError {
    std::string message;
    std::error_code cause;
    std::string to_string() const;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

// The content of the engine's settings.json. Nothing caches it: every load reads the
// environment and the file anew, every save writes the whole record.
struct Settings {
    Config config;
    std::optional<std::uint32_t> version;
    std::map<std::string, ProjectSettings> projects;
    bool remote_control_at_startup = false;
    bool trust_project_mcp_servers = false;
    std::vector<SerializedPermissionRule> permission_rules;
    std::set<std::string> enabled_plugins;
    std::set<std::string> disabled_plugins;
    std::set<std::string> disabled_mcp_servers;
    bool has_completed_onboarding = false;
    bool skip_dangerous_mode_permission_prompt = false;
    std::vector<std::string> allowed_bash_prefixes;
    SandboxSettings sandbox;
    std::optional<std::string> last_seen_version;
    std::optional<std::string> provider;
    std::map<std::string, ProviderConfig> providers;
    std::map<std::string, ModelOverride> model_overrides;
    std::map<std::string, CommandTemplate> commands;
    std::map<std::string, FormatterConfig> formatter;
    std::map<std::string, AgentDefinition> agents;
    HookMap hooks;
    SkillsConfig skills;
    std::optional<ManagedAgentConfig> managed_agents;
    bool auto_copy_on_highlight = false;
    bool show_cwd = false;
    bool show_git_branch = false;
    bool notifications = false;
    bool show_turn_duration = false;
    bool reduce_motion = false;
    bool terminal_progress_bar = false;
    bool terminal_program_status = false;
    bool auto_compact = true;
    std::uint64_t file_autocomplete_limit = 0;
    bool file_autocomplete_show_hidden_files = false;
    bool file_injection_enabled = false;
    std::uint64_t file_injection_max_size = 0;

    bool operator==(const Settings&) const = default;

    // The engine home folder: RADAVIZ_HOME, else an existing ~/.radaviz, else
    // $XDG_CONFIG_HOME/radaviz (absolute only), else ~/.config/radaviz. Creates nothing.
    static std::filesystem::path config_dir();
    static std::filesystem::path global_settings_path();
    // The value loading returns when there is no file.
    static Settings make_default() { return {}; }

    // Blocking loads: no file gives the default; an unreadable or malformed file is an error.
    [[nodiscard]] static ConfigResult<Settings> load_sync();
    [[nodiscard]] static ConfigResult<Settings> load_from_path_sync(const std::filesystem::path& path);
    // The same on the blocking pool of the global run time.
    static boost::asio::awaitable<ConfigResult<Settings>> load();
    static boost::asio::awaitable<ConfigResult<Settings>> load_from_path(std::filesystem::path path);
    // Reads settings text; `path` serves only the message.
    [[nodiscard]] static ConfigResult<Settings> parse_file(std::string_view text, const std::filesystem::path& path);

    // Writes the whole record (two-space indentation, owner-only file). An existing file that
    // does not parse is never overwritten.
    boost::asio::awaitable<ConfigResult<void>> save() const;
    boost::asio::awaitable<ConfigResult<void>> save_to_path(std::filesystem::path path) const;
    [[nodiscard]] ConfigResult<void> save_to_path_sync(const std::filesystem::path& path) const;

    // The settings text that a save writes.
    std::string to_pretty_json() const;
};

json::Read<Settings> read_settings(const json::Node& node);
json::Read<ProjectSettings> read_project_settings(const json::Node& node);
nlohmann::ordered_json to_json(const ProjectSettings& project);
nlohmann::ordered_json to_json(const Settings& settings);

// The user's home folder, when one can be determined.
std::optional<std::filesystem::path> home_dir();

}  // namespace radaviz::core::config
