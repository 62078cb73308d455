#include "radaviz/core/permission_handler.hpp"
#include "radaviz/core/permission_manager.hpp"
#include "radaviz/core/permission_rules.hpp"
#include "radaviz/core/sandbox_settings.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace radaviz::core {
namespace {

namespace fs = std::filesystem;
using Mode = PermissionMode;

std::string describe(const PermissionDecision& decision) {
    if (decision.is_allowed())
        return "Allow";
    if (const auto* ask = std::get_if<PermissionDecision::Ask>(&decision.value))
        return "Ask: " + ask->reason;
    return "Deny";
}

PermissionRule allow(std::optional<std::string> tool, std::optional<std::string> pattern = std::nullopt) {
    return {std::move(tool), std::move(pattern), PermissionAction::Allow, PermissionScope::Persistent};
}
PermissionRule deny(std::optional<std::string> tool, std::optional<std::string> pattern = std::nullopt) {
    return {std::move(tool), std::move(pattern), PermissionAction::Deny, PermissionScope::Persistent};
}

TEST(GlobTest, FollowsTheRuleSemantics) {
    struct Case {
        const char* pattern;
        const char* text;
        std::optional<bool> want;  // none: invalid pattern
    };
    const Case cases[] = {
        {"/work/*", "/work/a/b.txt", true},   {"/work/*", "/work/.env", true},
        {"/work/[ab].txt", "/work/a.txt", true}, {"/work/[ab].txt", "/work/c.txt", false},
        {"/work/[!ab].txt", "/work/c.txt", true}, {"/w/[a-c]", "/w/b", true},
        {"/w/[*]", "/w/*", true},             {"/w/[*]", "/w/x", false},
        {"/w/[[]", "/w/[", true},             {"/w/?", "/w/ab", false},
        {"/a/**/b", "/a/b", true},            {"/a/**/b", "/a/x/y/b", true},
        {"/a/**/b", "/a/xb", false},          {"/a/**", "/a/x/y", true},
        {"**", "anything/at/all", true},      {"/work/x", "/work/X", false},
        {"/work/[ab", "/work/a", std::nullopt}, {"/work/**.txt", "/work/a.txt", std::nullopt},
        {"/work/***", "/work/a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.want);
    }
}

TEST(PermissionRuleTest, MatchesToolsPathsAndMcpServers) {
    EXPECT_TRUE(deny(std::nullopt).matches("Anything", std::nullopt));
    EXPECT_FALSE(deny(std::nullopt, "/x/*").matches("Read", std::nullopt));
    EXPECT_FALSE(deny("Read", "/work/[ab").matches("Read", "/work/a"));
    EXPECT_TRUE(deny("mcp__srv__*").matches("mcp__srv__x", std::nullopt));

    struct Case {
        const char* rule;
        const char* call;
        bool want;
    };
    const Case cases[] = {
        {"mcp__github", "mcp__github__create_issue", true}, {"mcp__github", "mcp__github", false},
        {"mcp__github", "mcp__githubx__a", false},         {"mcp__github", "mcp__github__", false},
        {"mcp__a__b", "mcp__a__b__c", false},               {"mcp__*", "mcp__*__x", true},
        {"mcp__*", "mcp__srv__x", false},                  {"mcp____*", "mcp____x", false},
        {"github", "mcp__github__x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " vs " + c.call);
        EXPECT_EQ(mcp_server_rule_matches(c.rule, c.call), c.want);
    }
}

TEST(PermissionRuleTest, SettingsRulesConvertLegacyShellPatternsAndAppendPrefixes) {
    const std::vector<SerializedPermissionRule> stored = {
        {"Bash", "git*", PermissionAction::Allow},   {"Read", "git*", PermissionAction::Allow},
        {"bash", "npm run*", PermissionAction::Deny}, {"Bash", "git *", PermissionAction::Allow},
        {"Bash", "*", PermissionAction::Allow},      {"Bash", "echo \\*", PermissionAction::Allow},
        {"Bash", "a *", PermissionAction::Allow},
    };
    const std::vector<std::string> prefixes = {"  npm test  "};
    const auto rules = global_rules(stored, prefixes);
    ASSERT_EQ(rules.size(), 8u);
    const char* want[] = {"git *", "git*", "npm run *", "git *", "*", "echo \\*", "a *", "npm test *"};
    for (std::size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rules[i].path_pattern, want[i]);
        EXPECT_EQ(rules[i].scope, PermissionScope::Persistent);
    }
    EXPECT_EQ(rules[7].tool_name, "Bash");
    EXPECT_EQ(rules[7].action, PermissionAction::Allow);
}

// A workspace with a file, a symbolic link to a folder outside it, and an outside folder.
class PermissionManagerTest : public testing::Test {
protected:
    PermissionManagerTest() {
        workspace_ = fs::canonical(home_.make_workspace("ws"));
        outside_ = fs::canonical(home_.path()) / "outside";
        fs::create_directories(outside_);
        fs::create_directories(workspace_ / "src");
        std::ofstream(workspace_ / "src" / "main.cpp") << "x";
        std::ofstream(outside_ / "secret.txt") << "s";
        fs::create_directory_symlink(outside_, workspace_ / "escape");
    }

    PermissionDecision evaluate(const PermissionManager& manager, const std::string& tool,
                                std::optional<std::string> path, const std::string& description = "run it") {
        std::optional<std::string_view> view;
        if (path)
            view = *path;
        const std::string cwd = workspace_.string();
        return manager.evaluate(tool, description, view, std::string_view(cwd), {});
    }

    rudevezivi::test_support::TempHome home_;
    fs::path workspace_;
    fs::path outside_;
};

TEST_F(PermissionManagerTest, ModesRulesAndToolCalls) {
    const std::string inside = (workspace_ / "src" / "main.cpp").string();
    const std::string new_inside = (workspace_ / "src" / "new.cpp").string();
    const std::string via_link = (workspace_ / "escape" / "secret.txt").string();
    const std::string dotdot = (workspace_ / "src" / ".." / ".." / "outside" / "secret.txt").string();
    const std::string missing_dotdot = (workspace_ / "nope" / ".." / ".." / "outside" / "secret.txt").string();
    struct Case {
        const char* name;
        Mode mode;
        std::vector<PermissionRule> rules;
        std::string tool;
        std::optional<std::string> path;
        std::string want;  // "Allow", "Deny", or "Ask: <reason>"
    };
    const std::vector<Case> cases = {
        {"BypassStillHonoursDeny", Mode::BypassPermissions, {deny("Write")}, "Write", inside, "Deny"},
        {"BypassAllowsTheRest", Mode::BypassPermissions, {}, "Write", "/etc/hosts", "Allow"},
        {"ReadInsideWorkspace", Mode::Default, {}, "Read", inside, "Allow"},
        {"ReadNotYetExistingInside", Mode::Default, {}, "Read", new_inside, "Allow"},
        {"ReadOutside", Mode::Default, {}, "Read", "/etc/hosts", "Ask: Read wants to read: `/etc/hosts`"},
        {"ReadThroughSymlinkOutside", Mode::Default, {}, "Read", via_link, "Ask: Read wants to read: `" + via_link + "`"},
        {"ReadDotDotOutside", Mode::Default, {}, "Read", dotdot, "Ask: Read wants to read: `" + dotdot + "`"},
        {"ReadDotDotThroughMissing", Mode::Default, {}, "Read", missing_dotdot,
         "Ask: Read wants to read: `" + missing_dotdot + "`"},
        {"ReadRelativeInside", Mode::Default, {}, "Grep", std::string("src/main.cpp"), "Allow"},
        {"ReadRelativeEscaping", Mode::Default, {}, "Grep", std::string("../outside/secret.txt"),
         "Ask: Grep wants to read: `../outside/secret.txt`"},
        {"WriteSystemFile", Mode::Default, {}, "Write", "/etc/hosts",
         "Ask: Write wants to write to `/etc/hosts`\nModifying system files could affect network resolution and "
         "system configuration."},
        {"WriteHiddenFile", Mode::Default, {}, "Write", "/work/.env",
         "Ask: Write wants to write to `/work/.env`\nThis is a hidden/configuration file."},
        {"WritePlainFile", Mode::Default, {}, "Write", inside,
         "Ask: Write wants to write to `" + inside + "`\nThis will write to the filesystem."},
        {"FetchAsks", Mode::Default, {}, "WebFetch", "https://x.test/",
         "Ask: WebFetch wants to fetch: `https://x.test/`\nThis will make an outbound HTTP request."},
        {"McpResourceAlwaysAsks", Mode::Default, {}, "ReadMcpResource", std::nullopt,
         "Ask: ReadMcpResource wants to read: `run it`"},
        {"PlanReadsAnywhere", Mode::Plan, {}, "Read", "/etc/hosts", "Allow"},
        {"PlanMcpResource", Mode::Plan, {}, "ReadMcpResource", std::nullopt, "Allow"},
        {"PlanDeniesWrite", Mode::Plan, {}, "Write", inside, "Deny"},
        {"PlanDeniesBash", Mode::Plan, {}, "Bash", std::string("ls"), "Deny"},
        {"PlanDeniesFetch", Mode::Plan, {}, "WebFetch", std::string("https://x.test/"), "Deny"},
        {"AcceptEditsInside", Mode::AcceptEdits, {}, "Edit", inside, "Allow"},
        {"AcceptEditsOutside", Mode::AcceptEdits, {}, "Edit", "/etc/hosts",
         "Ask: Edit wants to write to `/etc/hosts`\nModifying system files could affect network resolution and "
         "system configuration."},
        {"AcceptEditsSymlinkOutside", Mode::AcceptEdits, {}, "Edit", via_link,
         "Ask: Edit wants to write to `" + via_link + "`\nThis will write to the filesystem."},
        {"AcceptEditsBashAsks", Mode::AcceptEdits, {}, "Bash", std::string("make"), "Ask: run it"},
        {"GlobAllowRule", Mode::Default, {allow("Write", workspace_.string() + "/*")}, "Write", inside, "Allow"},
        {"DenyBeatsAllow", Mode::Default, {allow("Write"), deny("Write", workspace_.string() + "/src/*")}, "Write",
         inside, "Deny"},
        {"McpServerRule", Mode::Default, {allow("mcp__srv")}, "mcp__srv__tool", std::nullopt, "Allow"},
        {"McpServerDeny", Mode::BypassPermissions, {deny("mcp__srv__*")}, "mcp__srv__tool", std::nullopt, "Deny"},
        // Shell lines get the command-aware rules.
        {"ShellPrefixCoversEveryCommand", Mode::Default, {allow("Bash", "git *")}, "Bash",
         std::string("git status && git log"), "Allow"},
        {"ShellPrefixMissesSecondCommand", Mode::Default, {allow("Bash", "git *")}, "Bash",
         std::string("git status && rm x"), "Ask: run it"},
        {"ShellRedirectNeedsQuestion", Mode::Default, {allow("Bash", "git *")}, "Bash",
         std::string("git log > out.txt"), "Ask: run it"},
        {"ShellQuotedSeparatorIsOneCommand", Mode::Default, {allow("Bash", "echo *")}, "Bash",
         std::string("echo 'a; rm -rf /'"), "Allow"},
        {"ShellSubstitutionNotCovered", Mode::Default, {allow("Bash", "rm *")}, "Bash",
         std::string("rm -rf $(echo /)"), "Ask: run it"},
        {"ShellEscapedNewlineJoinsWords", Mode::Default, {allow("Bash", "git *")}, "Bash",
         std::string("git status\\\n; rm x"), "Ask: run it"},
        {"ShellDenyVariableCouldExpand", Mode::BypassPermissions, {deny("Bash", "rm -rf *")}, "Bash",
         std::string("rm $TARGET"), "Deny"},
        {"ShellDenyLaterCommand", Mode::BypassPermissions, {deny("Bash", "git push *")}, "Bash",
         std::string("cd x && git push origin"), "Deny"},
        {"ShellDenyThroughPath", Mode::BypassPermissions, {deny("Bash", "rm *")}, "Bash",
         std::string("FOO=1 /bin/rm x"), "Deny"},
        {"ShellUnscannableStillMeetsDenies", Mode::Default, {deny("Bash", "rm -rf *")}, "Bash",
         std::string("$CMD -rf /"), "Deny"},
        {"ShellUnscannableFallsToMode", Mode::Default, {deny("Bash", "rm -rf *")}, "Bash",
         std::string("$CMD -v /"), "Ask: run it"},
        {"ShellUnconditionalAllow", Mode::Default, {allow("Bash")}, "Bash", std::string("echo date"), "Allow"},
        // A broad allow never covers code the scanner cannot see through.
        {"ShellUnconditionalAllowUnscannable", Mode::Default, {allow("Bash")}, "Bash", std::string("echo $(date)"),
         "Ask: run it"},
        {"ShellUnconditionalAllowWithDeny", Mode::Default, {allow("Bash"), deny("Bash", "rm *")}, "Bash",
         std::string("echo $(date)"), "Ask: run it"},
        {"ShellExactAllowTrimmed", Mode::Default, {allow("Bash", "make deploy")}, "Bash",
         std::string("  make deploy  "), "Allow"},
        {"ShellExactDenyTrimmed", Mode::BypassPermissions, {deny("Bash", "make deploy")}, "Bash",
         std::string(" make deploy "), "Deny"},
        {"ShellSudoPatternUnusable", Mode::Default, {allow("Bash", "sudo *")}, "Bash", std::string("sudo ls"),
         "Ask: run it"},
        {"ShellOtherToolRuleIgnored", Mode::Default, {allow("Read")}, "Bash", std::string("ls"), "Ask: run it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionManager manager(c.mode, c.rules);
        EXPECT_EQ(describe(evaluate(manager, c.tool, c.path)), c.want);
    }
}

TEST_F(PermissionManagerTest, SessionRulesAndDeniesTool) {
    PermissionManager manager(Mode::Default, std::vector<PermissionRule>{deny("mcp__srv")});
    EXPECT_TRUE(manager.denies_tool("mcp__srv__x"));
    EXPECT_FALSE(manager.denies_tool("Read"));
    manager.add_session_allow_path("Bash", "npm test *");
    EXPECT_EQ(describe(evaluate(manager, "Bash", std::string("npm test -- --watch"))), "Allow");
    manager.add_session_allow("Write");
    EXPECT_EQ(describe(evaluate(manager, "Write", std::string("/etc/hosts"))), "Allow");
    EXPECT_EQ(manager.session_rules().back().scope, PermissionScope::Session);
}

TEST_F(PermissionManagerTest, AllowRulesAddTheCanonicalDirectory) {
    EXPECT_EQ(PermissionManager::allow_rules("Read", std::nullopt, PermissionScope::Session).size(), 1u);
    const auto shell = PermissionManager::allow_rules("Bash", "npm test *", PermissionScope::Session);
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].path_pattern, "npm test *");
    // A path through a symbolic link also yields its resolved form, glob characters escaped.
    fs::create_directories(outside_ / "b[1]");
    fs::create_directory_symlink(outside_ / "b[1]", workspace_ / "link");
    const auto rules = PermissionManager::allow_rules("Edit", (workspace_ / "link" / "*").string(),
                                                      PermissionScope::Session);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].path_pattern, (outside_ / "b[[]1[]]").string() + "/*");
    EXPECT_TRUE(rules[1].matches("Edit", (outside_ / "b[1]" / "x").string()));
}

TEST_F(PermissionManagerTest, AutoHandlerNeverAsks) {
    const std::string inside = (workspace_ / "src" / "main.cpp").string();
    auto request = [&](std::string tool, std::optional<std::string> path, bool read_only) {
        PermissionRequest r;
        r.tool_name = std::move(tool);
        r.path = std::move(path);
        r.working_dir = workspace_.string();
        r.read_only = read_only;
        return r;
    };
    struct Case {
        Mode mode;
        PermissionRequest request;
        const char* want;
    };
    const Case cases[] = {
        {Mode::Plan, request("Grep", std::nullopt, true), "Allow"},
        {Mode::Plan, request("Write", inside, false), "Deny"},
        {Mode::Default, request("Bash", std::string("ls"), false), "Deny"},
        {Mode::AcceptEdits, request("Edit", std::string("/etc/hosts"), false), "Deny"},
        {Mode::AcceptEdits, request("Edit", inside, false), "Allow"},
        {Mode::AcceptEdits, request("Edit", std::nullopt, false), "Deny"},
        {Mode::AcceptEdits, request("Edit", std::nullopt, true), "Allow"},
        {Mode::BypassPermissions, request("Bash", std::string("rm -rf /"), false), "Allow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.tool_name);
        AutoPermissionHandler handler(c.mode);
        EXPECT_EQ(describe(handler.check_permission(c.request)), c.want);
    }
}

TEST_F(PermissionManagerTest, ManagedHandlerSeesRuleChangesAndRefusesWhenPoisoned) {
    auto shared = std::make_shared<SharedPermissionManager>(PermissionManager(Mode::Default, std::vector<PermissionRule>{}));
    ManagedInteractivePermissionHandler handler(shared);
    PermissionRequest request;
    request.tool_name = "Write";
    request.description = "write it";
    request.path = "/etc/hosts";
    EXPECT_TRUE(handler.check_permission(request).is_ask());
    ASSERT_TRUE(shared->with_lock([](PermissionManager& manager) { manager.add_session_allow("Write"); }));
    EXPECT_TRUE(handler.check_permission(request).is_allowed());

    // Concurrent checks run one at a time and all see the rule.
    std::vector<std::future<PermissionDecision>> checks;
    for (int i = 0; i < 8; ++i)
        checks.push_back(std::async(std::launch::async, [&] { return handler.check_permission(request); }));
    for (auto& check : checks)
        EXPECT_TRUE(check.get().is_allowed());

    EXPECT_THROW(shared->with_lock([](PermissionManager&) { throw std::runtime_error("crash mid-edit"); }),
                 std::runtime_error);
    EXPECT_EQ(describe(handler.check_permission(request)), "Deny");
}

TEST(SandboxSettingsTest, DescribesTheEffectiveMode) {
    SandboxSettings defaults;
    const auto text = render_sandbox_state(defaults, true);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "# Sandbox\nBash commands run in a macOS Seatbelt sandbox (workspace-write): they can read any file but "
              "can write only inside the workspace, --add-dir directories and the temp directories (.git and "
              ".radaviz stay read-only); network access is off. A command the sandbox blocks fails with "
              "\"Operation not permitted\", or for network access with resolver or connection errors (\"Could not "
              "resolve host\"); say so instead of working around it, so the user can approve a rerun outside the "
              "sandbox.");
    SandboxSettings read_only{config::SandboxMode::ReadOnly, true, {}};
    const auto ro = render_sandbox_state(read_only, true);
    ASSERT_TRUE(ro.has_value());
    EXPECT_NE(ro->find("cannot write files; network access is on. A command the sandbox blocks fails with "
                       "\"Operation not permitted\"; say so"),
              std::string::npos);
    EXPECT_FALSE(render_sandbox_state(SandboxSettings{config::SandboxMode::Off, true, {}}, true).has_value());
    EXPECT_FALSE(render_sandbox_state(defaults, false).has_value());
    EXPECT_EQ(effective_mode(read_only, false), config::SandboxMode::Off);
    // This machine has no Seatbelt: the real check agrees with the file system.
    EXPECT_EQ(seatbelt_available(), fs::is_regular_file("/usr/bin/sandbox-exec"));
}

}  // namespace
}  // namespace radaviz::core
