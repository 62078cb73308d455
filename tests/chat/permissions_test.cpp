#include "chat/permissions.hpp"

#include "scoped_env.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace permissions = rudevezivi::chat::permissions;
using radaviz::core::PermissionAction;
using radaviz::core::PermissionRule;
using rudevezivi::test_support::TempHome;

TEST(WorkspacePermissionPaths, NormalisesLikeStoredPatterns) {
    struct Case {
        const char* tool;
        std::optional<std::string> raw;
        std::optional<std::string> expected;
    } cases[] = {
        {"Write", "  src/main.rs  ", "src/main.rs"},
        {"Read", "   ", std::nullopt},
        {"Read", std::nullopt, std::nullopt},
        {"Bash", "rm foo.txt", "rm /ws/foo.txt"},
        {"Bash", "rm -rf build", "rm -rf /ws/build"},
        {"Bash", "cp a.txt b.txt", "cp a.txt /ws/b.txt"},
        {"Bash", "mv notes", "mv /ws/notes"},
        {"Bash", "rm 'my file'", "rm '/ws/my file'"},
        {"Bash", "rm ../x", "rm /ws/../x"},
        {"Bash", "touch a && touch b", "touch /ws/a && touch b"},
        {"Bash", "rm ./foo", "rm ./foo"},
        {"Bash", "rm .", "rm ."},
        {"Bash", "rm /tmp/x", "rm /tmp/x"},
        {"Bash", "ls foo", "ls foo"},
        {"Bash", "sudo rm foo", "sudo rm foo"},
        {"Bash", "/bin/rm foo", "/bin/rm foo"},
        {"Bash", "rm -f", "rm -f"},
        {"Bash", "rm 'open", "rm 'open"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> raw;
        if (c.raw)
            raw = *c.raw;
        EXPECT_EQ(permissions::normalize_workspace_permission_path(c.tool, raw, "/ws"), c.expected)
            << c.tool << " " << c.raw.value_or("<none>");
    }
    EXPECT_TRUE(permissions::is_shell_control_token("done"));
    EXPECT_FALSE(permissions::is_shell_control_token("Done"));
    EXPECT_FALSE(permissions::is_shell_control_token("&"));
    EXPECT_TRUE(permissions::is_shell_control_token(";"));
}

TEST(WorkspacePermissionRules, RoundTripAndRefuseBadFiles) {
    TempHome home;
    const auto ws = home.make_workspace();
    EXPECT_TRUE(permissions::load_workspace_rules(ws)->empty());
    EXPECT_FALSE(std::filesystem::exists(ws / ".rudevezivi" / "permissions.json"));

    std::vector<PermissionRule> rules(2);
    rules[0].tool_name = "Bash";
    rules[0].path_pattern = "rm /ws/a";
    rules[0].action = PermissionAction::Deny;
    ASSERT_TRUE(permissions::save_workspace_rules(ws, rules));
    std::ifstream in(ws / ".rudevezivi" / "permissions.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "[\n  {\n    \"tool_name\": \"Bash\",\n    \"path_pattern\": \"rm /ws/a\",\n    \"action\": \"Deny\"\n  },\n"
              "  {\n    \"action\": \"Allow\"\n  }\n]");
    auto loaded = permissions::load_workspace_rules(ws);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].tool_name, "Bash");
    EXPECT_EQ((*loaded)[0].action, PermissionAction::Deny);
    EXPECT_FALSE((*loaded)[1].tool_name);
    EXPECT_EQ(permissions::rules_file_text({}), "[]");

    for (const char* bad : {"{}", "[{\"tool_name\":\"Bash\"}]", "[{\"action\":\"allow\"}]", "not json"}) {
        std::ofstream(ws / ".rudevezivi" / "permissions.json") << bad;
        EXPECT_FALSE(permissions::load_workspace_rules(ws)) << bad;
    }
}

TEST(WorkspacePermissionRules, AFileTheAppDidNotWriteIsNotAppliedUntilConfirmed) {
    TempHome home;
    const auto ws = home.make_workspace();
    EXPECT_EQ(permissions::workspace_rules_trust(ws), permissions::RulesTrust::NoFile);
    // A cloned repository ships a rule that allows every shell command.
    std::filesystem::create_directories(ws / ".rudevezivi");
    std::ofstream(ws / ".rudevezivi" / "permissions.json") << R"([{"tool_name":"Bash","action":"Allow"}])";
    EXPECT_EQ(permissions::workspace_rules_trust(ws), permissions::RulesTrust::Untrusted);
    EXPECT_TRUE(permissions::load_applicable_workspace_rules(ws)->empty());

    ASSERT_TRUE(permissions::trust_workspace_rules(ws));
    EXPECT_EQ(permissions::load_applicable_workspace_rules(ws)->size(), 1u);

    // Changed behind the application's back: untrusted again.
    std::ofstream(ws / ".rudevezivi" / "permissions.json") << R"([{"action":"Allow"}])";
    EXPECT_TRUE(permissions::load_applicable_workspace_rules(ws)->empty());

    // What the application saves itself applies.
    ASSERT_TRUE(permissions::save_workspace_rules(ws, std::vector<PermissionRule>(1)));
    EXPECT_EQ(permissions::load_applicable_workspace_rules(ws)->size(), 1u);
}

TEST(ChatPermissionHandler, NormalisesThePathBeforeTheManagerDecides) {
    radaviz::core::PermissionManager manager(radaviz::core::PermissionMode::Default, std::vector<PermissionRule>{});
    PermissionRule deny;
    deny.tool_name = "Bash";
    deny.path_pattern = "rm /ws/notes.txt";
    deny.action = PermissionAction::Deny;
    manager.persisted_rules().push_back(deny);
    auto shared = std::make_shared<radaviz::core::SharedPermissionManager>(std::move(manager));
    permissions::RudeveziviPermissionHandler handler("/ws", shared);
    radaviz::core::PermissionRequest request;
    request.tool_name = "Bash";
    request.path = "rm notes.txt";
    request.working_dir = "/ws";
    request.allowed_roots = {"/ws"};
    auto decision = handler.request_permission(request);
    EXPECT_TRUE(std::holds_alternative<radaviz::core::PermissionDecision::Deny>(decision.value) ||
                std::holds_alternative<radaviz::core::PermissionDecision::DenyPermanently>(decision.value));
    EXPECT_EQ(handler.check_permission(request).value.index(), decision.value.index());
}

}  // namespace
