#include "services/local_bridge/native.hpp"

#include "services/local_bridge/user_text.hpp"
#include "util/json.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace rudevezivi::services::local_bridge::native {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::native");
}  // namespace


namespace {

std::mutex sender_mutex;
std::optional<OAuthCallbackSender> pending_sender;
std::mutex db_path_mutex;
std::optional<std::filesystem::path> db_path;
std::mutex hooks_mutex;
XTokenSource token_source;
FeishuSendFn feishu_send_fn;

std::optional<OAuthCallbackSender> take_sender() {
    std::lock_guard lock(sender_mutex);
    auto sender = std::move(pending_sender);
    pending_sender.reset();
    return sender;
}

std::string callback_answer(bool ok, const std::string& error) {
    util::Json out = util::Json::object();
    out["ok"] = ok;
    out["html"] = restapi::callbacks::default_x_oauth_callback_html(ok, error);
    out["content_type"] = "text/html; charset=utf-8";
    if (!ok)
        out["error"] = error;
    return util::to_compact_json(out);
}

std::string feishu_answer(bool ok, const std::string& error) {
    util::Json out = util::Json::object();
    out["ok"] = ok;
    if (!ok)
        out["error"] = error;
    return util::to_compact_json(out);
}

}  // namespace

void set_oauth_callback_sender(OAuthCallbackSender sender) {
    std::optional<OAuthCallbackSender> previous;
    std::lock_guard lock(sender_mutex);
    previous = std::move(pending_sender);
    pending_sender.emplace(std::move(sender));
}

void cancel_oauth_callback_sender() {
    auto sender = take_sender();
    if (!sender)
        return;
    (void)sender->set(OAuthCallbackOutcome{user_text("用户取消授权", "Authorization cancelled by the user")});
    module_log.info("[local_bridge_native] oauth callback cancelled by user");
}

void set_current_workspace_db_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(db_path_mutex);
    db_path = std::move(path);
}

std::optional<std::filesystem::path> current_workspace_db_path() {
    std::lock_guard lock(db_path_mutex);
    return db_path;
}

void set_x_token_source(XTokenSource source) {
    std::lock_guard lock(hooks_mutex);
    token_source = std::move(source);
}

void set_feishu_send(FeishuSendFn send) {
    std::lock_guard lock(hooks_mutex);
    feishu_send_fn = std::move(send);
}

std::string NativeOAuthResolver::resolve_x_oauth_access_token(const std::string& twitter_id) {
    auto path = current_workspace_db_path();
    if (!path) {
        module_log.warn("[local_bridge_native] workspace db path is not set");
        return {};
    }
    module_log.info("[local_bridge_native] resolving X OAuth token: twitter_id={} db_path={}", twitter_id, path->string());
    XTokenSource source;
    {
        std::lock_guard lock(hooks_mutex);
        source = token_source;
    }
    if (!source) {
        module_log.warn("[local_bridge_native] X OAuth token unavailable: twitter_id={} error={}", twitter_id,
                     "the X OAuth account service is not available yet");
        return {};
    }
    return source(*path, twitter_id);
}

std::string NativeOAuthResolver::handle_x_oauth_callback(const std::string& query_json) {
    auto parsed = util::parse_json(query_json);
    if (!parsed || !parsed->is_object()) {
        module_log.error("[local_bridge_native] oauth callback: failed to parse query_json: {}",
                      parsed ? std::string("expected an object") : parsed.error());
        return callback_answer(false, "parse_error");
    }
    auto field = [&](const char* key) -> std::string {
        auto it = parsed->find(key);
        return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto sender = take_sender();
    if (!sender) {
        module_log.warn("[local_bridge_native] oauth callback: no pending login, ignoring callback");
        return callback_answer(false, "no_pending_login");
    }
    const auto error = field("error");
    if (!error.empty()) {
        const auto description = field("error_description");
        const auto text = description.empty() ? error : error + ": " + description;
        module_log.warn("[local_bridge_native] oauth callback: authorization error: {}", text);
        (void)sender->set(OAuthCallbackOutcome{
            user_text(fmt::format("X 授权失败: {}", text), fmt::format("X authorization failed: {}", text))});
        return callback_answer(false, text);
    }
    const auto code = field("code");
    const auto state = field("state");
    if (!code.empty() && !state.empty()) {
        module_log.info("[local_bridge_native] oauth callback: received code, forwarding to complete_x_oauth_flow");
        (void)sender->set(OAuthCallbackOutcome{std::pair{code, state}});
        return callback_answer(true, {});
    }
    module_log.error("[local_bridge_native] oauth callback: missing code or state");
    (void)sender->set(
        OAuthCallbackOutcome{user_text("OAuth 回调缺少 code 或 state", "The OAuth callback is missing code or state")});
    return callback_answer(false, "missing_code_or_state");
}

std::string NativeFeishuSender::send(const std::string& request_json) {
    module_log.info("[local_bridge_native] feishu_send: received text_json={}", request_json.substr(0, 200));
    auto parsed = util::parse_json(request_json);
    if (!parsed || !parsed->is_object() || !parsed->contains("text") || !(*parsed)["text"].is_string()) {
        module_log.error("[local_bridge_native] feishu_send: failed to parse text_json: {}",
                      parsed ? std::string("missing field `text`") : parsed.error());
        return feishu_answer(false, "parse_error");
    }
    const auto text = (*parsed)["text"].get<std::string>();
    if (util::trim_ascii(text).empty()) {
        module_log.warn("[local_bridge_native] feishu_send: empty text, skip");
        return feishu_answer(false, "empty_text");
    }
    FeishuSendFn send;
    {
        std::lock_guard lock(hooks_mutex);
        send = feishu_send_fn;
    }
    util::Result<void> sent = send ? send(text)
                                   : util::fail(user_text("飞书凭据未配置，无法发送消息",
                                                          "Feishu credentials are not configured; cannot send the message"));
    if (!sent) {
        module_log.error("[local_bridge_native] feishu_send: failed: {}", sent.error());
        return feishu_answer(false, sent.error());
    }
    module_log.info("[local_bridge_native] feishu_send: message sent successfully");
    return feishu_answer(true, {});
}

void register_callbacks(restapi::callbacks::CallbackRegistry& registry) {
    registry.set_x_oauth_resolver(std::make_shared<NativeOAuthResolver>());
    registry.set_feishu_sender(std::make_shared<NativeFeishuSender>());
    module_log.info("[local_bridge_native] registered native OAuth/Feishu callbacks");
}

}  // namespace rudevezivi::services::local_bridge::native
