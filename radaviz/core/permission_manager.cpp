#include "radaviz/core/permission_manager.hpp"

#include "radaviz/core/shell_reach.hpp"
#include "radaviz/core/shell_scanner.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace radaviz::core {
namespace {

namespace fs = std::filesystem;
using rudevezivi::util::trim;

enum class ToolClass : std::uint8_t { Shell, Edit, Read, McpResources, Fetch, Other };

constexpr std::array<std::string_view, 5> edit_tools = {"Edit", "Write", "BatchEdit", "ApplyPatch", "NotebookEdit"};
constexpr std::array<std::string_view, 5> read_tools = {"Read", "Glob", "Grep", "LSP", "Skill"};

bool is_shell_tool(std::string_view name) { return name == "Bash" || name == "bash"; }

ToolClass classify_tool(std::string_view name) {
    if (is_shell_tool(name))
        return ToolClass::Shell;
    if (std::find(edit_tools.begin(), edit_tools.end(), name) != edit_tools.end())
        return ToolClass::Edit;
    if (std::find(read_tools.begin(), read_tools.end(), name) != read_tools.end())
        return ToolClass::Read;
    if (name == "ReadMcpResource" || name == "ListMcpResources")
        return ToolClass::McpResources;
    if (name == "WebFetch")
        return ToolClass::Fetch;
    return ToolClass::Other;
}

ReasonKind reason_kind(ToolClass tool_class) {
    switch (tool_class) {
    case ToolClass::Edit: return ReasonKind::Write;
    case ToolClass::Read:
    case ToolClass::McpResources: return ReasonKind::Read;
    case ToolClass::Fetch: return ReasonKind::Fetch;
    case ToolClass::Shell:
    case ToolClass::Other: return ReasonKind::Execute;
    }
    return ReasonKind::Execute;
}

std::optional<fs::path> try_canonical(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

std::string escape_glob(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']') {
            out.push_back('[');
            out.push_back(c);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// An absolute glob whose literal folder is reached through a symbolic link, rewritten onto the
// folder's canonical path ("/tmp/build/*" on a system where /tmp links to /private/tmp).
std::optional<std::string> canonical_directory_pattern(std::string_view pattern) {
    if (!pattern.starts_with('/'))
        return std::nullopt;
    const std::string_view literal = pattern.substr(0, pattern.find_first_of("*?["));
    const auto slash = literal.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    const fs::path directory(std::string(pattern.substr(0, slash)));
    const auto canonical = try_canonical(directory);
    if (!canonical || canonical->string() == directory.string())
        return std::nullopt;
    return escape_glob(canonical->string()) + std::string(pattern.substr(slash));
}

// The path a file tool really reaches: "~" expanded, a relative path taken from the working
// folder, symbolic links followed (also for a tail that does not exist yet).
std::optional<std::string> canonical_target(std::string_view path, std::optional<std::string_view> working_dir) {
    fs::path target(std::string{path});
    if (path == "~" || path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0')
            return std::nullopt;
        target = fs::path(home) / std::string(path.substr(std::min<std::size_t>(2, path.size())));
    }
    if (target.is_relative()) {
        if (!working_dir)
            return std::nullopt;
        target = fs::path(*working_dir) / target;
    }
    auto canonical = canonicalize_lenient(target);
    if (!canonical || canonical->is_relative())
        return std::nullopt;
    return canonical->lexically_normal().string();
}

// The rule's pattern and the forms of it that name the same files: taken from the working
// folder when relative, and onto canonical folders.
std::vector<std::string> pattern_forms(const std::string& pattern, std::optional<std::string_view> working_dir) {
    std::vector<std::string> forms{pattern};
    if (!pattern.starts_with('/') && !pattern.starts_with('*') && working_dir)
        forms.push_back(escape_glob(std::string(*working_dir)) + "/" + pattern);
    const std::size_t count = forms.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (auto canonical = canonical_directory_pattern(forms[i]))
            forms.push_back(std::move(*canonical));
    }
    return forms;
}

bool is_file_tool(ToolClass tool_class) { return tool_class == ToolClass::Edit || tool_class == ToolClass::Read; }

}  // namespace

PermissionManager::PermissionManager(PermissionMode mode, std::vector<PermissionRule> persisted_rules)
    : persisted_rules_(std::move(persisted_rules)), mode_(mode) {}

PermissionManager::PermissionManager(PermissionMode mode, const config::Settings& settings)
    : PermissionManager(mode, global_rules(settings)) {}

PermissionManager PermissionManager::from_settings(PermissionMode mode,
                                                   std::span<const SerializedPermissionRule> rules,
                                                   std::span<const std::string> allowed_bash_prefixes) {
    return PermissionManager(mode, global_rules(rules, allowed_bash_prefixes));
}

template <class F>
void PermissionManager::for_each_rule(F&& visit) const {
    for (const auto& rule : session_rules_)
        visit(rule);
    for (const auto& rule : persisted_rules_)
        visit(rule);
}

std::vector<PermissionRule> PermissionManager::allow_rules(std::string_view tool_name,
                                                           std::optional<std::string_view> path,
                                                           PermissionScope scope) {
    const std::string tool(tool_name);
    if (!path)
        return {PermissionRule{tool, std::nullopt, PermissionAction::Allow, scope}};
    std::vector<PermissionRule> rules{PermissionRule{tool, std::string(*path), PermissionAction::Allow, scope}};
    if (is_shell_tool(tool_name))
        return rules;
    if (auto canonical = canonical_directory_pattern(*path))
        rules.push_back(PermissionRule{tool, std::move(*canonical), PermissionAction::Allow, scope});
    return rules;
}

void PermissionManager::add_session_allow(std::string_view tool_name) {
    session_rules_.push_back(
        PermissionRule{std::string(tool_name), std::nullopt, PermissionAction::Allow, PermissionScope::Session});
}

void PermissionManager::add_session_allow_path(std::string_view tool_name, std::string_view path) {
    for (auto& rule : allow_rules(tool_name, path, PermissionScope::Session))
        session_rules_.push_back(std::move(rule));
}

bool PermissionManager::denies_tool(std::string_view tool_name) const {
    bool denied = false;
    for_each_rule([&](const PermissionRule& rule) {
        if (rule.action != PermissionAction::Deny || rule.path_pattern)
            return;
        if (!rule.tool_name || *rule.tool_name == tool_name || mcp_server_rule_matches(*rule.tool_name, tool_name))
            denied = true;
    });
    return denied;
}

PermissionManager::ShellVerdict PermissionManager::evaluate_shell(std::string_view tool_name,
                                                                  std::string_view command_line) const {
    std::vector<const PermissionRule*> deny_rules;
    std::vector<const PermissionRule*> allow_rules_found;
    for_each_rule([&](const PermissionRule& rule) {
        if (rule.tool_name && *rule.tool_name != tool_name)
            return;
        (rule.action == PermissionAction::Deny ? deny_rules : allow_rules_found).push_back(&rule);
    });
    const std::string_view trimmed = trim(command_line);
    for (const auto* rule : deny_rules) {
        if (!rule->path_pattern || *rule->path_pattern == trimmed)
            return ShellVerdict::Deny;
    }
    // Every command the line can start, also behind wrappers, inside substitutions and in code
    // handed to a shell, compared with each deny pattern as written and after normalisation.
    if (!deny_rules.empty()) {
        for (const auto& reached : reachable_commands(command_line)) {
            const auto normalized = reached.normalized_words();
            for (const auto* rule : deny_rules) {
                if (pattern_denies(*rule->path_pattern, normalized) ||
                    normalized_pattern_denies(*rule->path_pattern, reached.words))
                    return ShellVerdict::Deny;
            }
        }
    }
    const bool unconditional_allow =
        std::any_of(allow_rules_found.begin(), allow_rules_found.end(), [](const auto* r) { return !r->path_pattern; });
    const bool exact_allow = std::any_of(allow_rules_found.begin(), allow_rules_found.end(),
                                         [&](const auto* r) { return r->path_pattern && *r->path_pattern == trimmed; });
    const auto commands = scan(command_line);
    if (!commands) {
        // A line the scanner cannot prove harmless is asked about, whatever a broad allow says; only
        // the very text the user approved before passes.
        if (exact_allow)
            return ShellVerdict::Allow;
        return ShellVerdict::Undecided;
    }
    for (const auto& command : *commands) {
        const auto normalized = command.normalized_words();
        for (const auto* rule : deny_rules) {
            if (pattern_denies(*rule->path_pattern, command.words) || pattern_denies(*rule->path_pattern, normalized) ||
                normalized_pattern_denies(*rule->path_pattern, command.words))
                return ShellVerdict::Deny;
        }
    }
    if (unconditional_allow || exact_allow)
        return ShellVerdict::Allow;
    if (commands->empty() || allow_rules_found.empty())
        return ShellVerdict::Undecided;
    const bool all_covered = std::all_of(commands->begin(), commands->end(), [&](const SimpleCommand& command) {
        if (command.redirects_output)
            return false;
        return std::any_of(allow_rules_found.begin(), allow_rules_found.end(), [&](const PermissionRule* rule) {
            return pattern_matches(*rule->path_pattern, command.words);
        });
    });
    return all_covered ? ShellVerdict::Allow : ShellVerdict::Undecided;
}

PermissionDecision PermissionManager::evaluate(const PermissionRequest& request) const {
    std::optional<std::string_view> path;
    if (request.path)
        path = *request.path;
    std::optional<std::string_view> working_dir;
    if (request.working_dir)
        working_dir = *request.working_dir;
    return evaluate(request.tool_name, request.description, path, working_dir, request.allowed_roots);
}

PermissionDecision PermissionManager::evaluate(std::string_view tool_name, std::string_view description,
                                               std::optional<std::string_view> path,
                                               std::optional<std::string_view> working_dir,
                                               std::span<const fs::path> allowed_roots) const {
    bool decided_by_rules = false;
    if (is_shell_tool(tool_name) && path) {
        switch (evaluate_shell(tool_name, *path)) {
        case ShellVerdict::Allow: return PermissionDecision::allow();
        case ShellVerdict::Deny: return PermissionDecision::deny();
        case ShellVerdict::Undecided: decided_by_rules = true; break;
        }
    }
    if (!decided_by_rules) {
        // Rules compare the path as written and the path the call really reaches: a deny hits
        // either, an allow on a file tool must cover the real one.
        const bool file_tool = is_file_tool(classify_tool(tool_name));
        std::optional<std::string> canonical;
        if (path)
            canonical = canonical_target(*path, working_dir);
        bool denied = false;
        bool allowed = false;
        for_each_rule([&](const PermissionRule& rule) {
            if (denied)
                return;
            if (!rule.path_pattern || !path) {
                if (!rule.matches(tool_name, path))
                    return;
            } else {
                bool hit = false;
                const bool checks_raw = rule.action == PermissionAction::Deny || !file_tool;
                for (const auto& form : pattern_forms(*rule.path_pattern, working_dir)) {
                    PermissionRule variant = rule;
                    variant.path_pattern = form;
                    if ((checks_raw && variant.matches(tool_name, path)) ||
                        (canonical && variant.matches(tool_name, *canonical))) {
                        hit = true;
                        break;
                    }
                }
                if (!hit)
                    return;
            }
            if (rule.action == PermissionAction::Deny)
                denied = true;
            else
                allowed = true;
        });
        if (denied)
            return PermissionDecision::deny();
        if (allowed)
            return PermissionDecision::allow();
    }

    if (mode_ == PermissionMode::BypassPermissions)
        return PermissionDecision::allow();
    const ToolClass tool_class = classify_tool(tool_name);
    const bool read_only = tool_class == ToolClass::Read || tool_class == ToolClass::McpResources;
    bool needs_question = !read_only || tool_class == ToolClass::McpResources;
    if (tool_class == ToolClass::Read)
        needs_question = path && !is_path_within_allowed_roots(*path, working_dir, allowed_roots);
    if (mode_ == PermissionMode::Plan)
        return read_only ? PermissionDecision::allow() : PermissionDecision::deny();
    if (mode_ == PermissionMode::AcceptEdits && tool_class == ToolClass::Edit && path &&
        is_path_within_allowed_roots(*path, working_dir, allowed_roots))
        return PermissionDecision::allow();
    if (read_only && !needs_question)
        return PermissionDecision::allow();
    return PermissionDecision::ask(format_permission_reason(tool_name, description, path, reason_kind(tool_class)));
}

bool is_edit_tool(std::string_view tool_name) { return classify_tool(tool_name) == ToolClass::Edit; }

std::optional<fs::path> canonicalize_lenient(const fs::path& input) {
    if (auto canonical = try_canonical(input))
        return canonical;
    fs::path current = input;
    while (current.has_relative_path() && current.filename().empty())
        current = current.parent_path();  // "a/b/" names "a/b"
    std::vector<fs::path> tail;
    for (;;) {
        const fs::path name = current.filename();
        if (name == "..")
            return std::nullopt;
        if (!current.has_relative_path() || name.empty())
            return input;
        if (name != ".")
            tail.push_back(name);
        current = current.parent_path();
        if (current.empty())
            return input;
        if (auto canonical = try_canonical(current)) {
            for (auto it = tail.rbegin(); it != tail.rend(); ++it)
                *canonical /= *it;
            return canonical;
        }
    }
}

bool is_path_within_allowed_roots(std::string_view path, std::optional<std::string_view> working_dir,
                                  std::span<const fs::path> allowed_roots) {
    fs::path target(path);
    if (target.is_relative() && working_dir)
        target = fs::path(*working_dir) / target;
    const auto canonical = canonicalize_lenient(target);
    if (!canonical || canonical->is_relative())
        return false;
    std::vector<fs::path> roots;
    if (working_dir)
        roots.emplace_back(*working_dir);
    roots.insert(roots.end(), allowed_roots.begin(), allowed_roots.end());
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        if (root.empty())
            return false;
        const fs::path resolved = canonicalize_lenient(root).value_or(root);
        return resolved.is_absolute() && starts_with_components(*canonical, resolved);
    });
}

std::string format_permission_reason(std::string_view tool_name, std::string_view description,
                                     std::optional<std::string_view> path, ReasonKind kind) {
    const std::string_view target = path ? *path : description;
    switch (kind) {
    case ReasonKind::Read: return fmt::format("{} wants to read: `{}`", tool_name, target);
    case ReasonKind::Write: {
        std::string_view note = "\nThis will write to the filesystem.";
        if (target.find("/etc/") != std::string_view::npos || target.find("\\etc\\") != std::string_view::npos)
            note = "\nModifying system files could affect network resolution and system configuration.";
        else if (target.starts_with("~/.") || target.find("/.") != std::string_view::npos)
            note = "\nThis is a hidden/configuration file.";
        return fmt::format("{} wants to write to `{}`{}", tool_name, target, note);
    }
    case ReasonKind::Execute: return std::string(description);
    case ReasonKind::Fetch:
        return fmt::format("WebFetch wants to fetch: `{}`\nThis will make an outbound HTTP request.", target);
    }
    return std::string(description);
}

}  // namespace radaviz::core
