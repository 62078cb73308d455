#include "radaviz/core/hook_runner.hpp"

#include "runtime/runtime.hpp"
#include "temp_home.hpp"

#include <boost/asio/post.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

namespace radaviz::core::hooks {
namespace {

namespace fs = std::filesystem;
using config::HookEvent;

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Polls `done` until it holds or five seconds pass.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

bool process_gone(pid_t pid) {
    const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
    std::ifstream in(stat);
    if (!in)
        return true;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

// Values of the plugin variables in the application's own environment, removed afterwards.
struct ScopedPluginVariables {
    ScopedPluginVariables() {
        ::setenv("RUREVO_PLUGIN_NAME", "stale", 1);
        ::setenv("RUREVO_PLUGIN_ROOT", "/stale", 1);
    }
    ~ScopedPluginVariables() {
        ::unsetenv("RUREVO_PLUGIN_NAME");
        ::unsetenv("RUREVO_PLUGIN_ROOT");
    }
};

class HookRunnerTest : public testing::Test {
protected:
    HookPayload pre_tool_use(std::string tool = "Bash") const {
        return HookPayload{"sess", dir_.path(), HookEvent::PreToolUse,
                           payload::PreToolUse{std::move(tool), {{"command", "rm -rf build"}}}};
    }
    HookVerdict run(const std::string& command, std::optional<std::uint64_t> timeout = std::nullopt,
                    HookEvent event = HookEvent::PreToolUse, const std::string& payload = "{}") const {
        return run_command(config::HookCommand{config::HookType::Command, command, timeout, std::nullopt}, payload,
                           event, dir_.path());
    }
    static HookMap map_of(HookEvent event, std::vector<config::HookMatcher> groups) {
        HookMap map;
        map.emplace(event, std::move(groups));
        return map;
    }
    static config::HookCommand command(std::string text) {
        return config::HookCommand{config::HookType::Command, std::move(text), std::nullopt, std::nullopt};
    }

    rudevezivi::test_support::TempDir dir_;
};

TEST_F(HookRunnerTest, ChildrenAllowBlockRewriteAndFail) {
    struct Case {
        const char* name;
        std::string command;
        HookVerdict want;
    };
    const Case cases[] = {
        {"Allow", R"(printf '{"decision":"allow","reason":"ok"}')", {"ok", std::nullopt, std::nullopt, HookDecision::Allow}},
        {"BlockWithStderr", "printf '  no\\n' >&2; exit 2", {"no", std::nullopt, std::nullopt, HookDecision::Deny}},
        {"BlockWithoutStderr", "printf '   ' >&2; exit 2",
         {"blocked by hook `printf '   ' >&2; exit 2`", std::nullopt, std::nullopt, HookDecision::Deny}},
        {"BlockIgnoresStdout", R"(printf '{"decision":"allow"}'; exit 2)",
         {R"(blocked by hook `printf '{"decision":"allow"}'; exit 2`)", std::nullopt, std::nullopt, HookDecision::Deny}},
        {"Rewrite", R"(cat >/dev/null; printf '{"hookSpecificOutput":{"updatedInput":{"command":"ls"}}}')",
         {std::nullopt, std::nullopt, nlohmann::json{{"command", "ls"}}, std::nullopt}},
        {"Garbage", "printf '{not json at all'", {}},
        {"BinaryGarbage", "printf '\\377\\376{'", {}},
        {"FailsNonBlocking", R"(printf '{"decision":"deny"}'; exit 1)", {}},
        {"KilledBySignal", R"(printf '{"decision":"deny"}'; kill -9 $$)", {}},
        {"ExitsWithoutReadingStdin", R"(printf '{"decision":"ask"}')", {std::nullopt, std::nullopt, std::nullopt, HookDecision::Ask}},
    };
    const std::string big_payload = "{\"x\":\"" + std::string(4 * 1024 * 1024, 'p') + "\"}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.command, std::nullopt, HookEvent::PreToolUse, big_payload), c.want);
    }
}

TEST_F(HookRunnerTest, HookReadsPayloadInItsDirectoryWithProjectVariable) {
    const auto payload = pre_tool_use();
    const std::string json = payload.to_json_text().value();
    const auto verdict = run("cat > stdin.txt; pwd > cwd.txt; printf '%s' \"$RUREVO_PROJECT_DIR\" > env.txt", 5,
                             HookEvent::PreToolUse, json);
    EXPECT_EQ(verdict, HookVerdict{});
    EXPECT_EQ(slurp(dir_.path() / "stdin.txt"), json);
    EXPECT_EQ(fs::canonical(fs::path(slurp(dir_.path() / "cwd.txt").substr(0, slurp(dir_.path() / "cwd.txt").size() - 1))),
              fs::canonical(dir_.path()));
    EXPECT_EQ(slurp(dir_.path() / "env.txt"), dir_.path().string());
}

TEST_F(HookRunnerTest, TimeOutKillsTheWholeProcessGroup) {
    // The background child keeps standard output open, so only the deadline ends the hook.
    const auto verdict = run(R"(sleep 30 & echo $! > bg.pid; printf '{"decision":"deny"}'; wait)", 1);
    EXPECT_EQ(verdict, HookVerdict{});
    const pid_t background = std::stoi(slurp(dir_.path() / "bg.pid"));
    EXPECT_TRUE(eventually([&] { return process_gone(background); })) << "background child " << background
                                                                      << " survived the time-out";
}

TEST_F(HookRunnerTest, HugeTimeOutMeansNoDeadline) {
    const auto verdict = run(R"(printf '{"decision":"ask"}')", std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(verdict.decision, HookDecision::Ask);
}

TEST_F(HookRunnerTest, OutputBeyondTheCapIsDrainedAndCut) {
    const auto verdict = run("head -c 3145728 /dev/zero | tr '\\0' 'a'", 10, HookEvent::UserPromptSubmit);
    ASSERT_TRUE(verdict.additional_context.has_value());
    EXPECT_EQ(verdict.additional_context->size(), hook_output_cap);
}

TEST_F(HookRunnerTest, SpawnFailureContributesNothing) {
    const auto verdict = run_command(command("printf '{\"decision\":\"deny\"}'"), "{}", HookEvent::PreToolUse,
                                     dir_.path() / "missing");
    EXPECT_EQ(verdict, HookVerdict{});
}

TEST_F(HookRunnerTest, MatchersSelectGroups) {
    struct Case {
        std::optional<std::string> matcher;
        std::optional<std::string> subject;
        bool want;
    };
    const Case cases[] = {
        {"Edit|Write", "Edit", true},      {"Edit|Write", "Write", true},   {"Edit|Write", "MultiEdit", false},
        {"Edit | Write", "Edit", false},   {"Edit | Write", "Write", false}, {"Bash", "Bash", true},
        {"Bash", "BashX", false},          {"Bash*", "xBasy", true},         {"*Bash", "MyBash", true},
        {"*Bash", "Bashful", false},       {"mcp__.*", "mcp__srv__x", true}, {"Edit.*", "MultiEdit", true},
        {"   ", "anything", true},         {"*", "anything", true},          {std::nullopt, "x", true},
        {"[", "[", false},                 {"Bash", std::nullopt, true},     {"[", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.matcher.value_or("<none>") + " vs " + c.subject.value_or("<none>"));
        EXPECT_EQ(matcher_matches(c.matcher, c.subject), c.want);
    }
}

TEST_F(HookRunnerTest, RunsMatchingGroupsInOrderAndFoldsEveryVerdict) {
    const HookMap map = map_of(
        HookEvent::PreToolUse,
        {config::HookMatcher{"Bash", {command(R"(echo a >> order; printf '{"decision":"deny","reason":"first"}')"),
                                      command(R"(echo b >> order; printf '{"decision":"allow","reason":"x"}')")}},
         config::HookMatcher{"Read", {command("echo never >> order")}},
         config::HookMatcher{std::nullopt, {command(R"(echo c >> order; printf '{"decision":"deny","reason":"third"}')")}}});
    EXPECT_TRUE(has_hooks(map, HookEvent::PreToolUse));
    EXPECT_FALSE(has_hooks(map, HookEvent::Stop));
    const auto result = run_hooks_blocking(map, pre_tool_use());
    EXPECT_EQ(slurp(dir_.path() / "order"), "a\nb\nc\n");
    EXPECT_EQ(result.decision, HookDecision::Deny);
    EXPECT_EQ(result.reason, "first\nthird");

    EXPECT_EQ(run_hooks_blocking(map, pre_tool_use("Grep")).decision, HookDecision::Deny);  // only the catch-all
    EXPECT_EQ(run_hooks_blocking(HookMap{}, pre_tool_use()), HookResult{});
}

TEST_F(HookRunnerTest, AwaitableRunAndBackgroundNotification) {
    const HookMap map = map_of(HookEvent::PreToolUse,
                               {config::HookMatcher{std::nullopt, {command(R"(printf '{"decision":"ask"}')")}}});
    const auto payload = pre_tool_use();
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, run_hooks(map, payload), boost::asio::use_future);
    io.run();
    EXPECT_EQ(future.get().decision, HookDecision::Ask);

    const HookMap notifications =
        map_of(HookEvent::Notification,
               {config::HookMatcher{"ignored matcher", {command("cat > notified.json")}}});
    const fs::path file = dir_.path() / "notified.json";
    // Outside the run time nothing starts.
    notify(notifications, "sess", dir_.path(), "ignored");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(file));

    auto& runtime = rudevezivi::runtime::Runtime::global();
    std::promise<void> returned;
    boost::asio::post(runtime.executor(), [&] {
        notify(notifications, "sess", dir_.path(), "Radaviz needs your permission to use Bash");
        returned.set_value();
    });
    returned.get_future().get();
    ASSERT_TRUE(eventually([&] { return slurp(file).ends_with("}"); }));
    EXPECT_EQ(slurp(file), "{\"session_id\":\"sess\",\"cwd\":\"" + dir_.path().string() +
                               "\",\"hook_event_name\":\"Notification\",\"message\":\"Radaviz needs your permission to "
                               "use Bash\"}");
}

// Many sessions' hooks hang at once on a single-threaded executor; a quick hook of another
// session still finishes long before the hanging ones time out.
TEST_F(HookRunnerTest, HangingHooksDoNotStallOtherSessions) {
    const HookMap hanging = map_of(HookEvent::PreToolUse, {config::HookMatcher{std::nullopt, {
        config::HookCommand{config::HookType::Command, "sleep 30", 20, std::nullopt}}}});
    const HookMap quick = map_of(HookEvent::PreToolUse,
                                 {config::HookMatcher{std::nullopt, {command(R"(printf '{"decision":"block"}')")}}});
    const auto payload = pre_tool_use();
    boost::asio::io_context io;  // one thread for every session
    std::vector<std::future<HookResult>> stuck;
    for (int i = 0; i < 8; ++i)
        stuck.push_back(boost::asio::co_spawn(io, run_hooks(hanging, payload), boost::asio::use_future));
    auto answered = boost::asio::co_spawn(io, run_hooks(quick, payload), boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    const bool quick_done = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    io.stop();  // abandons the hanging runs: their processes are killed as they are let go
    runner.join();
    ASSERT_TRUE(quick_done);
    EXPECT_EQ(answered.get().decision, HookDecision::Deny);
    for (auto& run : stuck)
        EXPECT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(HookRunnerTest, PluginHooksGetTheirPluginVariables) {
    ScopedPluginVariables inherited;
    config::HookCommand plugin_hook{config::HookType::Command,
                                    R"(printf '%s|%s' "$RUREVO_PLUGIN_NAME" "$RUREVO_PLUGIN_ROOT" > plugin.txt)",
                                    std::nullopt, std::pair<std::string, std::string>{"lint", "/opt/plugins/lint"}};
    (void)run_command(plugin_hook, "{}", HookEvent::PreToolUse, dir_.path());
    EXPECT_EQ(slurp(dir_.path() / "plugin.txt"), "lint|/opt/plugins/lint");
    config::HookCommand own_hook = plugin_hook;
    own_hook.plugin_source.reset();
    (void)run_command(own_hook, "{}", HookEvent::PreToolUse, dir_.path());
    EXPECT_EQ(slurp(dir_.path() / "plugin.txt"), "|");  // inherited values are not passed on
}

}  // namespace
}  // namespace radaviz::core::hooks
