#include "radaviz/tools/atomic_write.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/file_edit.hpp"
#include "radaviz/tools/file_read.hpp"
#include "radaviz/tools/file_write.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace radaviz::tools {
namespace {

using namespace testing;

constexpr std::string_view protected_text =
    "Permission denied: File tools cannot modify Radaviz settings, permission rules, or credentials. Use the "
    "settings or authentication commands.";

// Allows what lies, as written, inside the workspace; refuses everything else.
std::shared_ptr<ScriptedHandler> lexical_rules(const fs::path& workspace) {
    return std::make_shared<ScriptedHandler>([workspace](const PermissionRequest& request) {
        if (request.path && path_starts_with(normalize_lexically(*request.path), workspace))
            return PermissionDecision::allow();
        return PermissionDecision::deny();
    });
}

TEST(PathConfinement, ReadsStayInsideWhatTheRulesAllowed) {
    Sandbox box;
    const fs::path outside = box.home.path() / "outside";
    write_text(outside / "secret.txt", "secret\n");
    write_text(box.workspace / "inside.txt", "inside\n");
    fs::create_symlink(outside / "secret.txt", box.workspace / "link.txt");
    fs::create_directories(box.workspace / "sub");
    struct Case {
        const char* name;
        std::string file_path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"plain file", "inside.txt", true},
        {"dot-dot out of the workspace", "sub/../../outside/secret.txt", false},
        {"absolute path outside", (outside / "secret.txt").string(), false},
        {"symbolic link leading out", "link.txt", false},
        {"dot-dot staying inside", "sub/../inside.txt", true},
    };
    FileReadTool read;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = make_context(box.workspace, lexical_rules(box.workspace));
        auto result = call(read, {{"file_path", c.file_path}}, context);
        if (c.allowed) {
            EXPECT_FALSE(result.is_error) << result.content;
            EXPECT_NE(result.content.find("inside"), std::string::npos);
        } else {
            EXPECT_TRUE(result.is_error);
            EXPECT_EQ(result.content.find("secret"), std::string::npos) << result.content;
            EXPECT_NE(result.content.find("Permission denied"), std::string::npos) << result.content;
        }
    }
}

TEST(PathConfinement, OpenedFileIsCheckedWhereItReallyIs) {
    Sandbox box;
    const fs::path outside = box.home.path() / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* name;
        PermissionGrant grant;
        bool move_away;  // the opened file is renamed out of the workspace after the open
        std::string requested_suffix;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"user-approved, unchanged", PermissionGrant::UserApproved, false, "a.txt", true},
        {"user-approved, dotted spelling", PermissionGrant::UserApproved, false, "./sub/../a.txt", true},
        {"rule-allowed, unchanged", PermissionGrant::Allowed, false, "a.txt", true},
        {"user-approved, moved out after open", PermissionGrant::UserApproved, true, "a.txt", false},
        {"rule-allowed, moved out after open", PermissionGrant::Allowed, true, "a.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(box.workspace / "sub");
        write_text(box.workspace / "a.txt", "a\n");
        auto handler = lexical_rules(box.workspace);
        auto context = make_context(box.workspace, handler);
        const fs::path requested = box.workspace / c.requested_suffix;
        auto file = open_regular_file(requested);
        ASSERT_TRUE(file);
        if (c.move_away)
            fs::rename(box.workspace / "a.txt", outside / "a.txt");
        auto confirmed = run(context.confirm_opened_path("Read", "Read", requested, *file, c.grant, true));
        EXPECT_EQ(confirmed.has_value(), c.allowed) << (confirmed ? confirmed->string() : confirmed.error());
        if (!c.allowed) {
            EXPECT_EQ(confirmed.error(), "Permission denied: Permission denied for tool 'Read'");
        }
        if (c.grant == PermissionGrant::UserApproved && c.allowed) {
            EXPECT_TRUE(handler->seen().empty()) << "an approved, unchanged path is not asked again";
        }
        std::error_code ec;
        fs::remove(outside / "a.txt", ec);
    }
}

TEST(PathConfinement, SwappedFileIsNeverWrittenThrough) {
    Sandbox box;
    const fs::path target = box.workspace / "f.txt";
    write_text(target, "old\n");
    auto file = open_regular_file(target);
    ASSERT_TRUE(file);
    write_text(box.workspace / "other.txt", "other\n");
    fs::rename(box.workspace / "other.txt", target);  // the name now leads to another file
    auto written = write_atomic_bound(*file, target, "new\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "the file was moved or replaced while being edited");
    EXPECT_EQ(read_text(target), "other\n");
    for (const auto& entry : fs::directory_iterator(box.workspace))
        EXPECT_EQ(entry.path().filename().string().find(".radaviz-tmp-"), std::string::npos);
}

TEST(PathConfinement, OnlyRegularFilesOpen) {
    Sandbox box;
    const fs::path fifo = box.workspace / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, box.workspace, fs::path("/dev/null")}) {
        auto file = open_regular_file(path);  // a pipe with no writer must not block
        ASSERT_FALSE(file) << path;
        EXPECT_EQ(file.error().text, "not a regular file");
    }
}

TEST(PathConfinement, ProtectedFilesRefuseFileToolsEvenInBypassMode) {
    Sandbox box;
    write_text(box.engine_home / "settings.json", "{}");
    fs::create_directories(box.engine_home / "mcp-tokens");
    fs::create_symlink(box.engine_home / "settings.json", box.workspace / "settings-link.json");
    write_text(box.workspace / ".rudevezivi" / "product.md", "p");
    const fs::path tokens = box.home.path() / "tokens";
    box.env.set("RADAVIZ_MCP_TOKENS_DIR", tokens.string());
    struct Case {
        const char* name;
        std::string tool;
        fs::path path;
        bool read_only;
        bool protected_path;
    };
    const fs::path ws = box.workspace;
    const std::vector<Case> cases = {
        {"engine settings", "Write", box.engine_home / "settings.json", false, true},
        {"engine settings through dots", "Edit", box.engine_home / "sub" / ".." / "." / "settings.json", false, true},
        {"engine settings through a link", "Write", ws / "settings-link.json", false, true},
        {"new file in mcp-tokens", "Write", box.engine_home / "mcp-tokens" / "new.json", false, true},
        {"credential directory", "NotebookEdit", box.engine_home / "accounts" / "a.json", false, true},
        {"nested permissions.json in engine home", "BatchEdit", box.engine_home / "x" / "permissions.json", false,
         true},
        {"token folder from the environment", "ApplyPatch", tokens / "t.json", false, true},
        {"workspace rule file", "Write", ws / ".rudevezivi" / "permissions.json", false, true},
        {"workspace marker", "Edit", ws / ".rudevezivi.json", false, true},
        {"workspace database", "Write", ws / ".rudevezivi" / "rudevezivi.db", false, true},
        {"workspace database journal", "Write", ws / ".rudevezivi" / "rudevezivi.db-wal", false, true},
        {"workspace marker spelled with dots", "Write", ws / "sub" / ".." / ".rudevezivi.json", false, true},
        {"other workspace support file", "Write", ws / ".rudevezivi" / "product.md", false, false},
        {"permissions.json outside the engine home", "Write", ws / "permissions.json", false, false},
        {"reading engine settings", "Write", box.engine_home / "settings.json", true, false},
        {"shell tool naming the file", "Bash", box.engine_home / "settings.json", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handler = always(PermissionDecision::allow());  // as in bypass mode
        auto context = make_context(ws, handler);
        context.permission_mode = core::PermissionMode::BypassPermissions;
        auto request = context.build_permission_request(c.tool, "x", c.path.string(), std::nullopt, c.read_only);
        auto result = run(context.request_permission_inner(std::move(request)));
        if (c.protected_path) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), protected_text);
            EXPECT_TRUE(handler->seen().empty());
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST(PathConfinement, WriteToolCannotGrantItselfRules) {
    Sandbox box;
    auto context = make_context(box.workspace, always(PermissionDecision::allow()));
    FileWriteTool write;
    auto result = call(write,
                       {{"file_path", ".rudevezivi/permissions.json"},
                        {"content", R"({"permissionRules":[{"tool_name":"Bash","action":"allow"}]})"}},
                       context);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content, protected_text);
    EXPECT_FALSE(fs::exists(box.workspace / ".rudevezivi" / "permissions.json"));
}

TEST(PathConfinement, WorkspaceRootsCompareWholeComponents) {
    Sandbox box;
    fs::create_directories(box.home.path() / "workspaces" / "ws2");
    auto context = make_context(box.workspace, always(PermissionDecision::allow()));
    context.config.additional_dirs.push_back(box.home.path() / "extra");
    EXPECT_TRUE(context.path_is_within_workspace(box.workspace));
    EXPECT_TRUE(context.path_is_within_workspace(box.workspace / "new" / "file"));
    EXPECT_FALSE(context.path_is_within_workspace(box.home.path() / "workspaces" / "ws2"));
    EXPECT_TRUE(context.path_is_within_workspace(box.home.path() / "extra" / "x"));
    auto roots = context.workspace_roots();
    ASSERT_EQ(roots.size(), 2U);
    EXPECT_EQ(roots[1], box.home.path() / "extra");  // kept as given when it does not exist
    EXPECT_EQ(context.resolve_path("a/../b"), box.workspace / "a/../b");
    EXPECT_EQ(context.resolve_path("/abs"), fs::path("/abs"));
}

}  // namespace
}  // namespace radaviz::tools
