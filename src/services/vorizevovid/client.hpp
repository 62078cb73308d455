#pragma once

#include "services/vorizevovid/douyin_records.hpp"
#include "services/vorizevovid/facebook_records.hpp"
#include "services/vorizevovid/sph_records.hpp"
#include "services/vorizevovid/tiktok_records.hpp"
#include "services/vorizevovid/x_records.hpp"
#include "services/vorizevovid/xhs_ig_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The in-process client of the browser extension: one request to one extension instance through
// the running bridge, paced by its rate limiter. Every failure is one plain text for callers to
// show or log unchanged.
namespace rudevezivi::services::vorizevovid {

inline constexpr std::string_view extension_client_name = "duduZivir";

class VorizEvovidClient {
public:
    explicit VorizEvovidClient(std::uint64_t timeout_ms) : timeout_ms_(timeout_ms) {}
    std::uint64_t timeout_ms() const { return timeout_ms_; }

    // Sends `msg_type` with `payload` to the instance (none: the only connected one) and returns
    // the reply payload. With an action the call is rate-limited in the instance's bucket.
    boost::asio::awaitable<util::Result<util::Json>> dispatch_in_process(
        std::string msg_type, util::Json payload, std::optional<std::string> instance_id,
        std::optional<std::string> rate_limit_action) const;
    // Snapshots of the connected extension instances, by instance id.
    boost::asio::awaitable<util::Result<std::vector<util::Json>>> get_instances() const;

    // ---- typed operations ----
    using Instance = std::optional<std::string>;
    boost::asio::awaitable<util::Result<XUser>> get_basic_info_with_instance(Instance instance_id) const;
    boost::asio::awaitable<util::Result<XUser>> get_user(std::string screen_name, Instance instance_id) const;
    boost::asio::awaitable<util::Result<XSearchResult>> search(std::string query, std::optional<std::int32_t> count,
                                                               std::optional<std::string> cursor,
                                                               std::optional<std::string> product,
                                                               Instance instance_id) const;
    boost::asio::awaitable<util::Result<IgUser>> get_ig_account_info(Instance instance_id) const;
    boost::asio::awaitable<util::Result<XhsUser>> get_xhs_account_info(Instance instance_id) const;
    boost::asio::awaitable<util::Result<DyFollowResult>> get_dy_set_follow(std::string user_id, std::int64_t follow_type,
                                                                           Instance instance_id) const;
    boost::asio::awaitable<util::Result<TtFollowResult>> get_tt_set_follow(std::string sec_user_id, std::string user_id,
                                                                           std::int64_t follow_type,
                                                                           std::optional<std::string> unique_id,
                                                                           Instance instance_id) const;
    boost::asio::awaitable<util::Result<TtUser>> get_tt_user_profile(std::string unique_id,
                                                                     std::optional<std::string> sec_uid,
                                                                     Instance instance_id) const;
    boost::asio::awaitable<util::Result<TtUserSearchResult>> get_tt_search_users(std::string keyword,
                                                                                 std::int64_t cursor, std::int64_t count,
                                                                                 std::optional<std::string> search_id,
                                                                                 Instance instance_id) const;
    boost::asio::awaitable<util::Result<FbFollowResult>> get_fb_set_follow(std::string user_id, bool follow,
                                                                           Instance instance_id) const;
    boost::asio::awaitable<util::Result<FbUser>> get_fb_user_profile(std::string user_id, Instance instance_id) const;
    boost::asio::awaitable<util::Result<FbUserVideosResult>> get_fb_user_videos(std::optional<std::string> user_id,
                                                                                std::int64_t count,
                                                                                std::optional<std::string> cursor,
                                                                                Instance instance_id) const;
    boost::asio::awaitable<util::Result<FbUserSearchResult>> get_fb_search_users(std::string keyword,
                                                                                 std::optional<std::string> cursor,
                                                                                 std::optional<std::string> bsid,
                                                                                 Instance instance_id) const;
    boost::asio::awaitable<util::Result<FbPostDetail>> get_fb_post_detail(std::string node_id,
                                                                          std::optional<std::string> mediaset_token,
                                                                          Instance instance_id) const;
    boost::asio::awaitable<util::Result<FbCommentListResult>> get_fb_comment_list(
        std::string feedback_id, std::optional<std::string> cursor, std::optional<std::string> feed_location,
        Instance instance_id) const;
    boost::asio::awaitable<util::Result<SphUser>> get_sph_account_info(Instance instance_id) const;
    boost::asio::awaitable<util::Result<SphUserVideosResult>> get_sph_user_videos(std::string list_type,
                                                                                  std::int64_t page,
                                                                                  Instance instance_id) const;
    boost::asio::awaitable<util::Result<SphImagePublishResult>> sph_publish_image(util::Json payload,
                                                                                  Instance instance_id) const;
    boost::asio::awaitable<util::Result<SphImagePublishResult>> sph_publish_image_in_process(util::Json payload,
                                                                                             Instance instance_id) const;

private:
    template <class R>
    boost::asio::awaitable<util::Result<R>> request_record(std::string msg_type, std::string action,
                                                           util::Json payload, Instance instance_id) const;

    std::uint64_t timeout_ms_;
};

// "Failed to parse the response: {}" in the interface language.
std::string parse_failure(std::string_view reader_error);

}  // namespace rudevezivi::services::vorizevovid
