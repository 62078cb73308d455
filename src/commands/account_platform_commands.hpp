#pragma once

#include "commands/command_registry.hpp"

#include <filesystem>
#include <optional>
#include <string>

// The account commands of Xiaohongshu, Instagram, Douyin, TikTok, Facebook and WeChat Channels:
// lists, details, trend snapshots, taking accounts into and out of management, deleting them
// and running a platform's account sync at once.
namespace rudevezivi::commands {

void register_account_platform_commands(CommandRegistry& registry);

// The avatar an Instagram account shows: the cached file of the account in the workspace's
// avatar folder as a data URL, else a stored local path as a data URL when that file lies inside
// the workspace's avatar folders, else the stored value unchanged.
std::optional<std::string> resolve_avatar_url(const std::optional<std::string>& avatar_url,
                                              const std::filesystem::path& workspace, const std::string& ig_user_id);
// "data:image/jpeg;base64,..." of the whole file; none when it cannot be read.
std::optional<std::string> local_path_to_data_url(const std::filesystem::path& path);

}  // namespace rudevezivi::commands
