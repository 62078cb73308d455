#include "agent_tools/content_stats.hpp"

#include "platform_ops/implementations.hpp"
#include "services/session_constraints.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace rudevezivi::fetch_content_stats {

namespace {

using util::Json;
using services::session_constraints::process_msg;
constexpr util::LogTarget module_log("rudevezivi::fetch_content_stats");

const Json* at(const Json* value, std::string_view key) {
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(std::string(key));
    return it == value->end() ? nullptr : &*it;
}

std::optional<std::int64_t> count(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> decimal_text(const Json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    std::string_view text = value->get_ref<const std::string&>();
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (text.front() == '-' && value->get_ref<const std::string&>().front() == '+'))
        return std::nullopt;
    std::int64_t out = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return out;
}

std::string shown(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("None");
}

ContentStats failed(const std::string& id, std::string error) {
    ContentStats out;
    out.content_id = id;
    out.error = std::move(error);
    return out;
}

std::string unknown_error() {
    namespace constraints = services::session_constraints;
    return constraints::is_english_locale(constraints::resolve_system_language()) ? "Unknown error"
                                                                                 : "\xE6\x9C\xAA\xE7\x9F\xA5\xE9\x94\x99\xE8\xAF\xAF";
}

// The text of an error reply of the bridge ("type": "response.error"), or none.
std::optional<std::string> error_reply(const Json& reply) {
    const Json* type = at(&reply, "type");
    if (!type || *type != "response.error")
        return std::nullopt;
    const Json* message = at(at(&reply, "payload"), "message");
    return message && message->is_string() ? message->get<std::string>() : unknown_error();
}

const Json* find_tweet(const Json& reply, const std::string& id) {
    const Json* instructions =
        at(at(at(at(&reply, "data"), "data"), "threaded_conversation_with_injections_v2"), "instructions");
    if (!instructions || !instructions->is_array())
        return nullptr;
    for (const auto& instruction : *instructions) {
        const Json* entries = at(&instruction, "entries");
        if (!entries || !entries->is_array() || entries->empty())
            continue;
        for (const auto& entry : *entries) {
            const Json* result = at(at(at(at(&entry, "content"), "itemContent"), "tweet_results"), "result");
            if (!result)
                continue;
            if (const Json* inner = at(result, "tweet"))
                result = inner;
            const Json* rest_id = at(result, "rest_id");
            if (rest_id && rest_id->is_string() && rest_id->get_ref<const std::string&>() == id)
                return result;
        }
    }
    return nullptr;
}

}  // namespace

nlohmann::json to_json(const ContentStats& stats) {
    auto opt = [](const std::optional<std::int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json out{{"contentId", stats.content_id},
                       {"likes", opt(stats.likes)},
                       {"comments", opt(stats.comments)},
                       {"shares", opt(stats.shares)},
                       {"views", opt(stats.views)}};
    if (stats.quotes)
        out["quotes"] = *stats.quotes;
    if (stats.collected_count)
        out["collectedCount"] = *stats.collected_count;
    if (stats.error)
        out["error"] = *stats.error;
    return out;
}

ContentStats read_stats_reply(std::string_view platform, const std::string& id, const Json& reply) {
    ContentStats out;
    out.content_id = id;
    if (platform == "x") {
        const Json* tweet = find_tweet(reply, id);
        if (!tweet)
            return failed(id, process_msg(fmt::format("响应中未找到推文 {}", id), fmt::format("tweet {} not found in response", id)));
        const Json* legacy = at(tweet, "legacy");
        out.likes = count(at(legacy, "favorite_count"));
        out.comments = count(at(legacy, "reply_count"));
        out.shares = count(at(legacy, "retweet_count"));
        out.quotes = count(at(legacy, "quote_count"));
        out.views = decimal_text(at(at(tweet, "views"), "count"));
        return out;
    }
    if (platform == "xhs") {
        if (const Json* success = at(&reply, "success"); success && *success == false) {
            const Json* msg = at(&reply, "msg");
            return failed(id, msg && msg->is_string() ? msg->get<std::string>() : std::string("XHS request failed"));
        }
        const Json* data = at(&reply, "data");
        const Json* info = at(data, "interact_info");
        if (!info)
            if (const Json* items = at(data, "items"); items && items->is_array() && !items->empty())
                info = at(at(&(*items)[0], "note_card"), "interact_info");
        out.likes = count(at(info, "liked_count"));
        out.comments = count(at(info, "comment_count"));
        out.shares = count(at(info, "share_count"));
        if (!out.shares)
            out.shares = count(at(info, "collected_count"));
        out.views = count(at(info, "view_count"));
        out.collected_count = count(at(info, "collected_count"));
        return out;
    }
    if (platform == "ig") {
        if (at(&reply, "code") && at(&reply, "message")) {
            const Json* message = at(&reply, "message");
            return failed(id, message->is_string() ? message->get<std::string>() : std::string("IG request failed"));
        }
        out.likes = count(at(&reply, "likeCount"));
        out.comments = count(at(&reply, "commentCount"));
        out.views = count(at(&reply, "playCount"));
        return out;
    }
    if (auto error = error_reply(reply))
        return failed(id, *error);
    if (platform == "dy") {
        out.likes = count(at(&reply, "diggCount"));
        out.comments = count(at(&reply, "commentCount"));
        out.shares = count(at(&reply, "shareCount"));
        out.collected_count = count(at(&reply, "collectCount"));
    } else if (platform == "tt") {
        const Json* stats = at(&reply, "stats");
        out.likes = count(at(stats, "diggCount"));
        out.comments = count(at(stats, "commentCount"));
        out.shares = count(at(stats, "shareCount"));
        out.views = count(at(stats, "playCount"));
        out.collected_count = count(at(stats, "collectCount"));
    } else if (platform == "fb") {
        out.likes = count(at(&reply, "reactionCount"));
        out.comments = count(at(&reply, "commentCount"));
    }
    return out;
}

boost::asio::awaitable<std::vector<ContentStats>> fetch_stats_for_target(
    const services::vorizevovid::VorizEvovidClient& client, const ResolvedTarget& target,
    const std::vector<std::string>& content_ids, std::optional<std::string> xsec_token) {
    std::vector<ContentStats> out;
    const auto& platform = target.platform;
    for (const auto& id : content_ids) {
        if (!task_database::platform_from_short_code(platform)) {
            out.push_back(failed(id, process_msg(fmt::format("不支持的平台：{}", platform),
                                                 fmt::format("Unsupported platform: {}", platform))));
            continue;
        }
        if (platform == "sph") {
            out.push_back(failed(
                id, process_msg("视频号没有按内容 id 查询数据的接口：数据随作品列表返回。请改用 ListPublishedContent（content_type: video / image）",
                                "WeChat Channels has no stats-by-content-id API: stats come with the work list. Use "
                                "ListPublishedContent instead (content_type: video / image)")));
            continue;
        }
        std::string type, action, tag;
        util::Json payload;
        if (platform == "x") {
            type = "request.query_tweet_detail", action = "x.tweets_get", tag = "X";
            payload = {{"tweetId", id}};
        } else if (platform == "xhs") {
            type = "command.query_xhs_feed", action = "xhs.feed", tag = "XHS";
            payload = {{"note_id", id}, {"xsec_token", xsec_token.value_or("")}};
        } else if (platform == "ig") {
            type = "command.ig_get_media", action = "ig.get_media";
            payload = {{"shortcode", id}};
        } else if (platform == "dy") {
            type = "command.query_dy_aweme_detail", action = "dy.aweme_detail", tag = "dy";
            payload = {{"aweme_id", id}};
            module_log.info("[FetchContentStats] dy request: instance_id={} aweme_id={}", target.instance_id, id);
        } else if (platform == "tt") {
            type = "command.query_tt_video_detail", action = "tt.video_detail", tag = "tt";
            payload = {{"item_id", id}};
            module_log.info("[FetchContentStats] tt request: instance_id={} item_id={}", target.instance_id, id);
        } else {
            tag = "fb";
            const auto ref = platform_ops::classify_fb_ref(id);
            if (ref.kind == platform_ops::FbContentRef::Kind::Photo) {
                type = "command.query_fb_post_detail", action = "fb.post_detail";
                payload = {{"nodeId", ref.text}};
                if (ref.mediaset_token)
                    payload["mediasetToken"] = *ref.mediaset_token;
            } else {
                type = "command.query_fb_post_permalink", action = "fb.post_permalink";
                payload = {{"postId", id}};
            }
            module_log.info("[FetchContentStats] fb request: instance_id={} content_id={} kind={}", target.instance_id, id,
                            ref.kind == platform_ops::FbContentRef::Kind::Photo
                                ? fmt::format("Photo {{ node_id: \"{}\", mediaset_token: {} }}", ref.text,
                                              ref.mediaset_token ? fmt::format("Some(\"{}\")", *ref.mediaset_token) : "None")
                                : ref.kind == platform_ops::FbContentRef::Kind::PostId ? fmt::format("PostId(\"{}\")", ref.text)
                                                                                       : fmt::format("Url(\"{}\")", ref.text));
        }
        auto reply = co_await client.dispatch_in_process(type, std::move(payload), target.instance_id, action);
        if (!reply) {
            out.push_back(failed(id, reply.error()));
            continue;
        }
        if (!tag.empty())
            module_log.info("[FetchContentStats] {} raw response for {}: {}", tag, id, reply->dump());
        auto stats = read_stats_reply(platform, id, *reply);
        if (stats.error && (platform == "dy" || platform == "tt" || platform == "fb"))
            module_log.warn("[FetchContentStats] {} for {}: {}",
                            platform == "dy" ? "dy aweme detail error" : platform == "tt" ? "tt video detail error"
                                                                                         : "fb post detail error",
                            id, *stats.error);
        else if (platform == "dy")
            module_log.info("[FetchContentStats] dy stats for {}: likes={} comments={} shares={} collected={}", id,
                            shown(stats.likes), shown(stats.comments), shown(stats.shares), shown(stats.collected_count));
        else if (platform == "tt")
            module_log.info("[FetchContentStats] tt stats for {}: likes={} comments={} shares={} views={} collected={}", id,
                            shown(stats.likes), shown(stats.comments), shown(stats.shares), shown(stats.views),
                            shown(stats.collected_count));
        else if (platform == "fb")
            module_log.info("[FetchContentStats] fb stats for {}: likes={} comments={}", id, shown(stats.likes),
                            shown(stats.comments));
        out.push_back(std::move(stats));
    }
    co_return out;
}

}  // namespace rudevezivi::fetch_content_stats
