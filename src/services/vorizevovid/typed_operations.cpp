#include "services/vorizevovid/client.hpp"

#include "services/session_constraints.hpp"

#include <spdlog/spdlog.h>

namespace rudevezivi::services::vorizevovid {

namespace asio = boost::asio;
using session_constraints::process_msg;
using util::Json;

namespace {
void put_if_given(Json& payload, const char* key, const std::optional<std::string>& value) {
    if (value)
        payload[key] = *value;
}
void put_if_not_empty(Json& payload, const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty())
        payload[key] = *value;
}
}  // namespace

template <class R>
asio::awaitable<util::Result<R>> VorizEvovidClient::request_record(std::string msg_type, std::string action,
                                                                   Json payload, Instance instance_id) const {
    auto reply = co_await dispatch_in_process(std::move(msg_type), std::move(payload), std::move(instance_id),
                                              std::move(action));
    if (!reply)
        co_return util::fail(std::move(reply.error()));
    auto record = records::read_record<R>(*reply);
    if (!record)
        co_return util::fail(parse_failure(record.error()));
    co_return std::move(*record);
}

asio::awaitable<util::Result<XUser>> VorizEvovidClient::get_basic_info_with_instance(Instance instance_id) const {
    auto reply = co_await dispatch_in_process("request.query_x_basic_info", Json::object(), std::move(instance_id),
                                              "x.basic_info");
    if (!reply)
        co_return util::fail(std::move(reply.error()));
    co_return parse_user_from_response(*reply);
}

asio::awaitable<util::Result<XUser>> VorizEvovidClient::get_user(std::string screen_name, Instance instance_id) const {
    Json payload = Json::object();
    payload["screenName"] = std::move(screen_name);
    auto reply = co_await dispatch_in_process("request.query_user_profile", std::move(payload), std::move(instance_id),
                                              "x.user_profile");
    if (!reply)
        co_return util::fail(std::move(reply.error()));
    co_return parse_user_from_response(*reply);
}

asio::awaitable<util::Result<XSearchResult>> VorizEvovidClient::search(std::string query,
                                                                       std::optional<std::int32_t> count,
                                                                       std::optional<std::string> cursor,
                                                                       std::optional<std::string> product,
                                                                       Instance instance_id) const {
    Json payload = Json::object();
    payload["query"] = std::move(query);
    if (count)
        payload["count"] = std::to_string(*count);
    put_if_given(payload, "cursor", cursor);
    put_if_given(payload, "product", product);
    auto reply = co_await dispatch_in_process("request.query_search_timeline", std::move(payload),
                                              std::move(instance_id), "x.search");
    if (!reply)
        co_return util::fail(std::move(reply.error()));
    auto tweets = parse_tweets_from_timeline(*reply);
    if (!tweets)
        co_return util::fail(std::move(tweets.error()));
    co_return XSearchResult{std::move(*tweets), extract_bottom_cursor(*reply)};
}

asio::awaitable<util::Result<IgUser>> VorizEvovidClient::get_ig_account_info(Instance instance_id) const {
    co_return co_await request_record<IgUser>("command.ig_get_self_info", "ig.account_info", Json::object(),
                                              std::move(instance_id));
}

asio::awaitable<util::Result<XhsUser>> VorizEvovidClient::get_xhs_account_info(Instance instance_id) const {
    auto first = co_await dispatch_in_process("command.query_xhs_account_info", Json::object(), instance_id,
                                              "xhs.account_info");
    if (!first)
        co_return util::fail(std::move(first.error()));
    const Json* data = records::member(&*first, "data");
    if (!data)
        co_return util::fail(process_msg("找不到 data 字段", "Unable to find the data field"));
    auto user_id = records::text_at(records::member(data, "user_id"));
    if (!user_id)
        co_return util::fail(process_msg("缺少 user_id", "Missing user_id"));
    Json payload = Json::object();
    payload["user_id"] = *user_id;
    auto second = co_await dispatch_in_process("command.xhs_get_user_info", std::move(payload), instance_id,
                                               "xhs.user_info");
    Json user_info;
    if (second) {
        user_info = std::move(*second);
    } else {
        spdlog::warn("[VorizEvovidClient] xhs user_info failed, using empty data: {}", second.error());
        user_info = Json::object();
        user_info["data"] = Json::object();
    }
    co_return parse_xhs_user_combined(*first, user_info);
}

asio::awaitable<util::Result<DyFollowResult>> VorizEvovidClient::get_dy_set_follow(std::string user_id,
                                                                                   std::int64_t follow_type,
                                                                                   Instance instance_id) const {
    Json payload = Json::object();
    payload["user_id"] = std::move(user_id);
    payload["follow_type"] = follow_type;
    co_return co_await request_record<DyFollowResult>("command.dy_set_follow", "dy.follow", std::move(payload),
                                                      std::move(instance_id));
}

asio::awaitable<util::Result<TtFollowResult>> VorizEvovidClient::get_tt_set_follow(
    std::string sec_user_id, std::string user_id, std::int64_t follow_type, std::optional<std::string> unique_id,
    Instance instance_id) const {
    Json payload = Json::object();
    payload["sec_user_id"] = std::move(sec_user_id);
    payload["user_id"] = std::move(user_id);
    payload["follow_type"] = follow_type;
    put_if_not_empty(payload, "unique_id", unique_id);
    co_return co_await request_record<TtFollowResult>("command.tt_set_follow", "tt.follow", std::move(payload),
                                                      std::move(instance_id));
}

asio::awaitable<util::Result<TtUser>> VorizEvovidClient::get_tt_user_profile(std::string unique_id,
                                                                             std::optional<std::string> sec_uid,
                                                                             Instance instance_id) const {
    Json payload = Json::object();
    payload["uniqueId"] = std::move(unique_id);
    put_if_not_empty(payload, "secUid", sec_uid);
    co_return co_await request_record<TtUser>("command.query_tt_account_info", "tt.user_profile", std::move(payload),
                                              std::move(instance_id));
}

asio::awaitable<util::Result<TtUserSearchResult>> VorizEvovidClient::get_tt_search_users(
    std::string keyword, std::int64_t cursor, std::int64_t count, std::optional<std::string> search_id,
    Instance instance_id) const {
    Json payload = Json::object();
    payload["keyword"] = std::move(keyword);
    payload["cursor"] = std::to_string(cursor);
    payload["count"] = std::to_string(count);
    put_if_not_empty(payload, "search_id", search_id);
    co_return co_await request_record<TtUserSearchResult>("command.query_tt_user_search", "tt.search_users",
                                                          std::move(payload), std::move(instance_id));
}

asio::awaitable<util::Result<FbFollowResult>> VorizEvovidClient::get_fb_set_follow(std::string user_id, bool follow,
                                                                                   Instance instance_id) const {
    Json payload = Json::object();
    payload["userId"] = std::move(user_id);
    co_return co_await request_record<FbFollowResult>(follow ? "command.fb_follow_user" : "command.fb_unfollow_user",
                                                      follow ? "fb.follow" : "fb.unfollow", std::move(payload),
                                                      std::move(instance_id));
}

asio::awaitable<util::Result<FbUser>> VorizEvovidClient::get_fb_user_profile(std::string user_id,
                                                                             Instance instance_id) const {
    Json payload = Json::object();
    if (!user_id.empty())
        payload["userId"] = std::move(user_id);
    co_return co_await request_record<FbUser>("command.query_fb_account_info", "fb.user_profile", std::move(payload),
                                              std::move(instance_id));
}

asio::awaitable<util::Result<FbUserVideosResult>> VorizEvovidClient::get_fb_user_videos(
    std::optional<std::string> user_id, std::int64_t count, std::optional<std::string> cursor,
    Instance instance_id) const {
    Json payload = Json::object();
    payload["count"] = std::to_string(count);
    put_if_not_empty(payload, "userId", user_id);
    put_if_not_empty(payload, "cursor", cursor);
    co_return co_await request_record<FbUserVideosResult>("command.query_fb_user_videos", "fb.user_videos",
                                                          std::move(payload), std::move(instance_id));
}

asio::awaitable<util::Result<FbUserSearchResult>> VorizEvovidClient::get_fb_search_users(
    std::string keyword, std::optional<std::string> cursor, std::optional<std::string> bsid,
    Instance instance_id) const {
    Json payload = Json::object();
    payload["keyword"] = std::move(keyword);
    put_if_not_empty(payload, "cursor", cursor);
    put_if_not_empty(payload, "bsid", bsid);
    co_return co_await request_record<FbUserSearchResult>("command.query_fb_user_search", "fb.search_user",
                                                          std::move(payload), std::move(instance_id));
}

asio::awaitable<util::Result<FbPostDetail>> VorizEvovidClient::get_fb_post_detail(
    std::string node_id, std::optional<std::string> mediaset_token, Instance instance_id) const {
    Json payload = Json::object();
    payload["nodeId"] = std::move(node_id);
    put_if_not_empty(payload, "mediasetToken", mediaset_token);
    co_return co_await request_record<FbPostDetail>("command.query_fb_post_detail", "fb.post_detail",
                                                    std::move(payload), std::move(instance_id));
}

asio::awaitable<util::Result<FbCommentListResult>> VorizEvovidClient::get_fb_comment_list(
    std::string feedback_id, std::optional<std::string> cursor, std::optional<std::string> feed_location,
    Instance instance_id) const {
    Json payload = Json::object();
    payload["feedbackId"] = std::move(feedback_id);
    put_if_not_empty(payload, "cursor", cursor);
    put_if_not_empty(payload, "feedLocation", feed_location);
    co_return co_await request_record<FbCommentListResult>("command.query_fb_comment_list", "fb.comment_list",
                                                           std::move(payload), std::move(instance_id));
}

asio::awaitable<util::Result<SphUser>> VorizEvovidClient::get_sph_account_info(Instance instance_id) const {
    co_return co_await request_record<SphUser>("command.query_sph_account_info", "sph.account_info", Json::object(),
                                               std::move(instance_id));
}

asio::awaitable<util::Result<SphUserVideosResult>> VorizEvovidClient::get_sph_user_videos(std::string list_type,
                                                                                          std::int64_t page,
                                                                                          Instance instance_id) const {
    Json payload = Json::object();
    payload["type"] = std::move(list_type);
    payload["page"] = page;
    co_return co_await request_record<SphUserVideosResult>("command.query_sph_user_videos", "sph.user_videos",
                                                           std::move(payload), std::move(instance_id));
}

asio::awaitable<util::Result<SphImagePublishResult>> VorizEvovidClient::sph_publish_image(Json payload,
                                                                                          Instance instance_id) const {
    co_return co_await sph_publish_image_in_process(std::move(payload), std::move(instance_id));
}

asio::awaitable<util::Result<SphImagePublishResult>> VorizEvovidClient::sph_publish_image_in_process(
    Json payload, Instance instance_id) const {
    co_return co_await request_record<SphImagePublishResult>("command.sph_publish_image", "sph.publish_image",
                                                             std::move(payload), std::move(instance_id));
}

}  // namespace rudevezivi::services::vorizevovid
