#include "commands/logging_commands.hpp"
#include "commands/preferences_commands.hpp"
#include "commands/prompt_templates_commands.hpp"
#include "commands/token_usage_commands.hpp"
#include "services/hosted_service.hpp"
#include "services_fixture.hpp"
#include "support/fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gmock/gmock.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using services::testing::ServicesTest;
using util::Json;

class SettingsCommandsTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        register_preferences_commands(registry_);
        register_token_usage_commands(registry_);
        register_logging_commands(registry_);
        register_prompt_templates_commands(registry_);
        set_preferences_hooks({});
        set_token_usage_backend({});
    }
    void TearDown() override {
        set_preferences_hooks({});
        set_token_usage_backend({});
        ServicesTest::TearDown();
    }

    util::Result<Json> call(const std::string& name, Json args = Json::object()) {
        const CommandEntry* entry = registry_.find(name);
        if (entry == nullptr)
            return util::fail("no such command " + name);
        CommandArgs command_args(name, &args);
        if (entry->sync)
            return entry->sync(command_args);
        // Blocking work resumes the handler on `io` later, so keep it running until the end.
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::optional<util::Result<Json>> result;
        asio::co_spawn(io, entry->async(command_args), [&](std::exception_ptr error, util::Result<Json> value) {
            result = error ? util::Result<Json>(util::fail("handler threw")) : std::move(value);
            work.reset();
        });
        io.run();
        return std::move(*result);
    }

    CommandRegistry registry_;
};

// A listening socket on 127.0.0.1 holding a port for the life of the object.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST_F(SettingsCommandsTest, RegistersTheSettingsCommandsWithTheirModes) {
    const std::vector<std::string> sync = {"prompt_templates_manifest_exists", "read_local_prompt_template",
                                           "read_local_prompt_templates"};
    const std::vector<std::string> async = {
        "get_local_bridge_config", "get_local_bridge_runtime_status", "get_preferences", "get_rate_limit_status",
        "get_token_usage_stats", "get_x_api_credentials_config", "get_x_oauth_config", "report_frontend_log",
        "reset_token_usage_stats", "restart_local_bridge", "save_preferences", "sync_prompt_templates",
        "update_local_bridge_config", "update_x_api_credentials_config", "update_x_oauth_config",
        "stop_local_bridge"};
    for (const auto& name : sync) {
        SCOPED_TRACE(name);
        ASSERT_NE(registry_.find(name), nullptr);
        EXPECT_TRUE(registry_.find(name)->sync);
    }
    for (const auto& name : async) {
        SCOPED_TRACE(name);
        ASSERT_NE(registry_.find(name), nullptr);
        EXPECT_TRUE(registry_.find(name)->async);
    }
    EXPECT_EQ(registry_.size(), sync.size() + async.size());
}

TEST_F(SettingsCommandsTest, SavePreferencesRefreshesTheTrayOnlyOnALanguageChange) {
    int refreshes = 0;
    set_preferences_hooks({.refresh_tray_menu = [&] { ++refreshes; }});
    auto missing = call("save_preferences", {{"preferences", {{"theme", "dark"}, {"startup", "x"}}}});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("invalid args `preferences` for command `save_preferences`: "));
    EXPECT_FALSE(std::filesystem::exists(settings_path()));

    const std::pair<const char*, int> cases[] = {{"en-US", 0}, {"en-us", 1}, {"en-us", 1}, {"zh-CN", 2}};
    for (const auto& [language, expected] : cases) {
        SCOPED_TRACE(language);
        auto saved = call("save_preferences",
                          {{"preferences", {{"language", language}, {"theme", "light"}, {"startup", "workspace-selector"}}}});
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, nullptr);
        EXPECT_EQ(refreshes, expected);
    }
    auto read = call("get_preferences");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dump(), R"({"language":"zh-CN","theme":"light","startup":"workspace-selector","show_hidden_files":false,)"
                            R"("close_window_behavior":"ask","show_guide_assistant":true})");
}

TEST_F(SettingsCommandsTest, BridgeUpdateRefusesTakenPortsAndRestartsWhenNeeded) {
    HeldPort held;
    std::string state = "running";
    int restarts = 0;
    set_preferences_hooks({.restart_bridge = [&]() -> asio::awaitable<util::Result<void>> {
                               ++restarts;
                               co_return util::Result<void>{};
                           },
                           .runtime_status = [&] { return Json{{"state", state}}; }});
    auto config = call("get_local_bridge_config");
    ASSERT_TRUE(config) << config.error();

    Json taken = *config;
    taken["fern_crest_ws"]["port"] = held.port();
    auto refused = call("update_local_bridge_config", {{"config", taken}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("port_conflict:Duduzivir WebSocket（127.0.0.1:{}）", held.port()));
    EXPECT_FALSE(std::filesystem::exists(settings_path()));

    // Only the time-outs change while the bridge runs: saved, no restart.
    Json slower = *config;
    slower["timeout_ms"] = 0;
    slower.erase("publish_timeout_ms");
    auto slowed = call("update_local_bridge_config", {{"config", slower}});
    ASSERT_TRUE(slowed) << slowed.error();
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(settings_json()["local_bridge"]["timeout_ms"], 30000);
    EXPECT_EQ(settings_json()["local_bridge"]["publish_timeout_ms"], 300000);

    // Unchanged while stopped: restart.
    state = "stopped";
    ASSERT_TRUE(call("update_local_bridge_config", {{"config", *config}}));
    EXPECT_EQ(restarts, 1);

    auto invalid = call("update_local_bridge_config", {{"config", {{"endpoint", "x"}}}});
    ASSERT_FALSE(invalid);
    EXPECT_THAT(invalid.error(), StartsWith("invalid args `config` for command `update_local_bridge_config`: "));
}

TEST_F(SettingsCommandsTest, BridgeCommandsWithoutARunningBridge) {
    EXPECT_EQ(*call("get_local_bridge_runtime_status"), Json({{"state", "stopped"}}));
    EXPECT_EQ(*call("stop_local_bridge"), nullptr);
    EXPECT_EQ(call("get_rate_limit_status").error(), "VorizEvovid is not running");
    EXPECT_THAT(call("restart_local_bridge").error(), HasSubstr("not available yet"));
}

TEST_F(SettingsCommandsTest, XOAuthUpdateRefreshesTheOpenWorkspaceTimer) {
    std::optional<XOAuthSyncTimer> refreshed;
    set_preferences_hooks({.refresh_x_oauth_timer =
                               [&](auto build) -> asio::awaitable<util::Result<bool>> {
                                   auto timer = build("/work/space");
                                   if (!timer)
                                       co_return util::fail(timer.error());
                                   refreshed = *timer;
                                   co_return true;
                               }});
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1800}, {500, 1}, {90500, 90}};
    for (const auto& [interval, seconds] : cases) {
        SCOPED_TRACE(interval);
        ASSERT_TRUE(call("update_x_oauth_config", {{"config", {{"sync_interval_ms", interval}}}}));
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->interval_seconds, seconds);
        EXPECT_EQ(refreshed->id, "system-x-oauth-sync");
    }
    EXPECT_EQ(*call("get_x_oauth_config"), Json({{"sync_interval_ms", 90500}}));
    EXPECT_FALSE(call("update_x_oauth_config", {{"config", Json::object()}}));
}

TEST_F(SettingsCommandsTest, XApiCredentialsRoundTripThroughTheCommands) {
    ASSERT_TRUE(call("update_x_api_credentials_config", {{"config", {{"client_id", " id "}, {"client_secret", " s "}}}}));
    // The secret comes back masked; sent back masked it keeps the stored secret.
    EXPECT_EQ(call("get_x_api_credentials_config")->dump(),
              R"({"client_id":"id","client_secret":"••••••••"})");
    ASSERT_TRUE(call("update_x_api_credentials_config", {{"config", *call("get_x_api_credentials_config")}}));
    EXPECT_EQ(services::settings_store::get_x_api_credentials_config()->client_secret, "s");
    auto missing = call("update_x_api_credentials_config", {{"config", {{"client_id", "id"}}}});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("client_secret"));
}

TEST_F(SettingsCommandsTest, TokenUsageNeedsAnOpenWorkspace) {
    EXPECT_THAT(call("get_token_usage_stats").error(), HasSubstr("not available yet"));
    std::vector<std::optional<std::string>> asked;
    bool open = false;
    set_token_usage_backend(
        {.stats = [&](std::optional<std::string> type) -> asio::awaitable<std::optional<util::Result<Json>>> {
             asked.push_back(type);
             if (!open)
                 co_return std::nullopt;
             co_return util::Result<Json>(Json{{"byType", Json::array()}});
         },
         .reset = [&](std::optional<std::string> type) -> asio::awaitable<std::optional<util::Result<std::uint64_t>>> {
             asked.push_back(type);
             co_return util::Result<std::uint64_t>(3);
         }});
    EXPECT_EQ(call("get_token_usage_stats").error(), "The database is not initialized. Please select a workspace first.");
    open = true;
    ASSERT_TRUE(call("get_token_usage_stats", {{"sessionType", ""}}));
    ASSERT_TRUE(call("get_token_usage_stats", {{"sessionType", nullptr}}));
    EXPECT_EQ(*call("reset_token_usage_stats", {{"sessionType", " chat "}}), 3);
    EXPECT_THAT(asked, ::testing::ElementsAre(std::nullopt, std::nullopt, std::nullopt, " chat "));
    EXPECT_THAT(call("get_token_usage_stats", {{"sessionType", 5}}).error(), StartsWith("invalid args `sessionType`"));
}

TEST_F(SettingsCommandsTest, ReportFrontendLogChecksItsPayload) {
    const std::pair<Json, const char*> cases[] = {
        {{{"level", "info"}, {"source", "ui"}, {"message", "m"}}, "Unsupported frontend log level: info"},
        {{{"level", "warn"}, {"source", " "}, {"message", "m"}}, "Frontend log source cannot be empty"},
        {{{"level", "warn"}, {"source", "ui"}, {"message", ""}}, "Frontend log message cannot be empty"},
    };
    for (const auto& [payload, error] : cases) {
        SCOPED_TRACE(payload.dump());
        auto result = call("report_frontend_log", {{"payload", payload}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
    EXPECT_THAT(call("report_frontend_log", {{"payload", {{"level", "warn"}}}}).error(),
                StartsWith("invalid args `payload` for command `report_frontend_log`: "));
    EXPECT_EQ(*call("report_frontend_log", {{"payload", {{"level", " Warning "}, {"source", "ui"}, {"message", "m"}}}}),
              nullptr);
}

TEST_F(SettingsCommandsTest, PromptTemplateCommandsReadTheLocalLibrary) {
    EXPECT_EQ(*call("prompt_templates_manifest_exists"), false);
    EXPECT_EQ(*call("read_local_prompt_templates"), Json::array());
    EXPECT_EQ(call("read_local_prompt_template", {{"id", "a"}}).error(), "Template not found: a");
    EXPECT_THAT(call("read_local_prompt_template").error(), HasSubstr("missing required key id"));
}

TEST_F(SettingsCommandsTest, SyncCommandAndPeriodicTaskUseTheHostedService) {
    test_support::FakeHttpServer server;
    server.respond_json("GET", "/v1/prompt-templates/manifest", 200, {{"plazaVersion", 3}, {"items", Json::array()}});
    services::hosted_service::set_service_base_url(server.base_url() + "/");
    auto synced = call("sync_prompt_templates");
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(*synced, Json({{"plazaVersion", 3}, {"fetched", 0}, {"removed", 0}, {"total", 0}}));

    server.clear_requests();
    ASSERT_TRUE(start_prompt_template_sync_task(std::chrono::seconds(0), std::chrono::hours(24)));
    auto request = server.wait_for_requests(1, std::chrono::seconds(10));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/v1/prompt-templates/manifest");
    // Let that run finish before the home folder goes away: a run writes the manifest last, and
    // the two runs take turns, so a second command run waits for it.
    EXPECT_TRUE(call("sync_prompt_templates"));
    services::hosted_service::set_service_base_url(std::nullopt);
}

}  // namespace
}  // namespace rudevezivi::commands
