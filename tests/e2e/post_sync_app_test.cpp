// Post sync through the real application (headless shell): its "system-post-sync" timer and the
// immediate trigger, a scripted extension answering the own-post listings, and a local X API.
#include "bridge_app.hpp"

#include "services/crypto_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "task_database/secret_cipher.hpp"
#include "task_database/task_database.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace rudevezivi {
namespace {

using test_support::Reaction;
using util::Json;
namespace fs = std::filesystem;

constexpr const char* kSphId = "v2_sph_owner";
constexpr const char* kXUserId = "4400001";

Json sph_item(const std::string& id, std::int64_t created, std::int64_t comments) {
    return Json{{"objectId", id},     {"exportId", "e-" + id}, {"createdAt", created}, {"title", "T " + id},
                {"description", "D"}, {"readCount", 10},       {"likeCount", 2},       {"commentCount", comments}};
}

Reaction page(Json items, bool more) {
    return test_support::reply(Json{{"items", std::move(items)}, {"totalCount", 9}, {"page", 1}, {"hasMore", more}});
}

class PostSyncAppTest : public test_support::BridgeAppTest {
protected:
    void adjust_bridge_settings(Json& bridge) override { bridge["post_sync_interval_ms"] = 1500; }

    void before_start() override {
        const auto path = home_.data_dir() / "settings.json";
        auto settings = Json::parse(*util::read_file(path));
        settings["x_api_credentials"] = {{"client_id", "cid"}, {"client_secret", "csecret"},
                                         {"client_secret_encrypted", false}};
        ASSERT_TRUE(util::write_file_atomic(path, settings.dump(2)));
    }

    std::vector<Json> events(const std::string& name) {
        (void)call("get_instances");
        std::vector<Json> found;
        for (const auto& event : events_)
            if (event["event"] == name)
                found.push_back(event["payload"]);
        return found;
    }

    bool eventually(const std::function<bool()>& predicate, int tries = 300) {
        for (int i = 0; i < tries; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (predicate())
                return true;
        return false;
    }

    fs::path db_path() const { return workspace_ / ".rudevezivi" / "rudevezivi.db"; }

    void exec(const std::string& sql) {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        db.exec(sql);
    }

    std::string scalar(const std::string& sql) const {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        auto value = db.execAndGet(sql);
        return value.isNull() ? "NULL" : value.getString();
    }

    std::string log_text() const {
        auto text = util::read_file(home_.data_dir() / "logs" / "app.log");
        return text ? *text : std::string();
    }

    void open_workspace() {
        fs::create_directories(workspace_);
        ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    }

    // Reopened, the workspace reads its managed accounts into memory.
    void reopen_workspace() {
        const auto other = home_.path() / "other";
        fs::create_directories(other);
        ASSERT_TRUE(call("set_current_workspace", {{"path", other.string()}}).contains("ok"));
        ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    }

    Json create(Json config) {
        auto answer = call("create_post_sync_instance", {{"request", {{"config", std::move(config)}}}});
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer.value("ok", Json());
    }

    test_support::FakeHttpServer x_api_;
    test_support::ScopedEnv x_api_env_{"RUDEVEZIVI_X_API_BASE_URL", x_api_.base_url()};
};

TEST_F(PostSyncAppTest, TimerSyncsWechatChannelsListsPageByPage) {
    open_workspace();
    exec(fmt::format("INSERT INTO wechat_channels_accounts (sph_user_id, is_managed) VALUES ('{}', 1)", kSphId));
    reopen_workspace();

    auto& ext = connect("inst-a");
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "video"}, {"page", 1}},
                        page(Json::array({sph_item("v1", 1700000300, 2), sph_item("v2", 1700000100, 0)}), true));
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "image"}, {"page", 1}},
                        page(Json::array({sph_item("i1", 1700000200, 5)}), false));
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "video"}, {"page", 2}},
                        page(Json::array({sph_item("v3", 1690000000, 1)}), false));
    ext.set_accounts(Json::array({Json{{"platform", "wechat_channels"},
                                       {"status", "logged_in"},
                                       {"lastCheckedAt", 0},
                                       {"account", {{"userId", kSphId}, {"displayName", "茶事"}}}}}));
    ASSERT_TRUE(ext.ping_now());

    auto instance = create({{"name", "sph"},
                            {"platform", "wechat_channels"},
                            {"accountId", kSphId},
                            {"syncRangeDays", -1},
                            {"intervalMinutes", 60},
                            {"commentReply", {{"enabled", true}, {"aiReplyRequirement", "be kind"}}}});
    const std::string id = instance.value("id", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(instance["accountSource"], "wechat-channels-vorizevovid");

    // First batch: one page of each list, merged newest first; the image list ends.
    ASSERT_TRUE(eventually([&] {
        return scalar(fmt::format("SELECT COUNT(*) FROM post_sync_executions WHERE instance_id = '{}' AND status = "
                                  "'success'",
                                  id)) == "1";
    })) << log_text();
    EXPECT_EQ(scalar(fmt::format("SELECT group_concat(platform_post_id, ',') FROM (SELECT platform_post_id FROM "
                                 "synced_posts WHERE instance_id = '{}' ORDER BY posted_at DESC)",
                                 id)),
              "v1,i1,v2");
    EXPECT_EQ(scalar(fmt::format("SELECT content FROM synced_posts WHERE platform_post_id = 'v1'")), "T v1\nD");
    EXPECT_EQ(scalar(fmt::format("SELECT posted_at FROM synced_posts WHERE platform_post_id = 'v1'")),
              "2023-11-14T22:18:20+00:00");
    EXPECT_EQ(scalar(fmt::format("SELECT sync_cursor || '|' || sync_fetched_count FROM tool_plaza_instances WHERE id = "
                                 "'{}'",
                                 id)),
              "video:2,image:0|3");
    EXPECT_EQ(scalar(fmt::format("SELECT posts_fetched || '/' || posts_new || '/' || posts_updated FROM "
                                 "post_sync_executions WHERE instance_id = '{}'",
                                 id)),
              "3/3/0");
    // Every stored post is queued for a comment fetch with its count.
    EXPECT_EQ(scalar(fmt::format("SELECT group_concat(post_id || ':' || last_seen_comment_count || ':' || needs_fetch, "
                                 "',') FROM (SELECT * FROM comment_sync_state WHERE instance_id = '{}' ORDER BY post_id)",
                                 id)),
              "i1:5:1,v1:2:1,v2:0:1");
    EXPECT_EQ(scalar(fmt::format("SELECT enabled FROM comment_reply_config WHERE instance_id = '{}'", id)), "1");

    // The UI heard the run start and end.
    ASSERT_TRUE(eventually([&] {
        auto seen = events("post-sync-status");
        return seen.size() >= 2;
    }));
    auto seen = events("post-sync-status");
    EXPECT_EQ(seen[0], (Json{{"instanceId", id}, {"status", "running"}, {"execution", nullptr}}));
    EXPECT_EQ(seen[1]["status"], "idle");
    EXPECT_EQ(seen[1]["execution"]["postsFetched"], 3);
    EXPECT_EQ(seen[1]["execution"]["status"], "success");

    // Next batch once due: only the video list is asked again; both lists are then exhausted.
    exec(fmt::format("UPDATE tool_plaza_instances SET next_sync_at = '2000-01-01T00:00:00+00:00' WHERE id = '{}'", id));
    ASSERT_TRUE(eventually([&] {
        return scalar(fmt::format("SELECT COUNT(*) FROM post_sync_executions WHERE instance_id = '{}' AND status = "
                                  "'success'",
                                  id)) == "2";
    })) << log_text();
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM synced_posts WHERE instance_id = '{}'", id)), "4");
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(sync_cursor, 'NULL') || '|' || sync_fetched_count FROM "
                                 "tool_plaza_instances WHERE id = '{}'",
                                 id)),
              "NULL|4");
    EXPECT_EQ(ext.requests("command.query_sph_user_videos").size(), 3u);
    // The cycle ended: the next run waits for the cycle's two hours.
    auto start = util::parse_rfc3339(scalar(fmt::format("SELECT sync_cycle_start_at FROM tool_plaza_instances WHERE id "
                                                        "= '{}'",
                                                        id)));
    auto next = util::parse_rfc3339(scalar(fmt::format("SELECT next_sync_at FROM tool_plaza_instances WHERE id = '{}'", id)));
    ASSERT_TRUE(start && next);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*next - *start).count(), 7200);

    // The read commands show what the runs stored.
    auto posts = call("get_synced_posts", {{"request", {{"instanceId", id}, {"limit", 2}}}});
    ASSERT_TRUE(posts.contains("ok")) << posts.dump();
    EXPECT_EQ(posts["ok"].size(), 2u);
    EXPECT_EQ(posts["ok"][0]["platformPostId"], "v1");
    auto runs = call("get_post_sync_executions", {{"request", {{"instanceId", id}}}});
    ASSERT_EQ(runs["ok"].size(), 2u);
    EXPECT_EQ(runs["ok"][0]["postsFetched"], 1);
}

TEST_F(PostSyncAppTest, OauthAccountSyncsThroughTheXApiAndRefreshesItsToken) {
    std::atomic<int> refreshes = 0;
    x_api_.on("GET", "/2/users/:id/tweets", [](net::HttpServerRequest& request) {
        const auto auth = request.headers.get("Authorization").value_or("");
        const bool second = request.query.find("pagination_token=tok2") != std::string::npos;
        if (!second && auth == "Bearer old-token")
            return net::json_response(
                200, Json{{"data",
                           Json::array({{{"id", "t1"},
                                         {"text", "hello"},
                                         {"created_at", "2025-01-31T08:00:00.000Z"},
                                         {"public_metrics", {{"like_count", 3}, {"reply_count", 1}}},
                                         {"attachments", {{"media_keys", {"m1", "m2"}}}}},
                                        {{"id", "t2"}, {"text", "again"}}})},
                          {"includes", {{"media", Json::array({{{"media_key", "m1"}, {"url", "https://img/1.jpg"}}})}}},
                          {"meta", {{"next_token", "tok2"}}}});
        if (second && auth == "Bearer new-token")
            return net::json_response(200, Json{{"data", Json::array({{{"id", "t3"}, {"text", "third"}}})}, {"meta", Json::object()}});
        return net::json_response(401, Json{{"title", "Unauthorized"}});
    });
    x_api_.on("POST", "/2/oauth2/token", [&refreshes](net::HttpServerRequest& request) {
        ++refreshes;
        if (request.body.find("refresh_token=old-refresh") == std::string::npos)
            return net::json_response(400, Json{{"error", "invalid_grant"}});
        return net::json_response(200, Json{{"access_token", "new-token"}, {"refresh_token", "new-refresh"},
                                            {"expires_in", 7200}, {"token_type", "bearer"}});
    });

    open_workspace();
    const auto expires = util::now_seconds() + 310;
    {
        auto db = task_database::TaskDatabase::open(db_path());
        ASSERT_TRUE(db) << db.error().message;
        auto crypto = services::CryptoService::create();
        ASSERT_TRUE(crypto);
        task_database::CipherAdapter cipher(*crypto);
        task_database::XOAuthAccount account;
        account.id = "row-1";
        account.x_user_id = kXUserId;
        account.x_username = "tea_x";
        account.x_display_name = "Tea";
        account.access_token = "old-token";
        account.refresh_token = "old-refresh";
        account.token_type = "bearer";
        account.expires_at = expires;
        account.scope = "tweet.read";
        account.authorized_at = "2026-01-01T00:00:00+00:00";
        account.connection_status = "online";
        account.created_at = account.updated_at = "2026-01-01T00:00:00+00:00";
        ASSERT_TRUE(db->add_x_oauth_account(account, cipher)) << "";
    }
    auto instance = create({{"name", "x"},
                            {"platform", "twitter"},
                            {"accountId", kXUserId},
                            {"accountSource", "x-oauth"},
                            {"syncRangeDays", -1},
                            {"intervalMinutes", 60}});
    const std::string id = instance.value("id", "");
    ASSERT_FALSE(id.empty());

    // The timer's run reads the first page with the stored token.
    ASSERT_TRUE(eventually([&] {
        return scalar(fmt::format("SELECT COUNT(*) FROM synced_posts WHERE instance_id = '{}'", id)) == "2";
    })) << log_text();
    EXPECT_EQ(refreshes.load(), 0);
    EXPECT_EQ(scalar("SELECT media_urls FROM synced_posts WHERE platform_post_id = 't1'"), R"(["https://img/1.jpg"])");
    EXPECT_EQ(scalar("SELECT posted_at || '|' || like_count || '|' || comment_count FROM synced_posts WHERE "
                     "platform_post_id = 't1'"),
              "2025-01-31T08:00:00+00:00|3|1");
    EXPECT_EQ(scalar(fmt::format("SELECT sync_cursor FROM tool_plaza_instances WHERE id = '{}'", id)), "tok2");

    // Within 300 s of expiry the next run refreshes first, then reads on with the new token.
    while (util::now_seconds() + 300 < expires)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto run = call("trigger_post_sync_now", {{"request", {{"instanceId", id}}}});
    ASSERT_TRUE(run.contains("ok")) << run.dump() << log_text();
    EXPECT_EQ(run["ok"]["status"], "success");
    EXPECT_EQ(run["ok"]["postsFetched"], 1);
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM synced_posts WHERE instance_id = '{}'", id)), "3");
    EXPECT_GT(std::stoll(scalar(fmt::format("SELECT expires_at FROM x_oauth_accounts WHERE x_user_id = '{}'", kXUserId))),
              expires + 6000);
    EXPECT_EQ(scalar(fmt::format("SELECT connection_status FROM x_oauth_accounts WHERE x_user_id = '{}'", kXUserId)),
              "online");
    // The token never reaches the log.
    EXPECT_EQ(log_text().find("new-token"), std::string::npos);
    EXPECT_EQ(log_text().find("old-token"), std::string::npos);
}


TEST_F(PostSyncAppTest, OauthRefreshIsSharedWithTheAccountSync) {
    // X rotates refresh tokens: a second refresh with the spent one is refused as revoked. The
    // first refresh is slow, so the account sync asks while the post-sync run's refresh is out.
    std::atomic<int> refreshes = 0;
    x_api_.on("POST", "/2/oauth2/token", [&refreshes](net::HttpServerRequest& request) {
        const bool first = ++refreshes == 1;
        if (!first || request.body.find("refresh_token=old-refresh") == std::string::npos)
            return net::json_response(400, Json{{"error", "invalid_grant"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return net::json_response(200, Json{{"access_token", "new-token"}, {"refresh_token", "new-refresh"},
                                            {"expires_in", 7200}, {"token_type", "bearer"}});
    });
    auto authorized = [](const net::HttpServerRequest& request) {
        return request.headers.get("Authorization").value_or("") == "Bearer new-token";
    };
    x_api_.on("GET", "/2/users/me", [authorized](net::HttpServerRequest& request) {
        if (!authorized(request))
            return net::json_response(401, Json{{"title", "Unauthorized"}});
        return net::json_response(200, Json{{"data",
                                             {{"id", kXUserId},
                                              {"username", "tea_x"},
                                              {"name", "Tea"},
                                              {"public_metrics", {{"followers_count", 5}, {"tweet_count", 1}}}}}});
    });
    x_api_.on("GET", "/2/users/:id/tweets", [authorized](net::HttpServerRequest& request) {
        if (!authorized(request))
            return net::json_response(401, Json{{"title", "Unauthorized"}});
        return net::json_response(200, Json{{"data", Json::array({{{"id", "t1"}, {"text", "hello"}}})}, {"meta", Json::object()}});
    });

    open_workspace();
    {
        auto db = task_database::TaskDatabase::open(db_path());
        ASSERT_TRUE(db) << db.error().message;
        auto crypto = services::CryptoService::create();
        ASSERT_TRUE(crypto);
        task_database::CipherAdapter cipher(*crypto);
        task_database::XOAuthAccount account;
        account.id = "row-1";
        account.x_user_id = kXUserId;
        account.x_username = "tea_x";
        account.x_display_name = "Tea";
        account.access_token = "old-token";
        account.refresh_token = "old-refresh";
        account.token_type = "bearer";
        account.expires_at = util::now_seconds() + 60;  // due for a refresh
        account.scope = "tweet.read";
        account.authorized_at = "2026-01-01T00:00:00+00:00";
        account.connection_status = "online";
        account.created_at = account.updated_at = "2026-01-01T00:00:00+00:00";
        ASSERT_TRUE(db->add_x_oauth_account(account, cipher)) << "";
    }
    // The timer's post-sync run of the new instance refreshes first; meanwhile the account sync runs.
    const std::string id = create({{"name", "x"}, {"platform", "twitter"}, {"accountId", kXUserId},
                                   {"accountSource", "x-oauth"}, {"syncRangeDays", -1}, {"intervalMinutes", 60}})
                               .value("id", "");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return refreshes.load() >= 1; })) << log_text();
    auto synced = call("sync_x_oauth_accounts_now");
    EXPECT_TRUE(synced.contains("ok")) << synced.dump();
    ASSERT_TRUE(eventually([&] {
        return scalar(fmt::format("SELECT COUNT(*) FROM synced_posts WHERE instance_id = '{}'", id)) == "1";
    })) << log_text();
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT connection_status FROM x_oauth_accounts WHERE x_user_id = '{}'", kXUserId)),
              "online");
    EXPECT_GT(std::stoll(scalar(fmt::format("SELECT expires_at FROM x_oauth_accounts WHERE x_user_id = '{}'", kXUserId))),
              util::now_seconds() + 6000);
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM post_sync_executions WHERE instance_id = '{}'", id)), "success");
}

TEST_F(PostSyncAppTest, FullCyclesWaitAndFailedPagesKeepTheirCursor) {
    open_workspace();
    exec(fmt::format("INSERT INTO wechat_channels_accounts (sph_user_id, is_managed) VALUES ('{}', 1)", kSphId));
    reopen_workspace();
    auto& ext = connect("inst-b");
    Reaction down;
    down.kind = Reaction::Kind::Error;
    down.code = "E";
    down.message = "list down";
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "video"}, {"page", 1}},
                        page(Json::array({sph_item("v1", 1700000300, 0)}), true));
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "image"}}, down);
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "video"}, {"page", 2}}, down);
    ext.set_accounts(Json::array({Json{{"platform", "wechat_channels"},
                                       {"status", "logged_in"},
                                       {"lastCheckedAt", 0},
                                       {"account", {{"userId", kSphId}, {"displayName", "茶事"}}}}}));
    ASSERT_TRUE(ext.ping_now());
    const std::string id = create({{"name", "sph"}, {"platform", "wechat_channels"}, {"accountId", kSphId},
                                   {"syncRangeDays", -1}, {"intervalMinutes", 60}})
                               .value("id", "");
    ASSERT_FALSE(id.empty());
    auto runs = [&](const char* status) {
        return scalar(fmt::format("SELECT COUNT(*) FROM post_sync_executions WHERE instance_id = '{}' AND status = '{}'",
                                  id, status));
    };
    auto instance = [&](const char* columns) {
        return scalar(fmt::format("SELECT {} FROM tool_plaza_instances WHERE id = '{}'", columns, id));
    };

    // One list answers, the other fails: the rows are kept and the run is partial; the cursor moves
    // on for the list that answered only.
    ASSERT_TRUE(eventually([&] { return runs("partial") == "1"; })) << log_text();
    EXPECT_EQ(instance("sync_cursor || '|' || sync_fetched_count"), "video:2,image:1|1");
    EXPECT_THAT(scalar(fmt::format("SELECT error_message FROM post_sync_executions WHERE instance_id = '{}'", id)),
                testing::HasSubstr("Image list request failed: "));

    // Nothing answers: a failed run keeps the cursor and is due again at once.
    exec(fmt::format("UPDATE tool_plaza_instances SET next_sync_at = '2000-01-01T00:00:00+00:00' WHERE id = '{}'", id));
    ASSERT_TRUE(eventually([&] { return runs("failure") != "0"; })) << log_text();
    EXPECT_EQ(instance("sync_cursor || '|' || sync_fetched_count"), "video:2,image:1|1");
    const auto due = util::parse_rfc3339(instance("next_sync_at"));
    ASSERT_TRUE(due);
    EXPECT_LE(*due, util::Clock::now());
    auto seen = events("post-sync-status");
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Json& e) {
        return e["status"] == "failed" && e["execution"].is_object() && e["execution"]["status"] == "failure";
    }));

    // A full cycle: the timer leaves it until two hours after the cycle began and stores no run...
    exec(fmt::format("UPDATE tool_plaza_instances SET sync_fetched_count = 100, next_sync_at = NULL WHERE id = '{}'", id));
    const auto before = log_text().size();
    ASSERT_TRUE(eventually([&] { return log_text().find("cycle cap reached (100)", before) != std::string::npos; }))
        << log_text().substr(before);
    const auto executions = scalar(fmt::format("SELECT COUNT(*) FROM post_sync_executions WHERE instance_id = '{}'", id));
    const auto start = util::parse_rfc3339(instance("sync_cycle_start_at"));
    const auto next = util::parse_rfc3339(instance("next_sync_at"));
    ASSERT_TRUE(start && next);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*next - *start).count(), 7200);
    // ...while a manual run starts a new cycle from the newest post at once.
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "image"}, {"page", 1}},
                        page(Json::array({sph_item("i1", 1700000200, 0)}), false));
    auto manual = call("trigger_post_sync_now", {{"request", {{"instanceId", id}}}});
    ASSERT_TRUE(manual.contains("ok")) << manual.dump();
    EXPECT_EQ(manual["ok"]["status"], "success");
    EXPECT_EQ(manual["ok"]["postsFetched"], 2);
    EXPECT_EQ(manual["ok"]["postsUpdated"], 1) << "v1 was stored by the first run";
    EXPECT_EQ(instance("sync_cursor || '|' || sync_fetched_count"), "video:2,image:0|2");
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM post_sync_executions WHERE instance_id = '{}'", id)),
              std::to_string(std::stoi(executions) + 1));
}

TEST_F(PostSyncAppTest, LifecycleCommandsCascadeToTheCommentModule) {
    for (const char* command : {"trigger_post_sync_now", "get_post_sync_instance"})
        EXPECT_EQ(call(command, {{"request", {{"instanceId", "x"}}}}).value("err", ""),
                  "The database is not initialized. Please select a workspace first.")
            << command;
    open_workspace();
    auto created = create({{"name", "x"},
                           {"platform", "twitter"},
                           {"accountId", "acc1"},
                           {"syncRangeDays", 7},
                           {"intervalMinutes", 30},
                           {"commentReply", {{"enabled", true}, {"aiReplyRequirement", "short"}}}});
    const std::string id = created.value("id", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(created["status"], "idle");
    EXPECT_EQ(created["accountSource"], "managed-db");
    auto config = [&] { return call("get_comment_reply_config", {{"request", {{"instanceId", id}}}})["ok"]; };
    EXPECT_EQ(config()["enabled"], true);
    EXPECT_EQ(config()["aiReplyRequirement"], "short");

    const auto duplicate = call("create_post_sync_instance",
                                {{"request", {{"config", {{"name", "y"}, {"platform", "douyin"}, {"accountId", "acc1"},
                                                          {"syncRangeDays", -1}, {"intervalMinutes", 60}}}}}});
    EXPECT_EQ(duplicate.value("err", ""),
              "A post sync and auto-reply instance already exists for this account and cannot be created again.");
    EXPECT_THAT(call("create_post_sync_instance", {{"request", {{"config", {{"name", "y"}}}}}}).value("err", ""),
                testing::HasSubstr("invalid args `request`"));

    auto paused = call("pause_post_sync_instance", {{"request", {{"instanceId", id}}}});
    EXPECT_EQ(paused["ok"]["status"], "paused");
    EXPECT_EQ(paused["ok"]["enabled"], false);
    EXPECT_EQ(config()["enabled"], false);

    // A run of an account that is not managed is refused and noted in the workspace's AI log.
    EXPECT_EQ(call("trigger_post_sync_now", {{"request", {{"instanceId", id}}}}).value("err", ""),
              "Account acc1 (platform=Twitter) is not managed. Please add this account to management first.");
    EXPECT_NE(util::read_file(workspace_ / ".rudevezivi" / "logs" / "ai.log").value_or("").find("[PostSync]"),
              std::string::npos);

    // Resuming needs a managed account; its connection state does not matter.
    EXPECT_EQ(call("resume_post_sync_instance", {{"request", {{"instanceId", id}}}}).value("err", ""),
              "Account acc1 (platform=Twitter) is not managed. Please add this account to management first.");
    exec("INSERT INTO x_accounts (twitter_id, is_managed) VALUES ('acc1', 1)");
    reopen_workspace();
    auto resumed = call("resume_post_sync_instance", {{"request", {{"instanceId", id}}}});
    ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
    EXPECT_EQ(resumed["ok"]["status"], "idle");
    EXPECT_EQ(config()["enabled"], true);

    // Updates: the platform stays; switching the module off pauses it, the instance stays on.
    Json update = {{"name", "renamed"}, {"platform", "xhs"}, {"accountId", "acc1"}, {"syncRangeDays", 3},
                   {"intervalMinutes", 10}};
    EXPECT_EQ(call("update_post_sync_instance", {{"request", {{"instanceId", id}, {"config", update}}}}).value("err", ""),
              "Changing the sync platform is not supported. Please create an instance for the target platform.");
    update["platform"] = "twitter";
    update["commentReply"] = {{"enabled", false}, {"aiReplyRequirement", ""}};
    auto updated = call("update_post_sync_instance", {{"request", {{"instanceId", id}, {"config", update}}}});
    ASSERT_TRUE(updated.contains("ok")) << updated.dump();
    EXPECT_EQ(updated["ok"], Json());
    auto stored = call("get_post_sync_instance", {{"request", {{"instanceId", id}}}})["ok"];
    EXPECT_EQ(stored["name"], "renamed");
    EXPECT_EQ(stored["syncRangeDays"], 3);
    EXPECT_EQ(stored["enabled"], true);
    EXPECT_EQ(config()["enabled"], false);
    EXPECT_EQ(call("get_post_sync_instances")["ok"].size(), 1u);

    // Deleting takes the module with it.
    EXPECT_TRUE(call("delete_post_sync_instance", {{"request", {{"instanceId", id}}}}).contains("ok"));
    EXPECT_EQ(call("get_post_sync_instance", {{"request", {{"instanceId", id}}}})["ok"], Json());
    EXPECT_EQ(call("delete_post_sync_instance", {{"request", {{"instanceId", id}}}}).value("err", ""),
              "Query returned no rows");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM comment_reply_config"), "0");
}

TEST_F(PostSyncAppTest, PromptToolsAreSavedInTheWorkspaceAndRunWithPython) {
    open_workspace();
    auto make = [&](Json args) {
        Json base = {{"name", "report"},        {"templateId", "tpl-1"},      {"platform", "xhs"},
                     {"scriptContent", "print('hi')"}, {"configJson", "{}"}, {"intervalMinutes", 5}};
        for (auto it = args.begin(); it != args.end(); ++it)
            base[it.key()] = it.value();
        return call("create_prompt_tool_instance", base);
    };
    const std::pair<Json, const char*> refused[] = {
        {{{"name", "   "}}, "Tool name must be 1-200 characters"},
        {{{"name", std::string(201, 'a')}}, "Tool name must be 1-200 characters"},
        {{{"templateId", ""}}, "Invalid template_id"},
        {{{"intervalMinutes", 0}}, "interval_minutes must be at least 1 minute"},
        {{{"platform", "x"}}, "Invalid platform: x"},
        {{{"scriptContent", std::string("a\0b", 3)}}, "Script contains invalid characters"},
        {{{"scriptContent", std::string(500001, '#')}}, "Script too large (max 500000 bytes)"},
        {{{"configJson", "{"}}, "Invalid config_json: not valid JSON"},
    };
    for (const auto& [args, error] : refused)
        EXPECT_EQ(make(args).value("err", ""), error) << args.dump().substr(0, 80);

    auto good = make({{"scriptContent", "import sys\nprint('hello\\r')\nsys.stderr.write('note\\x07')\n"}});
    ASSERT_TRUE(good.contains("ok")) << good.dump();
    const std::string id = good["ok"]["id"];
    const std::string script = good["ok"]["scriptPath"];
    ASSERT_TRUE(script.starts_with("tool_scripts/"));
    EXPECT_EQ(fs::status(workspace_ / script).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(call("get_prompt_tool_instances")["ok"].size(), 1u);

    auto ran = call("trigger_prompt_tool_now", {{"instanceId", id}});
    ASSERT_TRUE(ran.contains("ok")) << ran.dump();
    EXPECT_EQ(ran["ok"], "hello\r\n");
    EXPECT_EQ(scalar(fmt::format("SELECT last_execution_status || '|' || last_execution_output || '|' || "
                                 "total_sync_count FROM tool_plaza_instances WHERE id = '{}'",
                                 id)),
              "success|stdout:\nhello\n\nstderr:\nnote|1");

    auto failing = make({{"scriptContent", "import sys\nsys.stderr.write('bad')\nsys.exit(1)\n"}});
    const std::string failing_id = failing["ok"]["id"];
    EXPECT_EQ(call("trigger_prompt_tool_now", {{"instanceId", failing_id}}).value("err", ""), "Script failed:\nbad");
    EXPECT_EQ(scalar(fmt::format("SELECT last_execution_status FROM tool_plaza_instances WHERE id = '{}'", failing_id)),
              "failure");

    // A script path that leads out of the workspace through a link is refused before anything runs.
    const auto outside = home_.path() / "outside.py";
    ASSERT_TRUE(util::write_file_atomic(outside, "open('ran', 'w')\n"));
    fs::create_symlink(outside, workspace_ / "tool_scripts" / "link.py");
    exec(fmt::format("UPDATE tool_plaza_instances SET script_path = 'tool_scripts/link.py' WHERE id = '{}'", id));
    EXPECT_EQ(call("trigger_prompt_tool_now", {{"instanceId", id}}).value("err", ""),
              "Invalid script path: path traversal detected");
    exec(fmt::format("UPDATE tool_plaza_instances SET script_path = 'tool_scripts/../x.py' WHERE id = '{}'", id));
    EXPECT_EQ(call("trigger_prompt_tool_now", {{"instanceId", id}}).value("err", ""), "Invalid script path format");
    EXPECT_FALSE(fs::exists(workspace_ / "ran"));
}

}  // namespace
}  // namespace rudevezivi
