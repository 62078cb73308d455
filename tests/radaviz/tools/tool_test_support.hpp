#pragma once

#include "radaviz/core/permission_handler.hpp"
#include "radaviz/tools/context.hpp"
#include "runtime/runtime.hpp"
#include "temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace radaviz::tools::testing {

namespace fs = std::filesystem;
using core::PermissionDecision;
using core::PermissionRequest;

// Runs a coroutine on the process run time and waits for its value (a hang fails the test).
template <class T>
T run(boost::asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(), std::move(work),
                                        boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish in time";
        std::abort();
    }
    return future.get();
}

inline ToolResult call(const Tool& tool, nlohmann::json input, const ToolContext& context) {
    return run(tool.execute(std::move(input), context));
}

// Answers every request with a scripted decision and remembers what it was asked.
class ScriptedHandler final : public core::PermissionHandler {
public:
    explicit ScriptedHandler(std::function<PermissionDecision(const PermissionRequest&)> answer)
        : answer_(std::move(answer)) {}
    PermissionDecision check_permission(const PermissionRequest& request) override { return request_permission(request); }
    PermissionDecision request_permission(const PermissionRequest& request) override {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        return answer_(request);
    }
    std::vector<PermissionRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::function<PermissionDecision(const PermissionRequest&)> answer_;
    std::mutex mutex_;
    std::vector<PermissionRequest> seen_;
};

inline std::shared_ptr<ScriptedHandler> always(PermissionDecision decision) {
    return std::make_shared<ScriptedHandler>([decision](const PermissionRequest&) { return decision; });
}

inline ToolContext make_context(const fs::path& working_dir, std::shared_ptr<core::PermissionHandler> handler) {
    ToolContext context;
    context.working_dir = working_dir;
    context.permission_handler = std::move(handler);
    context.session_id = "s1";
    return context;
}

inline void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A temporary home with its own engine home, and a workspace folder inside it.
struct Sandbox {
    rudevezivi::test_support::TempHome home;
    rudevezivi::test_support::ScopedEnv env;
    fs::path engine_home;
    fs::path workspace;
    Sandbox() {
        engine_home = home.path() / ".radaviz";
        fs::create_directories(engine_home);
        env.set("RADAVIZ_HOME", engine_home.string()).unset("RADAVIZ_MCP_TOKENS_DIR");
        workspace = fs::canonical(home.make_workspace());
    }
};

}  // namespace radaviz::tools::testing
