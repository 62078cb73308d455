#include "services/local_bridge/restapi/handler.hpp"

#include "net/http_headers.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/extension_origin.hpp"
#include "services/local_bridge/rest/rate_limit_gate.hpp"
#include "services/local_bridge/rest/rate_limiter.hpp"
#include "services/local_bridge/restapi/task_handler.hpp"
#include "services/local_bridge/types/message.hpp"
#include "services/local_bridge/user_text.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "services/storage.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <set>

namespace rudevezivi::services::local_bridge::restapi {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::restapi::handler");
}  // namespace


std::shared_ptr<Handler> Handler::create(std::shared_ptr<const AppHandle> app_handle, config::Config config,
                                         std::shared_ptr<websocket::Server> ws_server,
                                         std::shared_ptr<callbacks::CallbackRegistry> callbacks,
                                         std::filesystem::path task_root) {
    auto handler = std::make_shared<Handler>();
    handler->app_handle = std::move(app_handle);
    handler->config = std::move(config);
    handler->ws_server = ws_server;
    handler->task_handler = TaskHandler::create(ws_server, std::move(task_root));
    handler->callbacks = std::move(callbacks);
    handler->rate_limiter = std::make_shared<rest::RateLimiter>();
    return handler;
}

AppState Handler::clone_state() const {
    return AppState{app_handle,   ws_server, task_handler, callbacks, rate_limiter, config.timeout_ms,
                    config.publish_timeout_ms};
}

namespace handler {

namespace {

bool is_visible(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_json_content_type(std::string_view value) {
    const std::string lower = util::to_lower_ascii(util::trim_ascii(value.substr(0, value.find(';'))));
    return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

}  // namespace

Response json_ok(const util::Json& body, int status) {
    return net::json_response(status, body);
}

Response json_err(int status, std::string_view message) {
    return net::json_error(status, message);
}

Response json_err_code(std::string_view code, std::string_view message) {
    return managed_guard_rejection(400, code, message);
}

Response managed_guard_rejection(int status, std::string_view code, std::string_view message) {
    util::Json body = util::Json::object();
    body["code"] = code;
    body["error"] = message;
    return json_ok(body, status);
}

Response bridge_error_to_response(const websocket::BridgeSendError& error) {
    namespace be = websocket::bridge_error;
    if (auto e = error.as<be::ResolveFailed>())
        return json_err(503, e->error.text());
    if (auto e = error.as<be::WsSendFailed>())
        return json_err(500, e->message);
    if (error.as<be::CallbackDropped>())
        return json_err(500, "callback_dropped");
    if (auto e = error.as<be::Timeout>())
        return json_err(504, fmt::format("timeout after {}s", e->seconds));
    if (auto e = error.as<be::RateLimited>()) {
        const auto seconds = rest::retry_after_seconds(e->retry_after_ms);
        util::Json body = util::Json::object();
        body["code"] = "LOCAL_RATE_LIMITED";
        body["message"] = user_text(fmt::format("操作过于频繁，请稍后再试（action={}）", e->action),
                                    fmt::format("Too many operations. Please try again later (action={})", e->action));
        body["retry_after_seconds"] = seconds;
        body["source"] = "VorizEvovid";
        auto response = json_ok(body, 429);
        response.headers.set("Retry-After", std::to_string(seconds));
        return response;
    }
    if (error.as<be::DecodeFailed>())
        return json_err(500, "decode_failed");
    if (auto e = error.as<be::ExtensionError>())
        return json_err(502, fmt::format("{}: {}", e->code, e->message));
    if (auto e = error.as<be::BusinessError>())
        return json_err(502, e->message);
    return json_err(500, error.text());
}

std::optional<QueryMap> parse_query(std::string_view query) {
    QueryMap out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        auto key = net::percent_decode(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::string() : net::percent_decode(pair.substr(eq + 1), true);
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

std::variant<util::Json, Response> read_json_body(const Request& request) {
    auto type = request.header("Content-Type");
    if (!type || !is_json_content_type(*type))
        return net::text_response(415, "Expected request with `Content-Type: application/json`");
    auto parsed = util::parse_json(request.body);
    if (!parsed)
        return net::text_response(400, "Failed to parse the request body as JSON: " + parsed.error());
    return std::move(*parsed);
}

Response shape_rejection(std::string_view reason) {
    return net::text_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

std::optional<std::string> visible_header(const Request& request, std::string_view name) {
    auto value = request.header(name);
    if (!value || !is_visible(*value))
        return std::nullopt;
    return std::string(*value);
}

std::string new_id(std::string_view prefix) {
    return fmt::format("{}_{}", prefix, util::uuid_v4());
}

util::Json query_to_value(const QueryMap& query) {
    util::Json out = util::Json::object();
    for (const auto& [key, value] : query)
        if (key != "instanceId")
            out[key] = value;
    return out;
}

std::string instance_id_from_request(const QueryMap& query, const Request& request, const util::Json* payload) {
    if (auto it = query.find("instanceId"); it != query.end() && !it->second.empty())
        return it->second;
    if (auto header = visible_header(request, "x-instance-id"); header && !header->empty())
        return *header;
    if (payload && payload->is_object()) {
        if (auto it = payload->find("instanceId"); it != payload->end() && it->is_string())
            return it->get<std::string>();
    }
    return {};
}

boost::asio::awaitable<Response> bridge(const AppState& state, std::string client_name, std::string message_id,
                                        util::Json envelope, std::string instance_id, std::uint64_t timeout_ms) {
    auto ws = state.ws_server;
    auto reply = co_await ws->bridge_send(std::move(client_name), std::move(instance_id), std::move(message_id),
                                          std::move(envelope), timeout_ms);
    if (!reply)
        co_return bridge_error_to_response(reply.error());
    co_return json_ok(*reply);
}

boost::asio::awaitable<Response> bridge_get(const AppState& state, std::string client_name, std::string message_type,
                                            const QueryMap& query, const Request& request, std::uint64_t timeout_ms) {
    auto payload = query_to_value(query);
    co_return co_await bridge_post(state, std::move(client_name), std::move(message_type), std::move(payload), query,
                                   request, timeout_ms);
}

boost::asio::awaitable<Response> bridge_post(const AppState& state, std::string client_name, std::string message_type,
                                             util::Json body, const QueryMap& query, const Request& request,
                                             std::uint64_t timeout_ms) {
    auto id = new_id("http");
    auto instance = instance_id_from_request(query, request, &body);
    auto envelope = types::to_json(types::make_message(id, std::move(message_type), client_name, std::move(body)));
    co_return co_await bridge(state, std::move(client_name), std::move(id), std::move(envelope), std::move(instance),
                              timeout_ms);
}

boost::asio::awaitable<Response> bridge_write(const AppState& state, std::string platform, std::string message_type,
                                              util::Json body, const QueryMap& query, const Request& request,
                                              std::uint64_t timeout_ms) {
    auto instance = instance_id_from_request(query, request, &body);
    auto refusal = co_await require_managed(state, std::string(extension_client), platform, instance);
    if (refusal) {
        module_log.warn("[REST] write rejected by managed-account guard: platform={} instance_id={} msg_type={}", platform,
                     instance, message_type);
        co_return std::move(*refusal);
    }
    co_return co_await bridge_post(state, std::string(extension_client), std::move(message_type), std::move(body),
                                   query, request, timeout_ms);
}

boost::asio::awaitable<Response> exec_action(const AppState& state, const QueryMap& query, const Request& request,
                                             util::Json body, std::string action) {
    if (body.is_object())
        body["action"] = std::move(action);
    co_return co_await bridge_write(state, "x", "request.exec_action", std::move(body), query, request,
                                    state.timeout_ms);
}

boost::asio::awaitable<std::optional<Response>> require_managed(const AppState& state, std::string client_name,
                                                                std::string platform, std::string instance_id) {
    const auto app = state.app_handle;
    if (!app) {
        module_log.error("[REST] managed-account guard unavailable: AppState has no AppHandle");
        co_return managed_guard_rejection(
            503, "ACCOUNT_GUARD_UNAVAILABLE",
            user_text("REST 未拿到 App 上下文，无法校验账号管理状态，已拒绝本次写操作。",
                      "The REST server has no app context, so the account management state cannot be verified; "
                      "the write was rejected."));
    }
    std::optional<std::filesystem::path> workspace;
    if (app->workspace_folder) {
        auto folder = app->workspace_folder;
        workspace = co_await folder();
    }

    std::string instance;
    if (!util::trim_ascii(instance_id).empty()) {
        instance = instance_id;
    } else {
        std::set<std::string> ids;
        for (const auto& snapshot : state.ws_server->get_instances())
            if (snapshot.client_name == client_name)
                ids.insert(snapshot.instance_id);
        if (ids.size() == 1)
            instance = *ids.begin();
    }

    std::optional<std::string> account;
    if (!util::trim_ascii(instance).empty()) {
        if (app->account_by_instance)
            account = app->account_by_instance(platform, instance);
        static constexpr std::array<std::string_view, 4> asked{"x", "xhs", "ig", "sph"};
        const bool ask = std::find(asked.begin(), asked.end(), platform) != asked.end();
        if (!account && ask && app->query_signed_in_account) {
            auto query = app->query_signed_in_account;
            account = co_await query(platform, instance, state.timeout_ms);
        }
    }

    if (!workspace) {
        module_log.warn("[REST] write rejected: no workspace open (platform={})", platform);
        co_return managed_guard_rejection(
            503, "WORKSPACE_NOT_OPEN",
            user_text("未打开工作区，无法校验账号管理状态。请先在 App 中打开工作区。",
                      "No workspace is open, so the account management state cannot be verified. Open a workspace "
                      "in the app first."));
    }
    if (!account) {
        module_log.warn("[REST] write rejected: cannot resolve account for instance (platform={})", platform);
        co_return managed_guard_rejection(
            503, "ACCOUNT_UNRESOLVED",
            user_text("账号同步尚未完成，暂时无法确定该实例当前登录的账号，请稍后重试。",
                      "The account sync has not finished yet, so the account signed in on this instance cannot be "
                      "determined. Retry in a moment."));
    }
    if (!app->ensure_managed_account)
        co_return managed_guard_rejection(403, "ACCOUNT_NOT_MANAGED",
                                          user_text("账号管理功能尚不可用", "Account management is not available yet"));
    auto ensure = app->ensure_managed_account;
    auto verdict = co_await ensure(*workspace, platform, *account);
    if (!verdict)
        co_return managed_guard_rejection(403, "ACCOUNT_NOT_MANAGED", verdict.error());
    co_return std::nullopt;
}

// ----- bridge-wide routes -----

namespace {
constexpr std::array<std::string_view, 70> read_only_message_types{
    "request.query_blue_verified_followers", "request.query_followers", "request.query_following",
    "request.query_home_timeline", "request.query_search_timeline", "request.query_tweet_detail",
    "request.query_user_profile", "request.query_user_tweets", "request.query_tweet_replies",
    "request.query_x_basic_info", "request.query_x_tabs_status", "request.open_tab", "request.close_tab",
    "request.navigate_tab", "command.query_xhs_feed", "command.query_xhs_homefeed", "command.xhs_get_friend_fans",
    "command.xhs_get_note_comments", "command.xhs_get_note_detail_stats", "command.xhs_get_notifications",
    "command.xhs_get_published_notes", "command.xhs_get_user_info", "command.xhs_list_collection_notes",
    "command.xhs_search_filter", "command.xhs_search_topics", "command.xhs_search_users",
    "command.xhs_get_intimacy_list", "command.query_xhs_account_info", "command.query_xhs_search",
    "command.xhs_search_usersearch", "command.xhs_list_collections", "command.ig_get_feed", "command.ig_get_followers",
    "command.ig_get_following", "command.ig_get_media", "command.ig_get_media_comments", "command.ig_get_user_info",
    "command.ig_get_user_media", "command.ig_search_user", "command.ig_check_login", "command.ig_get_self_info",
    "command.ig_get_notifications", "command.ig_search", "command.query_dy_account_info",
    "command.query_dy_comment_list", "command.query_dy_aweme_detail", "command.query_dy_user_search",
    "command.query_dy_user_videos", "command.dy_get_following_list", "command.dy_get_follower_list",
    "command.dy_get_own_works", "command.query_tt_account_info", "command.query_tt_comment_list",
    "command.query_tt_comment_replies", "command.query_tt_user_search", "command.query_tt_user_videos",
    "command.query_tt_video_detail", "command.tt_get_follower_list", "command.tt_get_following_list",
    "command.tt_get_own_videos", "command.query_fb_account_info", "command.query_fb_comment_list",
    "command.query_fb_following_list", "command.query_fb_post_detail", "command.query_fb_post_permalink",
    "command.query_fb_user_search", "command.query_fb_user_videos", "command.query_sph_account_info",
    "command.query_sph_comment_list", "command.query_sph_user_videos",
};

util::Json snapshots_json(const std::vector<websocket::InstanceSnapshot>& list, const char* only_client) {
    util::Json out = util::Json::array();
    for (const auto& snapshot : list)
        if (!only_client || snapshot.client_name == only_client)
            out.push_back(websocket::to_json(snapshot));
    return out;
}
}  // namespace

bool is_read_only_message_type(std::string_view type) {
    return std::find(read_only_message_types.begin(), read_only_message_types.end(), type) !=
           read_only_message_types.end();
}

std::optional<std::string> platform_from_message_type(std::string_view type) {
    if (type.starts_with("request."))
        return "x";
    if (!type.starts_with("command."))
        return std::nullopt;
    auto rest = type.substr(8);
    if (rest.starts_with("query_"))
        rest.remove_prefix(6);
    for (std::string_view code : {"xhs", "ig", "dy", "tt", "fb", "sph"}) {
        if (rest == code || (rest.starts_with(code) && rest.size() > code.size() && rest[code.size()] == '_'))
            return std::string(code);
    }
    return std::nullopt;
}

boost::asio::awaitable<Response> plugin_list(AppState state, Request&) {
    co_return json_ok(snapshots_json(state.ws_server->get_instances(), nullptr));
}

boost::asio::awaitable<Response> instances(AppState state, Request&) {
    co_return json_ok(snapshots_json(state.ws_server->get_instances(), "duduZivir"));
}

boost::asio::awaitable<Response> api_docs(AppState, Request&) {
    auto read = []() -> util::Result<std::string> {
        auto home = storage::home_dir();
        if (!home)
            return std::unexpected(home.error());
        return util::read_file(*home / ".rudevezivi" / "bridge_api_docs.json");
    };
    auto bytes = co_await runtime::spawn_blocking("bridge api docs", std::move(read));
    if (!bytes)
        co_return json_err(404, "api_docs not found");
    Response response;
    response.headers.set("Content-Type", "application/json");
    response.body = std::move(*bytes);
    co_return response;
}

boost::asio::awaitable<Response> plugin_invoke(AppState state, Request& request) {
    const auto client_name = request.param("client_name");
    auto query = parse_query(request.query);
    if (!query)
        co_return net::text_response(400, "Failed to deserialize query string");
    auto body = read_json_body(request);
    if (auto* rejection = std::get_if<Response>(&body))
        co_return std::move(*rejection);
    auto& json = std::get<util::Json>(body);
    if (!json.is_object())
        co_return shape_rejection("expected struct InvokeRequest");
    auto type_it = json.find("messageType");
    if (type_it == json.end() || !type_it->is_string())
        co_return shape_rejection("missing field `messageType`");
    const auto message_type = type_it->get<std::string>();
    util::Json payload = json.contains("payload") ? json["payload"] : util::Json();
    std::string body_instance;
    if (auto it = json.find("instanceId"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            co_return shape_rejection("instanceId: expected a string");
        body_instance = it->get<std::string>();
    }
    std::uint64_t timeout = 0;
    if (auto it = json.find("timeoutMs"); it != json.end() && !it->is_null()) {
        if (!it->is_number_unsigned())
            co_return shape_rejection("timeoutMs: expected u64");
        timeout = it->get<std::uint64_t>();
    }
    if (message_type.empty())
        co_return json_err(400, "messageType is required");
    if (timeout == 0)
        timeout = state.timeout_ms;
    auto instance = !body_instance.empty() ? body_instance : instance_id_from_request(*query, request, &payload);

    if (!is_read_only_message_type(message_type)) {
        auto platform = platform_from_message_type(message_type);
        if (!platform) {
            module_log.warn("[REST] plugin_invoke rejected: cannot determine platform for messageType={}", message_type);
            co_return managed_guard_rejection(
                403, "GENERIC_INVOKE_NOT_ALLOWED",
                user_text(fmt::format("通用插件入口不允许调用无法判定读写的命令（{}）：读命令请走专属查询端点，写命令请走专属写端点。",
                                      message_type),
                          fmt::format("The generic plugin endpoint does not allow commands whose read/write intent "
                                      "cannot be determined ({}). Use the dedicated query endpoint for reads and the "
                                      "dedicated write endpoint for writes.",
                                      message_type)));
        }
        auto refusal = co_await require_managed(state, client_name, *platform, instance);
        if (refusal) {
            module_log.warn("[REST] plugin_invoke rejected by managed-account guard: platform={} instance_id={} "
                         "messageType={}",
                         *platform, instance, message_type);
            co_return std::move(*refusal);
        }
    }
    auto id = new_id("invoke");
    auto message = types::RawMessage{id, message_type, "zavlo", client_name, types::now_millis(), std::move(payload)};
    auto envelope = types::to_json(message);
    co_return co_await bridge(state, client_name, std::move(id), std::move(envelope), std::move(instance), timeout);
}

// ----- callback routes -----

namespace {
constexpr const char* html_type = "text/html; charset=utf-8";
}  // namespace

boost::asio::awaitable<Response> x_oauth_callback(AppState state, Request& request) {
    auto query = parse_query(request.query);
    if (!query)
        co_return net::text_response(400, "Failed to deserialize query string");
    auto unavailable = [] {
        return net::text_response(503, callbacks::default_x_oauth_callback_html(false, "callback_handler_unavailable"),
                                  html_type);
    };
    auto resolver = state.callbacks->x_oauth_resolver();
    if (!resolver)
        co_return unavailable();
    util::Json record = util::Json::object();
    for (const char* key : {"code", "state", "error", "error_description"}) {
        auto it = query->find(key);
        if (it == query->end())
            continue;
        auto value = util::trim(it->second);
        if (!value.empty())
            record[key] = std::string(value);
    }
    const auto answer_text = resolver->handle_x_oauth_callback(util::to_compact_json(record));
    auto parsed = util::parse_json(util::trim(answer_text));
    if (util::trim(answer_text).empty() || !parsed || !parsed->is_object() || !(*parsed).contains("ok") ||
        !(*parsed)["ok"].is_boolean())
        co_return unavailable();
    const bool ok = (*parsed)["ok"].get<bool>();
    auto text_of = [&](const char* key) -> std::string {
        auto it = parsed->find(key);
        return it != parsed->end() && it->is_string() ? std::string(util::trim(it->get<std::string>())) : std::string();
    };
    auto content_type = text_of("content_type");
    auto html = text_of("html");
    if (html.empty())
        html = callbacks::default_x_oauth_callback_html(ok, text_of("error"));
    co_return net::text_response(ok ? 200 : 400, std::move(html), content_type.empty() ? html_type : content_type);
}

boost::asio::awaitable<Response> x_oauth_access_token(AppState state, Request& request) {
    // Only a connected extension instance gets a token: it names itself in the headers, the
    // instance must be connected now, and a browser caller must come from an extension page.
    auto origin = request.header("Origin");
    auto instance = visible_header(request, "x-instance-id");
    auto client = visible_header(request, "x-client-name").value_or(std::string(extension_client));
    const bool authenticated = (!origin || is_extension_origin(*origin)) && instance && !util::trim_ascii(*instance).empty() &&
                               state.ws_server->resolve_conn(client, *instance).has_value();
    if (!authenticated)
        co_return json_err(401, "unauthorized");
    auto body = read_json_body(request);
    if (auto* rejection = std::get_if<Response>(&body))
        co_return std::move(*rejection);
    auto& json = std::get<util::Json>(body);
    if (!json.is_object() || !json.contains("twitter_id") || !json["twitter_id"].is_string())
        co_return shape_rejection("missing field `twitter_id`");
    const auto twitter_id = json["twitter_id"].get<std::string>();
    if (util::trim_ascii(twitter_id).empty())
        co_return json_err(400, "invalid_request");
    auto resolver = state.callbacks->x_oauth_resolver();
    if (!resolver)
        co_return json_err(503, "token_unavailable");
    auto resolve = [resolver, twitter_id] { return resolver->resolve_x_oauth_access_token(twitter_id); };
    auto text = co_await runtime::spawn_blocking("x oauth access token", std::move(resolve));
    if (!text || util::trim_ascii(*text).empty())
        co_return json_err(503, "token_unavailable");
    auto parsed = util::parse_json(util::trim_ascii(*text));
    if (!parsed || !parsed->is_object() || !parsed->contains("access_token") || !(*parsed)["access_token"].is_string() ||
        util::trim_ascii((*parsed)["access_token"].get<std::string>()).empty())
        co_return json_err(503, "token_unavailable");
    co_return json_ok(*parsed);
}

boost::asio::awaitable<Response> feishu_send(AppState state, Request& request) {
    auto body = read_json_body(request);
    if (auto* rejection = std::get_if<Response>(&body))
        co_return std::move(*rejection);
    auto& json = std::get<util::Json>(body);
    if (!json.is_object() || !json.contains("text") || !json["text"].is_string())
        co_return shape_rejection("struct FeishuSendRequest: missing field `text`");
    const auto text = json["text"].get<std::string>();
    if (util::trim_ascii(text).empty())
        co_return json_err(400, "text_required");
    auto failure = [](int status, std::string_view error) {
        util::Json out = util::Json::object();
        out["ok"] = false;
        out["error"] = error;
        return json_ok(out, status);
    };
    auto sender = state.callbacks->feishu_sender();
    if (!sender)
        co_return failure(503, "handler_not_registered");
    util::Json request_record = util::Json::object();
    request_record["text"] = text;
    auto send = [sender, payload = util::to_compact_json(request_record)] { return sender->send(payload); };
    auto answer = co_await runtime::spawn_blocking("feishu send", std::move(send));
    if (!answer || util::trim_ascii(*answer).empty())
        co_return failure(503, "null_response");
    auto parsed = util::parse_json(util::trim_ascii(*answer));
    if (!parsed || !parsed->is_object() || !parsed->contains("ok") || !(*parsed)["ok"].is_boolean())
        co_return failure(500, "parse_response_error");
    util::Json out = util::Json::object();
    out["ok"] = (*parsed)["ok"];
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string())
        out["error"] = *it;
    co_return json_ok(out, out["ok"].get<bool>() ? 200 : 503);
}

}  // namespace handler
}  // namespace rudevezivi::services::local_bridge::restapi
