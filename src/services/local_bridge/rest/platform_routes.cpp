#include "services/local_bridge/rest/platform_routes.hpp"

#include "services/local_bridge/rest/publish_checks.hpp"
#include "services/local_bridge/restapi/server.hpp"
#include "services/local_bridge/types/message.hpp"
#include "services/local_bridge/types/payloads.hpp"
#include "services/local_bridge/user_text.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <span>
#include <variant>

namespace rudevezivi::services::local_bridge::rest {
namespace {

namespace asio = boost::asio;
namespace handler = restapi::handler;
using restapi::AppState;
using restapi::QueryMap;
using restapi::Request;
using restapi::Response;
using restapi::RouteGroup;
using restapi::RouteHandler;
using util::Json;

constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::restapi::handler");
const std::string client{handler::extension_client};

std::variant<QueryMap, Response> read_query(const Request& request) {
    auto query = handler::parse_query(request.query);
    if (!query)
        return net::text_response(400, "Failed to deserialize query string: invalid form encoding");
    return std::move(*query);
}

std::string query_value(const QueryMap& query, std::string_view key, std::string_view fallback = {}) {
    auto it = query.find(std::string(key));
    return it == query.end() ? std::string(fallback) : it->second;
}

std::string debug_quoted(std::string_view value);

// {"key": "value", ...} in key order.
std::string query_debug(const QueryMap& query) {
    std::string out = "{";
    for (const auto& [key, value] : query) {
        if (out.size() > 1)
            out += ", ";
        out += debug_quoted(key) + ": " + debug_quoted(value);
    }
    return out + "}";
}

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<std::int64_t> read_i64(std::string_view text) {
    auto digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

asio::awaitable<Response> send_envelope(AppState state, std::string id, std::string type, Json payload,
                                        std::string instance, std::uint64_t timeout_ms) {
    auto envelope = types::to_json(types::make_message(id, std::move(type), client, std::move(payload)));
    co_return co_await handler::bridge(state, client, std::move(id), std::move(envelope), std::move(instance),
                                       timeout_ms);
}

// ----- reads -----

// Log line of a read route: none, the whole query, or named keys with their defaults.
struct ReadLog {
    enum class Kind { none, query, keys } kind = Kind::none;
    std::vector<std::pair<std::string, std::string>> keys;  // key, shown when absent
};

struct QueryRead {
    std::string name;
    std::string type;
    ReadLog log;
    std::function<std::optional<Response>(const QueryMap&)> check;
};

void write_read_log(const std::string& name, const ReadLog& log, const QueryMap& query) {
    if (log.kind == ReadLog::Kind::none || !util::module_logger(module_log.target())->should_log(spdlog::level::info))
        return;
    if (log.kind == ReadLog::Kind::query) {
        module_log.info("[REST] {}: q={}", name, query_debug(query));
        return;
    }
    std::string values;
    for (const auto& [key, fallback] : log.keys)
        values += fmt::format("{}{}={}", values.empty() ? "" : " ", key, query_value(query, key, fallback));
    module_log.info("[REST] {}: {}", name, values);
}

asio::awaitable<Response> run_query_read(std::shared_ptr<const QueryRead> spec, AppState state, Request& request) {
    auto query = read_query(request);
    if (auto* refusal = std::get_if<Response>(&query))
        co_return std::move(*refusal);
    const auto& map = std::get<QueryMap>(query);
    write_read_log(spec->name, spec->log, map);
    if (spec->check)
        if (auto refusal = spec->check(map))
            co_return std::move(*refusal);
    co_return co_await handler::bridge_get(state, client, spec->type, map, request, state.timeout_ms);
}

RouteHandler query_read(std::string name, std::string type, ReadLog log = {},
                        std::function<std::optional<Response>(const QueryMap&)> check = {}) {
    auto spec = std::make_shared<const QueryRead>(
        QueryRead{std::move(name), std::move(type), std::move(log), std::move(check)});
    return [spec](AppState state, Request& request) { return run_query_read(spec, std::move(state), request); };
}

// A read whose payload is fixed ({} or null); the query only names the instance.
struct FixedRead {
    std::string type;
    std::string id_prefix;
    Json payload;
};

asio::awaitable<Response> run_fixed_read(std::shared_ptr<const FixedRead> spec, AppState state, Request& request) {
    auto query = read_query(request);
    if (auto* refusal = std::get_if<Response>(&query))
        co_return std::move(*refusal);
    auto instance = handler::instance_id_from_request(std::get<QueryMap>(query), request, nullptr);
    co_return co_await send_envelope(state, handler::new_id(spec->id_prefix), spec->type, spec->payload,
                                     std::move(instance), state.timeout_ms);
}

RouteHandler fixed_read(std::string type, std::string id_prefix, Json payload) {
    auto spec = std::make_shared<const FixedRead>(FixedRead{std::move(type), std::move(id_prefix), std::move(payload)});
    return [spec](AppState state, Request& request) { return run_fixed_read(spec, std::move(state), request); };
}

// A read whose payload is built from named query keys with defaults.
struct Param {
    std::string key;
    bool integer = false;
    std::string text_default;
    std::int64_t int_default = 0;
};
Param text(std::string key, std::string fallback) {
    return Param{std::move(key), false, std::move(fallback), 0};
}
Param integer(std::string key, std::int64_t fallback) {
    return Param{std::move(key), true, {}, fallback};
}

struct NormalisedRead {
    std::string name;
    std::string type;
    std::string id_prefix;
    std::vector<Param> params;
};

asio::awaitable<Response> run_normalised_read(std::shared_ptr<const NormalisedRead> spec, AppState state,
                                              Request& request) {
    auto query = read_query(request);
    if (auto* refusal = std::get_if<Response>(&query))
        co_return std::move(*refusal);
    const auto& map = std::get<QueryMap>(query);
    auto id = handler::new_id(spec->id_prefix);
    std::map<std::string, Json> fields;  // written in key order
    std::string values;
    for (const auto& param : spec->params) {
        auto it = map.find(param.key);
        std::string shown;
        if (param.integer) {
            auto value = it == map.end() ? std::nullopt : read_i64(it->second);
            fields[param.key] = value.value_or(param.int_default);
            shown = std::to_string(value.value_or(param.int_default));
        } else {
            shown = it == map.end() ? param.text_default : it->second;
            fields[param.key] = shown;
        }
        values += fmt::format("{}{}={}", values.empty() ? "" : " ", param.key, shown);
    }
    Json payload = Json::object();
    for (auto& [key, value] : fields)
        payload[key] = std::move(value);
    module_log.info("[REST] {}: {}", spec->name, values);
    auto instance = handler::instance_id_from_request(map, request, nullptr);
    co_return co_await send_envelope(state, std::move(id), spec->type, std::move(payload), std::move(instance),
                                     state.timeout_ms);
}

RouteHandler normalised_read(std::string name, std::string type, std::string id_prefix, std::vector<Param> params) {
    auto spec = std::make_shared<const NormalisedRead>(
        NormalisedRead{std::move(name), std::move(type), std::move(id_prefix), std::move(params)});
    return [spec](AppState state, Request& request) { return run_normalised_read(spec, std::move(state), request); };
}

// GET /tweets/:tweet_id[/replies]: the query with "tweetId" from the path.
RouteHandler tweet_read(std::string type, std::string id_prefix) {
    auto spec = std::make_shared<const FixedRead>(FixedRead{std::move(type), std::move(id_prefix), Json()});
    return [spec](AppState state, Request& request) -> asio::awaitable<Response> {
        auto query = read_query(request);
        if (auto* refusal = std::get_if<Response>(&query))
            co_return std::move(*refusal);
        const auto& map = std::get<QueryMap>(query);
        auto payload = handler::query_to_value(map);
        payload["tweetId"] = request.param("tweet_id");
        auto instance = handler::instance_id_from_request(map, request, &payload);
        co_return co_await send_envelope(state, handler::new_id(spec->id_prefix), spec->type, std::move(payload),
                                         std::move(instance), state.timeout_ms);
    };
}

// ----- bodies -----

enum class Wait { request, publish };
enum class BodyLog { none, body, object_id };

struct BodyRoute {
    std::string name;
    std::string platform;  // empty: not guarded
    std::string type;
    Wait wait = Wait::request;
    BodyLog log = BodyLog::none;
    std::function<std::optional<Response>(const Json&)> check;
    std::optional<std::string> action;  // X action word put into an object body
};

void write_body_log(const BodyRoute& spec, const Json& body) {
    if (spec.log == BodyLog::none || !util::module_logger(module_log.target())->should_log(spdlog::level::info))
        return;
    if (spec.log == BodyLog::body) {
        module_log.info("[REST] {}: body={}", spec.name, util::to_compact_json(body));
        return;
    }
    Json object_id;
    if (body.is_object())
        if (auto it = body.find("objectId"); it != body.end())
            object_id = *it;
    module_log.info("[REST] {}: objectId={}", spec.name, util::to_compact_json(object_id));
}

asio::awaitable<Response> run_body_route(std::shared_ptr<const BodyRoute> spec, AppState state, Request& request) {
    auto query = read_query(request);
    if (auto* refusal = std::get_if<Response>(&query))
        co_return std::move(*refusal);
    auto read = handler::read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&read))
        co_return std::move(*refusal);
    auto body = std::get<Json>(std::move(read));
    const auto& map = std::get<QueryMap>(query);
    write_body_log(*spec, body);
    if (spec->check)
        if (auto refusal = spec->check(body))
            co_return std::move(*refusal);
    const auto timeout = spec->wait == Wait::publish ? state.publish_timeout_ms : state.timeout_ms;
    if (spec->platform.empty())
        co_return co_await handler::bridge_post(state, client, spec->type, std::move(body), map, request, timeout);
    if (spec->action) {
        if (body.is_object())
            body["action"] = *spec->action;
    }
    co_return co_await handler::bridge_write(state, spec->platform, spec->type, std::move(body), map, request,
                                             timeout);
}

RouteHandler body_route(BodyRoute route) {
    auto spec = std::make_shared<const BodyRoute>(std::move(route));
    return [spec](AppState state, Request& request) { return run_body_route(spec, std::move(state), request); };
}

// An unguarded read whose parameters travel in the body.
RouteHandler body_read(std::string type) {
    return body_route(BodyRoute{{}, {}, std::move(type)});
}

RouteHandler write(std::string platform, std::string type, std::string name = {}, BodyLog log = BodyLog::none,
                   Wait wait = Wait::request, std::function<std::optional<Response>(const Json&)> check = {}) {
    return body_route(BodyRoute{std::move(name), std::move(platform), std::move(type), wait, log, std::move(check)});
}

RouteHandler x_action(std::string word) {
    BodyRoute route{{}, "x", "request.exec_action"};
    route.action = std::move(word);
    return body_route(std::move(route));
}

RouteHandler publish(std::string platform, std::string type, std::string name, PublishKind kind) {
    auto check = [platform, kind](const Json& body) -> std::optional<Response> {
        if (auto reason = check_publish_body(platform, kind, body))
            return handler::json_err_code("PUBLISH_MEDIA_INVALID", *reason);
        return std::nullopt;
    };
    const auto log = name.empty() ? BodyLog::none : BodyLog::body;
    return write(platform, std::move(type), std::move(name), log, Wait::publish, std::move(check));
}

std::string text_field(const Json& body, std::string_view key) {
    if (!body.is_object())
        return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? std::string(util::trim(it->get_ref<const std::string&>()))
                                               : std::string();
}

// A WeChat Channels reply names the top-level comment it belongs under.
std::optional<Response> sph_root_comment_check(const Json& body) {
    if (text_field(body, "replyCommentId").empty() || !text_field(body, "rootCommentId").empty())
        return std::nullopt;
    return handler::json_err_code(
        "SPH_COMMENT_ROOT_REQUIRED",
        user_text("回复视频号评论时必须提供 rootCommentId：回复一级评论时传该评论 id 本身，回复二级回复时传其父级（一级）评论 id。",
                  "rootCommentId is required when replying on WeChat Channels: pass the comment id itself when "
                  "replying to a top-level comment, or the parent (top-level) comment id when replying to a "
                  "second-level reply."));
}

// Escapes a value for the page message the way a debug print would.
std::string debug_quoted(std::string_view value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::optional<Response> sph_page_check(const QueryMap& query) {
    auto it = query.find("page");
    if (it == query.end())
        return std::nullopt;
    auto page = read_i64(util::trim(it->second));
    if (page && *page >= 1)
        return std::nullopt;
    return handler::json_err_code("SPH_PAGE_INVALID",
                                  user_text(fmt::format("page 必须是从 1 开始的整数（收到 {}）", debug_quoted(it->second)),
                                            fmt::format("page must be an integer starting from 1 (got {})",
                                                        debug_quoted(it->second))));
}

// ----- groups -----

struct Row {
    const char* method;
    const char* path;
    RouteHandler handler;
};

std::vector<Row> x_routes() {
    auto read = [](const char* type) { return query_read({}, type); };
    return {
        {"GET", "/status", fixed_read("request.query_x_tabs_status", "http_x_status", Json::object())},
        {"GET", "/basic_info", fixed_read("request.query_x_basic_info", "http_x_basic", Json::object())},
        {"GET", "/timeline", read("request.query_home_timeline")},
        {"GET", "/search", read("request.query_search_timeline")},
        {"GET", "/users", read("request.query_user_profile")},
        {"GET", "/user_tweets", read("request.query_user_tweets")},
        {"POST", "/tweets", write("x", "request.exec_action")},
        {"GET", "/tweets", read("request.query_tweet_detail")},
        {"GET", "/tweets/:tweet_id", tweet_read("request.query_tweet_detail", "http_tweet")},
        {"GET", "/tweets/:tweet_id/replies", tweet_read("request.query_tweet_replies", "http_tweet_replies")},
        {"POST", "/likes", x_action("like")},
        {"POST", "/unlikes", x_action("unlike")},
        {"POST", "/retweets", x_action("retweet")},
        {"POST", "/unretweets", x_action("unretweet")},
        {"POST", "/bookmarks", x_action("bookmark")},
        {"POST", "/unbookmarks", x_action("unbookmark")},
        {"POST", "/follows", x_action("follow")},
        {"POST", "/unfollows", x_action("unfollow")},
        {"GET", "/followers", read("request.query_followers")},
        {"GET", "/following", read("request.query_following")},
        {"GET", "/blue_verified_followers", read("request.query_blue_verified_followers")},
        {"POST", "/replies", x_action("reply_tweet")},
        {"POST", "/mytweets", x_action("delete_tweet")},
        {"DELETE", "/mytweets", x_action("delete_tweet")},
    };
}

std::vector<Row> xhs_routes() {
    auto read = [](const char* type) { return query_read({}, type); };
    auto xhs_write = [](const char* type, Wait wait = Wait::request) {
        return write("xhs", type, {}, BodyLog::none, wait);
    };
    return {
        {"GET", "/account", fixed_read("command.query_xhs_account_info", "http_xhs_account", Json::object())},
        {"GET", "/homefeed", read("command.query_xhs_homefeed")},
        {"GET", "/feed", read("command.query_xhs_feed")},
        {"POST", "/search", body_read("command.query_xhs_search")},
        {"GET", "/user_notes", read("command.query_xhs_user_notes")},
        {"POST", "/publish", xhs_write("command.xhs_publish_image_note", Wait::publish)},
        {"POST", "/publish_video", xhs_write("command.xhs_publish_video_note", Wait::publish)},
        {"GET", "/comments", read("command.xhs_get_note_comments")},
        {"GET", "/user_info", read("command.xhs_get_user_info")},
        {"GET", "/topics", read("command.xhs_search_topics")},
        {"GET", "/notifications", read("command.xhs_get_notifications")},
        {"GET", "/published_notes", read("command.xhs_get_published_notes")},
        {"GET", "/search_filter", read("command.xhs_search_filter")},
        {"POST", "/comment", xhs_write("command.xhs_post_comment")},
        {"GET", "/search_users", read("command.xhs_search_users")},
        {"POST", "/search/usersearch", body_read("command.xhs_search_usersearch")},
        {"GET", "/intimacy_list", fixed_read("command.xhs_get_intimacy_list", "http_xhs_intimacy_list", Json())},
        {"POST", "/like", xhs_write("command.xhs_like_note")},
        {"POST", "/unlike", xhs_write("command.xhs_unlike_note")},
        {"POST", "/follow", xhs_write("command.xhs_follow_user")},
        {"POST", "/unfollow", xhs_write("command.xhs_unfollow_user")},
        {"POST", "/collect", xhs_write("command.xhs_collect_note")},
        {"POST", "/delete_note", xhs_write("command.xhs_delete_note")},
        {"POST", "/delete_comment", xhs_write("command.xhs_delete_comment")},
        {"GET", "/friend_fans", read("command.xhs_get_friend_fans")},
        {"POST", "/collection/create", xhs_write("command.xhs_create_collection")},
        {"POST", "/collection/list", body_read("command.xhs_list_collections")},
        {"GET", "/collection/notes", read("command.xhs_list_collection_notes")},
        {"POST", "/collection/update", xhs_write("command.xhs_update_collection")},
        {"GET", "/note_detail_stats", read("command.xhs_get_note_detail_stats")},
    };
}

std::vector<Row> ig_routes() {
    auto read = [](const char* type) { return query_read({}, type); };
    auto ig_write = [](const char* type) { return write("ig", type); };
    return {
        {"GET", "/status", fixed_read("command.ig_check_login", "http_ig_status", Json::object())},
        {"GET", "/account", fixed_read("command.ig_get_self_info", "http_ig_account", Json::object())},
        {"GET", "/feed", read("command.ig_get_feed")},
        {"GET", "/media", read("command.ig_get_media")},
        {"GET", "/users", read("command.ig_get_user_info")},
        {"GET", "/users/search", read("command.ig_search_user")},
        {"POST", "/likes", ig_write("command.ig_like_media")},
        {"POST", "/unlikes", ig_write("command.ig_unlike_media")},
        {"POST", "/follows", ig_write("command.ig_follow_user")},
        {"POST", "/unfollows", ig_write("command.ig_unfollow_user")},
        {"POST", "/comments", ig_write("command.ig_post_comment")},
        {"POST", "/comments/delete", ig_write("command.ig_delete_comment")},
        {"POST", "/media/post", publish("ig", "command.ig_post_media", {}, PublishKind::media)},
        {"POST", "/media/delete", ig_write("command.ig_delete_media")},
        {"GET", "/user/media", read("command.ig_get_user_media")},
        {"GET", "/media/comments", read("command.ig_get_media_comments")},
        {"POST", "/search", body_read("command.ig_search")},
        {"GET", "/notifications", fixed_read("command.ig_get_notifications", "http_ig_notifications", Json())},
        {"GET", "/followers", read("command.ig_get_followers")},
        {"GET", "/following", read("command.ig_get_following")},
    };
}

std::vector<Row> dy_routes() {
    auto dy_write = [](const char* type, const char* name) { return write("dy", type, name, BodyLog::body); };
    return {
        {"GET", "/account", normalised_read("dy_account_info", "command.query_dy_account_info", "http_dy_account",
                                            {text("sec_uid", "")})},
        {"GET", "/comments", normalised_read("dy_comment_list", "command.query_dy_comment_list", "http_dy_comment_list",
                                             {text("aweme_id", ""), integer("cursor", 0), integer("count", 10)})},
        {"GET", "/aweme", normalised_read("dy_aweme_detail", "command.query_dy_aweme_detail", "http_dy_aweme_detail",
                                          {text("aweme_id", "")})},
        {"POST", "/comment", dy_write("command.dy_publish_comment", "dy_publish_comment")},
        {"POST", "/digg", dy_write("command.dy_set_digg", "dy_set_digg")},
        {"POST", "/follow", dy_write("command.dy_set_follow", "dy_set_follow")},
        {"POST", "/comment/delete", dy_write("command.dy_delete_comment", "dy_delete_comment")},
        {"POST", "/collect", dy_write("command.dy_set_collect", "dy_set_collect")},
        {"POST", "/publish-image", publish("dy", "command.dy_publish_image", "dy_publish_image", PublishKind::image)},
        {"POST", "/publish-video", publish("dy", "command.dy_publish_video", "dy_publish_video", PublishKind::video)},
        {"GET", "/search-users", normalised_read("dy_user_search", "command.query_dy_user_search", "http_dy_user_search",
                                                 {text("keyword", ""), integer("cursor", 0), integer("count", 10)})},
        {"GET", "/user-videos", normalised_read("dy_user_videos", "command.query_dy_user_videos", "http_dy_user_videos",
                                                {text("sec_uid", ""), integer("max_cursor", 0), integer("count", 18)})},
        {"GET", "/following-list",
         normalised_read("dy_following_list", "command.dy_get_following_list", "http_dy_following_list",
                         {text("sec_uid", ""), text("cursor", "0"), integer("count", 20)})},
        {"GET", "/follower-list",
         normalised_read("dy_follower_list", "command.dy_get_follower_list", "http_dy_follower_list",
                         {text("sec_uid", ""), text("cursor", "0,0"), integer("count", 20)})},
        {"GET", "/own-works", normalised_read("dy_own_works", "command.dy_get_own_works", "http_dy_own_works",
                                              {text("cursor", "0"), integer("count", 12)})},
    };
}

ReadLog keys(std::vector<std::pair<std::string, std::string>> list) {
    return ReadLog{ReadLog::Kind::keys, std::move(list)};
}

std::vector<Row> tt_routes() {
    auto tt_write = [](const char* type, const char* name) { return write("tt", type, name, BodyLog::body); };
    return {
        {"GET", "/user-profile",
         query_read("tt_user_profile", "command.query_tt_account_info", keys({{"uniqueId", ""}, {"secUid", ""}}))},
        {"GET", "/user-videos",
         query_read("tt_user_videos", "command.query_tt_user_videos",
                    keys({{"sec_uid", ""}, {"user_id", ""}, {"unique_id", ""}, {"cursor", "0"}, {"count", "16"}}))},
        {"GET", "/video-detail",
         query_read("tt_video_detail", "command.query_tt_video_detail",
                    keys({{"item_id", ""}, {"author_unique_id", ""}, {"video_url", ""}}))},
        {"GET", "/comments",
         query_read("tt_comment_list", "command.query_tt_comment_list",
                    keys({{"aweme_id", ""}, {"user_id", ""}, {"author_unique_id", ""}, {"video_url", ""},
                          {"cursor", "0"}, {"count", "20"}}))},
        {"GET", "/comment-replies",
         query_read("tt_comment_replies", "command.query_tt_comment_replies",
                    keys({{"comment_id", ""}, {"item_id", ""}, {"user_id", ""}, {"author_unique_id", ""},
                          {"video_url", ""}, {"cursor", "0"}, {"count", "20"}}))},
        {"POST", "/comment", tt_write("command.tt_publish_comment", "tt_publish_comment")},
        {"POST", "/publish-image", publish("tt", "command.tt_publish_image", "tt_publish_image", PublishKind::image)},
        {"POST", "/publish-video", publish("tt", "command.tt_publish_video", "tt_publish_video", PublishKind::video)},
        {"POST", "/digg", tt_write("command.tt_set_digg", "tt_set_digg")},
        {"POST", "/collect", tt_write("command.tt_set_collect", "tt_set_collect")},
        {"POST", "/follow", tt_write("command.tt_set_follow", "tt_set_follow")},
        {"POST", "/comment/delete", tt_write("command.tt_delete_comment", "tt_delete_comment")},
        {"POST", "/repost", tt_write("command.tt_repost_video", "tt_repost_video")},
        {"GET", "/following-list",
         query_read("tt_following_list", "command.tt_get_following_list",
                    keys({{"sec_uid", ""}, {"cursor", "0"}, {"count", "30"}}))},
        {"GET", "/follower-list",
         query_read("tt_follower_list", "command.tt_get_follower_list",
                    keys({{"sec_uid", ""}, {"cursor", "0"}, {"count", "30"}}))},
        {"GET", "/search-users",
         query_read("tt_user_search", "command.query_tt_user_search",
                    keys({{"keyword", ""}, {"cursor", "0"}, {"count", "12"}, {"search_id", ""}}))},
        {"GET", "/own-works", normalised_read("tt_own_works", "command.tt_get_own_videos", "http_tt_own_works",
                                              {text("cursor", "0"), integer("count", 12)})},
    };
}

std::vector<Row> fb_routes() {
    const ReadLog whole{ReadLog::Kind::query, {}};
    auto fb_write = [](const char* type, const char* name) { return write("fb", type, name, BodyLog::body); };
    return {
        {"GET", "/user-profile", query_read("fb_user_profile", "command.query_fb_account_info", whole)},
        {"GET", "/user-videos", query_read("fb_user_videos", "command.query_fb_user_videos", whole)},
        {"POST", "/publish-video", publish("fb", "command.fb_publish_video", "fb_publish_video", PublishKind::video)},
        {"POST", "/publish-image", publish("fb", "command.fb_publish_image", "fb_publish_image", PublishKind::image)},
        {"POST", "/follows", fb_write("command.fb_follow_user", "fb_follow_user")},
        {"POST", "/unfollows", fb_write("command.fb_unfollow_user", "fb_unfollow_user")},
        {"POST", "/like", fb_write("command.fb_set_like", "fb_set_like")},
        {"GET", "/following-follower", query_read("fb_get_following_list", "command.query_fb_following_list", whole)},
        {"GET", "/search-user", query_read("fb_search_user", "command.query_fb_user_search", whole)},
        {"GET", "/post-detail",
         query_read("fb_post_detail", "command.query_fb_post_detail", keys({{"nodeId", ""}, {"mediasetToken", ""}}))},
        {"GET", "/post-permalink",
         query_read("fb_post_permalink", "command.query_fb_post_permalink", keys({{"postId", ""}}))},
        {"GET", "/comments",
         query_read("fb_comment_list", "command.query_fb_comment_list", keys({{"feedbackId", ""}, {"cursor", ""}}))},
        {"POST", "/comment", fb_write("command.fb_publish_comment", "fb_publish_comment")},
        {"POST", "/comment/delete", fb_write("command.fb_delete_comment", "fb_delete_comment")},
    };
}

std::vector<Row> sph_routes() {
    const ReadLog whole{ReadLog::Kind::query, {}};
    return {
        {"GET", "/account-info", query_read("sph_account_info", "command.query_sph_account_info", whole)},
        {"GET", "/user-videos",
         query_read("sph_user_videos", "command.query_sph_user_videos", whole, sph_page_check)},
        {"POST", "/publish-video",
         publish("sph", "command.sph_publish_video", "sph_publish_video", PublishKind::video)},
        {"POST", "/publish-image",
         publish("sph", "command.sph_publish_image", "sph_publish_image", PublishKind::image)},
        {"GET", "/comments", query_read("sph_comments", "command.query_sph_comment_list", whole)},
        {"POST", "/comment",
         write("sph", "command.sph_publish_comment", "sph_publish_comment", BodyLog::object_id, Wait::request,
               sph_root_comment_check)},
        {"POST", "/comment/like", write("sph", "command.sph_like_comment", "sph_like_comment", BodyLog::object_id)},
        {"POST", "/comment/delete",
         write("sph", "command.sph_delete_comment", "sph_delete_comment", BodyLog::object_id)},
    };
}

std::vector<Row> tab_routes();

struct Group {
    const char* prefix;
    std::vector<Row> (*rows)();
};
constexpr Group groups[] = {
    {"/api/v1/x", x_routes},    {"/duduzivir", tab_routes},  {"/api/v1/xhs", xhs_routes}, {"/api/v1/ig", ig_routes},
    {"/api/v1/dy", dy_routes},  {"/api/v1/tt", tt_routes},   {"/api/v1/fb", fb_routes},   {"/api/v1/sph", sph_routes},
};

// ----- tab control -----

// What the extension is asked to open: a path of the signed-in site ("/home", "/explore?x=1"),
// never a URL of its own choosing.
bool is_site_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() != '/')
        return false;
    if (path.size() > 1 && (path[1] == '/' || path[1] == '\\'))
        return false;
    return std::none_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; });
}

template <class Record>
using Reader = util::Result<Record> (*)(std::string_view);

template <class Record>
asio::awaitable<Response> run_tab(Reader<Record> reader, std::string type, std::string id_prefix, AppState state,
                                  Request& request) {
    auto query = read_query(request);
    if (auto* refusal = std::get_if<Response>(&query))
        co_return std::move(*refusal);
    auto json = handler::read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&json))
        co_return std::move(*refusal);
    auto record = reader(request.body);
    if (!record)
        co_return handler::shape_rejection(record.error());
    if constexpr (requires { record->path; }) {
        if (!is_site_path(record->path))
            co_return handler::shape_rejection("path: expected a site path starting with a single \"/\"");
    }
    auto instance = !record->instance_id.empty()
                        ? record->instance_id
                        : handler::instance_id_from_request(std::get<QueryMap>(query), request, nullptr);
    co_return co_await send_envelope(state, handler::new_id(id_prefix), std::move(type),
                                     types::payload_to_json(*record), std::move(instance), state.timeout_ms);
}

template <class Record>
RouteHandler tab_route(Reader<Record> reader, const char* type, const char* id_prefix) {
    return [reader, type, id_prefix](AppState state, Request& request) {
        return run_tab<Record>(reader, type, id_prefix, std::move(state), request);
    };
}

std::vector<Row> tab_routes() {
    return {
        {"POST", "/open-tab", tab_route<types::OpenTabRequest>(types::read_open_tab_request, "request.open_tab",
                                                                "http_open_tab")},
        {"POST", "/close-tab", tab_route<types::CloseTabRequest>(types::read_close_tab_request, "request.close_tab",
                                                                  "http_close_tab")},
        {"POST", "/navigate-tab", tab_route<types::NavigateTabRequest>(types::read_navigate_tab_request,
                                                                        "request.navigate_tab", "http_nav_tab")},
    };
}

}  // namespace

void mount_platform_routes(restapi::RouteGroup& group) {
    for (const auto& entry : groups) {
        if (group.prefix() != entry.prefix)
            continue;
        for (auto& row : entry.rows())
            group.add(row.method, row.path, std::move(row.handler));
    }
}

std::vector<MountedRoute> platform_route_list() {
    std::vector<MountedRoute> out;
    for (const auto& entry : groups)
        for (const auto& row : entry.rows())
            out.push_back(MountedRoute{row.method, std::string(entry.prefix) + row.path});
    return out;
}

std::optional<restapi::RouteHandler> find_platform_route(std::string_view method, std::string_view path) {
    for (const auto& entry : groups)
        for (auto& row : entry.rows())
            if (row.method == method && std::string(entry.prefix) + row.path == path)
                return std::move(row.handler);
    return std::nullopt;
}

}  // namespace rudevezivi::services::local_bridge::rest
