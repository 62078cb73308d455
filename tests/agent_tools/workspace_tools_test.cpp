// The workspace tools: creating tasks in the workspace database and naming the session.
#include "fixture.hpp"

#include "agent_tools/create_task_tool.hpp"
#include "task_database/ai_storage.hpp"

#include <gmock/gmock.h>

#include <mutex>

namespace rudevezivi::agent_tools::testing_support {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

class CreateTaskTest : public ToolTest {
protected:
    void SetUp() override {
        set_task_created_handler([this](const task_database::Task& task, const fs::path& workspace) {
            std::lock_guard lock(mutex_);
            announced_.push_back(task.id);
            announced_in_ = workspace;
        });
    }
    void TearDown() override { set_task_created_handler(nullptr); }
    std::mutex mutex_;
    std::vector<std::string> announced_;
    fs::path announced_in_;
};

TEST_F(CreateTaskTest, StoresAnnouncesAndChecksTheTask) {
    auto result = call("CreateTask", {{"name", "daily_digest"},
                                      {"description", "Summarize the account"},
                                      {"type", "scheduled"},
                                      {"execution_mode", "ai_session"},
                                      {"schedules", json::array({"0 0 9 * * *"})},
                                      {"schedule_mode", "crontab"},
                                      {"tags", json::array({"prompt-tool"})},
                                      {"note", "ignored"}});
    ASSERT_FALSE(result.is_error) << result.content;
    auto doc = json::parse(result.content);
    EXPECT_TRUE(result.content.starts_with("{\n  \"note\": \"Task persisted."));
    const std::string id = doc["task_id"];
    EXPECT_EQ(doc["task"]["id"], id);
    EXPECT_EQ(doc["task"]["permissionMode"], "workspace_full_access");
    EXPECT_EQ(doc["task"]["scriptPath"], "");
    ASSERT_EQ(announced_, std::vector<std::string>{id});
    EXPECT_EQ(announced_in_, workspace_);
    auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->get_task(id));
    EXPECT_EQ(db->get_task(id)->name, "daily_digest");

    auto positional = call("CreateTask", json::array({"run_script", "", "immediate", nullptr, "scripts/a.py", json::array(),
                                                      "crontab", nullptr, 60, nullptr, nullptr, nullptr, nullptr, nullptr}));
    ASSERT_FALSE(positional.is_error) << positional.content;
    EXPECT_EQ(json::parse(positional.content)["task"]["executionMode"], "script");

    struct Refusal {
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {json("task"), "Invalid input: invalid type: string \"task\", expected struct CreateTaskToolInput"},
        {{{"description", "d"}, {"type", "immediate"}}, "Invalid input: missing field `name`"},
        {{{"name", "n"}, {"description", "d"}, {"type", "immediate"}, {"schedules", nullptr}, {"script_path", "a.py"}},
         "Invalid input: invalid type: null, expected a sequence"},
        {{{"name", "n"}, {"description", "d"}, {"type", "immediate"}},
         "Python script path must not be empty (script mode requires a non-empty script_path)"},
        {{{"name", "n"}, {"description", "   "}, {"type", "immediate"}, {"execution_mode", "ai_session"}},
         "Task description must not be empty (ai_session mode requires a non-empty description)"},
        {{{"name", "n"}, {"description", "d"}, {"type", "scheduled"}, {"execution_mode", "ai_session"},
          {"schedule_mode", "crontab"}, {"schedules", json::array({"0 9 * * *"})}},
         "Failed to create task: "},
        // Wider than the session: not granted without the user's answer.
        {{{"name", "n"}, {"description", "d"}, {"type", "immediate"}, {"execution_mode", "ai_session"},
          {"permission_mode", "full_access"}},
         "The task asks for full_access (beyond the workspace)"},
    };
    for (const auto& r : refusals) {
        auto refused = call("CreateTask", r.input);
        EXPECT_TRUE(refused.is_error) << refused.content;
        EXPECT_THAT(refused.content, StartsWith(r.error)) << r.input.dump();
    }
    context_.permission_mode = radaviz::core::PermissionMode::BypassPermissions;
    auto bypass = call("CreateTask", {{"name", "n"}, {"description", "d"}, {"type", "immediate"},
                                      {"execution_mode", "ai_session"}, {"permission_mode", "full_access"}});
    EXPECT_TRUE(bypass.is_error) << "a session that asks nobody cannot grant it either";
    EXPECT_EQ(announced_.size(), 2u) << "refused calls store and announce nothing";

    const auto empty = home_.make_workspace("bare");
    context_.working_dir = empty;
    auto missing = call("CreateTask", {{"name", "n"}, {"description", "d"}, {"type", "immediate"}, {"script_path", "a"}});
    EXPECT_THAT(missing.content, StartsWith("Rudevezivi database not found at "));
    EXPECT_FALSE(fs::exists(empty / ".rudevezivi"));
}

class SetSessionTitleTest : public ToolTest {};

TEST_F(SetSessionTitleTest, StoresTheTrimmedTitle) {
    auto storage = task_database::AiStorage::open(workspace_);
    ASSERT_TRUE(storage) << storage.error();
    task_database::CreateSessionInput session;
    session.id = context_.session_id;
    session.session_type = "data_block";
    ASSERT_TRUE(storage->create_session(session));
    auto result = call("SetSessionTitle", {{"title", "  Data Block Development-Fans Growth "}});
    ASSERT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(result.content, R"({"success":true,"title":"Data Block Development-Fans Growth"})");
    EXPECT_EQ(storage->get_session_metadata(context_.session_id)->title, "Data Block Development-Fans Growth");
    EXPECT_EQ(call("SetSessionTitle", {{"title", " "}}).content, "Session title must not be empty");
    EXPECT_EQ(call("SetSessionTitle", json::object()).content, "Invalid input: missing field `title`");
    context_.session_id = "no-such-session";
    EXPECT_FALSE(call("SetSessionTitle", json::array({"x"})).is_error);
}

}  // namespace
}  // namespace rudevezivi::agent_tools::testing_support
