#pragma once

// The real application (headless shell) with its own home and free bridge ports, and scripted
// extension instances served on an I/O thread of the test.
#include "child_process.hpp"
#include "support/scripted_extension.hpp"
#include "temp_home.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rudevezivi::test_support {

// A loopback port free at the time of asking.
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

inline Reaction reply(util::Json payload) {
    Reaction r;
    r.payload = std::move(payload);
    return r;
}

class BridgeAppTest : public testing::Test {
protected:
    void SetUp() override {
        ws_port_ = free_port();
        rest_port_ = free_port();
        util::Json settings = util::Json::parse(R"({"version": 1,
          "ui": {"language": "en-US", "theme": "dark", "startup": "workspace-selector"},
          "ai": {"active_provider": "", "providers": []}})");
        settings["local_bridge"] = {{"endpoint", fmt::format("http://127.0.0.1:{}", rest_port_)},
                                    {"fern_crest_ws", {{"ip", "127.0.0.1"}, {"port", ws_port_}}},
                                    {"rest_api", {{"ip", "127.0.0.1"}, {"port", rest_port_}}},
                                    {"timeout_ms", 1500},
                                    {"sync_interval_ms", 60000}};
        adjust_bridge_settings(settings["local_bridge"]);
        std::filesystem::create_directories(home_.data_dir());
        ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "settings.json", settings.dump(2)));
        before_start();
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{RDZ_APP_BINARY, "--shell=headless"},
                                              std::vector<std::pair<std::string, std::string>>{
                                                  {"HOME", home_.path().string()},
                                                  {"RUDEVEZIVI_LANGUAGE", "en-US"},
                                                  {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"}});
        auto status = call("get_local_bridge_runtime_status");
        if (!status.contains("ok") || status["ok"]["state"] != expected_bridge_state())
            GTEST_SKIP() << "the bridge did not start as planned (ports taken meanwhile?): " << status.dump();
        io_thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        instances_.clear();
        if (app_) {
            app_->close_stdin();
            app_->wait();
        }
        guard_.reset();
        io_.stop();
        if (io_thread_.joinable())
            io_thread_.join();
    }

    // Further "local_bridge" settings of a test.
    virtual void adjust_bridge_settings(util::Json&) {}
    // Runs after the settings are written, before the application starts.
    virtual void before_start() {}
    virtual const char* expected_bridge_state() const { return "running"; }

    // One command's answer: {"ok": …} or {"err": "…"}; the events printed meanwhile are kept.
    util::Json call(const std::string& cmd, util::Json args = util::Json::object()) {
        const int id = next_id_++;
        EXPECT_TRUE(app_->write_line(util::Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
        while (auto line = app_->read_line()) {
            auto json = util::parse_json(*line);
            if (!json)
                continue;
            if (json->contains("event"))
                events_.push_back(*json);
            else if (json->contains("id") && (*json)["id"] == id)
                return *json;
        }
        ADD_FAILURE() << "no answer to " << cmd << ": " << app_->stderr_text();
        return util::Json();
    }

    // Starts a scripted extension instance on the bridge; it lives until the test ends.
    ScriptedExtension& connect(std::string instance_id, std::map<std::string, Reaction> answers = {},
                               std::map<std::string, TaskScript> tasks = {}) {
        InstanceScript script;
        script.tasks = std::move(tasks);
        script.instance_id = std::move(instance_id);
        script.instance_name = "Chrome " + script.instance_id;
        script.answers = std::move(answers);
        script.rest_port = rest_port_;
        auto started = ScriptedExtension::start(io_.get_executor(), ws_port_, std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        instances_.push_back(std::move(*started));
        return *instances_.back();
    }

    TempHome home_;
    std::filesystem::path workspace_ = home_.path() / "workspace";
    std::uint16_t ws_port_ = 0;
    std::uint16_t rest_port_ = 0;
    std::unique_ptr<ChildProcess> app_;
    int next_id_ = 1;
    std::vector<util::Json> events_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(io_);
    std::thread io_thread_;
    std::vector<std::unique_ptr<ScriptedExtension>> instances_;
};

}  // namespace rudevezivi::test_support
