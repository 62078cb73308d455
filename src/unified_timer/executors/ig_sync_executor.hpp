#pragma once

#include "unified_timer/executors/account_state_registry.hpp"

#include <filesystem>

// Instagram: the account state of its accounts and the sync that reads each connected instance's
// signed-in profile and figures, stores the profile picture in the workspace, and writes the
// account and hourly trend rows.
namespace rudevezivi::unified_timer {

PlatformTraits ig_traits();

inline constexpr std::string_view kManualIgSync = "manual-ig-sync";
// Largest profile picture stored.
inline constexpr std::size_t kMaxAvatarBytes = 5u * 1024 * 1024;

// Stores the picture at `url` as "<workspace>/.rudevezivi/avatars/ig/<account>.jpg" and returns
// the file path, or none. Only http and https, with a time-out and a size cap; the body must be
// an image, and an account id that is not a plain file name stores nothing.
std::optional<std::string> download_avatar_to_path(const std::filesystem::path& workspace_path,
                                                   const std::string& account_id, const std::string& url);

class IgSyncExecutor final : public TimerExecutor, public AccountStateRegistry {
public:
    IgSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events,
                   std::filesystem::path workspace_path);
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;

private:
    std::filesystem::path workspace_path_;
};

// A trend row is due without one, with an unreadable time, after an hour, or after half an hour
// while one of its three counts is missing.
bool should_insert_ig_trend(const std::optional<task_database::IgAccountTrendRecord>& latest);

}  // namespace rudevezivi::unified_timer
