#pragma once

#include "agent_tools/tools.hpp"
#include "radaviz/tools/context.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/config.hpp"
#include "services/settings_store.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_extension.hpp"
#include "support/temp_home.hpp"
#include "task_database/task_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rudevezivi::agent_tools::testing_support {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

inline test_support::Reaction reply(util::Json payload) {
    test_support::Reaction r;
    r.payload = std::move(payload);
    return r;
}

// An English interface, a temporary home and workspace with its database, and (on demand) a
// running bridge with scripted extension instances.
class ToolTest : public testing::Test {
protected:
    ToolTest() {
        services::settings_store::clear_cache();
        services::vorizevovid::account_instance_index::clear();
        services::vorizevovid::instance_resolver::clear_cache_for_tests();
        workspace_ = fs::canonical(home_.make_workspace());
        fs::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        EXPECT_TRUE(db) << (db ? "" : db.error().message);
        context_.working_dir = workspace_;
        context_.session_id = "session-test";
    }
    ~ToolTest() override {
        instances_.clear();
        if (bridge_started_)
            run(services::local_bridge::bridge::stop());
        services::vorizevovid::account_instance_index::clear();
        services::vorizevovid::instance_resolver::clear_cache_for_tests();
        services::settings_store::clear_cache();
    }
    void start_bridge() {
        services::local_bridge::config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        auto started = run(services::local_bridge::bridge::start_with_cfg(nullptr, cfg, home_.path() / "tasks"));
        ASSERT_TRUE(started) << started.error().text();
        bridge_started_ = true;
    }
    test_support::ScriptedExtension& connect(std::string instance_id,
                                             std::map<std::string, test_support::Reaction> answers = {}) {
        test_support::InstanceScript script;
        script.instance_id = std::move(instance_id);
        script.answers = std::move(answers);
        script.rest_port = services::local_bridge::bridge::current()->rest_port();
        auto started = test_support::ScriptedExtension::start(runtime::Runtime::global().executor(),
                                                              services::local_bridge::bridge::current()->ws_port(),
                                                              std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        instances_.push_back(std::move(*started));
        return *instances_.back();
    }
    // Marks an account as managed in its platform table.
    void manage(const char* table, const char* key_column, const std::string& account_id) {
        SQLite::Database db(task_database::TaskDatabase::database_path(workspace_).string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(db, fmt::format("INSERT OR REPLACE INTO {} ({}, is_managed, created_at, updated_at) "
                                                 "VALUES (?1, 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
                                                 table, key_column));
        insert.bind(1, account_id);
        insert.exec();
    }
    radaviz::tools::ToolResult call(const std::string& tool_name, json input) {
        auto tool = app_tool(tool_name);
        EXPECT_TRUE(tool) << tool_name;
        return run(tool->execute(std::move(input), context_));
    }

    test_support::TempHome home_;
    test_support::ScopedEnv language_{"RUDEVEZIVI_LANGUAGE", "en-US"};
    fs::path workspace_;
    radaviz::tools::ToolContext context_;
    bool bridge_started_ = false;
    std::vector<std::unique_ptr<test_support::ScriptedExtension>> instances_;
};

}  // namespace rudevezivi::agent_tools::testing_support
