#pragma once

#include "radaviz/core/permission_rules.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::core {

// How the question for a tool class is worded.
enum class ReasonKind : std::uint8_t { Read, Write, Execute, Fetch };

// Decides whether one tool call may run: rules first (deny wins over allow), a command-aware check
// for shell lines, then the permission mode. It has no lock of its own: owners share it behind a
// mutex held for the whole of `evaluate` (which reads the file system). Never fails: every doubt
// ends cautiously.
class PermissionManager {
public:
    PermissionManager(PermissionMode mode, std::vector<PermissionRule> persisted_rules);
    // The settings' "permissionRules" and "allowedBashPrefixes", read with `global_rules`.
    PermissionManager(PermissionMode mode, const config::Settings& settings);
    static PermissionManager from_settings(PermissionMode mode, std::span<const SerializedPermissionRule> rules,
                                           std::span<const std::string> allowed_bash_prefixes);

    [[nodiscard]] PermissionMode mode() const { return mode_; }
    void set_mode(PermissionMode mode) { mode_ = mode; }

    [[nodiscard]] const std::vector<PermissionRule>& session_rules() const { return session_rules_; }
    [[nodiscard]] std::vector<PermissionRule>& persisted_rules() { return persisted_rules_; }
    [[nodiscard]] const std::vector<PermissionRule>& persisted_rules() const { return persisted_rules_; }

    // The allow rules that remember "yes" for this tool and path (or shell command pattern).
    [[nodiscard]] static std::vector<PermissionRule> allow_rules(std::string_view tool_name,
                                                                 std::optional<std::string_view> path,
                                                                 PermissionScope scope);
    void add_session_allow(std::string_view tool_name);
    void add_session_allow_path(std::string_view tool_name, std::string_view path);

    // A pattern-free deny rule for the tool (or all tools, or its MCP server).
    [[nodiscard]] bool denies_tool(std::string_view tool_name) const;

    [[nodiscard]] PermissionDecision evaluate(std::string_view tool_name, std::string_view description,
                                              std::optional<std::string_view> path,
                                              std::optional<std::string_view> working_dir,
                                              std::span<const std::filesystem::path> allowed_roots) const;
    [[nodiscard]] PermissionDecision evaluate(const PermissionRequest& request) const;

private:
    enum class ShellVerdict : std::uint8_t { Allow, Deny, Undecided };
    ShellVerdict evaluate_shell(std::string_view tool_name, std::string_view command_line) const;
    template <class F>
    void for_each_rule(F&& visit) const;

    std::vector<PermissionRule> session_rules_;
    std::vector<PermissionRule> persisted_rules_;
    PermissionMode mode_;
};

[[nodiscard]] bool is_edit_tool(std::string_view tool_name);

// Whether `path` lies inside the working directory or one of the roots, component by component,
// after resolving symbolic links. An unresolvable path is outside. A relative path is taken from
// the working directory.
[[nodiscard]] bool is_path_within_allowed_roots(std::string_view path, std::optional<std::string_view> working_dir,
                                                std::span<const std::filesystem::path> allowed_roots);

// The canonical form of `path` even when its tail does not exist yet; none for a path whose
// missing part ends in "..".
[[nodiscard]] std::optional<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);

[[nodiscard]] std::string format_permission_reason(std::string_view tool_name, std::string_view description,
                                                   std::optional<std::string_view> path, ReasonKind kind);

}  // namespace radaviz::core
