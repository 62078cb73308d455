#include "services/local_bridge/restapi/callbacks.hpp"

#include "services/local_bridge/user_text.hpp"
#include "util/text.hpp"

#include <mutex>

namespace rudevezivi::services::local_bridge::restapi::callbacks {

void CallbackRegistry::set_x_oauth_resolver(std::shared_ptr<OAuthResolver> resolver) {
    std::unique_lock lock(resolver_mutex_);
    resolver_ = std::move(resolver);
}
void CallbackRegistry::set_feishu_sender(std::shared_ptr<FeishuSender> sender) {
    std::unique_lock lock(sender_mutex_);
    sender_ = std::move(sender);
}
std::shared_ptr<OAuthResolver> CallbackRegistry::x_oauth_resolver() const {
    std::shared_lock lock(resolver_mutex_);
    return resolver_;
}
std::shared_ptr<FeishuSender> CallbackRegistry::feishu_sender() const {
    std::shared_lock lock(sender_mutex_);
    return sender_;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string default_x_oauth_callback_html(bool success, std::string_view message) {
    std::string title;
    std::string text;
    if (success) {
        title = user_text("X OAuth 登录成功", "X OAuth sign-in succeeded");
        text = user_text("你可以关闭此页面并返回 Rudevezivi。", "You can close this page and return to Rudevezivi.");
    } else {
        title = user_text("X OAuth 登录失败", "X OAuth sign-in failed");
        const auto trimmed = util::trim(message);
        text = trimmed.empty() ? user_text("请返回 Rudevezivi 重试。", "Please return to Rudevezivi and try again.")
                               : escape_html(trimmed);
    }
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
           "</h1><p>" + text + "</p></body></html>";
}

}  // namespace rudevezivi::services::local_bridge::restapi::callbacks
