#include "chat/host.hpp"
#include "chat/session_policy.hpp"
#include "chat/session_prompts.hpp"
#include "services/prompt_templates.hpp"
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

TEST(SessionPrompts, BuiltInPromptFollowsTheLanguageAndEndsWithTheEnvironment) {
    TempHome home;
    struct Case {
        const char* tag;
        const char* publish_start;
        const char* guide_part;
    } cases[] = {
        {"en-US", "You are the Rudevezivi publishing assistant.", "## 3. Feature Module Index"},
        {"en", "You are the Rudevezivi publishing assistant.", "## 3. Feature Module Index"},
        {"zh-CN", "你是 Rudevezivi 发布助手。", "## 3. 功能模块索引"},
        {"fr-FR", "你是 Rudevezivi 发布助手。", "## 3. 功能模块索引"},
    };
    set_python_status_source(nullptr);
    for (const auto& c : cases) {
        ScopedEnv language("RUDEVEZIVI_LANGUAGE", c.tag);
        const auto python = python_path_for_prompt();
        auto publish = build_publish_session_system_prompt("/w");
        EXPECT_TRUE(publish.sections.at(0).starts_with(c.publish_start)) << c.tag;
        EXPECT_EQ(publish.included, (std::vector<std::string>{"embedded:publish-session-prompt", "safety-policy.md"}));
        auto guide = build_product_guide_session_system_prompt("/w");
        EXPECT_NE(guide.sections.at(0).find(c.guide_part), std::string::npos) << c.tag;
        EXPECT_EQ(guide.included, (std::vector<std::string>{"embedded:product-guide-prompt", "safety-policy.md"}));
        auto tool = build_prompt_tool_creation_session_system_prompt("/w", std::nullopt);
        EXPECT_EQ(tool.included,
                  (std::vector<std::string>{"embedded:prompt-tool-creation-prompt", "safety-policy.md"}));
        for (auto* built : {&publish, &guide, &tool}) {
            ASSERT_EQ(built->sections.size(), 5u) << c.tag;
            EXPECT_EQ(built->sections[1], load_safety_policy()) << c.tag;
            EXPECT_EQ(built->sections.back(), python) << c.tag;
            EXPECT_TRUE(std::move(*built).into_system_prompt().ends_with(python)) << c.tag;
        }
    }
}

TEST(SessionPrompts, ToolCreationInjectsTheLocalTemplateWithItsIntervalRule) {
    TempHome home;
    ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
    namespace pt = rudevezivi::services::prompt_templates;
    auto make = [](const char* id, std::int64_t minutes, const char* system_prompt) {
        pt::LocalTemplate tpl;
        tpl.id = id;
        tpl.name = std::string("Name of ") + id;
        tpl.min_interval_minutes = minutes;
        tpl.system_prompt = system_prompt;
        ASSERT_TRUE(pt::write_template(tpl));
    };
    make("no-limit", 0, "Ask for the account.");
    make("half-hour", 30, "Ask for the topic.");
    make("blank", 5, "  \n");
    struct Case {
        const char* id;
        std::size_t sections;
        std::optional<std::string> injected;
    } cases[] = {
        {"no-limit", 6, "## 当前模板的配置指令（由模板作者提供，请严格遵循）\n\n模板 ID: no-limit\n模板名称: Name of no-limit\n\nAsk for the account."},
        {"half-hour", 6,
         "## 当前模板的配置指令（由模板作者提供，请严格遵循）\n\n模板 ID: half-hour\n模板名称: Name of half-hour\n\n"
         "\n\n**模板约束：最小执行间隔为 30 分钟。配置 interval_seconds 或 schedules 时，任何相邻两次执行的间隔不得低于此下限。**\n"
         "Ask for the topic."},
        {"blank", 5, std::nullopt},
        {"missing", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        auto built = build_prompt_tool_creation_session_system_prompt("/w", std::string(c.id));
        ASSERT_EQ(built.sections.size(), c.sections) << c.id;
        EXPECT_EQ(built.sections[0], prompt_tool_creation_prompt("en")) << c.id;
        if (c.injected) {
            EXPECT_EQ(built.sections[1], *c.injected) << c.id;
            EXPECT_EQ(built.included.at(1), std::string("local-template:") + c.id);
        } else {
            EXPECT_EQ(built.included.size(), 2u) << c.id;
        }
        EXPECT_EQ(built.included.back(), "safety-policy.md");
    }
}

}  // namespace
