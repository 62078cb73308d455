#pragma once

#include "services/vorizevovid/douyin_records.hpp"
#include "services/vorizevovid/facebook_records.hpp"
#include "services/vorizevovid/tiktok_records.hpp"
#include "services/vorizevovid/x_records.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Search hits of every platform in one item shape: {platform, id, text, author, created_at, raw},
// with the platform's own fields kept under "raw". None of these fails.
namespace rudevezivi::search_content_tool {

using Items = std::vector<nlohmann::json>;

Items parse_x_items(const std::vector<services::vorizevovid::XTweet>& tweets);
// Entries that are not "TimelineUser" entries with a text rest_id give no item.
Items parse_x_user_items(const std::vector<nlohmann::json>& entries);
// The items and, per item, "user_id|screen_name" for the log.
std::pair<Items, std::vector<std::string>> parse_xhs_items(const std::vector<nlohmann::json>& notes);
Items parse_xhs_user_items(const std::vector<nlohmann::json>& users);
// A users search keeps only user entries, a content search only media entries.
Items parse_ig_items(const std::vector<nlohmann::json>& results, bool users);
Items parse_dy_user_items(const std::vector<services::vorizevovid::DySearchUser>& users);
Items parse_tt_user_items(const std::vector<services::vorizevovid::TtSearchUser>& users);
Items parse_fb_user_items(const std::vector<services::vorizevovid::FbSearchUser>& users);

// "id|<text at pointer>|<author screen name>" of each item, joined by ",".
std::string authors_truth(const Items& items, std::string_view pointer);
void log_authors_truth(std::string_view label, const Items& items, std::string_view pointer);

}  // namespace rudevezivi::search_content_tool
