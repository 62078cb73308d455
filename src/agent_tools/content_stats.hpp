#pragma once

#include "services/vorizevovid/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Live engagement counts of an account's contents, one bridge request per content id.
namespace rudevezivi::fetch_content_stats {

struct ContentStats {
    std::optional<std::int64_t> likes, comments, shares, quotes, views, collected_count;
    std::string content_id;
    std::optional<std::string> error;  // set: this id failed and no count is present
};
// {"contentId", "likes", "comments", "shares", "views"} always; "quotes", "collectedCount" and
// "error" only when present.
nlohmann::json to_json(const ContentStats& stats);

struct ResolvedTarget {
    std::string platform;
    std::string instance_id;
    std::optional<std::string> account_id, account_label;
};

// One record per content id, in order; never fails as a whole.
boost::asio::awaitable<std::vector<ContentStats>> fetch_stats_for_target(
    const services::vorizevovid::VorizEvovidClient& client, const ResolvedTarget& target,
    const std::vector<std::string>& content_ids, std::optional<std::string> xsec_token);

// Reading one platform's detail reply (exposed for tests).
ContentStats read_stats_reply(std::string_view platform, const std::string& content_id, const util::Json& reply);

}  // namespace rudevezivi::fetch_content_stats
