#include "services/vorizevovid/instance_resolver.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "task_database/platform.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace rudevezivi::services::vorizevovid::instance_resolver {

namespace asio = boost::asio;
using session_constraints::process_msg;

namespace {

struct CacheEntry {
    InternalResolvedTarget target;
    std::chrono::steady_clock::time_point cached_at;
};

struct Cache {
    std::shared_mutex mutex;
    std::map<CacheKey, CacheEntry> entries;
    std::function<std::chrono::steady_clock::time_point()> clock;
};

Cache& CACHE() {
    static Cache cache;
    return cache;
}

std::chrono::steady_clock::time_point now() {
    auto& cache = CACHE();
    std::shared_lock lock(cache.mutex);
    return cache.clock ? cache.clock() : std::chrono::steady_clock::now();
}

std::string optional_debug(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

bool given(const std::optional<std::string>& id) { return id && !util::trim(*id).empty(); }

// The screen name of a "[screen_name:NAME]" id.
std::optional<std::string> screen_name_of(const std::string& account_id) {
    static constexpr std::string_view prefix = "[screen_name:";
    if (account_id.size() < 14 || !account_id.starts_with(prefix) || !account_id.ends_with(']'))
        return std::nullopt;
    return account_id.substr(prefix.size(), account_id.size() - prefix.size() - 1);
}

std::string mismatch(std::string_view label) {
    return process_msg(fmt::format("网页上登录的{}账号与绑定的账号不一致，请在浏览器中检查对应的社交平台。", label),
                       fmt::format("The {} account signed in on the web page does not match the bound account. Check "
                                   "the corresponding social platform in the browser.",
                                   label));
}

InternalResolvedTarget from_index(const std::string& platform, const std::string& account_id,
                                  const account_instance_index::AccountInstanceInfo& info) {
    return InternalResolvedTarget{platform, info.instance_id, account_id, std::nullopt};
}

}  // namespace

util::Result<void> validate_platform(std::string_view platform) {
    static constexpr std::string_view codes[] = {"x", "xhs", "ig", "dy", "tt", "fb", "sph"};
    for (auto code : codes)
        if (code == platform)
            return {};
    return util::fail(process_msg(fmt::format("不支持的平台：{}", platform), fmt::format("Unsupported platform: {}", platform)));
}

std::string platform_display_name(std::string_view platform) {
    const bool english = session_constraints::is_english_locale(session_constraints::resolve_system_language());
    std::string lower(platform);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto parsed = task_database::platform_from_short_code(lower);
    if (!parsed)
        parsed = task_database::platform_from_full_name(lower);
    if (!parsed)
        return english ? "social platform" : "社交平台";
    using task_database::PostSyncPlatform;
    switch (*parsed) {
    case PostSyncPlatform::Twitter: return "X (Twitter)";
    case PostSyncPlatform::Xhs: return english ? "Xiaohongshu" : "小红书";
    case PostSyncPlatform::Ig: return "Instagram";
    case PostSyncPlatform::Douyin: return english ? "Douyin" : "抖音";
    case PostSyncPlatform::Tiktok: return "TikTok";
    case PostSyncPlatform::Facebook: return "Facebook";
    case PostSyncPlatform::WechatChannels: return english ? "WeChat Channels" : "微信视频号";
    }
    return english ? "social platform" : "社交平台";
}

std::optional<InternalResolvedTarget> lookup_cache(const CacheKey& key) {
    const auto at = now();
    auto& cache = CACHE();
    std::shared_lock lock(cache.mutex);
    auto found = cache.entries.find(key);
    if (found == cache.entries.end())
        return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(at - found->second.cached_at);
    if (age.count() > 299)
        return std::nullopt;
    return found->second.target;
}

void insert_cache(const CacheKey& key, InternalResolvedTarget target) {
    const auto at = now();
    auto& cache = CACHE();
    std::unique_lock lock(cache.mutex);
    cache.entries.insert_or_assign(key, CacheEntry{std::move(target), at});
}

void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
    auto& cache = CACHE();
    std::unique_lock lock(cache.mutex);
    cache.clock = std::move(clock);
}

void clear_cache_for_tests() {
    auto& cache = CACHE();
    std::unique_lock lock(cache.mutex);
    cache.entries.clear();
}

asio::awaitable<util::Result<InternalResolvedTarget>> enrich_resolved_target(const VorizEvovidClient& client,
                                                                            std::string platform,
                                                                            std::string instance_id) {
    if (auto valid = validate_platform(platform); !valid)
        co_return util::fail(std::move(valid.error()));
    const CacheKey key{platform, "inst:" + instance_id};
    if (auto cached = lookup_cache(key)) {
        spdlog::debug("[instance_resolver] enrich cache hit: platform={} instance_id={} label={}", platform,
                      instance_id, optional_debug(cached->account_label));
        co_return std::move(*cached);
    }
    InternalResolvedTarget target{platform, instance_id, std::nullopt, std::nullopt};
    if (platform == "x") {
        auto user = co_await client.get_basic_info_with_instance(instance_id);
        if (!user)
            co_return util::fail(std::move(user.error()));
        target.account_id = user->id;
        target.account_label = user->screen_name;
    } else if (platform == "xhs") {
        auto user = co_await client.get_xhs_account_info(instance_id);
        if (!user)
            co_return util::fail(std::move(user.error()));
        target.account_id = user->user_id;
        target.account_label = user->nickname;
    } else if (platform == "ig") {
        auto user = co_await client.get_ig_account_info(instance_id);
        if (!user)
            co_return util::fail(std::move(user.error()));
        target.account_id = user->userId;
        target.account_label = user->username;
    } else if (platform == "sph") {
        auto user = co_await client.get_sph_account_info(instance_id);
        if (!user)
            co_return util::fail(std::move(user.error()));
        target.account_id = user->userId;
        target.account_label = user->displayName;
    } else if (platform == "dy") {
        co_return util::fail(process_msg("抖音不支持按 instance_id 查询，请改传 account_id（抖音 uid）",
                                         "Douyin does not support looking up by instance_id; pass account_id (Douyin "
                                         "uid) instead"));
    } else if (platform == "tt") {
        co_return util::fail(process_msg("TikTok 不支持按 instance_id 查询，请改传 account_id（TikTok user_id）",
                                         "TikTok does not support looking up by instance_id; pass account_id (TikTok "
                                         "user_id) instead"));
    } else {
        co_return util::fail(process_msg("Facebook 不支持按 instance_id 查询，请改传 account_id（Facebook user_id）",
                                         "Facebook does not support looking up by instance_id; pass account_id "
                                         "(Facebook user_id) instead"));
    }
    insert_cache(key, target);
    spdlog::debug("[instance_resolver] enrich cache miss → fetched: platform={} instance_id={} account_id={} label={}",
                  platform, instance_id, optional_debug(target.account_id), optional_debug(target.account_label));
    co_return target;
}

asio::awaitable<util::Result<InternalResolvedTarget>> resolve_target(const VorizEvovidClient& client,
                                                                    std::string platform,
                                                                    std::optional<std::string> account_id,
                                                                    std::optional<std::string> instance_id) {
    if (auto valid = validate_platform(platform); !valid)
        co_return util::fail(std::move(valid.error()));
    const bool has_account = given(account_id);
    const bool has_instance = given(instance_id);
    std::optional<std::string> screen_name;
    if (has_account)
        screen_name = screen_name_of(*account_id);
    const auto label = platform_display_name(platform);

    if (has_account && !screen_name) {
        if (auto info = account_instance_index::get_by_account(platform, *account_id)) {
            spdlog::info("[instance_resolver] account_id={} resolved from live memory index instance_id={}",
                         *account_id, info->instance_id);
            co_return from_index(platform, *account_id, *info);
        }
    }

    if (!has_instance) {
        if (!has_account)
            co_return util::fail(process_msg("缺少 account_id 或 instance_id", "Missing account_id or instance_id"));
        if (!screen_name) {
            if (auto info = account_instance_index::get_by_account(platform, *account_id)) {
                spdlog::info("[instance_resolver] account_id={} resolved from memory index instance_id={}",
                             *account_id, info->instance_id);
                co_return from_index(platform, *account_id, *info);
            }
            co_return util::fail(process_msg(
                fmt::format("{}账号当前离线，无法访问。请确认该账号已在浏览器扩展中登录。", label),
                fmt::format("The {} account is currently offline and inaccessible. Make sure the account is signed in "
                            "in the browser extension.",
                            label)));
        }
        const CacheKey key{platform, "acct:" + *screen_name};
        if (auto cached = lookup_cache(key)) {
            spdlog::debug("[instance_resolver] resolve cache hit: platform={} {}={} → instance_id={}", platform,
                          "account_label", *screen_name, cached->instance_id);
            co_return std::move(*cached);
        }
        spdlog::info("[instance_resolver] resolve cache miss, scanning instances: platform={} {}={}", platform,
                     "account_label", *screen_name);
        auto instances = co_await client.get_instances();
        if (!instances)
            co_return util::fail(std::move(instances.error()));
        if (instances->empty())
            co_return util::fail(process_msg(
                fmt::format("未检测到已连接的{}浏览器扩展页面。如果电脑刚从睡眠中唤醒，请在浏览器中打开对应的社交平台页面或刷新扩展。",
                            label),
                fmt::format("No connected {} browser extension page was detected. If the computer just woke from "
                            "sleep, open the corresponding social platform page in the browser or refresh the "
                            "extension.",
                            label)));
        std::vector<InternalResolvedTarget> candidates;
        for (const auto& snapshot : *instances) {
            auto id = records::text_at(records::member(&snapshot, "instanceId"));
            if (!id)
                continue;
            auto target = co_await enrich_resolved_target(client, platform, *id);
            if (!target || target->account_label != screen_name)
                continue;
            candidates.push_back(std::move(*target));
        }
        if (candidates.empty())
            co_return util::fail(mismatch(label));
        if (candidates.size() > 1)
            co_return util::fail(process_msg(
                fmt::format("网页上登录的{}账号与绑定的账号不一致：匹配到多个实例。请在浏览器中检查对应的社交平台。", label),
                fmt::format("The {} account signed in on the web page does not match the bound account; multiple "
                            "instances matched. Check the corresponding social platform in the browser.",
                            label)));
        insert_cache(key, candidates.front());
        co_return std::move(candidates.front());
    }

    auto target = co_await enrich_resolved_target(client, platform, *instance_id);
    if (!target)
        co_return util::fail(std::move(target.error()));
    if (!has_account)
        co_return std::move(*target);
    const bool matches = screen_name ? target->account_label == screen_name : target->account_id == account_id;
    if (!matches)
        co_return util::fail(mismatch(label));
    co_return std::move(*target);
}

}  // namespace rudevezivi::services::vorizevovid::instance_resolver
