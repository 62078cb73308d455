// The account commands through the real application (headless shell): accounts that scripted
// extension instances report are listed, taken into management, synced, taken out (pausing their
// automation) and deleted.
#include "bridge_app.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

namespace rudevezivi {
namespace {

using util::Json;
namespace fs = std::filesystem;

constexpr const char* kTwitterId = "1500000001";            // the golden X profile
constexpr const char* kXhsId = "5f00000000000000000000aa";  // the golden Xiaohongshu profile

Json logged_in(const char* platform, const char* user_id, const char* name) {
    return Json{{"platform", platform},
                {"status", "logged_in"},
                {"lastCheckedAt", 0},
                {"account", {{"userId", user_id}, {"displayName", name}}}};
}

class AccountCommandsAppTest : public test_support::BridgeAppTest {
protected:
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
    std::string text(const std::string& sql) const {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        return db.execAndGet(sql).getString();
    }
    int count(const std::string& sql) const { return std::stoi(text(sql)); }
    std::string log_text() const {
        auto t = util::read_file(home_.data_dir() / "logs" / "app.log");
        return t ? *t : std::string();
    }
    // Ids of the items of a list answer.
    static std::vector<std::string> ids(const Json& answer, const char* key) {
        std::vector<std::string> out;
        for (const auto& item : answer.value("ok", Json::array()))
            out.push_back(item[key].get<std::string>());
        return out;
    }
    std::vector<Json> events_named(const std::string& name) {
        (void)call("get_instances");
        std::vector<Json> found;
        for (const auto& event : events_)
            if (event["event"] == name)
                found.push_back(event["payload"]);
        return found;
    }
};

TEST_F(AccountCommandsAppTest, AccountsAppearAreManagedSyncedRemovedAndDeleted) {
    // Without a workspace every account command refuses.
    for (const char* cmd : {"get_managed_accounts", "get_xhs_accounts", "sync_ig_accounts_now"})
        EXPECT_EQ(call(cmd)["err"], "The database is not initialized. Please select a workspace first.") << cmd;

    fs::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    std::map<std::string, test_support::Reaction> answers;
    for (const char* platform : {"x", "xhs"}) {
        auto golden = test_support::golden_answers(test_support::golden_folder(platform));
        ASSERT_TRUE(golden) << golden.error();
        answers.merge(*golden);
    }
    auto& a = connect("inst-a", answers);
    a.set_accounts(Json::array({logged_in("twitter", kTwitterId, "Alice"), logged_in("xhs", kXhsId, "小茶")}));
    ASSERT_TRUE(a.ping_now());

    // Both accounts appear among the online accounts that are not managed.
    ASSERT_TRUE(eventually([&] { return ids(call("get_unmanaged_online_accounts"), "twitterId").size() == 1; }));
    auto unmanaged_x = call("get_unmanaged_online_accounts")["ok"][0];
    EXPECT_EQ(unmanaged_x["instanceId"], "inst-a");
    EXPECT_EQ(unmanaged_x["source"], "unmanaged-memory");
    EXPECT_EQ(unmanaged_x["isManaged"], false);
    auto xhs_list = call("get_xhs_accounts")["ok"];
    ASSERT_EQ(xhs_list.size(), 1u) << xhs_list.dump();
    EXPECT_EQ(xhs_list[0]["xhsUserId"], kXhsId);
    EXPECT_EQ(xhs_list[0]["isManaged"], false);
    EXPECT_EQ(xhs_list[0]["instanceId"], "inst-a");
    EXPECT_EQ(call("get_account_detail", {{"twitterId", kTwitterId}})["ok"]["account"]["source"], "unmanaged-memory");

    // A post-sync instance with comment replies works on the X account.
    exec(fmt::format("INSERT INTO tool_plaza_instances (id, name, tool_type, status, enabled, platform, account_id, "
                     "created_at, updated_at) VALUES ('ps-1', 'posts', 'post_sync', 'idle', 1, 'twitter', '{}', "
                     "'2025-01-01T00:00:00+00:00', 'u')",
                     kTwitterId));
    exec("INSERT INTO comment_reply_config (instance_id, enabled, created_at, updated_at) VALUES ('ps-1', 1, 'c', 'u')");

    // Into management: stored, online, bound, and synced in the background.
    auto added = call("add_account_to_management", {{"twitterId", kTwitterId}});
    ASSERT_TRUE(added.contains("ok") && added["ok"].is_null()) << added.dump();
    auto managed = call("get_managed_accounts")["ok"];
    ASSERT_EQ(managed.size(), 1u);
    EXPECT_EQ(managed[0]["twitterId"], kTwitterId);
    EXPECT_EQ(managed[0]["connectionStatus"], "online");
    EXPECT_EQ(managed[0]["source"], "managed-db");
    EXPECT_TRUE(ids(call("get_unmanaged_online_accounts"), "twitterId").empty());
    EXPECT_TRUE(eventually([&] {
        return log_text().find("background VorizEvovid sync done (fresh account info)") != std::string::npos;
    })) << log_text();
    auto detail = call("get_account_detail", {{"twitterId", kTwitterId}})["ok"];
    EXPECT_EQ(detail["account"]["source"], "managed-db");
    EXPECT_EQ(detail["account"]["instanceId"], "inst-a");
    EXPECT_EQ(detail["latestTrend"]["screenName"], "alice_ex") << detail.dump();

    ASSERT_TRUE(call("add_xhs_account_to_management", {{"xhsUserId", kXhsId}}).contains("ok"));
    EXPECT_TRUE(call("sync_xhs_accounts_now").contains("ok"));
    // The run and the add's background run both write; the list shows the newest figures and the
    // instance the sync stored.
    ASSERT_TRUE(eventually([&] {
        xhs_list = call("get_xhs_accounts")["ok"];
        return xhs_list.size() == 1 && xhs_list[0]["fansCount"] == 12 && xhs_list[0]["instanceId"] == "inst-a";
    })) << xhs_list.dump();
    EXPECT_EQ(xhs_list[0]["isManaged"], true);
    EXPECT_EQ(xhs_list[0]["connectionStatus"], "online");
    auto trend = call("get_xhs_account_trend_snapshots", {{"xhsUserId", kXhsId}})["ok"];
    ASSERT_GE(trend.size(), 1u);
    EXPECT_EQ(trend[0]["nickname"], "小茶");
    EXPECT_EQ(call("get_xhs_account_detail", {{"xhsUserId", kXhsId}})["ok"]["account"]["instanceId"], "inst-a");
    auto blocks = call("get_managed_accounts_for_data_blocks")["ok"];
    EXPECT_EQ(blocks.size(), 2u) << blocks.dump();

    // Out of management: the automation pauses, the UI hears of it, the account is listed again.
    ASSERT_TRUE(call("remove_account_from_management", {{"twitterId", kTwitterId}}).contains("ok"));
    EXPECT_EQ(text("SELECT status || ':' || enabled FROM tool_plaza_instances WHERE id = 'ps-1'"), "paused:0");
    EXPECT_EQ(text("SELECT enabled FROM comment_reply_config WHERE instance_id = 'ps-1'"), "0");
    auto paused = events_named("post-sync-status");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0], (Json{{"instanceId", "ps-1"}, {"status", "paused"}, {"execution", nullptr}}));
    EXPECT_TRUE(call("get_managed_accounts")["ok"].empty());
    EXPECT_EQ(ids(call("get_unmanaged_online_accounts"), "twitterId"), std::vector<std::string>{kTwitterId});
    EXPECT_EQ(call("get_unmanaged_online_accounts")["ok"][0]["screenName"], "alice_ex") << "named from its newest snapshot";
    EXPECT_EQ(count(fmt::format("SELECT is_managed FROM x_accounts WHERE twitter_id = '{}'", kTwitterId)), 0);

    // Deleted: rows gone, and a second delete finds nothing.
    ASSERT_TRUE(call("delete_xhs_account", {{"xhsUserId", kXhsId}}).contains("ok"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM xhs_accounts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM xhs_account_trend"), 0);
    EXPECT_TRUE(call("get_xhs_accounts")["ok"].empty());

    struct Refusal {
        const char* cmd;
        Json args;
        const char* error;
    };
    const Refusal refusals[] = {
        {"delete_xhs_account", {{"xhsUserId", kXhsId}}, "Query returned no rows"},
        {"remove_tiktok_account_from_management", {{"tiktokUserId", "nobody"}}, "Query returned no rows"},
        {"get_ig_account_detail", {{"igUserId", "nobody"}}, "Account not found: nobody"},
        {"get_account_detail", {{"twitterId", "nobody"}}, "Account not found"},
        {"add_account_to_management",
         {{"twitterId", "nobody"}},
         "The account was not found in the unmanaged online list or historical management records"},
        {"remove_x_oauth_account_from_management", {{"twitterId", "nobody"}}, "Query returned no rows"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(call(r.cmd, r.args)["err"], r.error) << r.cmd;
}

}  // namespace
}  // namespace rudevezivi
