#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/client.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"

#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/startup.hpp"
#include "services/settings_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_extension.hpp"
#include "support/temp_home.hpp"
#include "task_database/task_database.hpp"
#include "util/files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rudevezivi::services::vorizevovid {
namespace {

namespace asio = boost::asio;
namespace bridge = local_bridge::bridge;
namespace index = account_instance_index;
using instance_resolver::InternalResolvedTarget;
using test_support::InstanceScript;
using test_support::Reaction;
using test_support::ScriptedExtension;
using util::Json;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

// The interface language comes from the settings, whose defaults follow the locale: the cache is
// emptied whenever the locale changes.
class English : public testing::Test {
protected:
    English() { settings_store::clear_cache(); }
    ~English() override { settings_store::clear_cache(); }
    test_support::TempHome home_;
    test_support::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
    test_support::ScopedEnv all_{"LC_ALL", "en_US.UTF-8"};
};

TEST(AccountInstanceIndexTest, BindsBothWaysAndUnbindsAsTold) {
    index::clear();
    struct Probe {
        const char* platform;
        const char* account;
        const char* instance;
        std::optional<std::string> want_instance;  // of the account
        std::optional<std::string> want_account;   // of the instance
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<Probe> probes;
        std::pair<std::size_t, std::size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"upper-case platform changes nothing", [] { index::set("X", "1", "i1", "duduZivir"); }, {}, {0, 0}},
        {"blank ids change nothing", [] { index::set("x", " \u00a0", "i1", "d"), index::set("x", "1", "\t", "d"); }, {}, {0, 0}},
        {"short code and full name meet", [] { index::set("x", "1", "i1", "duduZivir"); },
         {{"twitter", "1", "i1", "i1", "1"}}, {1, 1}},
        {"a leading blank is kept", [] { index::set("xhs", " 2", "i1", "d"); },
         {{"xiaohongshu", "2", "i1", std::nullopt, " 2"}, {"xhs", " 2", "i1", "i1", " 2"}}, {2, 2}},
        {"moving an account drops the old instance", [] { index::set("x", "1", "i2", "d"); },
         {{"x", "1", "i1", "i2", std::nullopt}, {"x", "1", "i2", "i2", "1"}}, {2, 2}},
        {"another account on the same instance", [] { index::set("x", "A2", "i2", "d"); },
         {{"x", "1", "i2", "i2", "A2"}, {"x", "A2", "i2", "i2", "A2"}}, {3, 2}},
        {"instance removal drops its named account only", [] { index::remove_instance("twitter", "i2"); },
         {{"x", "1", "i2", "i2", std::nullopt}, {"x", "A2", "i2", std::nullopt, std::nullopt}}, {2, 1}},
        {"account removal drops its instance entry", [] { index::remove_account("x", "1"); },
         {{"x", "1", "i2", std::nullopt, std::nullopt}}, {1, 1}},
        {"unknown ids change nothing", [] { index::remove_account("x", "zz"), index::remove_instance("ig", "zz"); }, {},
         {1, 1}},
        {"platforms are separate", [] { index::set("dy", "2", "i1", "d"), index::remove_instance("fb", "i1"); },
         {{"douyin", "2", "i1", "i1", "2"}, {"xhs", " 2", "i1", "i1", " 2"}}, {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        for (const auto& p : c.probes) {
            auto info = index::get_by_account(p.platform, p.account);
            EXPECT_EQ(info ? std::optional(info->instance_id) : std::nullopt, p.want_instance) << p.account;
            EXPECT_EQ(index::get_account_by_instance(p.platform, p.instance), p.want_account) << p.instance;
        }
        EXPECT_EQ(index::sizes(), c.sizes);
    }
    index::set("sph", "s1", "i9", "other");
    EXPECT_EQ(index::get_by_account("wechat-channels", "s1"), (index::AccountInstanceInfo{"i9", "other"}));
    index::clear();
}

class GuardTest : public English {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace("guarded");
        std::filesystem::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        ASSERT_TRUE(db) << db.error().message;
        auto& c = db->connection();
        c.exec("INSERT INTO x_accounts (twitter_id, is_managed) VALUES ('100', 1), ('101', 0)");
        c.exec("INSERT INTO wechat_channels_accounts (sph_user_id, is_managed) VALUES ('s1', 1)");
        c.exec("INSERT INTO xhs_accounts (xhs_user_id, is_managed) VALUES ('x1', 1)");
    }
    std::filesystem::path workspace_;
};

TEST_F(GuardTest, RefusesWhatIsNotManaged) {
    struct Case {
        const char* platform;
        const char* account;
        const char* want;  // "" accepted
    };
    const std::string not_managed_x = "The X (Twitter) account is not managed. Add it in Account Management first.";
    const Case cases[] = {
        {"x", "100", ""},
        {"twitter", "100", ""},
        {"sph", "s1", ""},
        {"wechat-channels", "s1", ""},
        {"xiaohongshu", "x1", ""},
        {"x", "101", not_managed_x.c_str()},
        {"x", " 100", not_managed_x.c_str()},
        {"x", "999", not_managed_x.c_str()},
        {"dy", "1", "The Douyin account is not managed. Add it in Account Management first."},
        {"X", "100", "Unsupported platform: X"},
        {" x", "", "Unsupported platform:  x"},
        {"x", "   ", "account_id must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.platform, c.account));
        auto verdict = managed_account_guard::ensure_managed_account(workspace_, c.platform, c.account);
        EXPECT_EQ(verdict ? std::string() : verdict.error(), c.want);
    }
    auto missing = managed_account_guard::ensure_managed_account(home_.path() / "nowhere", "x", "100");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), testing::StartsWith("Failed to open the task database: "));
    auto broken = home_.make_workspace("broken");
    std::filesystem::create_directories(broken / ".rudevezivi");
    ASSERT_TRUE(util::write_file_atomic(task_database::TaskDatabase::database_path(broken), std::string(4096, 'z')));
    auto unreadable = managed_account_guard::ensure_managed_account(broken, "x", "100");
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error(), testing::HasSubstr("not a database")) << "the database error, unwrapped";
    EXPECT_THAT(unreadable.error(), testing::Not(testing::HasSubstr("Failed to open")));
    auto fresh = home_.make_workspace("fresh");
    std::filesystem::create_directories(fresh / ".rudevezivi");
    EXPECT_EQ(managed_account_guard::ensure_managed_account(fresh, "x", "100").error(), not_managed_x);
}

TEST_F(GuardTest, SpeaksTheInterfaceLanguage) {
    test_support::ScopedEnv chinese{"LC_ALL", "zh_CN.UTF-8"};
    settings_store::clear_cache();
    EXPECT_EQ(managed_account_guard::ensure_managed_account(workspace_, "dy", "1").error(),
              "抖音账号未纳入管理，请先在账号管理中管理该账号");
    EXPECT_EQ(instance_resolver::platform_display_name("WECHAT-CHANNELS"), "微信视频号");
    EXPECT_EQ(instance_resolver::platform_display_name("mastodon"), "社交平台");
}

TEST_F(GuardTest, LeavesRunningToolCallsAlone) {
    {
        SQLite::Database db(task_database::TaskDatabase::database_path(workspace_).string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA foreign_keys = OFF");
        db.exec("INSERT INTO ai_tool_calls (id, message_id, tool, action, status, start_time) "
                "VALUES ('t1', 'm', 'publish', 'post', 'running', 1)");
    }
    ASSERT_TRUE(managed_account_guard::ensure_managed_account(workspace_, "x", "100"));
    SQLite::Database db(task_database::TaskDatabase::database_path(workspace_).string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT status FROM ai_tool_calls WHERE id = 't1'").getString(), "running");
}

// A running bridge on free ports, scripted extension instances and the client under test.
class BridgeClientTest : public English {
protected:
    void SetUp() override {
        index::clear();
        instance_resolver::clear_cache_for_tests();
        local_bridge::config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        auto started = run(bridge::start_with_cfg(nullptr, cfg, home_.path() / "tasks"));
        ASSERT_TRUE(started) << started.error().text();
        ws_port_ = bridge::current()->ws_port();
    }
    void TearDown() override {
        instances_.clear();
        run(bridge::stop());
        index::clear();
        instance_resolver::set_clock_for_tests(nullptr);
        instance_resolver::clear_cache_for_tests();
    }
    ScriptedExtension& connect(const std::string& id, std::map<std::string, Reaction> answers) {
        InstanceScript script;
        script.instance_id = id;
        script.answers = std::move(answers);
        auto started = ScriptedExtension::start(runtime::Runtime::global().executor(), ws_port_, std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        instances_.push_back(std::move(*started));
        return *instances_.back();
    }
    // Waits until the bridge has seen `count` instances (a disconnect ends on the server a little later).
    bool wait_instances(std::size_t count) const {
        for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            if (auto listed = run(client_.get_instances()); listed && listed->size() == count)
                return true;
        return false;
    }
    static std::map<std::string, Reaction> golden(std::initializer_list<const char*> platforms) {
        std::map<std::string, Reaction> all;
        for (auto platform : platforms) {
            auto answers = test_support::golden_answers(test_support::golden_folder(platform));
            EXPECT_TRUE(answers) << answers.error();
            all.merge(*answers);
        }
        return all;
    }
    static Reaction reply(Json payload) {
        Reaction r;
        r.payload = std::move(payload);
        return r;
    }

    const VorizEvovidClient client_{1500};
    std::uint16_t ws_port_ = 0;
    std::vector<std::unique_ptr<ScriptedExtension>> instances_;
};

TEST(BridgeClientStoppedTest, FailsWhileNoBridgeRuns) {
    test_support::ScopedEnv lang{"LC_ALL", "en_US.UTF-8"};
    const VorizEvovidClient client(1000);
    const std::string text = "Unable to connect to VorizEvovid (the in-process instance is not running)";
    EXPECT_EQ(run(client.dispatch_in_process("request.query_x_tabs_status", Json::object(), std::nullopt, "x.status"))
                  .error(),
              text);
    EXPECT_EQ(run(client.get_instances()).error(), text);
}

TEST_F(BridgeClientTest, TypedOperationsSendTheirPayloadsAndReadTheirRecords) {
    auto& a = connect("a", golden({"x", "xhs", "ig", "dy", "tt", "sph", "fb"}));
    auto& b = connect("b", golden({"x", "tt", "fb"}));
    using Call = std::function<asio::awaitable<std::string>()>;
    auto ok = [](auto result) { return result ? std::string() : result.error(); };
    struct Case {
        const char* name;
        Call call;
        ScriptedExtension* instance;
        const char* type;
        Json payload;
    };
    const std::vector<Case> cases = {
        {"basic info", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_basic_info_with_instance("a")); },
         &a, "request.query_x_basic_info", Json::object()},
        {"user", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_user("bob_b", "a")); }, &a,
         "request.query_user_profile", {{"screenName", "bob_b"}}},
        {"search with everything",
         [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.search("tea", 20, "", "Latest", "a")); }, &a,
         "request.query_search_timeline", {{"query", "tea"}, {"count", "20"}, {"cursor", ""}, {"product", "Latest"}}},
        {"search with the query only",
         [&]() -> asio::awaitable<std::string> {
             co_return ok(co_await client_.search("tea", std::nullopt, std::nullopt, std::nullopt, "b"));
         },
         &b, "request.query_search_timeline", {{"query", "tea"}}},
        {"ig", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_ig_account_info("a")); }, &a,
         "command.ig_get_self_info", Json::object()},
        {"dy follow 0", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_dy_set_follow("u", 0, "a")); },
         &a, "command.dy_set_follow", {{"user_id", "u"}, {"follow_type", 0}}},
        {"tt follow without unique id",
         [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_tt_set_follow("s", "u", 1, "", "a")); }, &a,
         "command.tt_set_follow", {{"sec_user_id", "s"}, {"user_id", "u"}, {"follow_type", 1}}},
        {"tt profile", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_tt_user_profile("tea", "S", "a")); },
         &a, "command.query_tt_account_info", {{"uniqueId", "tea"}, {"secUid", "S"}}},
        {"tt search",
         [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_tt_search_users("k", 0, 10, "", "b")); }, &b,
         "command.query_tt_user_search", {{"keyword", "k"}, {"cursor", "0"}, {"count", "10"}}},
        {"fb unfollow", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_fb_set_follow("9", false, "a")); },
         &a, "command.fb_unfollow_user", {{"userId", "9"}}},
        {"fb own profile", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_fb_user_profile("", "a")); },
         &a, "command.query_fb_account_info", Json::object()},
        {"fb videos",
         [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_fb_user_videos("", 20, std::nullopt, "a")); },
         &a, "command.query_fb_user_videos", {{"count", "20"}}},
        {"fb search",
         [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_fb_search_users("k", "c", "", "b")); }, &b,
         "command.query_fb_user_search", {{"keyword", "k"}, {"cursor", "c"}}},
        {"fb post detail",
         [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_fb_post_detail("", std::nullopt, "a")); }, &a,
         "command.query_fb_post_detail", {{"nodeId", ""}}},
        {"fb comments",
         [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_fb_comment_list("f", "", "feed", "a")); }, &a,
         "command.query_fb_comment_list", {{"feedbackId", "f"}, {"feedLocation", "feed"}}},
        {"sph account", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_sph_account_info("a")); }, &a,
         "command.query_sph_account_info", Json::object()},
        {"sph videos", [&]() -> asio::awaitable<std::string> { co_return ok(co_await client_.get_sph_user_videos("image", 2, "a")); },
         &a, "command.query_sph_user_videos", {{"type", "image"}, {"page", 2}}},
        {"sph image", [&]() -> asio::awaitable<std::string> {
             Json body = {{"k", 1}};
             co_return ok(co_await client_.sph_publish_image(std::move(body), "a"));
         },
         &a, "command.sph_publish_image", {{"k", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = c.instance->requests(c.type).size();
        EXPECT_EQ(run(c.call()), "");
        auto sent = c.instance->requests(c.type);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back()["payload"].dump(), c.payload.dump());
    }

    // Actions are counted per instance bucket, and a failed read still counts.
    auto usage = local_bridge::startup::rate_limit_snapshot();
    ASSERT_TRUE(usage);
    auto used = [&](const char* action, const char* bucket) {
        for (const auto& row : *usage)
            if (row["action"] == action)
                for (const auto& account : row["accounts"])
                    if (account["accountId"] == bucket)
                        return account["current1h"].get<int>();
        return 0;
    };
    EXPECT_EQ(used("fb.unfollow", "a"), 1);
    EXPECT_EQ(used("tt.search_users", "b"), 1);
    EXPECT_EQ(used("x.search", "a"), 1);

    b.set_answer("command.query_fb_account_info", reply(nullptr));
    EXPECT_EQ(run(client_.get_fb_user_profile("1", "b")).error(), "Failed to parse the response: invalid type: null, "
                                                                  "expected struct FbUser");
}

TEST_F(BridgeClientTest, ListsOnlyTheExtensionsInstances) {
    EXPECT_EQ(run(client_.get_instances()).value(), std::vector<Json>{});
    connect("b", {});
    connect("a", {});
    test_support::FakeExtensionOptions other;
    other.client_name = "zavlo";
    other.instance_id = "z";
    auto foreign = test_support::FakeExtensionClient::connect(runtime::Runtime::global().executor(), ws_port_, other);
    ASSERT_TRUE(foreign);
    ASSERT_TRUE((*foreign)->hello());
    auto listed = run(client_.get_instances()).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["instanceId"], "a");
    EXPECT_EQ(listed[1]["instanceId"], "b");
    EXPECT_EQ(listed[0].begin().key(), "clientName");
}

TEST_F(BridgeClientTest, XiaohongshuAccountAsksTwiceInOrder) {
    auto answers = golden({"xhs"});
    Reaction broken;
    broken.kind = Reaction::Kind::Error;
    broken.code = "E";
    broken.message = "blocked";
    answers["command.xhs_get_user_info"] = broken;
    auto& a = connect("a", answers);
    auto user = run(client_.get_xhs_account_info("a"));
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->user_id, "5f00000000000000000000aa");
    EXPECT_FALSE(user->fans) << "the failed second reply counts as empty";
    EXPECT_EQ(user->ip_location, "浙江");
    auto second = a.requests("command.xhs_get_user_info");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["payload"], (Json{{"user_id", "5f00000000000000000000aa"}}));

    auto& b = connect("b", {{"command.query_xhs_account_info", reply({{"data", {{"user_id", 123}}}})}});
    EXPECT_EQ(run(client_.get_xhs_account_info("b")).error(), "Missing user_id");
    EXPECT_TRUE(b.requests("command.xhs_get_user_info").empty());
}

TEST_F(BridgeClientTest, DispatchFailuresKeepNothingBehind) {
    auto& a = connect("a", {{"command.late", [] {
                                 Reaction r;
                                 r.payload = Json{{"late", true}};
                                 r.delay = std::chrono::milliseconds(1800);
                                 return r;
                             }()},
                            {"command.plain", reply({{"fine", 1}})},
                            {"command.bare", [] {
                                 Reaction r;
                                 r.reply_type = "response.exec_action";
                                 r.payload = Json{{"ok", false}};
                                 return r;
                             }()}});
    EXPECT_EQ(run(client_.dispatch_in_process("command.late", Json::object(), "a", std::nullopt)).error(),
              "timeout after 1s");
    EXPECT_EQ(run(client_.dispatch_in_process("command.plain", Json::object(), "a", std::nullopt)).value(),
              (Json{{"fine", 1}}));
    EXPECT_EQ(run(client_.dispatch_in_process("command.bare", Json::object(), "", std::nullopt)).error(),
              "VorizEvovid returned a business error (success/ok=false)");
    EXPECT_EQ(run(client_.dispatch_in_process("command.plain", Json::object(), "zz", std::nullopt)).error(),
              "duduZivir instance zz not found");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(bridge::current()->ws_server->pending_count(), 0u) << "the late answer found nothing waiting";
    EXPECT_EQ(a.requests("command.late").size(), 1u);
}

TEST_F(BridgeClientTest, ResolverPicksTheInstanceServingTheAccount) {
    auto answers = golden({"x", "xhs", "ig", "sph"});
    connect("a", answers);
    auto& b = connect("b", answers);
    index::set("x", "777", "a", "duduZivir");
    auto resolve = [&](const char* platform, std::optional<std::string> account, std::optional<std::string> instance) {
        auto target = run(instance_resolver::resolve_target(client_, platform, std::move(account), std::move(instance)));
        return target ? target->instance_id + "|" + target->account_id.value_or("-") + "|" +
                            target->account_label.value_or("-")
                      : "error: " + target.error();
    };
    struct Case {
        const char* name;
        const char* platform;
        std::optional<std::string> account;
        std::optional<std::string> instance;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"upper case", "X", "777", std::nullopt, "error: Unsupported platform: X"},
        {"full name", "twitter", "777", std::nullopt, "error: Unsupported platform: twitter"},
        {"nothing given", "x", " ", "", "error: Missing account_id or instance_id"},
        {"index wins over a given instance", "x", "777", "b", "a|777|-"},
        {"offline", "x", "778", std::nullopt,
         "error: The X (Twitter) account is currently offline and inaccessible. Make sure the account is signed in "
         "in the browser extension."},
        {"unclosed screen name is a plain id", "x", "[screen_name:alice_ex", std::nullopt,
         "error: The X (Twitter) account is currently offline and inaccessible. Make sure the account is signed in "
         "in the browser extension."},
        {"douyin by instance", "dy", "d1", "a",
         "error: Douyin does not support looking up by instance_id; pass account_id (Douyin uid) instead"},
        {"facebook by instance", "fb", std::nullopt, "a",
         "error: Facebook does not support looking up by instance_id; pass account_id (Facebook user_id) instead"},
        {"instance and matching id", "x", "1500000001", "b", "b|1500000001|alice_ex"},
        {"instance and another id", "ig", "1", "b",
         "error: The Instagram account signed in on the web page does not match the bound account. Check the "
         "corresponding social platform in the browser."},
        {"instance alone", "sph", std::nullopt, "b", "b|v2_060000231003b20faec8c|茶事"},
        {"screen name on two instances", "x", "[screen_name:alice_ex]", std::nullopt,
         "error: The X (Twitter) account signed in on the web page does not match the bound account; multiple "
         "instances matched. Check the corresponding social platform in the browser."},
        {"screen name nowhere", "xhs", "[screen_name:nobody]", std::nullopt,
         "error: The Xiaohongshu account signed in on the web page does not match the bound account. Check the "
         "corresponding social platform in the browser."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve(c.platform, c.account, c.instance), c.want);
    }
    EXPECT_TRUE(run(instance_resolver::enrich_resolved_target(client_, "ig", "b")))
        << "a mismatch still cached what the instance reported";

    b.disconnect();
    ASSERT_TRUE(wait_instances(1));
    // One instance left: the screen name resolves from the instance's cached answer, then comes
    // from the cache itself.
    auto start = std::chrono::steady_clock::now();
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>(start);
    instance_resolver::set_clock_for_tests([clock] { return *clock; });
    EXPECT_EQ(resolve("x", "[screen_name:alice_ex]", std::nullopt), "a|1500000001|alice_ex");
    const auto asked = instances_[0]->requests("request.query_x_basic_info").size();
    *clock = start + std::chrono::milliseconds(299900);
    EXPECT_EQ(resolve("x", "[screen_name:alice_ex]", std::nullopt), "a|1500000001|alice_ex");
    EXPECT_EQ(instances_[0]->requests("request.query_x_basic_info").size(), asked) << "answered from the cache";
    *clock = start + std::chrono::seconds(300);
    EXPECT_FALSE(instance_resolver::lookup_cache({"x", "acct:alice_ex"})) << "300 s old is expired";

    instances_[0]->disconnect();
    ASSERT_TRUE(wait_instances(0));
    EXPECT_EQ(resolve("sph", "[screen_name:茶事]", std::nullopt),
              "error: No connected WeChat Channels browser extension page was detected. If the computer just woke "
              "from sleep, open the corresponding social platform page in the browser or refresh the extension.");
}

}  // namespace
}  // namespace rudevezivi::services::vorizevovid
