#include "commands/account_x_oauth_commands.hpp"

#include "commands/account_support.hpp"
#include "net/http_client.hpp"
#include "net/http_headers.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/with_cancellation.hpp"
#include "services/crypto_service.hpp"
#include "services/local_bridge/native.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/executors/x_oauth_sync_executor.hpp"
#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace rudevezivi::commands {
namespace x_oauth {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
using services::session_constraints::process_msg;
using util::Json;

constexpr std::string_view log_target = "rudevezivi::services::x_oauth";
constexpr std::string_view command_target = "rudevezivi::commands::x_oauth";
constexpr std::string_view bridge_target = "rudevezivi::services::local_bridge::native";
constexpr const char* kScopes[] = {"tweet.read",  "tweet.write",   "users.read",     "offline.access", "follows.read",
                                   "follows.write", "like.read",   "like.write",     "media.write",    "block.read",
                                   "block.write", "mute.read",     "mute.write",     "dm.read",        "dm.write",
                                   "bookmark.read", "bookmark.write", "list.read",   "list.write",     "space.read"};

std::string trimmed(std::string text) {
    return std::string(util::trim_ascii(text));
}

// A base URL from the environment, else the setting, else X's own host; without a trailing "/".
std::string base_url(const char* env, const std::optional<std::string>& setting, const char* fallback) {
    std::string value = fallback;
    if (const char* set = std::getenv(env); set != nullptr && *set != '\0')
        value = set;
    else if (setting && !trimmed(*setting).empty())
        value = trimmed(*setting);
    while (value.ends_with('/'))
        value.pop_back();
    return value;
}

// Why a token answer does not decode: not JSON, or a required text field missing.
std::optional<std::string> missing_token_field(const util::Result<Json>& json) {
    if (!json)
        return json.error();
    if (!json->is_object())
        return std::string("expected an object");
    for (const char* key : {"access_token", "token_type"})
        if (!json->contains(key) || !(*json)[key].is_string())
            return fmt::format("missing field `{}`", key);
    return std::nullopt;
}

struct PendingAuth {
    std::string state;
    std::string code_verifier;
};

// The flow between the commands: the pending authorization and the waiting end of the callback.
struct FlowState {
    std::mutex pending_mutex;
    std::optional<PendingAuth> pending;
    std::mutex receiver_mutex;
    std::optional<runtime::OneShotReceiver<services::local_bridge::native::OAuthCallbackOutcome>> receiver;
};
FlowState& flow() {
    static FlowState state;
    return state;
}

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string token_type;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> scope;
};

struct UserInfo {
    std::string id;
    std::string username;
    std::string name;
    std::optional<std::string> profile_image_url;
};

class Service {
public:
    static util::Result<Service> from_settings() {
        auto credentials = services::settings_store::get_x_api_credentials_config();
        if (!credentials)
            return util::fail(credentials.error());
        Service s;
        s.client_id_ = trimmed(credentials->client_id);
        s.client_secret_ = trimmed(credentials->client_secret);
        if (s.client_id_.empty() && s.client_secret_.empty())
            return util::fail(process_msg(
                "x_api_credentials 未配置：client_id / client_secret 为空，请先在 X API 凭证中填写。",
                "x_api_credentials is not configured: client_id / client_secret is empty. Fill them in under X API "
                "credentials first."));
        if (s.client_id_.empty())
            return util::fail(process_msg("x_api_credentials 未配置：client_id 为空，请先在 X API 凭证中填写。",
                                          "x_api_credentials is not configured: client_id is empty. Fill it in under "
                                          "X API credentials first."));
        if (s.client_secret_.empty())
            return util::fail(process_msg("x_api_credentials 未配置：client_secret 为空，请先在 X API 凭证中填写。",
                                          "x_api_credentials is not configured: client_secret is empty. Fill it in "
                                          "under X API credentials first."));
        auto bridge = services::settings_store::get_local_bridge_config();
        if (!bridge)
            return util::fail(bridge.error());
        auto settings = services::settings_store::load_settings();
        std::optional<std::string> api_setting, web_setting;
        if (settings) {
            api_setting = settings->x_oauth.api_base_url;
            web_setting = settings->x_oauth.web_base_url;
        }
        const auto api = base_url("RUDEVEZIVI_X_API_BASE_URL", api_setting, "https://api.x.com");
        const auto web = base_url("RUDEVEZIVI_X_WEB_BASE_URL", web_setting, "https://x.com");
        s.authorize_url_ = web + "/i/oauth2/authorize";
        s.token_url_ = api + "/2/oauth2/token";
        s.revoke_url_ = api + "/2/oauth2/revoke";
        s.me_url_ = api + "/2/users/me?user.fields=profile_image_url,public_metrics";
        s.redirect_uri_ = fmt::format("http://{}:{}/oauth/callback", bridge->rest_api.ip, bridge->rest_api.port);
        return s;
    }

    std::string scope() const {
        std::string out;
        for (const char* scope : kScopes)
            out += (out.empty() ? "" : " ") + std::string(scope);
        return out;
    }

    util::Result<Json> start_authorization() const {
        auto pkce = RDZ_TRY(generate_pkce());
        const auto url = authorize_url_ + "?" +
                         form_encode({{"response_type", "code"},
                                      {"client_id", client_id_},
                                      {"redirect_uri", redirect_uri_},
                                      {"scope", scope()},
                                      {"state", pkce.state},
                                      {"code_challenge", pkce.challenge},
                                      {"code_challenge_method", "S256"}});
        {
            std::lock_guard lock(flow().pending_mutex);
            flow().pending = PendingAuth{pkce.state, pkce.verifier};
        }
        return Json{{"authUrl", url},
                    {"state", pkce.state},
                    {"codeVerifier", pkce.verifier},
                    {"callbackUrl", redirect_uri_},
                    {"scope", scope()}};
    }

    // Blocking: the code for tokens.
    util::Result<TokenResponse> exchange_token(const std::string& code, const std::string& verifier) const {
        net::HttpRequest request;
        request.method = "POST";
        request.url = token_url_;
        request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        request.body = form_encode({{"grant_type", "authorization_code"},
                                    {"client_id", client_id_},
                                    {"code", code},
                                    {"redirect_uri", redirect_uri_},
                                    {"code_verifier", verifier},
                                    {"client_secret", client_secret_}});
        auto response = net::HttpClient().send(request);
        if (!response)
            return util::fail(process_msg(fmt::format("请求 X token 失败: {}", response.error()),
                                          fmt::format("Requesting the X token failed: {}", response.error())));
        if (!response->ok()) {
            const auto status = fmt::format("{} {}", response->status, reason(response->status));
            return util::fail(process_msg(fmt::format("X token 交换失败: {}", status),
                                          fmt::format("X token exchange failed: {}", status)));
        }
        auto json = util::parse_json(response->body);
        if (auto missing = missing_token_field(json))
            return util::fail(process_msg(fmt::format("解析 X token 响应失败: {}", *missing),
                                          fmt::format("Failed to parse the X token response: {}", *missing)));
        TokenResponse token;
        token.access_token = (*json)["access_token"].get<std::string>();
        token.token_type = (*json)["token_type"].get<std::string>();
        if ((*json)["refresh_token"].is_string())
            token.refresh_token = (*json)["refresh_token"].get<std::string>();
        if ((*json)["expires_in"].is_number_integer())
            token.expires_in = (*json)["expires_in"].get<std::int64_t>();
        if ((*json)["scope"].is_string())
            token.scope = (*json)["scope"].get<std::string>();
        return token;
    }

    // Blocking: the signed-in user; texts of failures as the user sees them.
    util::Result<UserInfo> fetch_user_info(const std::string& access_token) const {
        net::HttpRequest request;
        request.url = me_url_;
        request.headers.set("Authorization", "Bearer " + access_token);
        auto response = net::HttpClient().send(request);
        if (!response)
            return util::fail(process_msg(fmt::format("X API 请求失败: {}", response.error()),
                                          fmt::format("X API request failed: {}", response.error())));
        if (response->status == 401)
            return util::fail("X API 401 Unauthorized");
        if (response->status == 403)
            return util::fail("X API 403 Forbidden");
        if (!response->ok()) {
            const auto status = fmt::format("{} {}", response->status, reason(response->status));
            return util::fail(process_msg(fmt::format("X API 上游错误: {}", status), fmt::format("X API upstream error: {}", status)));
        }
        auto json = util::parse_json(response->body);
        if (!json || !json->is_object() || !(*json)["data"].is_object() || !(*json)["data"]["id"].is_string())
            return util::fail(process_msg("X API 响应解析失败: missing field `data.id`",
                                          "X API response parse failed: missing field `data.id`"));
        const auto& data = (*json)["data"];
        UserInfo user;
        user.id = data["id"].get<std::string>();
        user.username = data.value("username", "");
        user.name = data.value("name", "");
        if (data.contains("profile_image_url") && data["profile_image_url"].is_string())
            user.profile_image_url = data["profile_image_url"].get<std::string>();
        return user;
    }

    // Blocking: revokes one token at X; the outcome is only logged.
    void revoke_token(const std::string& token, const char* hint) const {
        net::HttpRequest request;
        request.method = "POST";
        request.url = revoke_url_;
        request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        request.body = form_encode(
            {{"token", token}, {"token_type_hint", hint}, {"client_id", client_id_}, {"client_secret", client_secret_}});
        auto response = net::HttpClient().send(request);
        if (!response)
            logging::warn(log_target, "[x_oauth] revoke_token request failed: hint={} err={}", hint, response.error());
        else if (!response->ok())
            logging::warn(log_target, "[x_oauth] revoke_token non-2xx: hint={} status={} {}", hint, response->status,
                          reason(response->status));
        else
            logging::info(log_target, "[x_oauth] revoke_token ok: hint={}", hint);
    }

    // Blocking: one users-me request with the token.
    util::Result<void> test_connection(const std::string& access_token) const {
        net::HttpRequest request;
        request.url = me_url_;
        request.headers.set("Authorization", "Bearer " + access_token);
        auto response = net::HttpClient().send(request);
        if (!response)
            return util::fail(process_msg(fmt::format("X 连接测试请求失败: {}", response.error()),
                                          fmt::format("X connection test request failed: {}", response.error())));
        if (!response->ok()) {
            const auto status = fmt::format("{} {}", response->status, reason(response->status));
            return util::fail(process_msg(fmt::format("X 连接测试失败: {}", status),
                                          fmt::format("X connection test failed: {}", status)));
        }
        return {};
    }

    // Blocking: a refresh token for new tokens. 400 and 401 mean the refresh token is gone.
    std::expected<unified_timer::XOAuthTokenRefresh, unified_timer::XOAuthRefreshFailure> refresh(
        const std::string& refresh_token) const {
        net::HttpRequest request;
        request.method = "POST";
        request.url = token_url_;
        request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        request.body = form_encode({{"grant_type", "refresh_token"},
                                    {"refresh_token", refresh_token},
                                    {"client_id", client_id_},
                                    {"client_secret", client_secret_}});
        auto response = net::HttpClient().send(request);
        auto temporary = [](std::string zh, std::string en) {
            return std::unexpected(unified_timer::XOAuthRefreshFailure{false, process_msg(std::move(zh), std::move(en))});
        };
        if (!response)
            return temporary(fmt::format("请求刷新 token 失败: {}", response.error()),
                             fmt::format("Requesting a refresh token failed: {}", response.error()));
        const auto status = fmt::format("{} {}", response->status, reason(response->status));
        if (response->status == 400 || response->status == 401) {
            logging::warn(log_target, "[x_oauth] refresh_access_token: server returned {} — refresh token likely revoked", status);
            return std::unexpected(unified_timer::XOAuthRefreshFailure{
                true, process_msg("refresh token 已失效，需要重新授权。",
                                  "The refresh token has expired. Re-authorization is required.")});
        }
        if (!response->ok())
            return temporary(fmt::format("刷新 token 请求失败: {}", status), fmt::format("Refresh token request failed: {}", status));
        auto json = util::parse_json(response->body);
        if (auto missing = missing_token_field(json))
            return temporary(fmt::format("解析刷新 token 响应失败: {}", *missing),
                             fmt::format("Failed to parse the refresh token response: {}", *missing));
        unified_timer::XOAuthTokenRefresh out;
        out.access_token = (*json)["access_token"].get<std::string>();
        if ((*json)["refresh_token"].is_string())
            out.refresh_token = (*json)["refresh_token"].get<std::string>();
        if ((*json)["expires_in"].is_number_integer())
            out.expires_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
                             (*json)["expires_in"].get<std::int64_t>();
        return out;
    }

    // Blocking: the signed-in user with its public figures.
    std::expected<unified_timer::XOAuthProfileData, unified_timer::XOAuthProfileFailure> profile(
        const std::string& access_token) const {
        net::HttpRequest request;
        request.url = me_url_;
        request.headers.set("Authorization", "Bearer " + access_token);
        auto response = net::HttpClient().send(request);
        if (!response)
            return std::unexpected(unified_timer::XOAuthProfileFailure{false, fmt::format("X API request failed: {}", response.error())});
        if (response->status == 401 || response->status == 403)
            return std::unexpected(unified_timer::XOAuthProfileFailure{
                true, response->status == 401 ? "X API 401 Unauthorized" : "X API 403 Forbidden"});
        if (!response->ok())
            return std::unexpected(unified_timer::XOAuthProfileFailure{
                false, fmt::format("X API upstream error: {} {}", response->status, reason(response->status))});
        auto json = util::parse_json(response->body);
        if (!json || !json->is_object() || !(*json)["data"].is_object() || !(*json)["data"]["id"].is_string())
            return std::unexpected(unified_timer::XOAuthProfileFailure{false, "X API response parse failed: no user data"});
        const auto& data = (*json)["data"];
        unified_timer::XOAuthProfileData out;
        out.id = data["id"].get<std::string>();
        out.username = data.value("username", "");
        out.name = data.value("name", "");
        if (data.contains("profile_image_url") && data["profile_image_url"].is_string())
            out.avatar_url = data["profile_image_url"].get<std::string>();
        if (data.contains("public_metrics") && data["public_metrics"].is_object()) {
            const auto& m = data["public_metrics"];
            auto count = [&](const char* key) -> std::optional<std::int64_t> {
                return m.contains(key) && m[key].is_number_integer() ? std::optional(m[key].get<std::int64_t>()) : std::nullopt;
            };
            out.followers = count("followers_count");
            out.following = count("following_count");
            out.tweets = count("tweet_count");
            out.listed = count("listed_count");
        }
        return out;
    }

    task_database::XOAuthAccount build_account(const UserInfo& user, const TokenResponse& token) const {
        task_database::XOAuthAccount a;
        const auto now = task_database::now_rfc3339();
        a.id = util::uuid_v4();
        a.x_user_id = user.id;
        a.x_username = user.username;
        a.x_display_name = user.name;
        a.x_avatar_url = user.profile_image_url;
        a.access_token = token.access_token;
        a.refresh_token = token.refresh_token;
        a.token_type = token.token_type;
        if (token.expires_in)
            a.expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           *token.expires_in;
        a.scope = token.scope.value_or("");
        a.authorized_at = now;
        a.last_profile_sync_at = now;
        a.created_at = now;
        a.updated_at = now;
        a.is_managed = false;
        a.connection_status = "online";
        a.source = "x-oauth";
        return a;
    }

private:
    static std::string reason(int status) {
        switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "";
        }
    }

    std::string client_id_, client_secret_;
    std::string authorize_url_, token_url_, revoke_url_, me_url_, redirect_uri_;
};

// One refresh per X user at a time. X rotates refresh tokens, so a second refresh with the same
// (now spent) token would fail as revoked: a caller that waited for another one's refresh of the
// same token gets that refresh's result instead of asking again.
class SingleFlightClient final : public unified_timer::XOAuthClient {
public:
    explicit SingleFlightClient(Service service) : service_(std::move(service)) {}

    std::expected<unified_timer::XOAuthTokenRefresh, unified_timer::XOAuthRefreshFailure> refresh_access_token(
        const std::string& x_user_id, const std::string& refresh_token) const override {
        auto slot = slot_of(x_user_id);
        std::lock_guard lock(slot->mutex);
        if (slot->spent_token == refresh_token && slot->result &&
            std::chrono::steady_clock::now() - slot->at < std::chrono::minutes(5))
            return *slot->result;
        auto result = service_.refresh(refresh_token);
        slot->spent_token = refresh_token;
        slot->result = result;
        slot->at = std::chrono::steady_clock::now();
        return result;
    }
    std::expected<unified_timer::XOAuthProfileData, unified_timer::XOAuthProfileFailure> fetch_account_profile(
        const std::string& access_token) const override {
        return service_.profile(access_token);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::string spent_token;
        std::optional<std::expected<unified_timer::XOAuthTokenRefresh, unified_timer::XOAuthRefreshFailure>> result;
        std::chrono::steady_clock::time_point at;
    };
    static std::shared_ptr<Slot> slot_of(const std::string& x_user_id) {
        static std::mutex mutex;
        static std::map<std::string, std::shared_ptr<Slot>> slots;
        std::lock_guard lock(mutex);
        auto& slot = slots[x_user_id];
        if (!slot)
            slot = std::make_shared<Slot>();
        return slot;
    }
    Service service_;
};

// The saved account as the UI sees it: every column but the tokens.
Json account_json(const task_database::XOAuthAccountFields& a) {
    using account::opt_json;
    return Json{{"id", a.id},
                {"x_user_id", a.x_user_id},
                {"x_username", a.x_username},
                {"x_display_name", a.x_display_name},
                {"x_avatar_url", opt_json(a.x_avatar_url)},
                {"token_type", a.token_type},
                {"expires_at", opt_json(a.expires_at)},
                {"scope", a.scope},
                {"authorized_at", a.authorized_at},
                {"last_used_at", opt_json(a.last_used_at)},
                {"is_managed", a.is_managed},
                {"managed_at", opt_json(a.managed_at)},
                {"unmanaged_at", opt_json(a.unmanaged_at)},
                {"connection_status", a.connection_status},
                {"last_profile_sync_at", opt_json(a.last_profile_sync_at)},
                {"source", a.source},
                {"created_at", a.created_at},
                {"updated_at", a.updated_at}};
}

template <class F>
auto blocking(std::string name, F fn) {
    return runtime::global().spawn_blocking(std::move(name), std::move(fn));
}

asio::awaitable<util::Result<Json>> start_x_oauth_flow(CommandArgs) {
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto start = []() -> util::Result<Json> {
        auto service = RDZ_TRY(Service::from_settings());
        return service.start_authorization();
    };
    auto started_call = blocking("start X authorization", std::move(start));
    auto started = co_await std::move(started_call);
    if (!started)
        co_return util::fail(started.error());
    auto [sender, receiver] = runtime::make_one_shot<services::local_bridge::native::OAuthCallbackOutcome>();
    {
        std::lock_guard lock(flow().receiver_mutex);
        flow().receiver.emplace(std::move(receiver));
    }
    services::local_bridge::native::set_oauth_callback_sender(std::move(sender));
    logging::info(command_target, "[start_x_oauth_flow] authorization started");
    co_return std::move(*started);
}

asio::awaitable<util::Result<Json>> complete_x_oauth_flow(CommandArgs) {
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    std::optional<runtime::OneShotReceiver<services::local_bridge::native::OAuthCallbackOutcome>> receiver;
    {
        std::lock_guard lock(flow().receiver_mutex);
        receiver.swap(flow().receiver);
    }
    if (!receiver)
        co_return util::fail(process_msg("OAuth 登录尚未开始，请先调用 start_x_oauth_flow。",
                                         "OAuth login has not been started. Please call start_x_oauth_flow first."));
    auto wait = receiver->wait();
    auto outcome_call = runtime::with_timeout(std::chrono::seconds(300), std::move(wait));
    auto outcome = co_await std::move(outcome_call);
    if (!outcome) {
        if (outcome.error() == runtime::timed_out_error)
            co_return util::fail(process_msg("等待 X 授权回调超时，请重新发起授权。",
                                             "Timed out waiting for the X authorization callback. Please start "
                                             "authorization again."));
        co_return util::fail(process_msg("OAuth 回调通道已关闭", "The OAuth callback channel has been closed"));
    }
    if (auto* failure = std::get_if<std::string>(&*outcome))
        co_return util::fail(*failure);
    auto [code, state] = std::get<std::pair<std::string, std::string>>(*outcome);
    auto complete = [code, state]() -> util::Result<task_database::XOAuthAccount> {
        auto service = RDZ_TRY(Service::from_settings());
        PendingAuth pending;
        {
            std::lock_guard lock(flow().pending_mutex);
            if (!flow().pending)
                return util::fail(process_msg("授权状态已过期，请重新发起授权。",
                                              "The authorization state has expired. Please start authorization again."));
            pending = *flow().pending;
        }
        // Compared in constant time: the state guards the callback against forged requests.
        unsigned char diff = pending.state.size() == state.size() ? 0 : 1;
        for (std::size_t i = 0; i < pending.state.size() && i < state.size(); ++i)
            diff |= static_cast<unsigned char>(pending.state[i] ^ state[i]);
        if (diff != 0)
            return util::fail(process_msg("授权状态校验失败，请重新发起授权。",
                                          "Authorization state validation failed. Please start authorization again."));
        auto token = RDZ_TRY(service.exchange_token(code, pending.code_verifier));
        auto user = RDZ_TRY(service.fetch_user_info(token.access_token));
        auto account = service.build_account(user, token);
        {
            std::lock_guard lock(flow().pending_mutex);
            flow().pending.reset();
        }
        return account;
    };
    auto account_call = blocking("complete X authorization", std::move(complete));
    auto account = co_await std::move(account_call);
    if (!account)
        co_return util::fail(account.error());
    auto save = [saved = *account](task_database::TaskDatabase& db) -> task_database::DbResult<void> {
        auto crypto = services::CryptoService::create();
        if (!crypto)
            return std::unexpected(task_database::DbError{task_database::DbErrorKind::Sqlite, crypto.error(), 0});
        task_database::CipherAdapter cipher(*crypto);
        return db.add_x_oauth_account(saved, cipher);
    };
    auto saved_call = opened->database().run("save X OAuth account", std::move(save));
    auto saved = co_await std::move(saved_call);
    if (!saved)
        co_return util::fail(process_msg(fmt::format("保存 X 账号失败: {}", saved.error()),
                                         fmt::format("Failed to save the X account: {}", saved.error())));
    logging::info(command_target, "[complete_x_oauth_flow] connected x_user_id={} (@{})", account->x_user_id,
                  account->x_username);
    co_return Json{{"account", account_json(*account)}};
}

asio::awaitable<util::Result<Json>> cancel_x_oauth_flow(CommandArgs) {
    {
        std::lock_guard lock(flow().pending_mutex);
        flow().pending.reset();
    }
    {
        std::lock_guard lock(flow().receiver_mutex);
        flow().receiver.reset();
    }
    services::local_bridge::native::cancel_oauth_callback_sender();
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> get_x_oauth_accounts(CommandArgs) {
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read = [](task_database::TaskDatabase& db) { return db.get_all_x_oauth_accounts_for_list(); };
    auto rows_call = opened->database().run("X OAuth accounts", std::move(read));
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    co_return Json(*rows);
}

asio::awaitable<util::Result<Json>> get_x_oauth_account_detail(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read = [id](task_database::TaskDatabase& db) { return db.get_x_oauth_account_detail(id); };
    auto row_call = opened->database().run("X OAuth account detail", std::move(read));
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    if (!*row)
        co_return util::fail(process_msg(fmt::format("X OAuth 账号不存在: {}", id), fmt::format("X OAuth account not found: {}", id)));
    co_return Json(**row);
}

asio::awaitable<util::Result<std::optional<task_database::XOAuthAccount>>> stored_account(
    const account::AccountWorkspace& opened, const std::string& id) {
    auto read = [id](task_database::TaskDatabase& db) -> task_database::DbResult<std::optional<task_database::XOAuthAccount>> {
        auto crypto = services::CryptoService::create();
        if (!crypto)
            return std::unexpected(task_database::DbError{task_database::DbErrorKind::Sqlite, crypto.error(), 0});
        task_database::CipherAdapter cipher(*crypto);
        return db.get_x_oauth_account_by_x_user_id(id, cipher);
    };
    auto row_call = opened.database().run("X OAuth account", std::move(read));
    co_return co_await std::move(row_call);
}

std::string account_missing() {
    return process_msg("未找到对应的 X OAuth 账号", "The corresponding X OAuth account was not found");
}

asio::awaitable<util::Result<Json>> test_x_oauth_connection(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    logging::info(command_target, "[test_x_oauth_connection] called: twitter_id={}", id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto build = [] { return Service::from_settings(); };
    auto service_call = blocking("X OAuth client", std::move(build));
    auto service = co_await std::move(service_call);
    if (!service)
        co_return util::fail(service.error());
    auto row_call = stored_account(*opened, id);
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    if (!*row)
        co_return util::fail(account_missing());
    logging::info(command_target, "[test_x_oauth_connection] testing connection for username={}", (*row)->x_username);
    auto test = [svc = *service, token = (*row)->access_token] { return svc.test_connection(token); };
    auto tested_call = blocking("X connection test", std::move(test));
    auto tested = co_await std::move(tested_call);
    if (!tested) {
        logging::warn(command_target, "[test_x_oauth_connection] connection FAILED: twitter_id={} error={}", id, tested.error());
        co_return util::fail(tested.error());
    }
    logging::info(command_target, "[test_x_oauth_connection] connection OK: twitter_id={}", id);
    co_return Json(nullptr);
}

// Revokes the account's tokens at X (best effort) and deletes its row.
asio::awaitable<util::Result<Json>> remove_x_oauth_account(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    logging::info(command_target, "[remove_x_oauth_account] called: twitter_id={}", id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto row_call = stored_account(*opened, id);
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    if (!*row)
        co_return util::fail(account_missing());
    auto revoke = [account = **row, id]() -> util::Result<void> {
        auto service = Service::from_settings();
        if (!service) {
            logging::warn(command_target, "[remove_x_oauth_account] could not build XOAuthService for revoke (skipping): {}",
                          service.error());
            return {};
        }
        logging::info(command_target, "[remove_x_oauth_account] revoking tokens for twitter_id={}", id);
        if (account.refresh_token)
            service->revoke_token(*account.refresh_token, "refresh_token");
        else
            service->revoke_token(account.access_token, "access_token");
        return {};
    };
    auto revoke_call = blocking("revoke X tokens", std::move(revoke));
    (void)co_await std::move(revoke_call);
    logging::info(command_target, "[remove_x_oauth_account] deleting account id={} from db", (*row)->id);
    auto erase = [row_id = (*row)->id](task_database::TaskDatabase& db) { return db.delete_x_oauth_account(row_id); };
    auto erased_call = opened->database().run("delete X OAuth account", std::move(erase));
    auto erased = co_await std::move(erased_call);
    if (!erased)
        co_return util::fail(erased.error());
    logging::info(command_target, "[remove_x_oauth_account] done: twitter_id={}", id);
    co_return Json(nullptr);
}

util::Result<Json> get_x_api_pricing(const CommandArgs&) {
    return Json{{"ownedReadPerTweet", 0.001}, {"postCreatePerTweet", 0.015}, {"postCreateWithUrlPerTweet", 0.2}};
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A refresh with the client of the current settings, stored on success. The old refresh token is
// kept when X sent no new one. A failed store is logged; the caller still gets the new token.
std::expected<unified_timer::XOAuthTokenRefresh, unified_timer::XOAuthRefreshFailure> proactive_refresh_token(
    task_database::TaskDatabase& db, const task_database::SecretCipher& cipher, const task_database::XOAuthAccount& account) {
    auto client = make_client();
    if (!client)
        return std::unexpected(unified_timer::XOAuthRefreshFailure{false, client.error()});
    auto fresh = (*client)->refresh_access_token(account.x_user_id, *account.refresh_token);
    if (!fresh)
        return fresh;
    const auto refresh_token = fresh->refresh_token ? fresh->refresh_token : account.refresh_token;
    if (auto stored = db.update_x_oauth_tokens(account.id, fresh->access_token, refresh_token, fresh->expires_at, cipher);
        !stored)
        logging::error(bridge_target, "[local_bridge_native] failed to write refreshed token: account_id={} error={}",
                       account.id, stored.error().message);
    return fresh;
}

// The bridge's access-token answer for one X user, "" when none can be given (the reason is
// logged). A token that expires within 5 minutes is refreshed first.
std::string bridge_access_token(const std::filesystem::path& db_file, const std::string& twitter_id) {
    // A connection of its own, opened without the open-time schema work: the running workspace
    // keeps its own connection and state.
    auto opened = task_database::TaskDatabase::open_for_lookup(db_file);
    if (!opened) {
        logging::error(bridge_target, "[local_bridge_native] failed to open task db for twitter_id={}: {}", twitter_id,
                       opened.error().message);
        return {};
    }
    auto crypto = services::CryptoService::create();
    if (!crypto) {
        logging::warn(bridge_target, "[local_bridge_native] X OAuth token unavailable: twitter_id={} error={}", twitter_id,
                      crypto.error());
        return {};
    }
    task_database::CipherAdapter cipher(*crypto);
    auto resolved = resolve_access_token(*opened, cipher, twitter_id);
    if (!resolved) {
        logging::warn(bridge_target, "[local_bridge_native] X OAuth token unavailable: twitter_id={} error={}", twitter_id,
                      resolved.error());
        return {};
    }
    auto access_token = resolved->access_token;
    auto expires_at = resolved->expires_at;
    if (expires_at && *expires_at <= unix_now() + 300) {
        // Read again: another refresh may have stored newer tokens meanwhile.
        auto again = opened->get_x_oauth_account_by_x_user_id(resolved->x_user_id, cipher);
        if (again && *again && (*again)->refresh_token && (*again)->access_token != access_token) {
            access_token = (*again)->access_token;
            expires_at = (*again)->expires_at;
        }
        if (again && *again && (*again)->refresh_token && expires_at && *expires_at <= unix_now() + 300) {
            auto fresh = proactive_refresh_token(*opened, cipher, **again);
            if (fresh) {
                logging::info(bridge_target, "[local_bridge_native] proactive refresh succeeded: twitter_id={}", twitter_id);
                access_token = fresh->access_token;
                expires_at = fresh->expires_at;
            } else if (fresh.error().revoked) {
                logging::warn(bridge_target, "[local_bridge_native] refresh token revoked during resolution: twitter_id={}",
                              twitter_id);
                return {};
            } else {
                logging::warn(bridge_target,
                              "[local_bridge_native] temporary refresh failure during resolution: twitter_id={} error={}",
                              twitter_id, fresh.error().text);
            }
        }
    }
    Json answer{{"twitter_id", twitter_id}, {"access_token", access_token}, {"token_type", resolved->token_type}};
    if (expires_at)
        answer["expires_at"] = *expires_at;
    answer["account_source"] = resolved->source;
    logging::info(bridge_target, "[local_bridge_native] resolved X OAuth token successfully: twitter_id={}", twitter_id);
    return util::to_compact_json(answer);
}

}  // namespace

util::Result<task_database::XOAuthAccount> resolve_access_token(task_database::TaskDatabase& db,
                                                                const task_database::SecretCipher& cipher,
                                                                std::string_view x_user_id) {
    const auto id = std::string(util::trim_ascii(x_user_id));
    if (id.empty())
        return util::fail("twitter_id is required");
    auto account = db.get_x_oauth_account_by_x_user_id(id, cipher);
    if (!account)
        return util::fail(process_msg(fmt::format("查询 X OAuth 账号失败: {}", account.error().message),
                                      fmt::format("Failed to query the X OAuth account: {}", account.error().message)));
    if (!*account)
        return util::fail("account_not_found");
    if ((*account)->connection_status != "online")
        return util::fail("account_offline");
    if (util::trim_ascii((*account)->access_token).empty())
        return util::fail("token_unavailable");
    if (auto stamped = db.update_x_oauth_last_used_at((*account)->id); !stamped)
        return util::fail(process_msg(fmt::format("更新 X OAuth 最后使用时间失败: {}", stamped.error().message),
                                      fmt::format("Failed to update the X OAuth last-used time: {}", stamped.error().message)));
    return std::move(**account);
}

util::Result<Pkce> generate_pkce() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    Pkce out;
    // Rejection sampling keeps every character equally likely.
    while (out.verifier.size() < 96) {
        auto bytes = RDZ_TRY(util::random_bytes(128));
        for (unsigned char byte : bytes) {
            if (byte >= 198)  // 3 * 66
                continue;
            out.verifier += alphabet[byte % 66];
            if (out.verifier.size() == 96)
                break;
        }
    }
    auto digest = RDZ_TRY(util::sha256(out.verifier));
    out.challenge = util::base64url_encode(digest);
    while (out.challenge.ends_with('='))
        out.challenge.pop_back();
    out.state = RDZ_TRY(util::random_hex(32));
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c == ' ')
                out += '+';
            else
                out += net::percent_encode(std::string_view(&c, 1));
        }
        return out;
    };
    std::string out;
    for (const auto& [key, value] : pairs)
        out += (out.empty() ? "" : "&") + encode(key) + "=" + encode(value);
    return out;
}

util::Result<std::shared_ptr<const unified_timer::XOAuthClient>> make_client() {
    auto service = RDZ_TRY(Service::from_settings());
    return std::shared_ptr<const unified_timer::XOAuthClient>(std::make_shared<SingleFlightClient>(std::move(service)));
}

}  // namespace x_oauth

void register_account_x_oauth_commands(CommandRegistry& registry) {
    unified_timer::set_x_oauth_client_factory(x_oauth::make_client);
    services::local_bridge::native::set_x_token_source(x_oauth::bridge_access_token);
    registry.add_async("start_x_oauth_flow", x_oauth::start_x_oauth_flow);
    registry.add_async("complete_x_oauth_flow", x_oauth::complete_x_oauth_flow);
    registry.add_async("cancel_x_oauth_flow", x_oauth::cancel_x_oauth_flow);
    registry.add_async("get_x_oauth_accounts", x_oauth::get_x_oauth_accounts);
    registry.add_async("get_x_oauth_account_detail", x_oauth::get_x_oauth_account_detail);
    registry.add_async("remove_x_oauth_account", x_oauth::remove_x_oauth_account);
    registry.add_async("test_x_oauth_connection", x_oauth::test_x_oauth_connection);
    registry.add_sync("get_x_api_pricing", x_oauth::get_x_api_pricing);
}

}  // namespace rudevezivi::commands
