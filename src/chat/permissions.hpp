#pragma once

#include "radaviz/core/permission_handler.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A workspace's remembered permission rules (`.rudevezivi/permissions.json`) and the permission
// handler of chat sessions.
//
// A rules file the application did not write itself (one that came with a cloned repository, for
// instance) is not applied: the application keeps, outside the workspace, the SHA-256 of every
// rules file it saved, keyed by the workspace's canonical path, and applies the file only while
// its content still has that digest. A foreign file must be confirmed by the user once
// (`trust_workspace_rules`), which records its digest.
namespace rudevezivi::chat::permissions {

using radaviz::core::PermissionRule;

// Reads the rules file: an empty list when there is none; an error when it cannot be read or
// parsed (nothing partial).
[[nodiscard]] util::Result<std::vector<PermissionRule>> load_workspace_rules(const std::filesystem::path& root);
// Writes the list whole (temporary file and rename) and records its digest as written by us.
[[nodiscard]] util::Result<void> save_workspace_rules(const std::filesystem::path& root,
                                                      const std::vector<PermissionRule>& rules);
// The file's text in its written form.
std::string rules_file_text(const std::vector<PermissionRule>& rules);

enum class RulesTrust { NoFile, Trusted, Untrusted };
// Whether the workspace's rules file is one the application wrote (or the user confirmed).
RulesTrust workspace_rules_trust(const std::filesystem::path& root);
// Records the file's current content as confirmed by the user.
[[nodiscard]] util::Result<void> trust_workspace_rules(const std::filesystem::path& root);
// The rules to apply when a session's manager is created: the file's when trusted, else none.
[[nodiscard]] util::Result<std::vector<PermissionRule>> load_applicable_workspace_rules(
    const std::filesystem::path& root);

bool is_shell_control_token(std::string_view word);
std::optional<std::string> extract_copy_move_target_arg(const std::vector<std::string>& words);
std::optional<std::string> normalize_workspace_permission_path(std::string_view tool_name,
                                                                std::optional<std::string_view> raw_path,
                                                                const std::filesystem::path& workspace_root);
radaviz::core::PermissionRequest normalize_permission_request(const radaviz::core::PermissionRequest& request,
                                                              const std::filesystem::path& workspace_root);

// The permission handler of chat sessions: the request's path normalised against the workspace,
// then the session's manager decides.
class RudeveziviPermissionHandler final : public radaviz::core::PermissionHandler {
public:
    RudeveziviPermissionHandler(std::filesystem::path workspace_root,
                                std::shared_ptr<radaviz::core::SharedPermissionManager> manager)
        : workspace_root_(std::move(workspace_root)), manager_(std::move(manager)), inner_(manager_) {}
    radaviz::core::PermissionDecision check_permission(const radaviz::core::PermissionRequest& request) override;
    radaviz::core::PermissionDecision request_permission(const radaviz::core::PermissionRequest& request) override {
        return check_permission(request);
    }

private:
    std::filesystem::path workspace_root_;
    std::shared_ptr<radaviz::core::SharedPermissionManager> manager_;
    radaviz::core::ManagedInteractivePermissionHandler inner_;
};

}  // namespace rudevezivi::chat::permissions
