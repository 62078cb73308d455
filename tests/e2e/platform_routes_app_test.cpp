// The platform REST routes of the real application (headless shell) against a scripted
// extension instance: forwarding, pacing, the write guard, tab control and the input checks.
#include "child_process.hpp"
#include "support/scripted_extension.hpp"
#include "temp_home.hpp"

#include "net/http_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace rudevezivi {
namespace {

using test_support::ChildProcess;
using test_support::InstanceScript;
using test_support::Reaction;
using test_support::ScriptedExtension;
using util::Json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

Reaction reply(Json payload) {
    Reaction r;
    r.payload = std::move(payload);
    return r;
}

struct Answer {
    int status = 0;
    Json body;
    std::optional<std::string> retry_after;
};

class PlatformRoutesAppTest : public testing::Test {
protected:
    void SetUp() override {
        ws_port_ = free_port();
        rest_port_ = free_port();
        Json settings = Json::parse(R"({"version": 1,
          "ui": {"language": "en-US", "theme": "dark", "startup": "workspace-selector"},
          "ai": {"active_provider": "", "providers": []}})");
        settings["local_bridge"] = {{"endpoint", fmt::format("http://127.0.0.1:{}", rest_port_)},
                                    {"fern_crest_ws", {{"ip", "127.0.0.1"}, {"port", ws_port_}}},
                                    {"rest_api", {{"ip", "127.0.0.1"}, {"port", rest_port_}}},
                                    {"timeout_ms", 1500},
                                    {"sync_interval_ms", 60000}};
        fs::create_directories(home_.data_dir());
        ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "settings.json", settings.dump(2)));
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{RDZ_APP_BINARY, "--shell=headless"},
                                              std::vector<std::pair<std::string, std::string>>{
                                                  {"HOME", home_.path().string()},
                                                  {"RUDEVEZIVI_LANGUAGE", "en-US"},
                                                  {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"}});
        auto status = call("get_local_bridge_runtime_status");
        if (!status.contains("ok") || status["ok"]["state"] != "running")
            GTEST_SKIP() << "the bridge did not start (ports taken meanwhile?): " << status.dump();
        io_thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        extension_.reset();
        if (app_) {
            app_->close_stdin();
            app_->wait();
        }
        guard_.reset();
        io_.stop();
        if (io_thread_.joinable())
            io_thread_.join();
    }

    Json call(const std::string& cmd, Json args = Json::object()) {
        const int id = next_id_++;
        EXPECT_TRUE(app_->write_line(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
        while (auto line = app_->read_line()) {
            auto json = util::parse_json(*line);
            if (json && json->contains("id") && (*json)["id"] == id)
                return *json;
        }
        ADD_FAILURE() << "no answer to " << cmd << ": " << app_->stderr_text();
        return Json();
    }

    Answer rest(const std::string& method, const std::string& path, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        net::HttpClient http;
        net::HttpRequest request;
        request.method = method;
        request.url = fmt::format("http://127.0.0.1:{}{}", rest_port_, path);
        request.proxy = "";
        if (!body.empty())
            request.headers.set("Content-Type", "application/json");
        for (auto& [name, value] : headers)
            request.headers.set(name, value);
        request.body = std::move(body);
        auto response = http.send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        if (!response)
            return {};
        auto retry = response->headers.get("Retry-After");
        return {response->status, Json::parse(response->body, nullptr, false),
                retry ? std::optional<std::string>(std::string(*retry)) : std::nullopt};
    }

    test_support::TempHome home_;
    fs::path workspace_ = home_.path() / "workspace";
    std::uint16_t ws_port_ = 0;
    std::uint16_t rest_port_ = 0;
    std::unique_ptr<ChildProcess> app_;
    int next_id_ = 1;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::thread io_thread_;
    std::unique_ptr<ScriptedExtension> extension_;
};

TEST_F(PlatformRoutesAppTest, RoutesForwardPaceGuardAndCheckThroughTheApp) {
    InstanceScript script;
    script.instance_id = "inst-a";
    script.instance_name = "Chrome inst-a";
    script.rest_port = rest_port_;
    script.answers["command.dy_get_following_list"] = reply({{"users", Json::array({"u1"})}});
    script.answers["request.open_tab"] = reply({{"tabId", 5}});
    script.answers["command.dy_set_digg"] = reply({{"ok", true}});
    script.answers["command.dy_publish_image"] = reply({{"awemeId", "a1"}});
    auto started = ScriptedExtension::start(io_.get_executor(), ws_port_, script);
    ASSERT_TRUE(started) << (started ? "" : started.error());
    extension_ = std::move(*started);
    auto& a = *extension_;

    // A normalised read: defaults filled, reply payload returned as the body.
    auto read = rest("GET", "/api/v1/dy/following-list?sec_uid=s1&junk=1");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, (Json{{"users", Json::array({"u1"})}}));
    auto sent = a.requests("command.dy_get_following_list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["payload"], (Json{{"count", 20}, {"cursor", "0"}, {"sec_uid", "s1"}}));
    const std::string id = sent[0]["id"];
    EXPECT_TRUE(id.starts_with("http_dy_following_list_") && id.size() == 23 + 36) << id;

    // Paced per instance: the second call within 20 s is refused before reaching the extension.
    auto paced = rest("GET", "/api/v1/dy/following-list?sec_uid=s1");
    EXPECT_EQ(paced.status, 429);
    EXPECT_EQ(paced.body["code"], "LOCAL_RATE_LIMITED");
    EXPECT_TRUE(paced.retry_after.has_value());
    EXPECT_EQ(a.requests("command.dy_get_following_list").size(), 1u);

    // Tab control: site paths only (a refusal is not counted); a web page is turned away.
    EXPECT_EQ(rest("POST", "/duduzivir/open-tab", R"({"path":"https://evil.example/"})").status, 422);
    EXPECT_EQ(rest("POST", "/duduzivir/open-tab", R"({"path":"/home"})").body, (Json{{"tabId", 5}}));
    EXPECT_EQ(rest("POST", "/duduzivir/navigate-tab", R"({"path":"/x"})", {{"Origin", "https://evil.example"}}).status,
              403);
    EXPECT_EQ(a.requests("request.open_tab").size(), 1u);

    // Writes pass the guard only for a managed account of an open workspace.
    EXPECT_EQ(rest("POST", "/api/v1/dy/digg", R"({"awemeId":"1"})").body["code"], "WORKSPACE_NOT_OPEN");
    fs::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    a.set_accounts(Json::array({Json{{"platform", "douyin"},
                                     {"status", "logged_in"},
                                     {"lastCheckedAt", 0},
                                     {"account", {{"userId", "dy-1"}}}}}));
    ASSERT_TRUE(a.ping_now());
    EXPECT_EQ(rest("POST", "/api/v1/dy/digg", R"({"awemeId":"1"})").body["code"], "ACCOUNT_NOT_MANAGED");
    {
        SQLite::Database db((workspace_ / ".rudevezivi" / "rudevezivi.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(db, "INSERT OR REPLACE INTO douyin_accounts (douyin_user_id, is_managed) VALUES ('dy-1', 1)");
        insert.exec();
    }
    auto digg = rest("POST", "/api/v1/dy/digg", R"({"awemeId":"1"})");
    EXPECT_EQ(digg.status, 200);
    EXPECT_EQ(digg.body, (Json{{"ok", true}}));

    // Publishing checks the media before anything is sent.
    auto mixed = rest("POST", "/api/v1/dy/publish-image",
                      R"({"images":[{"data":"aGVsbG8=","mime_type":"image/png"}],)"
                      R"("video":{"data":"aGVsbG8=","mime_type":"video/mp4"}})");
    EXPECT_EQ(mixed.status, 400);
    EXPECT_EQ(mixed.body["code"], "PUBLISH_MEDIA_INVALID");
    EXPECT_EQ(mixed.body["error"],
              "Douyin cannot mix photos and video. Split it into a photo post (gallery) or a video post.");
    auto published = rest("POST", "/api/v1/dy/publish-image",
                          R"({"title":"t","images":[{"data":"aGVsbG8=","mime_type":"image/png"}]})");
    EXPECT_EQ(published.status, 200);
    EXPECT_EQ(published.body, (Json{{"awemeId", "a1"}}));
    EXPECT_EQ(a.requests("command.dy_publish_image").size(), 1u);
}

}  // namespace
}  // namespace rudevezivi
