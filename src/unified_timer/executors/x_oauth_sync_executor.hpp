#pragma once

#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The sync of X accounts connected through OAuth: refreshes tokens about to expire, marks
// accounts whose authorization is gone "reauth_required", reads each account's profile and
// figures from X (hourly for an online account) and keeps the trend rows.
namespace rudevezivi::unified_timer {

inline constexpr std::string_view kXOAuthSyncTimerId = "system-x-oauth-sync";
inline constexpr std::string_view kManualXOAuthSync = "manual-x-oauth-sync";

struct XOAuthTokenRefresh {
    std::string access_token;
    std::optional<std::string> refresh_token;  // present only when X rotated it
    std::optional<std::int64_t> expires_at;    // Unix seconds
};
struct XOAuthRefreshFailure {
    bool revoked = false;  // else temporary
    std::string text;
};
struct XOAuthProfileData {
    std::string id, username, name;
    std::optional<std::string> avatar_url;
    std::optional<std::int64_t> followers, following, tweets, listed;
};
struct XOAuthProfileFailure {
    bool unauthorized = false;  // 401 or 403
    std::string text;
};

// X as the sync uses it; blocking calls, made on the blocking pool.
class XOAuthClient {
public:
    virtual ~XOAuthClient() = default;
    // `x_user_id` keys the single flight: one refresh per user at a time (refresh tokens rotate).
    virtual std::expected<XOAuthTokenRefresh, XOAuthRefreshFailure> refresh_access_token(
        const std::string& x_user_id, const std::string& refresh_token) const = 0;
    virtual std::expected<XOAuthProfileData, XOAuthProfileFailure> fetch_account_profile(
        const std::string& access_token) const = 0;
};

using XOAuthClientFactory = std::function<util::Result<std::shared_ptr<const XOAuthClient>>()>;
// The process's client factory (installed by the X OAuth commands at start-up).
void set_x_oauth_client_factory(XOAuthClientFactory factory);
XOAuthClientFactory x_oauth_client_factory();

class XOAuthSyncExecutor final : public TimerExecutor {
public:
    XOAuthSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events,
                       XOAuthClientFactory factory = x_oauth_client_factory());
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;

private:
    std::shared_ptr<SharedTaskDatabase> database_;
    std::optional<EventSink> events_;
    XOAuthClientFactory factory_;
};

}  // namespace rudevezivi::unified_timer
