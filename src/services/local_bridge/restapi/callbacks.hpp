#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

// Application callbacks reached by the bridge's callback routes, and the page of the X sign-in.
namespace rudevezivi::services::local_bridge::restapi::callbacks {

// Synchronous, any thread, concurrently. JSON text in and out.
class OAuthResolver {
public:
    virtual ~OAuthResolver() = default;
    // The X user id in, an access-token answer out, or "" when no token can be given.
    virtual std::string resolve_x_oauth_access_token(const std::string& twitter_id) = 0;
    virtual std::string handle_x_oauth_callback(const std::string& query_json) = 0;
};

class FeishuSender {
public:
    virtual ~FeishuSender() = default;
    virtual std::string send(const std::string& request_json) = 0;
};

// The two slots of one bridge run; each read copies the reference under its own lock.
class CallbackRegistry {
public:
    void set_x_oauth_resolver(std::shared_ptr<OAuthResolver> resolver);
    void set_feishu_sender(std::shared_ptr<FeishuSender> sender);
    std::shared_ptr<OAuthResolver> x_oauth_resolver() const;
    std::shared_ptr<FeishuSender> feishu_sender() const;

private:
    mutable std::shared_mutex resolver_mutex_;
    std::shared_ptr<OAuthResolver> resolver_;
    mutable std::shared_mutex sender_mutex_;
    std::shared_ptr<FeishuSender> sender_;
};

// &, <, >, " and ' replaced by entities (ampersand first).
std::string escape_html(std::string_view text);
// The one-line result page of the X sign-in in the interface language.
std::string default_x_oauth_callback_html(bool success, std::string_view message);

}  // namespace rudevezivi::services::local_bridge::restapi::callbacks
