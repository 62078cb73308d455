#include "services/vorizevovid/index_feed.hpp"

#include "services/local_bridge/bridge.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "task_database/platform.hpp"
#include "util/text.hpp"

#include <spdlog/spdlog.h>

namespace rudevezivi::services::vorizevovid {

namespace {
constexpr std::string_view all_platforms[] = {"twitter", "xhs",      "instagram",      "douyin",
                                              "tiktok",  "facebook", "wechat_channels"};
}

IndexFeed::IndexFeed(std::function<void(std::string event)> on_accounts_changed)
    : publish_(std::move(on_accounts_changed)) {}

void IndexFeed::on_instance_connected(std::string_view, std::string_view) {}

void IndexFeed::on_instance_disconnected(std::string_view client_name, std::string_view instance_id) {
    for (auto platform : all_platforms)
        account_instance_index::remove_instance(platform, instance_id);
    if (publish_)
        publish_("account-list-changed");
    spdlog::info("[IndexFeed] instance offline client_name={} instance_id={}", client_name, instance_id);
}

void IndexFeed::on_ping_accounts(std::string_view client_name, std::string_view instance_id,
                                 const std::vector<local_bridge::types::PingAccountStatus>& accounts) {
    if (publish_)
        publish_("vorizevovid-accounts-changed");
    bool unbound = false;
    for (const auto& entry : accounts) {
        if (!task_database::platform_from_full_name(entry.platform)) {
            spdlog::debug("[IndexFeed] unknown platform={} in ping accounts, skip", entry.platform);
            continue;
        }
        const bool logged_in = entry.status == "logged_in";
        const auto user_id = entry.account && entry.account->user_id ? *entry.account->user_id : std::string();
        if (logged_in && !util::trim(user_id).empty()) {
            account_instance_index::set(entry.platform, user_id, instance_id, client_name);
        } else {
            account_instance_index::remove_instance(entry.platform, instance_id);
            unbound = true;
        }
    }
    if (unbound && publish_)
        publish_("account-list-changed");
}

bool attach_index_feed(std::shared_ptr<IndexFeed> feed) {
    auto handle = local_bridge::bridge::current();
    if (!handle)
        return false;
    handle->attach_instance_handler(std::move(feed));
    return true;
}

}  // namespace rudevezivi::services::vorizevovid
