#include "shell/app_events.hpp"
#include "util/log_target.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>

namespace rudevezivi::shell::app_events {

namespace {
constexpr util::LogTarget module_log("rudevezivi::app_events");

std::atomic<AppHandle*> registered_handle{nullptr};

void publish_platform(const AppHandle& handle, std::string_view event, std::string_view key, std::string user_id,
                      std::string status, std::string instance_id) {
    publish(handle, event,
            PlatformAccountSyncedPayload{std::string(key), std::move(user_id), std::move(status), std::move(instance_id)});
}

}  // namespace

void register_app_handle(AppHandle& handle) {
    AppHandle* expected = nullptr;
    registered_handle.compare_exchange_strong(expected, &handle);
}

AppHandle* app_handle() { return registered_handle.load(); }

bool is_valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

void publish_failed(std::string_view name, std::string_view reason) {
    module_log.warn("[app_events] Failed to publish {}: {}", name, reason);
}

void publish_json(const AppHandle& handle, std::string_view name, const Json& payload) {
    if (!is_valid_event_name(name)) {
        publish_failed(name, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        return;
    }
    auto sent = handle.emit(name, payload);
    if (!sent) {
        publish_failed(name, sent.error());
        return;
    }
    module_log.info("[app_events] Published event: {}", name);
}

std::string utc_now_rfc3339() {
    auto now = std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}+00:00", fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                       micros);
}

void to_json(Json& json, const TaskChangedPayload& p) { json = Json{{"taskId", p.task_id}}; }
void to_json(Json& json, const TaskExecutedPayload& p) {
    json = Json{{"taskId", p.task_id}, {"status", p.status}, {"finishedAt", p.finished_at}};
}
void to_json(Json& json, const AccountListChangedPayload& p) { json = Json{{"finishedAt", p.finished_at}}; }
void to_json(Json& json, const XOAuthAccountSyncedPayload& p) {
    auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    json = Json{{"twitterId", p.twitter_id},
                {"xUsername", p.x_username},
                {"xDisplayName", p.x_display_name},
                {"xAvatarUrl", optional(p.x_avatar_url)},
                {"connectionStatus", p.connection_status},
                {"followersCount", optional(p.followers_count)},
                {"followingCount", optional(p.following_count)},
                {"tweetCount", optional(p.tweet_count)},
                {"listedCount", optional(p.listed_count)}};
}
void to_json(Json& json, const XOAuthAccountStatusChangedPayload& p) {
    json = Json{{"twitterId", p.twitter_id}, {"connectionStatus", p.connection_status}};
}
void to_json(Json& json, const VorizevovidAccountSyncedPayload& p) {
    json = Json{{"twitterId", p.twitter_id},
                {"connectionStatus", p.connection_status},
                {"instanceId", p.instance_id},
                {"extensionName", p.extension_name}};
}
void to_json(Json& json, const PlatformAccountSyncedPayload& p) {
    json = Json{{p.user_id_key, p.user_id}, {"connectionStatus", p.connection_status}, {"instanceId", p.instance_id}};
}
void to_json(Json& json, const VorizEvovidAccountsChangedPayload& p) { json = Json{{"changedAt", p.changed_at}}; }
void to_json(Json& json, const VorizEvovidInstancesChangedPayload& p) {
    json = Json{{"instanceCount", p.instance_count}, {"changedAt", p.changed_at}};
}
void to_json(Json& json, const VorizEvovidPortConflictPayload& p) { json = Json{{"detail", p.detail}}; }

void publish_task_executed(const AppHandle& handle, std::string_view task_id, std::string_view status) {
    publish(handle, "task-executed", TaskExecutedPayload{std::string(task_id), std::string(status), utc_now_rfc3339()});
}
void publish_x_oauth_account_status_changed(const AppHandle& handle, std::string_view twitter_id,
                                            std::string_view connection_status) {
    publish(handle, "x-oauth-account-status-changed",
            XOAuthAccountStatusChangedPayload{std::string(twitter_id), std::string(connection_status)});
}
void publish_account_list_changed(const AppHandle& handle) {
    publish(handle, "account-list-changed", AccountListChangedPayload{utc_now_rfc3339()});
}
void publish_vorizevovid_accounts_changed(const AppHandle& handle) {
    publish(handle, "vorizevovid-accounts-changed", VorizEvovidAccountsChangedPayload{utc_now_rfc3339()});
}
void publish_vorizevovid_instances_changed(const AppHandle& handle, std::uint64_t instance_count) {
    publish(handle, "vorizevovid-instances-changed",
            VorizEvovidInstancesChangedPayload{instance_count, utc_now_rfc3339()});
}
void publish_vorizevovid_port_conflict(const AppHandle& handle, std::string detail) {
    publish(handle, "vorizevovid-port-conflict", VorizEvovidPortConflictPayload{std::move(detail)});
}
void publish_x_oauth_account_synced(const AppHandle& handle, const XOAuthAccountSyncedPayload& payload) {
    publish(handle, "x-oauth-account-synced", payload);
}
void publish_vorizevovid_account_synced(const AppHandle& handle, const VorizevovidAccountSyncedPayload& payload) {
    publish(handle, "vorizevovid-account-synced", payload);
}
void publish_xhs_account_synced(const AppHandle& h, std::string id, std::string status, std::string instance) {
    publish_platform(h, "xhs-account-synced", "xhsUserId", std::move(id), std::move(status), std::move(instance));
}
void publish_ig_account_synced(const AppHandle& h, std::string id, std::string status, std::string instance) {
    publish_platform(h, "ig-account-synced", "igUserId", std::move(id), std::move(status), std::move(instance));
}
void publish_douyin_account_synced(const AppHandle& h, std::string id, std::string status, std::string instance) {
    publish_platform(h, "douyin-account-synced", "douyinUserId", std::move(id), std::move(status), std::move(instance));
}
void publish_tiktok_account_synced(const AppHandle& h, std::string id, std::string status, std::string instance) {
    publish_platform(h, "tiktok-account-synced", "tiktokUserId", std::move(id), std::move(status), std::move(instance));
}
void publish_facebook_account_synced(const AppHandle& h, std::string id, std::string status, std::string instance) {
    publish_platform(h, "facebook-account-synced", "facebookUserId", std::move(id), std::move(status),
                     std::move(instance));
}
void publish_wechat_channels_account_synced(const AppHandle& h, std::string id, std::string status,
                                            std::string instance) {
    publish_platform(h, "wechat-channels-account-synced", "sphUserId", std::move(id), std::move(status),
                     std::move(instance));
}

}  // namespace rudevezivi::shell::app_events

namespace rudevezivi::shell {

namespace {
constexpr util::LogTarget tray_log("rudevezivi::refresh_main_tray_menu");
}  // namespace

void AppHandle::refresh_tray_menu() const {
    std::function<std::vector<MenuItem>()> builder;
    {
        std::lock_guard lock(mutex_);
        builder = tray_menu_builder_;
    }
    if (!builder)
        return;
    if (auto set = shell_.set_tray_menu(builder()); !set)
        tray_log.warn("[tray] Failed to refresh tray menu: {}", set.error());
}

}  // namespace rudevezivi::shell
