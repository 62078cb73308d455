#include "services/vorizevovid/app_hooks.hpp"

#include "runtime/runtime.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/client.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"

namespace rudevezivi::services::vorizevovid {

namespace asio = boost::asio;

void fill_write_guard_hooks(local_bridge::restapi::AppHandle& app) {
    app.account_by_instance = [](const std::string& platform, const std::string& instance_id) {
        return account_instance_index::get_account_by_instance(platform, instance_id);
    };
    app.query_signed_in_account = [](std::string platform, std::string instance_id,
                                     std::uint64_t timeout_ms) -> asio::awaitable<std::optional<std::string>> {
        const VorizEvovidClient client(timeout_ms);
        std::optional<std::string> account;
        if (platform == "x") {
            auto user = co_await client.get_basic_info_with_instance(instance_id);
            if (user)
                account = user->id;
        } else if (platform == "xhs") {
            auto user = co_await client.get_xhs_account_info(instance_id);
            if (user)
                account = user->user_id;
        } else if (platform == "ig") {
            auto user = co_await client.get_ig_account_info(instance_id);
            if (user)
                account = user->userId;
        } else if (platform == "sph") {
            auto user = co_await client.get_sph_account_info(instance_id);
            if (user)
                account = user->userId;
        }
        co_return account;
    };
    app.ensure_managed_account = [](std::filesystem::path workspace, std::string platform,
                                    std::string account_id) -> asio::awaitable<util::Result<void>> {
        auto job = [&workspace, &platform, &account_id] {
            return managed_account_guard::ensure_managed_account(workspace, platform, account_id);
        };
        auto verdict = co_await runtime::spawn_blocking("managed account check", std::move(job));
        co_return verdict;
    };
}

}  // namespace rudevezivi::services::vorizevovid
