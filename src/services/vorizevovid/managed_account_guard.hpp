#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

// Refuses work on platform accounts that are not under management in the workspace.
namespace rudevezivi::services::vorizevovid::managed_account_guard {

// Succeeds when the platform's account table of the workspace database has the account with
// `is_managed` true; otherwise the message to show. Blocking: call it off the io threads.
util::Result<void> ensure_managed_account(const std::filesystem::path& workspace_root, std::string_view platform,
                                          std::string_view account_id);

}  // namespace rudevezivi::services::vorizevovid::managed_account_guard
