#include "radaviz/core/bash_classifier.hpp"
#include "radaviz/core/shell_scanner.hpp"
#include "task_ai_executor/task_ai_executor.hpp"
#include "util/text.hpp"

#include <array>
#include <cctype>

namespace rudevezivi::task_ai_executor {
namespace {

using radaviz::core::PermissionDecision;

// Commands that run their operands as another command.
constexpr std::array<std::string_view, 12> kWrappers = {"env",   "command", "exec",  "nohup",   "nice",   "time",
                                                         "timeout", "stdbuf", "setsid", "xargs", "builtin", "chroot"};
constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "zsh", "dash", "ksh", "fish"};

std::string_view base_name(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool contains(auto& list, std::string_view word) {
    for (auto item : list)
        if (item == word)
            return true;
    return false;
}

// Whole-word "sudo" anywhere in the text: for lines the scanner cannot split.
bool mentions_sudo(std::string_view text) {
    for (auto at = text.find("sudo"); at != std::string_view::npos; at = text.find("sudo", at + 1)) {
        auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
        const bool start = at == 0 || !word_char(text[at - 1]);
        const bool end = at + 4 == text.size() || !word_char(text[at + 4]);
        if (start && end)
            return true;
    }
    return false;
}

bool runs_sudo(std::string_view line, int depth) {
    if (depth > 4)
        return mentions_sudo(line);
    auto commands = radaviz::core::scan(line);
    if (!commands)
        return mentions_sudo(line);
    for (const auto& command : *commands) {
        const auto words = command.normalized_words();
        std::size_t i = 0;
        // Skip wrappers with their options and assignments: `env -i A=1 sudo`, `timeout 5 sudo`.
        while (i < words.size()) {
            const auto word = base_name(words[i]);
            if (word == "sudo")
                return true;
            if (contains(kShells, word)) {
                for (std::size_t j = i + 1; j + 1 < words.size(); ++j)
                    if (words[j].starts_with('-') && words[j].find('c') != std::string::npos &&
                        !words[j].starts_with("--"))
                        if (runs_sudo(words[j + 1], depth + 1))
                            return true;
                break;
            }
            if (!contains(kWrappers, word))
                break;
            ++i;
            while (i < words.size() &&
                   (words[i].starts_with('-') || radaviz::core::is_assignment(words[i]) ||
                    std::all_of(words[i].begin(), words[i].end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; })))
                ++i;
        }
    }
    return false;
}

}  // namespace

bool command_runs_sudo(std::string_view command) { return runs_sudo(command, 0); }

PermissionDecision TaskWorkspaceFullAccessPermissionHandler::check_permission(
    const radaviz::core::PermissionRequest& request) {
    if (request.tool_name == "Bash" && request.path) {
        const auto trimmed = util::trim(*request.path);
        if (!trimmed.empty()) {
            if (trimmed == "sudo" || trimmed.starts_with("sudo ") || command_runs_sudo(trimmed))
                return PermissionDecision::deny();
            if (radaviz::core::bash_classifier::classify_bash_command(trimmed) ==
                radaviz::core::bash_classifier::BashRiskLevel::Critical)
                return PermissionDecision::deny();
        }
    }
    return PermissionDecision::allow();
}

PermissionDecision TaskWorkspaceFullAccessPermissionHandler::request_permission(
    const radaviz::core::PermissionRequest& request) {
    return check_permission(request);
}

std::shared_ptr<radaviz::core::PermissionHandler> task_workspace_full_access_permission_handler() {
    return std::make_shared<TaskWorkspaceFullAccessPermissionHandler>();
}

}  // namespace rudevezivi::task_ai_executor
