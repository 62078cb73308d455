#include "unified_timer/executors/account_state_registry.hpp"

#include "services/local_bridge/types/payloads.hpp"
#include "services/logging.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "task_database/time_text.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {

namespace logging = services::logging;
namespace index = services::vorizevovid::account_instance_index;
using services::local_bridge::types::PingAccountStatus;

std::string_view status_text(AccountConnectionStatus status) {
    return status == AccountConnectionStatus::Online ? "online" : "offline";
}
std::string_view status_name(AccountConnectionStatus status) {
    return status == AccountConnectionStatus::Online ? "Online" : "Offline";
}

util::Json to_json(const UnmanagedAccountRecord& r) {
    util::Json json = r.profile.is_object() ? r.profile : util::Json::object();
    json["accountId"] = r.account_id;
    json["nickname"] = r.nickname;
    json["avatarUrl"] = r.avatar_url ? util::Json(*r.avatar_url) : util::Json(nullptr);
    json["instanceId"] = r.instance_id;
    json["instanceName"] = r.instance_name;
    json["lastOnlineTime"] = r.last_online_time;
    json["connectionStatus"] = status_text(r.connection_status);
    json["canManage"] = r.can_manage;
    return json;
}

bool is_transient_bridge_error(std::string_view error) {
    return error.starts_with("rate limited:") || error.starts_with("timeout after") ||
           error.starts_with("ws_send_failed:") || error == "callback_dropped";
}

double elapsed_seconds(TimePoint from, TimePoint to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()) / 1000.0;
}

std::string trend_cutoff() {
    return task_database::format_rfc3339(task_database::Clock::now() - std::chrono::seconds(2592000));
}

AccountStateRegistry::AccountStateRegistry(PlatformTraits traits, std::shared_ptr<SharedTaskDatabase> database,
                                           std::optional<EventSink> events)
    : traits_(std::move(traits)), database_(std::move(database)), events_(std::move(events)) {
    log_target_ = "rudevezivi::unified_timer::executors::" + traits_.type_name;
    if (!database_ || !traits_.all_rows)
        return;
    auto read = [this](task_database::TaskDatabase& db) { return traits_.all_rows(db); };
    auto rows = database_->run_here(read);
    if (!rows)
        return;
    for (const auto& row : *rows) {
        if (!row.is_managed)
            continue;
        managed_account_status_[row.account_id] = AccountConnectionStatus::Offline;
        if (row.instance_id) {
            account_binding_cache_[row.account_id] = {*row.instance_id, row.instance_name.value_or("")};
            instance_account_links_[*row.instance_id] = row.account_id;
        }
    }
}

void AccountStateRegistry::publish(const std::string& name, util::Json payload) const {
    if (events_ && *events_)
        (*events_)(name, std::move(payload));
}

void AccountStateRegistry::publish_account_list_changed() const {
    publish("account-list-changed", util::Json{{"finishedAt", task_database::now_rfc3339()}});
}

void AccountStateRegistry::publish_synced(const std::string& account_id, AccountConnectionStatus status,
                                          const std::string& instance_id, const std::string& instance_name) const {
    if (traits_.synced_event.empty())
        return;
    util::Json payload = traits_.synced_payload
                             ? traits_.synced_payload(account_id, status_text(status), instance_id, instance_name)
                             : util::Json{{traits_.synced_id_key, account_id},
                                          {"connectionStatus", status_text(status)},
                                          {"instanceId", instance_id}};
    publish(traits_.synced_event, std::move(payload));
}

bool AccountStateRegistry::managed_in_memory(const std::string& account_id) const {
    std::lock_guard status_lock(status_mutex_);
    std::lock_guard binding_lock(binding_mutex_);
    return managed_account_status_.contains(account_id) || account_binding_cache_.contains(account_id);
}

bool AccountStateRegistry::is_managed(const std::string& account_id) {
    {
        std::lock_guard lock(status_mutex_);
        if (managed_account_status_.contains(account_id))
            return true;
    }
    {
        std::lock_guard lock(binding_mutex_);
        if (account_binding_cache_.contains(account_id))
            return true;
    }
    if (!database_ || !traits_.row)
        return false;
    auto read = [&](task_database::TaskDatabase& db) { return traits_.row(db, account_id); };
    auto row = database_->run_here(read);
    if (!row || !*row || !(*row)->is_managed)
        return false;
    std::lock_guard lock(status_mutex_);
    managed_account_status_.try_emplace(account_id, AccountConnectionStatus::Offline);
    return true;
}

std::optional<AccountBindingSnapshot> AccountStateRegistry::get_binding(const std::string& account_id) const {
    std::lock_guard lock(binding_mutex_);
    auto it = account_binding_cache_.find(account_id);
    return it == account_binding_cache_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<AccountConnectionStatus> AccountStateRegistry::get_managed_account_status(
    const std::string& account_id) const {
    std::lock_guard lock(status_mutex_);
    auto it = managed_account_status_.find(account_id);
    return it == managed_account_status_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> AccountStateRegistry::get_linked_account_id(const std::string& instance_id) const {
    std::lock_guard lock(links_mutex_);
    auto it = instance_account_links_.find(instance_id);
    return it == instance_account_links_.end() ? std::nullopt : std::optional(it->second);
}

void AccountStateRegistry::set_managed_account_online(const std::string& account_id) {
    std::lock_guard lock(status_mutex_);
    managed_account_status_[account_id] = AccountConnectionStatus::Online;
}

void AccountStateRegistry::set_managed_account_binding(const std::string& account_id, const std::string& instance_id,
                                                       const std::string& instance_name) {
    const auto& type = traits_.type_name;
    if (instance_id.empty()) {
        logging::warn(log_target_, "[{}] set_managed_account_binding skipped: {}={} has empty instance_id", type,
                      traits_.id_name, account_id);
        return;
    }
    {
        std::lock_guard lock(binding_mutex_);
        account_binding_cache_[account_id] = {instance_id, instance_name};
    }
    {
        std::lock_guard lock(links_mutex_);
        instance_account_links_[instance_id] = account_id;
    }
    logging::info(log_target_, "[{}] set_managed_account_binding {}={} → instance_id={}", type, traits_.id_name,
                  account_id, instance_id);
}

std::optional<UnmanagedAccountRecord> AccountStateRegistry::get_unmanaged_online_account(
    const std::string& account_id) const {
    std::lock_guard lock(unmanaged_mutex_);
    auto it = unmanaged_online_accounts_.find(account_id);
    return it == unmanaged_online_accounts_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<UnmanagedAccountRecord> AccountStateRegistry::get_unmanaged_online_accounts() const {
    std::unordered_map<std::string, bool> managed;
    {
        std::lock_guard status_lock(status_mutex_);
        std::lock_guard binding_lock(binding_mutex_);
        for (const auto& [id, _] : managed_account_status_)
            managed[id] = true;
        for (const auto& [id, _] : account_binding_cache_)
            managed[id] = true;
    }
    std::vector<UnmanagedAccountRecord> records;
    std::lock_guard lock(unmanaged_mutex_);
    for (const auto& [id, record] : unmanaged_online_accounts_)
        if (!managed.contains(id))
            records.push_back(record);
    return records;
}

void AccountStateRegistry::remove_unmanaged_online_account(const std::string& account_id) {
    std::lock_guard lock(unmanaged_mutex_);
    unmanaged_online_accounts_.erase(account_id);
}

void AccountStateRegistry::forget_signed_out_account(const std::string& account_id) {
    remove_unmanaged_online_account(account_id);
    if (!traits_.removal_drops_links)
        return;
    std::lock_guard lock(links_mutex_);
    std::erase_if(instance_account_links_, [&](const auto& link) { return link.second == account_id; });
}

void AccountStateRegistry::apply_login_status(const std::string& account_id, bool logged_in,
                                              const std::string& instance_id) {
    const auto& type = traits_.type_name;
    AccountConnectionStatus next;
    {
        std::lock_guard lock(status_mutex_);
        auto it = managed_account_status_.find(account_id);
        if (it == managed_account_status_.end()) {
            if (logged_in)
                logging::debug(log_target_,
                               "[{}][A41] {}={} not in managed_account_status + logged_in → unmanaged, skip (no "
                               "managed status insert)",
                               type, traits_.id_name, account_id);
            else
                logging::debug(log_target_, "[{}][A41] {}={} not in managed_account_status + logged_out, ignore",
                               type, traits_.id_name, account_id);
            return;
        }
        const bool online = it->second == AccountConnectionStatus::Online;
        if (online == logged_in) {
            logging::debug(log_target_, "[{}][A41] {}={} status already matches logged_in={}", type, traits_.id_name,
                           account_id, logged_in);
            return;
        }
        next = logged_in ? AccountConnectionStatus::Online : AccountConnectionStatus::Offline;
        it->second = next;
    }
    if (logged_in)
        logging::info(log_target_, "[{}][A41] {}={} Offline→Online (DOM logged_in)", type, traits_.id_name, account_id);
    else
        logging::info(log_target_, "[{}][A41] {}={} Online→Offline (DOM logged_out)", type, traits_.id_name,
                      account_id);
    if (!events_)
        return;
    std::string instance_name;
    if (auto binding = get_binding(account_id))
        instance_name = binding->instance_name;
    publish_synced(account_id, next, instance_id, instance_name);
    publish_account_list_changed();
    logging::info(log_target_, "[{}][A41] emitted {}: {}={} status={}", type, traits_.synced_event, traits_.id_name,
                  account_id, status_text(next));
}

void AccountStateRegistry::refresh_profile_from_ping(const std::string& account_id, const std::string& nickname,
                                                     const std::optional<std::string>& avatar_url,
                                                     const services::local_bridge::types::PingAccountInfo* info,
                                                     const std::string& instance_id, const std::string& instance_name) {
    if (managed_in_memory(account_id)) {
        if (!database_ || !traits_.refresh_profile)
            return;
        auto write = [&](task_database::TaskDatabase& db) {
            return traits_.refresh_profile(db, account_id, nickname, avatar_url, info, instance_id, instance_name);
        };
        if (auto done = database_->run_here(write); !done)
            logging::error(log_target_, "[{}] refresh profile from ping failed for {}: {}", traits_.type_name,
                           account_id, done.error());
        return;
    }
    std::lock_guard lock(unmanaged_mutex_);
    auto it = unmanaged_online_accounts_.find(account_id);
    if (it == unmanaged_online_accounts_.end())
        return;
    it->second.nickname = nickname;
    if (avatar_url && !(traits_.keeps_avatar && traits_.keeps_avatar(it->second.avatar_url)))
        it->second.avatar_url = avatar_url;
    it->second.last_online_time = task_database::now_rfc3339();
}

void AccountStateRegistry::mark_instance_connected(const std::string& instance_id) {
    logging::debug(log_target_, "[{}] mark_instance_connected instance_id={} → no-op (two-state model, ping drives status)",
                   traits_.type_name, instance_id);
}

void AccountStateRegistry::mark_instance_offline(const std::string& instance_id) {
    const auto& type = traits_.type_name;
    auto linked = get_linked_account_id(instance_id);
    if (!linked) {
        logging::debug(log_target_, "[{}] mark_instance_offline instance_id={} → no link, no-op", type, instance_id);
        return;
    }
    if (managed_in_memory(*linked)) {
        {
            std::lock_guard lock(status_mutex_);
            managed_account_status_[*linked] = AccountConnectionStatus::Offline;
        }
        logging::info(log_target_, "[{}] mark_instance_offline instance_id={} → managed {}={} set Offline (link retained)",
                      type, instance_id, traits_.id_name, *linked);
        return;
    }
    {
        std::lock_guard lock(links_mutex_);
        instance_account_links_.erase(instance_id);
    }
    {
        std::lock_guard lock(status_mutex_);
        managed_account_status_.erase(*linked);
    }
    {
        std::lock_guard lock(binding_mutex_);
        account_binding_cache_.erase(*linked);
    }
    remove_unmanaged_online_account(*linked);
    logging::info(log_target_,
                  "[{}] mark_instance_offline instance_id={} → unmanaged {}={} link + status + binding + unmanaged cleared",
                  type, instance_id, traits_.id_name, *linked);
}

void AccountStateRegistry::demote_to_unmanaged(const std::string& account_id) {
    const auto& type = traits_.type_name;
    bool binding_existed = false;
    bool status_existed = false;
    {
        std::lock_guard status_lock(status_mutex_);
        std::lock_guard binding_lock(binding_mutex_);
        status_existed = managed_account_status_.contains(account_id);
        binding_existed = account_binding_cache_.contains(account_id);
    }
    logging::info(log_target_, "[{}] demote_to_unmanaged {}={} binding_existed={} status_existed={}", type,
                  traits_.id_name, account_id, binding_existed, status_existed);
    {
        std::lock_guard lock(binding_mutex_);
        account_binding_cache_.erase(account_id);
    }
    {
        std::lock_guard lock(status_mutex_);
        managed_account_status_.erase(account_id);
    }
    auto serving = index::get_by_account(traits_.index_key, account_id);
    if (!serving) {
        {
            std::lock_guard lock(links_mutex_);
            std::erase_if(instance_account_links_, [&](const auto& entry) { return entry.second == account_id; });
        }
        remove_unmanaged_online_account(account_id);
        logging::info(log_target_, "[{}] demote_to_unmanaged: {}={} is offline, cleared memory", type,
                      traits_.id_name, account_id);
        return;
    }
    std::optional<AccountRowView> row;
    if (database_ && traits_.row) {
        auto read = [&](task_database::TaskDatabase& db) { return traits_.row(db, account_id); };
        if (auto got = database_->run_here(read))
            row = *got;
    }
    UnmanagedAccountRecord record;
    record.account_id = account_id;
    record.nickname = row && row->nickname ? *row->nickname : std::string();
    record.avatar_url = row ? row->avatar_url : std::nullopt;
    record.instance_id = serving->instance_id;
    record.instance_name = serving->extension_name;
    record.last_online_time = task_database::now_rfc3339();
    if (database_ && traits_.fill_demoted) {
        auto fill = [&](task_database::TaskDatabase& db) -> task_database::DbResult<void> {
            traits_.fill_demoted(db, record);
            return {};
        };
        (void)database_->run_here(fill);
    }
    {
        std::lock_guard lock(links_mutex_);
        instance_account_links_[serving->instance_id] = account_id;
    }
    {
        std::lock_guard lock(unmanaged_mutex_);
        unmanaged_online_accounts_[account_id] = std::move(record);
    }
    logging::info(log_target_, "[{}] demote_to_unmanaged: {}={} demoted to unmanaged online", type, traits_.id_name,
                  account_id);
}

void AccountStateRegistry::clear_managed_account(const std::string& account_id) {
    bool binding_existed = false;
    bool status_existed = false;
    {
        std::lock_guard status_lock(status_mutex_);
        std::lock_guard binding_lock(binding_mutex_);
        status_existed = managed_account_status_.contains(account_id);
        binding_existed = account_binding_cache_.contains(account_id);
    }
    logging::info(log_target_, "[{}] clear_managed_account {}={} binding_existed={} status_existed={}",
                  traits_.type_name, traits_.id_name, account_id, binding_existed, status_existed);
    {
        std::lock_guard lock(binding_mutex_);
        account_binding_cache_.erase(account_id);
    }
    {
        std::lock_guard lock(status_mutex_);
        managed_account_status_.erase(account_id);
    }
    {
        std::lock_guard lock(links_mutex_);
        std::erase_if(instance_account_links_, [&](const auto& entry) { return entry.second == account_id; });
    }
    remove_unmanaged_online_account(account_id);
}

std::optional<std::string> AccountStateRegistry::reconcile_ping_account(const std::string& instance_id,
                                                                        const std::string& instance_name,
                                                                        const PingAccountStatus& entry) {
    const auto& type = traits_.type_name;
    logging::info(log_target_, "[{}] reconcile_ping_account ENTER: instance_id={} platform={} status={}", type,
                  instance_id, entry.platform, entry.status);
    auto present = [](const std::optional<std::string>& value) { return value && !value->empty(); };
    std::string nickname;
    std::optional<std::string> avatar;
    std::string user_id;
    const services::local_bridge::types::PingAccountInfo* info = entry.account ? &*entry.account : nullptr;
    if (info) {
        if (traits_.nickname_of)
            nickname = traits_.nickname_of(*info);
        else if (present(info->display_name))
            nickname = *info->display_name;
        else if (present(info->username))
            nickname = *info->username;
        else if (present(info->user_id))
            nickname = *info->user_id;
        avatar = info->avatar_url;
        if (present(info->user_id))
            user_id = *info->user_id;
    }
    auto linked = get_linked_account_id(instance_id);
    if (entry.status != "logged_in") {
        logging::debug(log_target_, "[{}] reconcile: instance_id={} status=logged_out, linked_id={} → 交 apply_login_status 降级",
                       type, instance_id, linked ? fmt::format("Some(\"{}\")", *linked) : std::string("None"));
        return linked;
    }
    if (user_id.empty()) {
        logging::error(log_target_,
                       "[{}] reconcile: instance_id={} status=logged_in 但缺少 user_id (nickname={}), 扩展数据错误，拒绝处理",
                       type, instance_id, nickname);
        return linked;
    }
    if (linked && *linked == user_id) {
        refresh_profile_from_ping(user_id, nickname, avatar, info, instance_id, instance_name);
        return user_id;
    }
    const bool switched = linked.has_value();
    if (switched) {
        const auto& old = *linked;
        bool old_bound;
        {
            std::lock_guard lock(binding_mutex_);
            old_bound = account_binding_cache_.contains(old);
        }
        if (old_bound) {
            {
                std::lock_guard lock(status_mutex_);
                managed_account_status_[old] = AccountConnectionStatus::Offline;
            }
            logging::info(log_target_, "[{}] reconcile: instance_id={} 切号 旧账号 {} 被管理 → Offline", type,
                          instance_id, old);
            if (traits_.switch_publishes_offline)
                publish_synced(old, AccountConnectionStatus::Offline, instance_id, instance_name);
        } else {
            {
                std::lock_guard lock(status_mutex_);
                managed_account_status_.erase(old);
            }
            remove_unmanaged_online_account(old);
            logging::info(log_target_, "[{}] reconcile: instance_id={} 切号 旧账号 {} 未管理 → 移除内存记录", type,
                          instance_id, old);
        }
    }
    const bool managed = managed_in_memory(user_id);
    {
        std::lock_guard lock(links_mutex_);
        instance_account_links_[instance_id] = user_id;
    }
    if (!managed) {
        UnmanagedAccountRecord record;
        record.account_id = user_id;
        record.nickname = nickname;
        record.avatar_url = avatar;
        if (traits_.keeps_avatar) {
            std::lock_guard lock(unmanaged_mutex_);
            auto kept = unmanaged_online_accounts_.find(user_id);
            if (kept != unmanaged_online_accounts_.end() && traits_.keeps_avatar(kept->second.avatar_url))
                record.avatar_url = kept->second.avatar_url;
        }
        if (info && info->username)
            record.profile["username"] = *info->username;
        record.instance_id = instance_id;
        record.instance_name = instance_name;
        record.last_online_time = task_database::now_rfc3339();
        {
            std::lock_guard lock(unmanaged_mutex_);
            unmanaged_online_accounts_[user_id] = std::move(record);
        }
        if (traits_.enriches && nickname == user_id) {
            bool start = false;
            {
                std::lock_guard lock(enrichment_mutex_);
                const auto now = std::chrono::steady_clock::now();
                auto it = enrichment_attempts_.find(instance_id);
                if (it == enrichment_attempts_.end() || now - it->second >= std::chrono::seconds(300)) {
                    enrichment_attempts_[instance_id] = now;
                    start = true;
                }
            }
            if (start)
                start_enrichment(user_id, instance_id, instance_name);
        }
        logging::info(log_target_, "[{}] reconcile: instance_id={} 绑定到 {}={} (切号={} 首次={})", type, instance_id,
                      traits_.id_name, user_id, switched, !switched);
        publish_account_list_changed();
        return user_id;
    }
    {
        std::lock_guard lock(binding_mutex_);
        auto it = account_binding_cache_.find(user_id);
        if (it == account_binding_cache_.end()) {
            account_binding_cache_[user_id] = {instance_id, instance_name};
        } else if (it->second.instance_id != instance_id) {
            logging::info(log_target_, "[{}] reconcile: {}={} account_binding_cache instance_id 更新 {} → {}", type,
                          traits_.id_name, user_id, it->second.instance_id, instance_id);
            it->second.instance_id = instance_id;
            if (!instance_name.empty())
                it->second.instance_name = instance_name;
        }
    }
    if (database_ && traits_.on_managed_link) {
        auto write = [&](task_database::TaskDatabase& db) {
            return traits_.on_managed_link(db, user_id, nickname, avatar, info, instance_id, instance_name);
        };
        if (auto written = database_->run_here(write); !written)
            logging::error(log_target_, "[{}] upsert account {} failed: {}", type, user_id, written.error());
    }
    bool initialised = false;
    {
        std::lock_guard lock(status_mutex_);
        initialised = managed_account_status_.try_emplace(user_id, AccountConnectionStatus::Offline).second;
    }
    if (initialised)
        logging::info(log_target_, "[{}] reconcile: {}={} 是被管理账号但 managed_account_status 缺失 → 初始化为 Offline",
                      type, traits_.id_name, user_id);
    logging::info(log_target_,
                  "[{}] reconcile: instance_id={} 绑定到 {}={} 已是被管理账号 → 跳过 unmanaged 插入 (切号={} 首次={})",
                  type, instance_id, traits_.id_name, user_id, switched, !switched);
    publish_account_list_changed();
    return user_id;
}

}  // namespace rudevezivi::unified_timer
