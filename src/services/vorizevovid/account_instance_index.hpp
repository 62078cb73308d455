#pragma once

#include <optional>
#include <string>
#include <string_view>

// Process-wide, in-memory map between managed platform accounts and the extension instances
// signed in to them, both ways. Rebuilt from the extension's reports after every start.
namespace rudevezivi::services::vorizevovid::account_instance_index {

struct AccountInstanceInfo {
    std::string instance_id;
    std::string extension_name;
    bool operator==(const AccountInstanceInfo&) const = default;
};

// "twitter", "xhs", "instagram", "douyin", "tiktok", "facebook", "wechat_channels" for a short
// code or full name (exact, case-sensitive), else "unknown".
std::string canonical_platform(std::string_view platform);

void set(std::string_view platform, std::string_view account_id, std::string_view instance_id,
         std::string_view extension_name);
std::optional<AccountInstanceInfo> get_by_account(std::string_view platform, std::string_view account_id);
std::optional<std::string> get_account_by_instance(std::string_view platform, std::string_view instance_id);
void remove_account(std::string_view platform, std::string_view account_id);
void remove_instance(std::string_view platform, std::string_view instance_id);

// Entry counts of the two maps (tests and diagnostics).
std::pair<std::size_t, std::size_t> sizes();
// Drops every entry (tests).
void clear();

}  // namespace rudevezivi::services::vorizevovid::account_instance_index
