#pragma once

#include "runtime/runtime.hpp"
#include "services/settings_store.hpp"
#include "support/temp_home.hpp"
#include "workspace/file_operations.hpp"
#include "workspace/task_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace rudevezivi::workspace::testing {

namespace fs = std::filesystem;

// A temporary HOME with one workspace folder recorded as the current workspace of window "main".
// Texts come in English.
class WorkspaceTest : public ::testing::Test {
protected:
    WorkspaceTest() {
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        services::settings_store::clear_cache();
        workspace_ = home_.make_workspace("ws");
        windows_.set_current_workspace("main", workspace_.string());
    }
    ~WorkspaceTest() override { services::settings_store::clear_cache(); }

    WindowScope scope() const { return WindowScope{windows_, "main"}; }
    std::string at(const fs::path& relative) const { return (workspace_ / relative).string(); }
    static void write(const fs::path& file, std::string_view content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    test_support::TempHome home_;
    fs::path workspace_;
    RuntimeWorkspaceState windows_;
};

// Runs a coroutine on the process run time and waits for it (deadline: a hang fails the test).
template <class T>
T run(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(runtime::global().make_strand(), std::move(work), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish before the deadline";
        std::abort();
    }
    return future.get();
}

}  // namespace rudevezivi::workspace::testing
