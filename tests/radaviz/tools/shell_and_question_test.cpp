#include "radaviz/core/tasks.hpp"
#include "radaviz/tools/ask_user.hpp"
#include "radaviz/tools/bash_tool.hpp"
#include "radaviz/tools/output_spill.hpp"
#include "radaviz/tools/registry.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace radaviz::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Running and not a zombie waiting for a reaper.
bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return false;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ShellTest : public ::testing::Test {
protected:
    Sandbox box;
    std::shared_ptr<ScriptedHandler> handler = always(PermissionDecision::allow());
    ToolContext context = make_context(box.workspace, handler);
    PtyBashTool bash;
    void SetUp() override { context.session_id = ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
};

TEST_F(ShellTest, RunsInTheWorkspaceAndReportsExitCodes) {
    auto ok = call(bash, {{"command", "pwd; echo out; echo err >&2"}, {"description", "Print?"}}, context);
    EXPECT_FALSE(ok.is_error) << ok.content;
    EXPECT_EQ(ok.content, box.workspace.string() + "\nout\nerr\n");
    const auto seen = handler->seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].tool_name, "Bash");
    EXPECT_EQ(seen[0].description, "Print?");
    EXPECT_EQ(*seen[0].path, "pwd; echo out; echo err >&2") << "the gate sees the command line";
    auto failed = call(bash, {{"command", "echo half; exit 3"}}, context);
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.content, "half\n\nExit code: 3");
    auto refused = call(bash, {{"command", "rm -rf /"}}, context);
    EXPECT_TRUE(refused.is_error);
    EXPECT_TRUE(refused.content.starts_with("Permission denied")) << refused.content;
    EXPECT_EQ(handler->seen().size(), 2U) << "a critical command never reaches the handler";
}

TEST_F(ShellTest, CommandLineIsNeverTakenForAProtectedPath) {
    write_text(box.engine_home / "settings.json", "{}");
    auto result = call(bash, {{"command", (box.engine_home / "settings.json").string()}}, context);
    EXPECT_EQ(result.content.find("File tools cannot modify"), std::string::npos) << result.content;
}

TEST_F(ShellTest, DirectoryAndExportsCarryOverWithinTheSession) {
    fs::create_directories(box.workspace / "sub");
    EXPECT_FALSE(call(bash, {{"command", "cd sub && export RDZ_CARRY=kept"}}, context).is_error);
    auto second = call(bash, {{"command", "pwd; echo $RDZ_CARRY"}}, context);
    EXPECT_EQ(second.content, (box.workspace / "sub").string() + "\nkept\n");
    ToolContext other = context;
    other.session_id = "another session";
    auto fresh = call(bash, {{"command", "pwd; echo \"[$RDZ_CARRY]\""}}, other);
    EXPECT_EQ(fresh.content, box.workspace.string() + "\n[]\n");
}

TEST_F(ShellTest, TimeOutKillsTheWholeGroup) {
    const fs::path pid_file = box.workspace / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    auto result = call(bash,
                       {{"command", "sleep 60 & echo $! > " + pid_file.string() + "; echo before; sleep 60"},
                        {"timeout", 500}},
                       context);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content, "before\n\nCommand timed out after 500 ms and was stopped.");
    const pid_t grandchild = std::stoi(read_text(pid_file));
    for (int i = 0; i < 100 && process_alive(grandchild); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(grandchild)) << "a background child of the command survived the time-out";
}

TEST_F(ShellTest, LongOutputSpillsToAFile) {
    // 2 MiB of numbered lines: more than head and tail together.
    auto result = call(bash, {{"command", "seq 1 300000"}}, context);
    ASSERT_FALSE(result.is_error) << result.content.substr(0, 200);
    EXPECT_LT(result.content.size(), bash_tool::answer_limit + 1000);
    const std::string marker = "\n\nFull output: ";
    const auto at = result.content.rfind(marker);
    ASSERT_NE(at, std::string::npos);
    const fs::path spill = result.content.substr(at + marker.size());
    EXPECT_EQ(spill.parent_path(), box.engine_home / "tool-output");
    std::string expected;
    for (int i = 1; i <= 300000; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(read_text(spill), expected) << "the spill file holds every byte in order";
    EXPECT_TRUE(result.content.starts_with("1\n2\n3\n"));
}

TEST_F(ShellTest, BackgroundRunSendsACompletionNotice) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> notices;
    context.completion_notifier = CompletionNotifier([&](std::string text) {
        std::lock_guard lock(mutex);
        notices.push_back(std::move(text));
        arrived.notify_all();
    });
    auto started = call(bash, {{"command", "printf 'fir'; sleep 0.1; echo st; sleep 0.1; echo 'done <&>'; exit 4"},
                               {"run_in_background", true}},
                        context);
    ASSERT_FALSE(started.is_error) << started.content;
    const std::string prefix = "Command running in background with ID: ";
    ASSERT_TRUE(started.content.starts_with(prefix));
    const std::string id = started.content.substr(prefix.size(), 36);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return !notices.empty(); }));
    EXPECT_EQ(notices[0], "<bash-notification id=\"" + id +
                              "\" status=\"failed\" exit_code=\"4\">\nfirst\ndone &lt;&amp;&gt;\n\nExit code: 4\n"
                              "</bash-notification>");
    auto task = core::tasks::global_registry().get(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status.to_string(), "failed: exit code 4");
    EXPECT_EQ(task->output_lines, (std::vector<std::string>{"first", "done <&>"}));
}

TEST(OutputSpill, HeadTailAndSpillFileSplitTheSameWayForAnyPushSize) {
    Sandbox box;
    const std::size_t head = 8;
    const std::size_t tail = 16;
    std::string data;
    for (int i = 0; i < 100; ++i)
        data += static_cast<char>('a' + i % 26);
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, data.size()}) {
        SCOPED_TRACE(step);
        const fs::path spill = box.workspace / fmt::format("spill-{}.txt", step);
        OutputAccumulator accumulator(head, tail, spill);
        for (std::size_t at = 0; at < data.size(); at += step)
            accumulator.push(std::string_view(data).substr(at, step));
        Captured captured = accumulator.finish();
        ASSERT_TRUE(captured.truncated);
        EXPECT_EQ(captured.head, data.substr(0, head));
        EXPECT_EQ(captured.tail, data.substr(data.size() - tail));
        EXPECT_EQ(captured.omitted, data.size() - head - tail);
        EXPECT_EQ(finish_spill(std::move(captured.spill), captured.tail), spill);
        EXPECT_EQ(read_text(spill), data);
    }
    OutputAccumulator exact(head, tail, box.workspace / "unused.txt");
    exact.push(data.substr(0, head + tail));
    Captured full = exact.finish();
    EXPECT_FALSE(full.truncated);
    EXPECT_EQ(full.head, data.substr(0, head + tail));
    EXPECT_FALSE(fs::exists(box.workspace / "unused.txt"));
    EXPECT_EQ(with_output_trailer("x", fs::path("/p"), "Full output"), "x\n\nFull output: /p");
    // A folder that cannot be made: memory still holds head and tail, and nothing claims a file.
    write_text(box.workspace / "blocker", "");
    OutputAccumulator unspillable(head, tail, box.workspace / "blocker" / "out.txt");
    unspillable.push(data);
    Captured kept = unspillable.finish();
    EXPECT_TRUE(kept.truncated);
    EXPECT_EQ(kept.omitted, data.size() - head - tail);
    EXPECT_FALSE(finish_spill(std::move(kept.spill), kept.tail));
    EXPECT_EQ(with_output_trailer("x", std::nullopt, "Full output"), "x");
}

// The sweep runs once per process, so the spilling side runs in a fresh copy of this test binary.
TEST(OutputSpill, FirstSpillOfTheProcessSweepsWeekOldFiles) {
    if (const char* folder = std::getenv("RDZ_SWEEP_FIRST")) {
        ASSERT_TRUE(SpillFile::create(fs::path(folder) / "new.txt"));
        ASSERT_TRUE(SpillFile::create(fs::path(std::getenv("RDZ_SWEEP_SECOND")) / "new.txt"));
        return;
    }
    rudevezivi::test_support::TempDir dir;
    const fs::path first = dir.path() / "tool-output";
    const fs::path second = dir.path() / "other-output";
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [path, age] : std::vector<std::pair<fs::path, std::chrono::hours>>{
             {first / "old.txt", 24h * 8}, {first / "young.txt", 24h * 6}, {second / "old.txt", 24h * 8}}) {
        write_text(path, "x");
        fs::last_write_time(path, now - age);
    }
    fs::create_directories(first / "old-folder");
    fs::last_write_time(first / "old-folder", now - 24h * 30);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = "RDZ_SWEEP_FIRST='" + first.string() + "' RDZ_SWEEP_SECOND='" + second.string() +
                                "' /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=" +
                                test->test_suite_name() + "." + test->name() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_FALSE(fs::exists(first / "old.txt"));
    EXPECT_TRUE(fs::exists(first / "young.txt"));
    EXPECT_TRUE(fs::exists(first / "old-folder"));
    EXPECT_TRUE(fs::exists(first / "new.txt"));
    EXPECT_TRUE(fs::exists(second / "old.txt")) << "only the first spill of a process sweeps";
    EXPECT_FALSE(SpillFile::create(first / "new.txt")) << "an existing spill file is never overwritten";
}

// The host's question pump: answers each question with the scripted text, or drops it.
TEST(AskUserQuestion, AnswersComeBackThroughTheQuestionChannel) {
    Sandbox box;
    AskUserQuestionTool ask;
    struct Case {
        std::optional<std::string> answer;  // none: the host drops the question
        std::string expected;
        bool error;
    };
    const std::vector<Case> cases = {
        {"blue", "The user answered: blue", false},
        {"", "The user dismissed the question without answering.", false},
        {std::nullopt, "Question channel closed before answer received", true},
    };
    for (const auto& c : cases) {
        rudevezivi::runtime::Channel<UserQuestionEvent> channel(1024);
        auto context = make_context(box.workspace, always(PermissionDecision::allow()));
        context.user_question_tx = channel;
        std::jthread host([&] {
            auto event = channel.blocking_receive();
            ASSERT_TRUE(event);
            EXPECT_EQ(event->question, "Colour?");
            EXPECT_EQ(event->options, (std::vector<std::string>{"blue", "red"}));
            if (c.answer)
                (void)event->responder->set(*c.answer);
        });
        auto result = call(ask, {{"question", "Colour?"}, {"options", {"blue", "red"}}}, context);
        EXPECT_EQ(result.content, c.expected);
        EXPECT_EQ(result.is_error, c.error);
    }
    auto context = make_context(box.workspace, always(PermissionDecision::allow()));
    EXPECT_EQ(call(ask, {{"question", "q"}}, context).content, "Cannot ask user questions in non-interactive mode");
    rudevezivi::runtime::Channel<UserQuestionEvent> closed(4);
    closed.close();
    context.user_question_tx = closed;
    EXPECT_EQ(call(ask, {{"question", "q"}}, context).content, "Question channel closed");
    EXPECT_EQ(call(ask, {{"question", "q"}, {"options", nullptr}, {"extra", 1}}, context).content,
              "Question channel closed");
}

TEST(ToolRegistry, ListsTheBuiltToolsWithTheirIdentities) {
    auto first = all_tools();
    auto second = all_tools();
    struct Identity {
        std::string_view name;
        PermissionLevel level;
        bool self_gates;
    };
    const std::vector<Identity> expected = {
        {"Bash", PermissionLevel::Execute, true},  {"Read", PermissionLevel::ReadOnly, true},
        {"Edit", PermissionLevel::Write, true},    {"Write", PermissionLevel::Write, true},
        {"Glob", PermissionLevel::ReadOnly, true}, {"Grep", PermissionLevel::ReadOnly, true},
        {"AskUserQuestion", PermissionLevel::None, false},
    };
    ASSERT_EQ(first.size(), expected.size());
    ASSERT_EQ(second.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(first[i]->name(), expected[i].name);
        EXPECT_EQ(second[i]->name(), expected[i].name);
        EXPECT_NE(first[i].get(), second[i].get());
        EXPECT_EQ(first[i]->permission_level(), expected[i].level);
        EXPECT_EQ(first[i]->self_gates(), expected[i].self_gates);
        EXPECT_FALSE(first[i]->advanced());
        const auto definition = first[i]->to_definition();
        EXPECT_EQ(definition.name, first[i]->name());
        EXPECT_EQ(definition.description, first[i]->description());
        EXPECT_EQ(definition.input_schema, first[i]->input_schema());
        EXPECT_EQ(definition.input_schema["type"], "object");
    }
    EXPECT_EQ(first[2]->description().size(), 745U);
    EXPECT_EQ(first[4]->description().size(), 239U);
    EXPECT_EQ(first[5]->description().size(), 254U);
    EXPECT_EQ(first[1]->description().size(), 501U);
    EXPECT_EQ(first[3]->description().size(), 214U);
}

TEST(ToolFramework, CompletionNoticeEscapesValuesAndBody) {
    EXPECT_EQ(completion_notice("t", {}, "body"), "<t>\nbody\n</t>");
    EXPECT_EQ(completion_notice("t", {{"a", "x\ty\n\"&<>"}}, "  <b> & \"q\"\n \n"),
              "<t a=\"x y &quot;&amp;&lt;>\">\n  &lt;b&gt; &amp; \"q\"\n</t>");
    EXPECT_EQ(completion_notice("t", {}, " \n\t"), "<t>\n\n</t>");
    auto result = ToolResult::success("x").with_metadata(1).with_metadata({{"k", 2}});
    EXPECT_EQ(*result.metadata, (nlohmann::json{{"k", 2}}));
    auto a = session_shell_state("Case");
    auto b = session_shell_state("Case");
    auto c = session_shell_state("case");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace radaviz::tools
