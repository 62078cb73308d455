// The X OAuth account sync against a scripted X client: refresh before expiry, status changes,
// the hourly throttle, trend rows, events, and at most four accounts at once.
#include "unified_timer/executors/x_oauth_sync_executor.hpp"

#include "runtime/runtime.hpp"
#include "services/crypto_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "task_database/task_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace rudevezivi::unified_timer {
namespace {

namespace asio = boost::asio;
using util::Json;

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// X as scripted by token texts: refresh token "rt-revoked" is revoked, "rt-temp" fails for now;
// access token "tok-403" is refused, "tok-500" meets a server error. Profile reads take a while,
// so that accounts overlap.
class ScriptedClient final : public XOAuthClient {
public:
    std::expected<XOAuthTokenRefresh, XOAuthRefreshFailure> refresh_access_token(
        const std::string& x_user_id, const std::string& refresh_token) const override {
        std::lock_guard lock(mutex_);
        refreshed_.insert(x_user_id);
        if (refresh_token == "rt-revoked")
            return std::unexpected(XOAuthRefreshFailure{true, "revoked"});
        if (refresh_token == "rt-temp")
            return std::unexpected(XOAuthRefreshFailure{false, "try later"});
        return XOAuthTokenRefresh{"new-" + x_user_id, "rt2-" + x_user_id, now_secs() + 7200};
    }
    std::expected<XOAuthProfileData, XOAuthProfileFailure> fetch_account_profile(const std::string& token) const override {
        const int running = ++running_;
        {
            std::lock_guard lock(mutex_);
            fetched_.insert(token);
            max_running_ = std::max(max_running_, running);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --running_;
        if (token == "tok-403")
            return std::unexpected(XOAuthProfileFailure{true, "X API 403 Forbidden"});
        if (token == "tok-500")
            return std::unexpected(XOAuthProfileFailure{false, "X API upstream error: 500 Internal Server Error"});
        return XOAuthProfileData{"id", "user-" + token, "Name", std::nullopt, 77, 5, 9, 1};
    }

    mutable std::mutex mutex_;
    mutable std::set<std::string> refreshed_, fetched_;
    mutable std::atomic<int> running_{0};
    mutable int max_running_ = 0;
};

struct Account {
    std::string id;
    std::string token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;  // from now
    std::string status = "online";
    bool managed = true;
    std::optional<int> trend_minutes_ago;
    // Expected after the run.
    std::string status_after;
    bool fetched;
    int trend_rows_after;
};

TEST(XOAuthSyncExecutorTest, RunRefreshesThrottlesAndMarksEachAccount) {
    test_support::TempHome home;
    test_support::ScopedEnv env_home("HOME", home.path().string());
    const auto workspace = home.make_workspace("x");
    std::filesystem::create_directories(workspace / ".rudevezivi");
    const auto db_file = task_database::TaskDatabase::database_path(workspace);
    auto db = task_database::TaskDatabase::open(db_file);
    ASSERT_TRUE(db) << db.error().message;
    auto crypto = services::CryptoService::create();
    ASSERT_TRUE(crypto);
    task_database::CipherAdapter cipher(*crypto);

    const Account accounts[] = {
        // Expiring within 5 minutes: refreshed, then read with the new token.
        {"a1", "tok-a1", "rt-1", 299, "online", true, std::nullopt, "online", true, 1},
        {"a2", "tok-a2", "rt-2", 360, "online", true, std::nullopt, "online", true, 1},
        // Expiring without a refresh token: no network call at all.
        {"a3", "tok-a3", std::nullopt, 0, "online", true, std::nullopt, "reauth_required", false, 0},
        {"a4", "tok-a4", "rt-revoked", 0, "online", true, std::nullopt, "reauth_required", false, 0},
        {"a5", "tok-a5", "rt-temp", 0, "online", true, std::nullopt, "offline", false, 0},
        {"a6", "tok-403", std::nullopt, std::nullopt, "online", true, std::nullopt, "reauth_required", true, 0},
        {"a7", "tok-500", std::nullopt, std::nullopt, "online", true, std::nullopt, "offline", true, 0},
        // Not managed: profile and status, never a trend row.
        {"a8", "tok-a8", std::nullopt, std::nullopt, "online", false, std::nullopt, "online", true, 0},
        // Online with a fresh trend row: throttled; not online: fetched anyway, newest row rewritten.
        {"a9", "tok-a9", std::nullopt, std::nullopt, "online", true, 59, "online", false, 1},
        {"a10", "tok-a10", std::nullopt, std::nullopt, "reauth_required", true, 5, "online", true, 1},
        {"a11", "tok-a11", std::nullopt, std::nullopt, "online", true, 61, "online", true, 2},
    };
    for (const auto& a : accounts) {
        task_database::XOAuthAccount row;
        row.id = "row-" + a.id;
        row.x_user_id = a.id;
        row.x_username = a.id;
        row.x_display_name = a.id;
        row.access_token = a.token;
        row.refresh_token = a.refresh_token;
        row.token_type = "bearer";
        if (a.expires_in)
            row.expires_at = now_secs() + *a.expires_in;
        row.authorized_at = row.created_at = row.updated_at = task_database::now_rfc3339();
        row.is_managed = a.managed;
        row.connection_status = a.status;
        row.source = "x-oauth";
        ASSERT_TRUE(db->add_x_oauth_account(row, cipher));
        if (a.trend_minutes_ago) {
            ASSERT_TRUE(db->insert_x_oauth_account_trend(a.id, {a.id, a.id, std::nullopt, 1, 1, 1, 1}));
            const auto at = task_database::format_rfc3339(task_database::Clock::now() - std::chrono::minutes(*a.trend_minutes_ago));
            db->connection().exec(fmt::format("UPDATE x_oauth_account_trend SET created_at = '{}' WHERE x_user_id = '{}'", at, a.id));
        }
    }
    auto shared = SharedTaskDatabase::own(std::move(*db));

    std::mutex events_mutex;
    std::vector<std::string> events;
    EventSink sink = [&](std::string name, Json payload) {
        std::lock_guard lock(events_mutex);
        events.push_back(payload.contains("twitterId")
                             ? fmt::format("{} {} {}", name, payload["twitterId"].get<std::string>(),
                                           payload["connectionStatus"].get<std::string>())
                             : name);
    };
    auto client = std::make_shared<ScriptedClient>();
    XOAuthClientFactory factory = [client]() -> util::Result<std::shared_ptr<const XOAuthClient>> { return client; };
    auto executor = std::make_shared<XOAuthSyncExecutor>(shared, sink, factory);
    auto result = asio::co_spawn(runtime::Runtime::global().executor(), executor->execute({"system-x-oauth-sync", Json::object()}),
                                 asio::use_future)
                      .get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message,
              "X OAuth sync completed: total=11, updated=5, refreshed=1, reauth_required=3, offline=2, skipped=1");

    EXPECT_EQ(client->refreshed_, (std::set<std::string>{"a1", "a4", "a5"}));
    EXPECT_LE(client->max_running_, 4) << "at most four accounts at once";
    EXPECT_GE(client->max_running_, 2) << "accounts run side by side";

    SQLite::Database check(db_file.string(), SQLite::OPEN_READONLY);
    for (const auto& a : accounts) {
        SCOPED_TRACE(a.id);
        const auto token = a.id == "a1" ? std::string("new-a1") : a.token;
        EXPECT_EQ(client->fetched_.contains(token), a.fetched);
        EXPECT_EQ(check.execAndGet(fmt::format("SELECT connection_status FROM x_oauth_accounts WHERE x_user_id = '{}'", a.id))
                      .getString(),
                  a.status_after);
        EXPECT_EQ(check.execAndGet(fmt::format("SELECT count(*) FROM x_oauth_account_trend WHERE x_user_id = '{}'", a.id)).getInt(),
                  a.trend_rows_after);
    }
    EXPECT_EQ(check.execAndGet("SELECT followers_count FROM x_oauth_account_trend WHERE x_user_id = 'a10'").getInt(), 77)
        << "the newest row rewritten";
    auto stored = task_database::TaskDatabase::open_for_lookup(db_file);
    ASSERT_TRUE(stored);
    auto a1 = stored->get_x_oauth_account_by_x_user_id("a1", cipher);
    ASSERT_TRUE(a1 && *a1);
    EXPECT_EQ((*a1)->access_token, "new-a1");
    EXPECT_EQ((*a1)->refresh_token, "rt2-a1");

    std::sort(events.begin(), events.end());
    EXPECT_TRUE(std::binary_search(events.begin(), events.end(), "x-oauth-account-status-changed a6 reauth_required"));
    EXPECT_TRUE(std::binary_search(events.begin(), events.end(), "x-oauth-account-status-changed a7 offline"));
    EXPECT_TRUE(std::binary_search(events.begin(), events.end(), "x-oauth-account-synced a10 online"));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.find(" a3 ") != std::string::npos; }), 0);
    EXPECT_TRUE(std::binary_search(events.begin(), events.end(), "x-oauth-account-synced a8 online"));
    EXPECT_EQ(std::count(events.begin(), events.end(), "account-list-changed"), 1);
}

}  // namespace
}  // namespace rudevezivi::unified_timer
