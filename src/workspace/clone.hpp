#pragma once

#include "util/result.hpp"

#include <functional>
#include <string>
#include <string_view>

// Cloning a GitHub repository with the git program (an argument vector, never a shell line).
namespace rudevezivi::workspace {

// GitHub's host in the accepted address prefixes.
inline constexpr std::string_view github_host = "github.com";

// Runs `git --version`: "Git is not installed. Please install Git first." when git cannot be
// started, "Git is not installed or cannot be run" when it fails.
[[nodiscard]] util::Result<void> check_git_installed();
// The text after the last "/" of the trimmed address, every trailing ".git" removed.
[[nodiscard]] std::string extract_repo_name(std::string_view address);

// Clones into `target_parent/<repo name>` and returns the new folder's path; `on_progress` gets
// each line git writes to its standard error while it runs. Blocking: run it on the blocking pool.
// Does not touch the recent list.
[[nodiscard]] util::Result<std::string> clone_repository(std::string_view repository_url, const std::string& target_parent,
                                                         const std::function<void(std::string)>& on_progress);

}  // namespace rudevezivi::workspace
