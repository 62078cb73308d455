#pragma once

#include "runtime/one_shot.hpp"
#include "services/local_bridge/restapi/callbacks.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// The application side of the bridge's callback routes, and the process-wide slots through which
// the X sign-in flow and the bridge runtime reach it.
namespace rudevezivi::services::local_bridge::native {

// What the callback delivers to the waiting sign-in: (code, state) or an error text.
using OAuthCallbackOutcome = std::variant<std::pair<std::string, std::string>, std::string>;
using OAuthCallbackSender = runtime::OneShotSender<OAuthCallbackOutcome>;

// Installs a new pending sign-in's sender; an earlier one is dropped unsent.
void set_oauth_callback_sender(OAuthCallbackSender sender);
// Sends the cancellation text to the pending sign-in, if any.
void cancel_oauth_callback_sender();
void set_current_workspace_db_path(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> current_workspace_db_path();

// Token lookup of the X account side: (database file, X user id) -> access-token answer JSON or
// "". Installed by the X OAuth subsystem; until then no token can be given.
using XTokenSource = std::function<std::string(const std::filesystem::path& db_file, const std::string& twitter_id)>;
void set_x_token_source(XTokenSource source);
// Sends a text to the Feishu bot's last chat; installed by the Feishu bridge.
using FeishuSendFn = std::function<util::Result<void>(const std::string& text)>;
void set_feishu_send(FeishuSendFn send);

class NativeOAuthResolver final : public restapi::callbacks::OAuthResolver {
public:
    std::string resolve_x_oauth_access_token(const std::string& twitter_id) override;
    std::string handle_x_oauth_callback(const std::string& query_json) override;
};

class NativeFeishuSender final : public restapi::callbacks::FeishuSender {
public:
    std::string send(const std::string& request_json) override;
};

void register_callbacks(restapi::callbacks::CallbackRegistry& registry);

}  // namespace rudevezivi::services::local_bridge::native
