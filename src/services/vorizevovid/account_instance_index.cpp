#include "services/vorizevovid/account_instance_index.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace rudevezivi::services::vorizevovid::account_instance_index {

namespace {

struct IndexState {
    std::shared_mutex mutex;
    std::unordered_map<std::string, AccountInstanceInfo> account_map;
    std::unordered_map<std::string, std::string> instance_map;
};

IndexState& INDEX() {
    static IndexState state;
    return state;
}

std::string key(std::string_view canonical, std::string_view id) { return fmt::format("{}:{}", canonical, id); }

}  // namespace

std::string canonical_platform(std::string_view platform) {
    // The short codes and full names of the platforms, exact and case-sensitive.
    struct Name {
        std::string_view text;
        std::string_view canonical;
    };
    static constexpr Name names[] = {
        {"x", "twitter"},       {"xhs", "xhs"},           {"ig", "instagram"},
        {"dy", "douyin"},       {"tt", "tiktok"},         {"fb", "facebook"},
        {"sph", "wechat_channels"}, {"twitter", "twitter"}, {"xiaohongshu", "xhs"},
        {"instagram", "instagram"}, {"douyin", "douyin"}, {"tiktok", "tiktok"},
        {"facebook", "facebook"}, {"wechat_channels", "wechat_channels"}, {"wechat-channels", "wechat_channels"},
    };
    for (const auto& name : names)
        if (name.text == platform)
            return std::string(name.canonical);
    return "unknown";
}

void set(std::string_view platform, std::string_view account_id, std::string_view instance_id,
         std::string_view extension_name) {
    const auto canonical = canonical_platform(platform);
    if (canonical == "unknown")
        return;
    if (util::trim(account_id).empty() || util::trim(instance_id).empty())
        return;
    auto& index = INDEX();
    std::unique_lock lock(index.mutex);
    const auto account_key = key(canonical, account_id);
    const auto instance_key = key(canonical, instance_id);
    if (auto found = index.account_map.find(account_key); found != index.account_map.end()) {
        const auto previous = key(canonical, found->second.instance_id);
        if (previous != instance_key)
            index.instance_map.erase(previous);
    }
    index.account_map[account_key] = AccountInstanceInfo{std::string(instance_id), std::string(extension_name)};
    index.instance_map[instance_key] = std::string(account_id);
    spdlog::info("[account_instance_index] set platform={} account_id={} instance_id={}", canonical, account_id,
                 instance_id);
}

std::optional<AccountInstanceInfo> get_by_account(std::string_view platform, std::string_view account_id) {
    const auto account_key = key(canonical_platform(platform), account_id);
    auto& index = INDEX();
    std::shared_lock lock(index.mutex);
    auto found = index.account_map.find(account_key);
    if (found == index.account_map.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::string> get_account_by_instance(std::string_view platform, std::string_view instance_id) {
    const auto instance_key = key(canonical_platform(platform), instance_id);
    auto& index = INDEX();
    std::shared_lock lock(index.mutex);
    auto found = index.instance_map.find(instance_key);
    if (found == index.instance_map.end())
        return std::nullopt;
    return found->second;
}

void remove_account(std::string_view platform, std::string_view account_id) {
    const auto canonical = canonical_platform(platform);
    auto& index = INDEX();
    std::unique_lock lock(index.mutex);
    auto found = index.account_map.find(key(canonical, account_id));
    if (found == index.account_map.end())
        return;
    index.instance_map.erase(key(canonical, found->second.instance_id));
    index.account_map.erase(found);
    spdlog::info("[account_instance_index] remove_account platform={} account_id={}", canonical, account_id);
}

void remove_instance(std::string_view platform, std::string_view instance_id) {
    const auto canonical = canonical_platform(platform);
    auto& index = INDEX();
    std::unique_lock lock(index.mutex);
    auto found = index.instance_map.find(key(canonical, instance_id));
    if (found == index.instance_map.end())
        return;
    const std::string account_id = std::move(found->second);
    index.instance_map.erase(found);
    index.account_map.erase(key(canonical, account_id));
    spdlog::info("[account_instance_index] remove_instance platform={} instance_id={} account_id={}", canonical,
                 instance_id, account_id);
}

std::pair<std::size_t, std::size_t> sizes() {
    auto& index = INDEX();
    std::shared_lock lock(index.mutex);
    return {index.account_map.size(), index.instance_map.size()};
}

void clear() {
    auto& index = INDEX();
    std::unique_lock lock(index.mutex);
    index.account_map.clear();
    index.instance_map.clear();
}

}  // namespace rudevezivi::services::vorizevovid::account_instance_index
