#pragma once

#include "task_database/account_tables.hpp"
#include "task_database/db_error.hpp"
#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"
#include "util/json.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rudevezivi::services::local_bridge::types {
struct PingAccountStatus;
struct PingAccountInfo;
}  // namespace rudevezivi::services::local_bridge::types

// The live account state of one platform, kept by that platform's sync executor: which managed
// accounts are online, which extension instance serves each, which account each instance is
// signed in to and which signed-in accounts are not managed. Driven by pings, instance
// disconnects, the account commands and the platform's own sync.
namespace rudevezivi::unified_timer {

enum class AccountConnectionStatus { Online, Offline };
// "online" / "offline"
std::string_view status_text(AccountConnectionStatus status);
// "Online" / "Offline"
std::string_view status_name(AccountConnectionStatus status);

struct AccountBindingSnapshot {
    std::string instance_id;
    std::string instance_name;
    bool operator==(const AccountBindingSnapshot&) const = default;
};

// An account signed in on an instance but not under management. `profile` carries the
// platform's further fields (description, figures...) under their own names.
struct UnmanagedAccountRecord {
    std::string account_id;
    std::string nickname;
    std::optional<std::string> avatar_url;
    util::Json profile = util::Json::object();
    std::string instance_id;
    std::string instance_name;
    std::string last_online_time;
    AccountConnectionStatus connection_status = AccountConnectionStatus::Online;
    bool can_manage = true;
};
util::Json to_json(const UnmanagedAccountRecord& record);

// What the registry reads of one row of the platform's account table.
struct AccountRowView {
    std::string account_id;
    bool is_managed = false;
    std::optional<std::string> instance_id;
    std::optional<std::string> instance_name;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar_url;
};

// Per-platform names and table access.
struct PlatformTraits {
    std::string type_name;      // "XhsSyncExecutor": the tag of every log line
    std::string id_name;        // "xhs_user_id"
    std::string index_key;      // account-instance index platform key
    std::string synced_event;   // "xhs-account-synced"
    std::string synced_id_key;  // "xhsUserId"
    // Rows, managed first then newest first.
    std::function<task_database::DbResult<std::vector<AccountRowView>>(task_database::TaskDatabase&)> all_rows;
    std::function<task_database::DbResult<std::optional<AccountRowView>>(task_database::TaskDatabase&,
                                                                         std::string_view)>
        row;
    // Writes what a ping shows of a managed account (only when it differs).
    std::function<task_database::DbResult<void>(task_database::TaskDatabase&, std::string_view id,
                                                std::string_view nickname, const std::optional<std::string>& avatar,
                                                const services::local_bridge::types::PingAccountInfo* info,
                                                std::string_view instance_id, std::string_view instance_name)>
        refresh_profile;
    // Writes the row of a managed account that an instance links for the first time (optional).
    std::function<task_database::DbResult<void>(task_database::TaskDatabase&, std::string_view id,
                                                std::string_view nickname, const std::optional<std::string>& avatar,
                                                const services::local_bridge::types::PingAccountInfo* info,
                                                std::string_view instance_id, std::string_view instance_name)>
        on_managed_link;
    // Whether a nameless unmanaged account starts a fetch of its real profile.
    bool enriches = false;
    // Whether an account switch on an instance announces the old managed account offline.
    bool switch_publishes_offline = true;
    // Whether an account that signs out also loses every instance link (X), so later sign-out
    // pings of its instance find no linked account.
    bool removal_drops_links = false;
    // Whether an unmanaged record's avatar is a stored file that a ping's picture address must not
    // replace (Instagram); unset: every ping's avatar is taken.
    std::function<bool(const std::optional<std::string>&)> keeps_avatar;
    // Fills the record of a demoted account that an instance still serves from what the
    // database knows beyond its row (X: the newest snapshot); a read failure leaves it as is.
    std::function<void(task_database::TaskDatabase&, UnmanagedAccountRecord&)> fill_demoted;
    // The name a ping entry gives its account; by default the display name, else the username,
    // else the user id.
    std::function<std::string(const services::local_bridge::types::PingAccountInfo&)> nickname_of;
    // The payload of the synced event; the default is {idKey, connectionStatus, instanceId}.
    std::function<util::Json(std::string_view id, std::string_view status, std::string_view instance_id,
                             std::string_view instance_name)>
        synced_payload;
};

class AccountStateRegistry {
public:
    AccountStateRegistry(PlatformTraits traits, std::shared_ptr<SharedTaskDatabase> database,
                         std::optional<EventSink> events);
    virtual ~AccountStateRegistry() = default;

    const PlatformTraits& traits() const { return traits_; }

    bool is_managed(const std::string& account_id);
    std::optional<AccountBindingSnapshot> get_binding(const std::string& account_id) const;
    std::optional<AccountConnectionStatus> get_managed_account_status(const std::string& account_id) const;
    std::optional<std::string> get_linked_account_id(const std::string& instance_id) const;

    std::optional<std::string> reconcile_ping_account(const std::string& instance_id, const std::string& instance_name,
                                                      const services::local_bridge::types::PingAccountStatus& entry);
    void apply_login_status(const std::string& account_id, bool logged_in, const std::string& instance_id);
    void refresh_profile_from_ping(const std::string& account_id, const std::string& nickname,
                                   const std::optional<std::string>& avatar_url,
                                   const services::local_bridge::types::PingAccountInfo* info = nullptr,
                                   const std::string& instance_id = {}, const std::string& instance_name = {});
    void mark_instance_connected(const std::string& instance_id);
    void mark_instance_offline(const std::string& instance_id);

    void set_managed_account_online(const std::string& account_id);
    void set_managed_account_binding(const std::string& account_id, const std::string& instance_id,
                                     const std::string& instance_name);
    std::optional<UnmanagedAccountRecord> get_unmanaged_online_account(const std::string& account_id) const;
    std::vector<UnmanagedAccountRecord> get_unmanaged_online_accounts() const;
    void remove_unmanaged_online_account(const std::string& account_id);
    // After a "logged_out" ping entry: the record goes, and with `removal_drops_links` every
    // instance link to the account too.
    void forget_signed_out_account(const std::string& account_id);
    void demote_to_unmanaged(const std::string& account_id);
    void clear_managed_account(const std::string& account_id);

protected:
    void publish(const std::string& name, util::Json payload) const;
    void publish_account_list_changed() const;
    void publish_synced(const std::string& account_id, AccountConnectionStatus status, const std::string& instance_id,
                        const std::string& instance_name = {}) const;
    bool managed_in_memory(const std::string& account_id) const;
    // Starts a fetch of the real profile of a nameless unmanaged account (none by default).
    virtual void start_enrichment(const std::string&, const std::string&, const std::string&) {}

    PlatformTraits traits_;
    std::shared_ptr<SharedTaskDatabase> database_;
    std::optional<EventSink> events_;
    std::string log_target_;

    mutable std::mutex status_mutex_;
    std::unordered_map<std::string, AccountConnectionStatus> managed_account_status_;
    mutable std::mutex binding_mutex_;
    std::unordered_map<std::string, AccountBindingSnapshot> account_binding_cache_;
    mutable std::mutex links_mutex_;
    std::unordered_map<std::string, std::string> instance_account_links_;
    mutable std::mutex unmanaged_mutex_;
    std::unordered_map<std::string, UnmanagedAccountRecord> unmanaged_online_accounts_;
    mutable std::mutex enrichment_mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> enrichment_attempts_;
};

// Transient failures of a request to the extension: the instance is unavailable for this run.
bool is_transient_bridge_error(std::string_view error);
// "{:.3}" seconds of the whole milliseconds between two times.
double elapsed_seconds(TimePoint from, TimePoint to);
// Now minus 30 days, RFC 3339.
std::string trend_cutoff();
// A manual run's timer id forces a query of every instance.
inline constexpr std::string_view kManualXhsSync = "manual-xhs-sync";
inline constexpr std::string_view kManualVorizevovidSync = "manual-vorizevovid-sync";

}  // namespace rudevezivi::unified_timer
