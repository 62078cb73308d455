#pragma once

#include "shell/app_handle.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Events from the native side to every window of the web UI. Publishing never fails its caller:
// an event that cannot be delivered is logged and dropped.
namespace rudevezivi::shell::app_events {

// Stores the handle for code that has none of its own; later calls are ignored.
void register_app_handle(AppHandle& handle);
// The registered handle, or null before set-up registered it.
AppHandle* app_handle();

// Letters, digits and "-", "/", ":", "_"; not empty.
bool is_valid_event_name(std::string_view name);

// Broadcasts `payload` under `name`; logs "[app_events] Published event: …" or the failure.
void publish_json(const AppHandle& handle, std::string_view name, const Json& payload);

// Logs the warning of an event that could not be published.
void publish_failed(std::string_view name, std::string_view reason);

// Any value nlohmann can serialise (records below have to_json).
template <class Payload>
void publish(const AppHandle& handle, std::string_view name, const Payload& payload) {
    Json json;
    try {
        json = payload;
    } catch (const std::exception& error) {
        publish_failed(name, error.what());
        return;
    }
    publish_json(handle, name, json);
}
// A payload-less event: the UI receives null.
inline void publish(const AppHandle& handle, std::string_view name) { publish_json(handle, name, nullptr); }

// "2026-12-17T19:03:04.123456+00:00": now, UTC, RFC 3339 with the offset spelled out.
std::string utc_now_rfc3339();

struct TaskChangedPayload {
    std::string task_id;
};
struct TaskExecutedPayload {
    std::string task_id;
    std::string status;
    std::string finished_at;
};
struct AccountListChangedPayload {
    std::string finished_at;
};
struct XOAuthAccountSyncedPayload {
    std::string twitter_id;
    std::string x_username;
    std::string x_display_name;
    std::optional<std::string> x_avatar_url;
    std::string connection_status;
    std::optional<std::int64_t> followers_count;
    std::optional<std::int64_t> following_count;
    std::optional<std::int64_t> tweet_count;
    std::optional<std::int64_t> listed_count;
};
struct XOAuthAccountStatusChangedPayload {
    std::string twitter_id;
    std::string connection_status;
};
struct VorizevovidAccountSyncedPayload {
    std::string twitter_id;
    std::string connection_status;
    std::string instance_id;
    std::string extension_name;
};
// The per-platform account-synced payloads share one shape under their own user-id key.
struct PlatformAccountSyncedPayload {
    std::string user_id_key;  // "xhsUserId", "igUserId", …
    std::string user_id;
    std::string connection_status;
    std::string instance_id;
};
struct VorizEvovidAccountsChangedPayload {
    std::string changed_at;
};
struct VorizEvovidInstancesChangedPayload {
    std::uint64_t instance_count = 0;
    std::string changed_at;
};
struct VorizEvovidPortConflictPayload {
    std::string detail;
};

void to_json(Json& json, const TaskChangedPayload& payload);
void to_json(Json& json, const TaskExecutedPayload& payload);
void to_json(Json& json, const AccountListChangedPayload& payload);
void to_json(Json& json, const XOAuthAccountSyncedPayload& payload);
void to_json(Json& json, const XOAuthAccountStatusChangedPayload& payload);
void to_json(Json& json, const VorizevovidAccountSyncedPayload& payload);
void to_json(Json& json, const PlatformAccountSyncedPayload& payload);
void to_json(Json& json, const VorizEvovidAccountsChangedPayload& payload);
void to_json(Json& json, const VorizEvovidInstancesChangedPayload& payload);
void to_json(Json& json, const VorizEvovidPortConflictPayload& payload);

void publish_task_executed(const AppHandle& handle, std::string_view task_id, std::string_view status);
void publish_x_oauth_account_status_changed(const AppHandle& handle, std::string_view twitter_id,
                                            std::string_view connection_status);
void publish_account_list_changed(const AppHandle& handle);
void publish_vorizevovid_accounts_changed(const AppHandle& handle);
void publish_vorizevovid_instances_changed(const AppHandle& handle, std::uint64_t instance_count);
void publish_vorizevovid_port_conflict(const AppHandle& handle, std::string detail);
void publish_x_oauth_account_synced(const AppHandle& handle, const XOAuthAccountSyncedPayload& payload);
void publish_vorizevovid_account_synced(const AppHandle& handle, const VorizevovidAccountSyncedPayload& payload);
void publish_xhs_account_synced(const AppHandle& handle, std::string xhs_user_id, std::string status, std::string instance_id);
void publish_ig_account_synced(const AppHandle& handle, std::string ig_user_id, std::string status, std::string instance_id);
void publish_douyin_account_synced(const AppHandle& handle, std::string douyin_user_id, std::string status,
                                   std::string instance_id);
void publish_tiktok_account_synced(const AppHandle& handle, std::string tiktok_user_id, std::string status,
                                   std::string instance_id);
void publish_facebook_account_synced(const AppHandle& handle, std::string facebook_user_id, std::string status,
                                     std::string instance_id);
void publish_wechat_channels_account_synced(const AppHandle& handle, std::string sph_user_id, std::string status,
                                            std::string instance_id);

}  // namespace rudevezivi::shell::app_events

namespace rudevezivi {
namespace app_events = shell::app_events;
}  // namespace rudevezivi
