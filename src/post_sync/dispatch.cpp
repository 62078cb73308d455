#include "post_sync/post_sync.hpp"

#include "runtime/runtime.hpp"
#include "services/session_constraints.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

namespace rudevezivi::post_sync {
namespace {
constexpr util::LogTarget module_log("rudevezivi::post_sync");
using services::session_constraints::process_msg;
using task_database::PostSyncPlatform;
}  // namespace

boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(
    FetchClient client, const ToolPlazaInstance& instance, std::string account_id,
    std::optional<std::string> vorizevovid_instance_id, std::optional<std::string> x_user_id,
    std::optional<std::string> oauth_access_token, std::optional<std::string> start_cursor, std::int64_t max) {
    module_log.info("[PostSync] dispatch: instance={} platform={} account_source={} account_id={} start_cursor={} max={}",
                    instance.id, task_database::db_str(instance.platform), instance.account_source, account_id,
                    detail::opt(start_cursor), max);
    if (task_database::account_source_from_str(instance.account_source) == task_database::AccountSource::XOAuth) {
        if (!x_user_id)
            co_return util::fail(process_msg("OAuth 路径缺少 oauth_account 参数",
                                             "The OAuth path is missing the oauth_account parameter"));
        if (!oauth_access_token)
            co_return util::fail(process_msg("OAuth 路径缺少 oauth_access_token 参数",
                                             "The OAuth path is missing the oauth_access_token parameter"));
        auto* oauth = std::get_if<XOAuthFetch>(&client);
        if (!oauth || !oauth->service)
            co_return util::fail(process_msg("OAuth 路径需要 FetchClient::XOAuth", "The OAuth path requires FetchClient::XOAuth"));
        const XOAuthService* service = oauth->service;
        auto job = [service, token = *oauth_access_token, user = *x_user_id, instance, start_cursor, max]() {
            twitter_oauth::TweetsFetcher fetch = [&](const std::string& id, std::int64_t size,
                                                      const std::optional<std::string>& start_time,
                                                      const std::optional<std::string>& cursor) {
                return service->fetch_user_tweets(id, token, size, start_time, cursor);
            };
            return util::Result<PostFetchResult>(twitter_oauth::fetch_posts(fetch, user, instance, start_cursor, max));
        };
        auto outcome_call = runtime::spawn_blocking("x api user tweets", std::move(job));
        auto outcome = co_await std::move(outcome_call);
        co_return outcome;
    }
    auto* bridge = std::get_if<VorizEvovidFetch>(&client);
    if (!bridge || !bridge->client)
        co_return util::fail(process_msg("VorizEvovid 路径需要 FetchClient::VorizEvovid",
                                         "The VorizEvovid path requires FetchClient::VorizEvovid"));
    Reader reader = nullptr;
    switch (instance.platform) {
    case PostSyncPlatform::Twitter: reader = &twitter::fetch_posts; break;
    case PostSyncPlatform::Xhs: reader = &xhs::fetch_posts; break;
    case PostSyncPlatform::Ig: reader = &ig::fetch_posts; break;
    case PostSyncPlatform::Douyin: reader = &douyin::fetch_posts; break;
    case PostSyncPlatform::Tiktok: reader = &tiktok::fetch_posts; break;
    case PostSyncPlatform::Facebook: reader = &facebook::fetch_posts; break;
    case PostSyncPlatform::WechatChannels: reader = &wechat_channels::fetch_posts; break;
    }
    auto read_call = reader(*bridge->client, instance, std::move(account_id), std::move(vorizevovid_instance_id),
                            std::move(start_cursor), max);
    auto read = co_await std::move(read_call);
    co_return read;
}

}  // namespace rudevezivi::post_sync
