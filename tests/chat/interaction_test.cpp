#include "chat/interaction.hpp"
#include "chat/permission_rules.hpp"
#include "chat/session_admin.hpp"

#include "scoped_env.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace chat = rudevezivi::chat;
using radaviz::core::PermissionMode;
using rudevezivi::test_support::TempHome;
using rudevezivi::util::Json;

TEST(ChatInteractionRecords, AnswersAreReadExactly) {
    struct Case {
        Json value;
        std::optional<chat::UiPermissionAction> action;
    } cases[] = {
        {"deny", chat::UiPermissionAction::Deny},
        {"allow_once", chat::UiPermissionAction::AllowOnce},
        {"allow_and_remember_session", chat::UiPermissionAction::AllowAndRememberSession},
        {Json{{"allow_and_remember_workspace", nullptr}}, chat::UiPermissionAction::AllowAndRememberWorkspace},
        {"Deny", std::nullopt},
        {"AllowOnce", std::nullopt},
        {Json{{"deny", 1}}, std::nullopt},
        {5, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = chat::parse_ui_permission_action(c.value);
        EXPECT_EQ(parsed.has_value(), c.action.has_value()) << c.value.dump();
        if (parsed && c.action)
            EXPECT_EQ(*parsed, *c.action) << c.value.dump();
    }
    EXPECT_EQ(chat::parse_ui_permission_decision(Json{{"type", "Allow"}, {"extra", 1}}).value_or(false), true);
    EXPECT_EQ(chat::parse_ui_permission_decision(Json{{"type", "Deny"}}).value_or(true), false);
    EXPECT_EQ(chat::parse_ui_permission_decision(Json{{"type", "allow"}}).error(), "unknown variant `allow`, expected `Allow` or `Deny`");
    EXPECT_EQ(chat::parse_ui_permission_decision(Json::object()).error(), "missing field `type`");
}

TEST(ChatInteractionRecords, PromptAndQuestionKeepTheirFormAndLanguage) {
    chat::PendingPermissionContext prompt;
    prompt.window_label = "main";
    prompt.tool = "Bash";
    prompt.created_at = 5;
    auto info = chat::permission_info_json("perm-1", prompt);
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"permission_id", "window_label", "request_id", "session_id", "tool", "action",
                                              "reason", "paths", "remember_options", "created_at"}));
    EXPECT_EQ(info["paths"], Json::array());

    rudevezivi::test_support::ScopedEnv zh("RUDEVEZIVI_LANGUAGE", "zh-CN");
    EXPECT_EQ(chat::remember_options_json()[0]["label"], "允许并记住（本次会话）");
    EXPECT_EQ(chat::remember_options_json()[1]["scope"], "workspace");

    chat::PendingUserQuestionContext question;
    question.question = "q";
    question.created_at = 7;
    EXPECT_EQ(chat::question_info_json("e1", question).dump(),
              R"({"event_id":"e1","question":"q","options":null,"created_at":7,"stale":true})");
}

TEST(ChatSessionStates, WaitingSinceIsTheOldestPromptOrQuestion) {
    std::vector<chat::LoadedSessionState> loaded = {{"a", "req-a", 100}, {"b", std::nullopt, std::nullopt}, {"c", "req-c", 50}};
    // A question at second 3 (3000 ms) is older than a permission at 4500 ms.
    auto states = chat::build_session_states(loaded, {{"a", 4500}, {"b", 9000}}, {{"a", 3}});
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].dump(),
              R"({"session_id":"a","status":"waiting","active_request_id":"req-a","status_text":null,"started_at":100,"waiting_since":3000})");
    EXPECT_EQ(states[1]["status"], "waiting");
    EXPECT_EQ(states[1]["waiting_since"], 9000);
    EXPECT_EQ(states[2]["status"], "working");
    EXPECT_TRUE(states[2]["waiting_since"].is_null());
    EXPECT_EQ(chat::build_session_states({{"d", std::nullopt, std::nullopt}}, {}, {})[0]["status"], "idle");
}

class ChatRuleCommands : public ::testing::Test {
protected:
    void SetUp() override { workspace_ = home_.make_workspace(); }
    std::string root() const { return workspace_.string(); }
    std::string file_text() const {
        std::ifstream in(workspace_ / ".rudevezivi" / "permissions.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempHome home_;
    std::filesystem::path workspace_;
    chat::AiState state_;
};

TEST_F(ChatRuleCommands, WorkspaceRulesAreNormalisedSavedAndRolledBack) {
    EXPECT_EQ(chat::rules::add_workspace_rule_impl(state_, "s1", root(), "Bash", "rm foo.txt").error(),
              "Radaviz permission manager not found for session");
    auto manager = chat::get_or_create_permission_manager(state_, "s1", root(), PermissionMode::Default);
    ASSERT_TRUE(chat::rules::add_workspace_rule_impl(state_, "s1", root(), "Bash", "rm foo.txt"));
    ASSERT_TRUE(chat::rules::add_workspace_rule_impl(state_, "s1", root(), "Write", "  "));
    ASSERT_TRUE(chat::rules::add_workspace_rule_impl(state_, "s1", root(), "Write", std::nullopt));
    auto listed = chat::rules::get_workspace_rules(state_, "s1", root());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["path_pattern"], "rm " + root() + "/foo.txt");
    EXPECT_FALSE(listed[1].contains("path_pattern"));
    EXPECT_EQ(listed[1], listed[2]);  // no duplicate check

    ASSERT_TRUE(chat::rules::remove_workspace_rule(state_, "s1", root(), 0));
    EXPECT_EQ(chat::rules::remove_workspace_rule(state_, "s1", root(), 2).error(), "Rule index out of bounds");
    EXPECT_EQ(chat::rules::get_workspace_rules(state_, "s1", root()).size(), 2u);

    // The rules folder replaced by a plain file: adding fails and leaves memory as it was.
    std::filesystem::remove_all(workspace_ / ".rudevezivi");
    std::ofstream(workspace_ / ".rudevezivi") << "not a folder";
    EXPECT_FALSE(chat::rules::add_workspace_rule_impl(state_, "s1", root(), "Read", std::nullopt));
    std::size_t count = 0;
    (void)manager->with_lock([&](radaviz::core::PermissionManager& m) { count = m.persisted_rules().size(); });
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(chat::rules::clear_workspace_rules(state_, "s1", root()));
    (void)manager->with_lock([&](radaviz::core::PermissionManager& m) { count = m.persisted_rules().size(); });
    EXPECT_EQ(count, 0u);
}

TEST_F(ChatRuleCommands, ModesAndSessionRules) {
    EXPECT_EQ(chat::rules::get_permission_mode(state_, "s1"), "default");
    EXPECT_TRUE(state_.managers.empty());
    (void)chat::get_or_create_permission_manager(state_, "s1", root(), PermissionMode::AcceptEdits);
    EXPECT_EQ(chat::rules::get_permission_mode(state_, "s1"), "accept_edits");
    for (const char* mode : {"default", "accept_edits", "bypass", "plan"}) {
        ASSERT_TRUE(chat::rules::set_permission_mode(state_, "s1", mode)) << mode;
        EXPECT_EQ(chat::rules::get_permission_mode(state_, "s1"), mode);
    }
    ASSERT_TRUE(chat::rules::add_session_rule_impl(state_, "s1", "Bash", std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(workspace_ / ".rudevezivi" / "permissions.json"));
    // Clearing a workspace without a file creates it holding [].
    ASSERT_TRUE(chat::rules::clear_workspace_rules(state_, "other", root()));
    EXPECT_EQ(file_text(), "[]");
}

}  // namespace
