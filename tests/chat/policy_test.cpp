#include "chat/host.hpp"
#include "chat/session_policy.hpp"
#include "util/text.hpp"

#include "scoped_env.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace rudevezivi::chat;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::TempHome;

TEST(SessionConstraints, BlankSectionsAreDroppedAndTheRestJoined) {
    EXPECT_EQ((SessionConstraints{{"A", "  ", "", "B\n"}, {}}).into_system_prompt(), "A\n\nB\n");
    EXPECT_EQ(SessionConstraints{}.into_system_prompt(), "");
}

TEST(SessionConstraints, SkillDocumentIsFilledInAndMissingOneIsAnError) {
    TempHome home;
    ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
    auto missing = build_session_constraints("/w");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The global constraints document skill.md is missing");

    const auto dir = home.data_dir() / "prompts" / "en";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "skill.md") << "Save under <workspace>/output and ~/notes\r\nnext";
    auto built = build_session_constraints("/Users/a/ws");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->sections.at(0),
              "Save under /Users/a/ws/output and " + home.path().string() + "/notes\nnext");
    EXPECT_EQ(built->sections.size(), 4u);
}

TEST(SessionConstraints, SafetyPolicyFallsBackToTheBaseline) {
    TempHome home;
    ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
    auto fallback = load_safety_policy_with_source();
    EXPECT_EQ(fallback.source, "embedded:safety-policy-fallback");
    EXPECT_TRUE(fallback.text.starts_with("\xE3\x80\x90" "Content Safety Baseline"));
    const auto dir = home.data_dir() / "prompts" / "en";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "safety-policy.md") << "\n  \n";
    EXPECT_EQ(load_safety_policy_with_source().source, "embedded:safety-policy-fallback");
    std::ofstream(dir / "safety-policy.md") << "Be kind.\n";
    auto policy = load_safety_policy_with_source();
    EXPECT_EQ(policy.text, "Be kind.\n");
    EXPECT_EQ(policy.source, (dir / "safety-policy.md").string());
}

TEST(SessionConstraints, ChineseBaselineIsWholeUtf8) {
    TempHome home;
    ScopedEnv language("RUDEVEZIVI_LANGUAGE", "zh-CN");
    auto fallback = load_safety_policy_with_source();
    EXPECT_TRUE(rudevezivi::util::is_valid_utf8(fallback.text));
    // "、API 权限": a hex escape must not swallow the letter after it.
    EXPECT_NE(fallback.text.find("\xE3\x80\x81" "API \xE6\x9D\x83\xE9\x99\x90"), std::string::npos);
}

TEST(PythonSection, TooOldNamesVersionsAndPath) {
    ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
    set_python_status_source([] { return PythonStatus{PythonStatus::Kind::TooOld, "3.8.10", "3.9", "/usr/bin/python3"}; });
    EXPECT_EQ(python_path_for_prompt(),
              "Python Environment: Version 3.8.10 is too old (requires 3.9 or higher), found at: /usr/bin/python3");
    set_python_status_source(nullptr);
    EXPECT_EQ(python_path_for_prompt(),
              "Python Environment: Not installed. Please inform the user if Python is required.");
}

WindowAiRuntimeState window_with(std::initializer_list<std::tuple<const char*, const char*, bool>> sessions) {
    WindowAiRuntimeState window;
    for (const auto& [id, dir, busy] : sessions) {
        SessionRuntime runtime;
        runtime.working_dir = dir;
        if (busy)
            runtime.active_request_id = "r";
        window.sessions.emplace(id, std::move(runtime));
    }
    return window;
}

TEST(Admission, OneRequestPerSessionAndThreePerWorkspace) {
    ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
    auto full = window_with({{"a", "/w", true}, {"b", "/w", true}, {"c", "/w", true}, {"d", "/w", false},
                             {"e", "/other", false}});
    auto two = window_with({{"a", "/w", true}, {"b", "/w", true}, {"d", "/w", false}});
    WindowAiRuntimeState empty;
    struct Case {
        const WindowAiRuntimeState* window;
        const char* session;
        std::optional<SessionStartRejection> expected;
    } cases[] = {
        {nullptr, "a", SessionStartRejection::WindowMissing},
        {&empty, "a", SessionStartRejection::SessionMissing},
        {&full, "zz", SessionStartRejection::SessionMissing},
        {&full, "a", SessionStartRejection::SessionBusy},
        {&full, "d", SessionStartRejection::ParallelLimit},
        {&full, "e", std::nullopt},
        {&two, "d", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_start_rejection(c.window, c.session), c.expected) << c.session;
    EXPECT_EQ(session_start_rejection_error(SessionStartRejection::ParallelLimit),
              "At most 3 sessions can run at once. Please stop one before sending.");
}

TEST(SessionTypes, PermissionModesAndTools) {
    using radaviz::core::PermissionMode;
    EXPECT_EQ(permission_mode_for_session_type("publish"), PermissionMode::BypassPermissions);
    EXPECT_EQ(permission_mode_for_session_type("data_block"), PermissionMode::AcceptEdits);
    EXPECT_EQ(permission_mode_for_session_type("something"), PermissionMode::Default);
    // The engine tools of the base set, in the model's order; the application's own tools join as
    // they land.
    std::vector<std::string> names;
    for (const auto& tool : tools_for_session_type("general"))
        names.emplace_back(tool->name());
    const std::vector<std::string> general = {
        "Read",          "Edit",       "Write",        "Bash",          "Glob",
        "Grep",          "AskUserQuestion", "PublishToPlatform", "ListManagedAccounts", "FetchContentStats",
        "ListPublishedContent", "SearchContent", "FollowUser", "UnfollowUser", "CommentOnPost",
        "WriteCsvRow",   "FetchPostComments", "ResolveInstance"};
    EXPECT_EQ(names, general);
    names.clear();
    for (const auto& tool : tools_for_session_type("data_block"))
        names.emplace_back(tool->name());
    auto data_block = general;
    data_block.insert(data_block.end(), {"CreateTask", "SetSessionTitle"});
    EXPECT_EQ(names, data_block);
}

}  // namespace
