// Account state from pings and disconnects, the X and Xiaohongshu syncs against a running bridge
// with scripted extension instances, and the unified sync's summary.
#include "unified_timer/account_state_bridge.hpp"
#include "unified_timer/executors/account_sync_executor.hpp"
#include "unified_timer/executors/douyin_sync_executor.hpp"
#include "unified_timer/executors/facebook_sync_executor.hpp"
#include "unified_timer/executors/tiktok_sync_executor.hpp"
#include "unified_timer/executors/wechat_channels_sync_executor.hpp"
#include "unified_timer/executors/ig_sync_executor.hpp"
#include "unified_timer/executors/vorizevovid_sync_executor.hpp"
#include "unified_timer/executors/xhs_sync_executor.hpp"

#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/types/payloads.hpp"
#include "services/settings_store.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_extension.hpp"
#include "support/temp_home.hpp"
#include "task_database/task_database.hpp"
#include "util/files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

namespace rudevezivi::unified_timer {
namespace {

namespace asio = boost::asio;
namespace bridge = services::local_bridge::bridge;
namespace index = services::vorizevovid::account_instance_index;
using services::local_bridge::types::PingAccountInfo;
using services::local_bridge::types::PingAccountStatus;
using test_support::InstanceScript;
using test_support::Reaction;
using test_support::ScriptedExtension;
using util::Json;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> seen;
    EventSink sink() {
        return [this](std::string name, Json payload) {
            std::lock_guard lock(mutex);
            seen.emplace_back(std::move(name), std::move(payload));
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [name, payload] : seen) {
            std::string line = name;
            for (const char* key : {"xhsUserId", "twitterId"})
                if (payload.contains(key))
                    line += fmt::format(" {} {}", payload[key].get<std::string>(),
                                        payload["connectionStatus"].get<std::string>());
            out.push_back(line);
        }
        seen.clear();
        return out;
    }
};

class AccountStateTest : public testing::Test {
protected:
    void SetUp() override {
        services::settings_store::clear_cache();
        index::clear();
        workspace_ = home_.make_workspace("accounts");
        std::filesystem::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        ASSERT_TRUE(db) << db.error().message;
        db->connection().exec(
            "INSERT INTO xhs_accounts (xhs_user_id, is_managed, nickname) VALUES ('m1', 1, 'Managed'), ('m2', 1, "
            "'Other')");
        db->connection().exec("INSERT INTO x_accounts (twitter_id, is_managed) VALUES ('1500000001', 1)");
        database_ = SharedTaskDatabase::own(std::move(*db));
    }
    void TearDown() override {
        index::clear();
        services::settings_store::clear_cache();
    }

    void start_executors() {
        x_ = std::make_shared<VorizEvovidSyncExecutor>(database_, events_.sink());
        xhs_ = std::make_shared<XhsSyncExecutor>(database_, events_.sink());
        map_.insert("vorizevovid_sync", x_);
        map_.insert("xhs_sync", xhs_);
    }

    test_support::TempHome home_;
    test_support::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
    std::filesystem::path workspace_;
    std::shared_ptr<SharedTaskDatabase> database_;
    Events events_;
    ExecutorMap map_;
    std::shared_ptr<VorizEvovidSyncExecutor> x_;
    std::shared_ptr<XhsSyncExecutor> xhs_;
};

PingAccountStatus entry(const char* platform, const char* status, std::optional<std::string> user_id = std::nullopt,
                        std::optional<std::string> name = std::nullopt) {
    PingAccountStatus e;
    e.platform = platform;
    e.status = status;
    if (user_id || name) {
        PingAccountInfo info;
        info.user_id = std::move(user_id);
        info.display_name = std::move(name);
        e.account = info;
    }
    return e;
}

TEST_F(AccountStateTest, PingsAndDisconnectsMoveEachPlatformsAccounts) {
    start_executors();
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> events;  // "vorizevovid-accounts-changed" of each ping left out
        std::optional<AccountConnectionStatus> m1;
        std::optional<std::string> link_i1;  // xhs account linked to instance i1
        std::vector<std::string> unmanaged;  // xhs
        std::optional<std::string> index_i1; // xhs index entry of i1
    };
    auto ping = [&](const char* instance, std::vector<PingAccountStatus> accounts) {
        return [this, instance, accounts] { apply_ping_accounts(map_, events_.sink(), "duduZivir", instance, accounts); };
    };
    using S = AccountConnectionStatus;
    const std::vector<Step> steps = {
        {"start: managed rows are offline", [] {}, {}, S::Offline, std::nullopt, {}, std::nullopt},
        {"managed account signs in",
         ping("i1", {entry("xhs", "logged_in", "m1", "Managed")}),
         {"account-list-changed", "xhs-account-synced m1 online", "account-list-changed"}, S::Online, "m1", {}, "m1"},
        {"same account again: nothing new", ping("i1", {entry("xhs", "logged_in", "m1", "Managed")}), {}, S::Online,
         "m1", {}, "m1"},
        {"logged_in without a user id is refused", ping("i1", {entry("xhs", "logged_in", std::nullopt, "Nameless")}),
         {"account-list-changed"}, S::Online, "m1", {}, std::nullopt},
        {"unknown platform is skipped", ping("i1", {entry("myspace", "logged_in", "z")}), {}, S::Online, "m1", {},
         std::nullopt},
        {"an unmanaged account switches in",
         ping("i1", {entry("xhs", "logged_in", "u1", "Guest")}),
         {"xhs-account-synced m1 offline", "account-list-changed"}, S::Offline, "u1", {"u1"}, "u1"},
        {"unmanaged account signs out", ping("i1", {entry("xhs", "logged_out")}), {"account-list-changed"}, S::Offline,
         "u1", {}, std::nullopt},
        {"managed account back: switch from the unmanaged one",
         ping("i1", {entry("xhs", "logged_in", "m1", "Managed")}),
         {"account-list-changed", "xhs-account-synced m1 online", "account-list-changed"}, S::Online, "m1", {}, "m1"},
        {"managed account signs out: offline, link kept", ping("i1", {entry("xhs", "status_unknown")}),
         {"xhs-account-synced m1 offline", "account-list-changed", "account-list-changed"}, S::Offline, "m1", {},
         std::nullopt},
        {"back online, then the instance disconnects",
         [&] {
             ping("i1", {entry("xhs", "logged_in", "m1", "Managed")})();
             mark_instance_offline(map_, events_.sink(), "duduZivir", "i1");
         },
         {"xhs-account-synced m1 online", "account-list-changed", "account-list-changed"}, S::Offline, "m1", {},
         std::nullopt},
        {"an unmanaged account on another instance, gone with it",
         [&] {
             ping("i2", {entry("xhs", "logged_in", "u2")})();
             mark_instance_offline(map_, events_.sink(), "duduZivir", "i2");
         },
         {"account-list-changed", "account-list-changed"}, S::Offline, "m1", {}, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        auto seen = events_.take();
        std::erase(seen, "vorizevovid-accounts-changed");
        EXPECT_EQ(seen, step.events);
        EXPECT_EQ(xhs_->get_managed_account_status("m1"), step.m1);
        EXPECT_EQ(xhs_->get_linked_account_id("i1"), step.link_i1);
        std::vector<std::string> unmanaged;
        for (const auto& record : xhs_->get_unmanaged_online_accounts())
            unmanaged.push_back(record.account_id);
        EXPECT_EQ(unmanaged, step.unmanaged);
        EXPECT_EQ(index::get_account_by_instance("xhs", "i1"), step.index_i1);
    }
    EXPECT_EQ(xhs_->get_managed_account_status("m2"), AccountConnectionStatus::Offline);
    EXPECT_EQ(xhs_->get_binding("m1"), (AccountBindingSnapshot{"i1", "duduZivir"}));
    auto resolved = resolve_managed_binding(map_, PostSyncPlatform::Xhs, "m1");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, std::pair(std::string("i1"), AccountConnectionStatus::Offline));
    EXPECT_FALSE(resolve_managed_binding(map_, PostSyncPlatform::Xhs, "u1"));

    // X: the same registry under its own names and payload.
    apply_ping_accounts(map_, events_.sink(), "duduZivir", "i3", {entry("twitter", "logged_in", "1500000001", "Alice")});
    EXPECT_EQ(x_->get_managed_account_status("1500000001"), AccountConnectionStatus::Online);
    EXPECT_EQ(index::get_account_by_instance("twitter", "i3"), "1500000001");
    std::lock_guard lock(events_.mutex);
    ASSERT_FALSE(events_.seen.empty());
    bool found = false;
    for (const auto& [name, payload] : events_.seen)
        if (name == "vorizevovid-account-synced")
            found = payload == Json{{"twitterId", "1500000001"}, {"connectionStatus", "online"}, {"instanceId", "i3"},
                                    {"extensionName", "duduZivir"}};
    EXPECT_TRUE(found);
}

// An unmanaged X account that signs out loses its instance link; on other platforms the link stays.
TEST_F(AccountStateTest, UnmanagedXAccountSigningOutDropsItsLinks) {
    start_executors();
    struct Case {
        const char* platform;
        std::shared_ptr<AccountStateRegistry> registry;
        std::optional<std::string> link_after_sign_out;
    };
    const Case cases[] = {{"twitter", x_, std::nullopt}, {"xhs", xhs_, "u9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        apply_ping_accounts(map_, events_.sink(), "duduZivir", "i9", {entry(c.platform, "logged_in", "u9", "Guest")});
        EXPECT_EQ(c.registry->get_linked_account_id("i9"), "u9");
        ASSERT_EQ(c.registry->get_unmanaged_online_accounts().size(), 1u);
        apply_ping_accounts(map_, events_.sink(), "duduZivir", "i9", {entry(c.platform, "logged_out")});
        EXPECT_TRUE(c.registry->get_unmanaged_online_accounts().empty());
        EXPECT_EQ(c.registry->get_linked_account_id("i9"), c.link_after_sign_out);
    }
}

TEST_F(AccountStateTest, ManagementCommandsChangeMemoryOnly) {
    start_executors();
    apply_ping_accounts(map_, events_.sink(), "duduZivir", "i1", {entry("xhs", "logged_in", "u1", "Guest")});
    ASSERT_TRUE(get_unmanaged_online_account(map_, PostSyncPlatform::Xhs, "u1"));
    // Add to management: forget the record, mark online, bind.
    remove_unmanaged_online_account(map_, PostSyncPlatform::Xhs, "u1");
    set_managed_account_online(map_, PostSyncPlatform::Xhs, "u1");
    set_managed_account_binding(map_, PostSyncPlatform::Xhs, "u1", {"i1", "Chrome"});
    EXPECT_EQ(get_account_connection_status(map_, PostSyncPlatform::Xhs, "u1"), AccountConnectionStatus::Online);
    EXPECT_TRUE(get_unmanaged_online_accounts(map_, PostSyncPlatform::Xhs).empty());
    // Taken out while the index still names an instance: unmanaged online again.
    xhs_->demote_to_unmanaged("u1");
    EXPECT_FALSE(xhs_->get_managed_account_status("u1"));
    auto record = xhs_->get_unmanaged_online_account("u1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->instance_id, "i1");
    clear_managed_account(map_, PostSyncPlatform::Xhs, "u1");
    EXPECT_FALSE(xhs_->get_unmanaged_online_account("u1"));
    EXPECT_FALSE(xhs_->get_linked_account_id("i1"));
    // No executor of a platform: nothing, and immediate syncs name it.
    EXPECT_FALSE(get_account_connection_status(map_, PostSyncPlatform::Ig, "u1"));
    auto none = run(run_sync_now(std::make_shared<ExecutorMap>(), PostSyncPlatform::Ig));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "IG sync executor is not registered");
}

// The syncs against a running bridge; each case uses an instance of its own.
class AccountSyncTest : public AccountStateTest {
protected:
    void SetUp() override {
        AccountStateTest::SetUp();
        Json settings = Json::parse(R"({"version": 1,
          "ui": {"language": "en-US", "theme": "dark", "startup": "workspace-selector"},
          "ai": {"active_provider": "", "providers": []}})");
        settings["local_bridge"] = {{"endpoint", "http://127.0.0.1:1"},
                                    {"fern_crest_ws", {{"ip", "127.0.0.1"}, {"port", 1}}},
                                    {"rest_api", {{"ip", "127.0.0.1"}, {"port", 1}}},
                                    {"timeout_ms", 400},
                                    {"sync_interval_ms", 60000}};
        ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "settings.json", settings.dump()));
        services::local_bridge::config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        auto started = run(bridge::start_with_cfg(nullptr, cfg, home_.path() / "tasks"));
        ASSERT_TRUE(started) << started.error().text();
        ws_port_ = bridge::current()->ws_port();
    }
    void TearDown() override {
        instances_.clear();
        run(bridge::stop());
        AccountStateTest::TearDown();
    }
    ScriptedExtension& connect(const std::string& id, std::map<std::string, Reaction> answers) {
        InstanceScript script;
        script.instance_id = id;
        script.instance_name = "Chrome " + id;
        script.answers = std::move(answers);
        auto started = ScriptedExtension::start(runtime::Runtime::global().executor(), ws_port_, std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        instances_.push_back(std::move(*started));
        return *instances_.back();
    }
    void disconnect_all() {
        for (auto& instance : instances_)
            instance->disconnect();
        for (int i = 0; i < 200 && !bridge::current()->ws_server->get_instances().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int count(const std::string& sql) {
        auto read = [&](task_database::TaskDatabase& db) -> task_database::DbResult<int> {
            return db.connection().execAndGet(sql).getInt();
        };
        auto n = database_->run_here(read);
        return n ? *n : -1;
    }
    std::uint16_t ws_port_ = 0;
    std::vector<std::unique_ptr<ScriptedExtension>> instances_;
};

Reaction reply(Json payload) {
    Reaction r;
    r.payload = std::move(payload);
    return r;
}
Reaction error_reply(const char* code, const char* message) {
    Reaction r;
    r.kind = Reaction::Kind::Error;
    r.code = code;
    r.message = message;
    return r;
}
Reaction silent() {
    Reaction r;
    r.kind = Reaction::Kind::NoAnswer;
    return r;
}

TEST_F(AccountSyncTest, XhsSyncAppliesEachKindOfReply) {
    start_executors();
    auto golden = test_support::golden_answers(test_support::golden_folder("xhs"));
    ASSERT_TRUE(golden) << golden.error();
    const Json managed_info = {{"data", {{"user_id", "m1"}, {"nickname", "Managed"}}}};
    struct Case {
        const char* name;
        std::map<std::string, Reaction> answers;
        std::string message;
        int trend_rows;  // of m1, after the case
        std::optional<AccountConnectionStatus> m1;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"extension error counts as failed",
         {{"command.query_xhs_account_info", error_reply("XHS_NOT_LOGGED_IN", "no tab")}},
         "XHS sync completed: 1 instances, 0 synced, 1 failed", 0, AccountConnectionStatus::Offline,
         {"account-list-changed"}},
        {"no answer is a time-out: unavailable, not failed",
         {{"command.query_xhs_account_info", silent()}},
         "XHS sync completed: 1 instances, 0 synced, 0 failed", 0, AccountConnectionStatus::Offline,
         {"account-list-changed"}},
        {"reply without user_id counts as failed",
         {{"command.query_xhs_account_info", reply({{"data", {{"nickname", "x"}}}})}},
         "XHS sync completed: 1 instances, 0 synced, 1 failed", 0, AccountConnectionStatus::Offline,
         {"account-list-changed"}},
        {"unmanaged account: memory record, no rows",
         *golden,
         "XHS sync completed: 1 instances, 1 synced, 0 failed", 0, AccountConnectionStatus::Offline,
         {"xhs-account-synced 5f00000000000000000000aa online", "account-list-changed"}},
        {"managed account: row, trend, online; user info failing is tolerated",
         {{"command.query_xhs_account_info", reply(managed_info)},
          {"command.xhs_get_user_info", error_reply("E", "down")}},
         "XHS sync completed: 1 instances, 1 synced, 0 failed", 1, AccountConnectionStatus::Online,
         {"xhs-account-synced m1 online", "account-list-changed"}},
        {"again within the hour: no second trend row",
         {{"command.query_xhs_account_info", reply(managed_info)}},
         "XHS sync completed: 1 instances, 1 synced, 0 failed", 1, AccountConnectionStatus::Online,
         {"xhs-account-synced m1 online", "account-list-changed"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect(fmt::format("x{}", n++), c.answers);
        auto result = run(xhs_->execute({std::string(kManualXhsSync), Json::object()}));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->message, c.message);
        EXPECT_TRUE(result->success);
        EXPECT_EQ(count("SELECT COUNT(*) FROM xhs_account_trend WHERE xhs_user_id = 'm1'"), c.trend_rows);
        EXPECT_EQ(xhs_->get_managed_account_status("m1"), c.m1);
        EXPECT_EQ(events_.take(), c.events);
        disconnect_all();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM xhs_accounts WHERE xhs_user_id = '5f00000000000000000000aa'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM xhs_accounts WHERE xhs_user_id = 'm1' AND last_online_time IS NOT NULL"), 1);
    // No instance left: the unmanaged record goes, the run still succeeds.
    auto empty = run(xhs_->execute({"system-account-sync", Json::object()}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message, "XHS sync completed: 0 instances, 0 synced, 0 failed");
    EXPECT_TRUE(xhs_->get_unmanaged_online_accounts().empty());
}

TEST_F(AccountSyncTest, XSyncWritesTrendRowsAndKeepsStateOnFailures) {
    start_executors();
    auto golden = test_support::golden_answers(test_support::golden_folder("x"));
    ASSERT_TRUE(golden) << golden.error();
    struct Case {
        const char* name;
        std::map<std::string, Reaction> answers;
        int trend_rows;
        std::optional<AccountConnectionStatus> status;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"no X tab", {{"request.query_x_basic_info", error_reply("ACCOUNT_OFFLINE", "no tab")}}, 0,
         AccountConnectionStatus::Offline, {"account-list-changed"}},
        {"time-out", {{"request.query_x_basic_info", silent()}}, 0, AccountConnectionStatus::Offline,
         {"account-list-changed"}},
        {"malformed reply", {{"request.query_x_basic_info", reply({{"data", "garbage"}})}}, 0,
         AccountConnectionStatus::Offline, {"account-list-changed"}},
        {"managed account answers", *golden, 1, AccountConnectionStatus::Online,
         {"vorizevovid-account-synced 1500000001 online", "account-list-changed"}},
        {"again within the hour: the row is rewritten, not added", *golden, 1, AccountConnectionStatus::Online,
         {"vorizevovid-account-synced 1500000001 online", "account-list-changed"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect(fmt::format("t{}", n++), c.answers);
        auto result = run(x_->execute({std::string(kManualVorizevovidSync), Json::object()}));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->message, "VorizEvovid sync completed: 1 instances found");
        EXPECT_EQ(count("SELECT COUNT(*) FROM x_account_trend WHERE twitter_id = '1500000001'"), c.trend_rows);
        EXPECT_EQ(x_->get_managed_account_status("1500000001"), c.status);
        EXPECT_EQ(events_.take(), c.events);
        disconnect_all();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_account_trend WHERE screen_name = 'alice_ex' AND followers_count = 1200"),
              1);
}

TEST(IgAvatarTest, StoresOnlyImagesFromWebAddressesInsideTheAvatarFolder) {
    test_support::TempHome home;
    const auto workspace = home.make_workspace("avatars");
    test_support::FakeHttpServer server;
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";
    server.respond("GET", "/a.jpg", 200, jpeg, "image/jpeg");
    server.respond("GET", "/page", 200, "<html>not a picture</html>", "text/html");
    server.respond("GET", "/huge.jpg", 200, jpeg + std::string(kMaxAvatarBytes, 'x'), "image/jpeg");
    const auto folder = workspace / ".rudevezivi" / "avatars" / "ig";
    struct Case {
        const char* name;
        std::string account;
        std::string url;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"picture", "42", server.url("/a.jpg"), true},
        {"file address", "43", "file:///etc/passwd", false},
        {"other scheme", "44", "ftp://127.0.0.1/a.jpg", false},
        {"not an image", "45", server.url("/page"), false},
        {"missing", "46", server.url("/nothing.jpg"), false},
        {"too large", "47", server.url("/huge.jpg"), false},
        {"id with a separator", "../../escape", server.url("/a.jpg"), false},
        {"dots-only id", "..", server.url("/a.jpg"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = download_avatar_to_path(workspace, c.account, c.url);
        EXPECT_EQ(stored.has_value(), c.stored);
        if (stored) {
            EXPECT_EQ(std::filesystem::path(*stored), folder / (c.account + ".jpg"));
            EXPECT_EQ(util::read_file(*stored).value_or(""), jpeg);
        }
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::recursive_directory_iterator(workspace))
        files += file.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(AccountSyncTest, IgSyncStoresManagedAccountWithAvatar) {
    auto db_write = [&](const std::string& sql) {
        auto exec = [&](task_database::TaskDatabase& db) -> task_database::DbResult<int> {
            return db.connection().exec(sql);
        };
        ASSERT_TRUE(database_->run_here(exec));
    };
    test_support::FakeHttpServer pictures;
    pictures.respond("GET", "/p.png", 200, std::string("\x89PNG\r\n\x1A\n", 8) + "png", "image/png");
    auto golden = test_support::golden_answers(test_support::golden_folder("ig"));
    ASSERT_TRUE(golden) << golden.error();
    auto answer = (*golden)["command.ig_get_self_info"].payload;
    const std::string id = answer["userId"].is_string() ? answer["userId"].get<std::string>()
                                                        : std::to_string(answer["userId"].get<std::int64_t>());
    answer["profilePicUrl"] = pictures.url("/p.png");
    db_write(fmt::format("INSERT INTO ig_accounts (ig_user_id, is_managed) VALUES ('{}', 1)", id));
    auto ig = std::make_shared<IgSyncExecutor>(database_, events_.sink(), workspace_);
    connect("g1", {{"command.ig_get_self_info", reply(answer)}});
    auto result = run(ig->execute({std::string(kManualIgSync), Json::object()}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, "IG sync done: instances=1, synced=1, failed=0");
    EXPECT_EQ(ig->get_managed_account_status(id), AccountConnectionStatus::Online);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM ig_account_trend WHERE ig_user_id = '{}'", id)), 1);
    const auto avatar = workspace_ / ".rudevezivi" / "avatars" / "ig" / (id + ".jpg");
    EXPECT_TRUE(std::filesystem::exists(avatar));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM ig_accounts WHERE avatar_url = '{}'", avatar.string())), 1);
    EXPECT_EQ(index::get_account_by_instance("instagram", "g1"), id);
    // Out of management while still served: the unmanaged record keeps the stored avatar file, and
    // pings with a picture address do not replace it.
    ig->demote_to_unmanaged(id);
    auto ping_with_picture = [&] {
        auto e = entry("instagram", "logged_in", id, "Renamed");
        e.account->avatar_url = "https://cdn.example/new.jpg";
        ig->refresh_profile_from_ping(id, "Renamed", e.account->avatar_url, &*e.account, "g1", "Chrome g1");
        ig->reconcile_ping_account("g1", "Chrome g1", e);
    };
    ping_with_picture();
    auto record = ig->get_unmanaged_online_account(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->avatar_url, avatar.string());
    std::filesystem::remove(avatar);
    ping_with_picture();
    EXPECT_EQ(ig->get_unmanaged_online_account(id)->avatar_url, "https://cdn.example/new.jpg")
        << "a path whose file is gone is no stored avatar";
    // The extension's answer is input: a reply that does not read is a failed query, no row.
    disconnect_all();
    connect("g2", {{"command.ig_get_self_info", reply({{"userId", Json::array()}})}});
    auto bad = run(ig->execute({std::string(kManualIgSync), Json::object()}));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->message, "IG sync done: instances=1, synced=0, failed=1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ig_accounts"), 1);
}

// A Xiaohongshu account that a ping names only by its id gets its real profile in the background,
// at most once per instance in five minutes.
TEST_F(AccountSyncTest, NamelessXhsAccountIsEnrichedInTheBackground) {
    start_executors();
    auto golden = test_support::golden_answers(test_support::golden_folder("xhs"));
    ASSERT_TRUE(golden) << golden.error();
    auto& instance = connect("e1", *golden);
    const std::string id = "5f00000000000000000000aa";
    apply_ping_accounts(map_, events_.sink(), "duduZivir", "e1", {entry("xhs", "logged_in", id)});
    auto record = xhs_->get_unmanaged_online_account(id);
    ASSERT_TRUE(record);
    std::string nickname;
    for (int i = 0; i < 200 && nickname != "小茶"; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        nickname = xhs_->get_unmanaged_online_account(id).value_or(UnmanagedAccountRecord{}).nickname;
    EXPECT_EQ(nickname, "小茶");
    EXPECT_EQ(xhs_->get_unmanaged_online_account(id)->profile["redId"], "95000001");
    // Another nameless account on the same instance within five minutes: no second fetch.
    apply_ping_accounts(map_, events_.sink(), "duduZivir", "e1", {entry("xhs", "logged_in", "other")});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(instance.requests("command.query_xhs_account_info").size(), 1u);
}

// An immediate sync holds the executor by its own pointer: registering executors meanwhile (as a
// workspace switch does) never waits for the sync.
TEST_F(AccountSyncTest, ImmediateSyncDoesNotHoldTheExecutorMap) {
    auto executors = std::make_shared<ExecutorMap>();
    executors->insert("xhs_sync", std::make_shared<XhsSyncExecutor>(database_, events_.sink()));
    connect("slow", {{"command.query_xhs_account_info", silent()}});
    auto sync = asio::co_spawn(runtime::Runtime::global().executor(), run_sync_now(executors, PostSyncPlatform::Xhs),
                               asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    executors->insert("dummy", std::make_shared<DummyExecutor>());
    EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the sync was still waiting";
    EXPECT_EQ(executors->names().size(), 2u);
    auto done = sync.get();
    EXPECT_TRUE(done) << (done ? "" : done.error());
}

// Facebook, WeChat Channels, Douyin and TikTok query only the instance bound to an online
// managed account.
TEST_F(AccountSyncTest, BoundPlatformSyncsQueryOnlineAccountsHourly) {
    struct Platform {
        const char* ping_name;
        const char* id;
        const char* table;
        const char* trend_table;
        const char* message;  // with the fetched count
        const char* query;
        std::shared_ptr<TimerExecutor> executor;
    };
    auto exec = [&](const std::string& sql) {
        auto run_sql = [&](task_database::TaskDatabase& db) -> task_database::DbResult<int> {
            return db.connection().exec(sql);
        };
        ASSERT_TRUE(database_->run_here(run_sql)) << sql;
    };
    exec("INSERT INTO facebook_accounts (facebook_user_id, is_managed) VALUES ('100000000000001', 1)");
    exec("INSERT INTO wechat_channels_accounts (sph_user_id, is_managed) VALUES ('v2_060000231003b20faec8c', 1)");
    exec("INSERT INTO douyin_accounts (douyin_user_id, is_managed, sec_uid) VALUES ('110000001', 1, 'MS4wLjABAAAA')");
    exec("INSERT INTO tiktok_accounts (tiktok_user_id, is_managed, unique_id) VALUES ('6800000000000000001', 1, "
         "'tea.tt')");
    std::vector<Platform> platforms = {
        {"facebook", "100000000000001", "facebook_accounts", "facebook_account_trend",
         "facebook sync done, fetched {} profiles", "command.query_fb_account_info",
         std::make_shared<FacebookSyncExecutor>(database_, events_.sink())},
        {"wechat_channels", "v2_060000231003b20faec8c", "wechat_channels_accounts", "wechat_channels_account_trend",
         "wechat channels sync done, fetched {} profiles", "command.query_sph_account_info",
         std::make_shared<WechatChannelsSyncExecutor>(database_, events_.sink())},
        {"douyin", "110000001", "douyin_accounts", "douyin_account_trend", "douyin sync done, fetched {} profiles",
         "command.query_dy_account_info", std::make_shared<DouyinSyncExecutor>(database_, events_.sink())},
        {"tiktok", "6800000000000000001", "tiktok_accounts", "tiktok_account_trend",
         "tiktok sync done, fetched {} profiles", "command.query_tt_account_info",
         std::make_shared<TikTokSyncExecutor>(database_, events_.sink())},
    };
    for (const auto& p : platforms)
        map_.insert(std::string(p.ping_name) + "_sync", p.executor);
    std::map<std::string, Reaction> answers;
    for (const char* folder : {"fb", "sph", "dy", "tt"}) {
        auto golden = test_support::golden_answers(test_support::golden_folder(folder));
        ASSERT_TRUE(golden) << golden.error();
        answers.merge(*golden);
    }
    auto& instance = connect("b1", answers);
    auto ping = [&](bool signed_in) {
        std::vector<PingAccountStatus> entries;
        for (const auto& p : platforms)
            entries.push_back(signed_in ? entry(p.ping_name, "logged_in", p.id, "Name") : entry(p.ping_name, "logged_out"));
        apply_ping_accounts(map_, events_.sink(), "duduZivir", "b1", entries);
    };
    // The bridge paces profile queries of one instance to about one per five seconds.
    const auto pacing = std::chrono::milliseconds(6000);
    struct Step {
        const char* name;
        std::function<void()> before;
        int fetched;  // by each platform
        int rows;     // trend rows of each platform after the step
    };
    const std::vector<Step> steps = {
        {"not bound yet", [] {}, 0, 0},
        {"bound and online after a ping", [&] { ping(true); }, 1, 1},
        {"fresh trend rows: no query", [] {}, 0, 1},
        {"an old row makes the account due (and is pruned)",
         [&] {
             std::this_thread::sleep_for(pacing);
             for (const auto& p : platforms)
                 exec(fmt::format("UPDATE {} SET created_at = '2000-01-01T00:00:00+00:00'", p.trend_table));
         },
         1, 1},
        {"an unreadable reply writes nothing",
         [&] {
             std::this_thread::sleep_for(pacing);
             for (const auto& p : platforms) {
                 exec(fmt::format("DELETE FROM {}", p.trend_table));
                 instance.set_answer(p.query, reply({{"userId", 7}}));
             }
         },
         0, 0},
        {"offline after a sign-out: skipped", [&] { ping(false); }, 0, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        for (const auto& p : platforms) {
            SCOPED_TRACE(p.ping_name);
            auto result = run(p.executor->execute({"system-account-sync", Json::object()}));
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->message, fmt::format(fmt::runtime(p.message), step.fetched));
            EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", p.trend_table)), step.rows);
        }
    }
    for (const auto& p : platforms)
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE instance_id = 'b1'", p.table)), 1) << p.table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM facebook_accounts WHERE display_name = 'Tea Page' AND bio = 'tea'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wechat_channels_accounts WHERE finder_username = 'finder_tea'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM douyin_accounts WHERE nickname = '茶友' AND ip_location = 'IP属地：浙江'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tiktok_accounts WHERE nickname = 'Tea TT' AND sec_uid = 'MS4wLjABAAAAtt'"), 1);
}

// A stand-in platform sync with a fixed outcome.
class FixedSync final : public TimerExecutor {
public:
    explicit FixedSync(util::Result<std::string> outcome) : outcome_(std::move(outcome)) {}
    std::any as_any() override { return this; }
    asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override {
        seen_timer_id = context.timer_id;
        if (!outcome_)
            co_return util::fail(outcome_.error());
        ExecutionResult result;
        result.message = *outcome_;
        result.success = true;
        co_return result;
    }
    std::string seen_timer_id;

private:
    util::Result<std::string> outcome_;
};

TEST(AccountSyncExecutorTest, SummaryKeepsBranchOrderAndFailsOnlyWhenAllFail) {
    auto a = std::make_shared<FixedSync>(std::string("A done"));
    auto b = std::make_shared<FixedSync>(util::fail("boom"));
    auto c = std::make_shared<FixedSync>(util::fail("bust"));
    AccountSyncExecutor mixed({{"VorizEvovid", "LB", "lb", a}, {"XHS", "XHS", "xhs", b}});
    auto ok = run(mixed.execute({"system-account-sync", Json::object()}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->message, "Unified account sync: [LB] A done | [XHS] XHS failed: boom");
    EXPECT_EQ(a->seen_timer_id, "system-account-sync");
    AccountSyncExecutor failing({{"VorizEvovid", "LB", "lb", c}, {"XHS", "XHS", "xhs", b}});
    auto bad = run(failing.execute({"system-account-sync", Json::object()}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "All sub-syncs failed: LB=VorizEvovid failed: bust, XHS=XHS failed: boom");
}

}  // namespace
}  // namespace rudevezivi::unified_timer
