#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rudevezivi::services::local_bridge::restapi {

// What the bridge needs of the desktop application. The app fills what it has; a missing hook
// makes the features that need it refuse (the write guard never admits on a missing hook).
struct AppHandle {
    // Publishes a UI event; must not fail its caller.
    std::function<void(std::string event, util::Json payload)> emit;
    // Folder of the open workspace, none when no workspace is open. May wait for the workspace slot.
    std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>()> workspace_folder;
    // The account id that the live account-instance index maps to (platform, instance).
    std::function<std::optional<std::string>(const std::string& platform, const std::string& instance_id)>
        account_by_instance;
    // Asks the extension which account is signed in on the instance (x, xhs, ig, sph); none on any failure.
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string platform, std::string instance_id,
                                                                     std::uint64_t timeout_ms)>
        query_signed_in_account;
    // Accepts a managed account, or refuses with the user-facing text (reads the workspace database).
    std::function<boost::asio::awaitable<util::Result<void>>(std::filesystem::path workspace, std::string platform,
                                                             std::string account_id)>
        ensure_managed_account;
};

}  // namespace rudevezivi::services::local_bridge::restapi
