#include "comment_reply/comment_reply.hpp"

#include "radaviz/tools/context.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "task_database/task_database.hpp"
#include "util/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rudevezivi::comment_reply {
namespace {

namespace fs = std::filesystem;

class CommentReplyFiles : public testing::Test {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace();
        fs::create_directories(workspace_ / ".rudevezivi");
        fs::create_directories(workspace_ / ".git");
        fs::create_directories(workspace_ / "docs" / ".private");
        std::ofstream(workspace_ / ".env") << "# comment=ignored-value\nAPI_TOKEN=\"planted-secret-7731\"\nSHORT=abc\n";
        std::ofstream(workspace_ / ".env.local") << "DB_PASS = hunter2-local\n";
        std::ofstream(workspace_ / ".rudevezivi" / "product.md") << "price: 10\n";
        std::ofstream(workspace_ / "docs" / "faq.md") << "faq\n";
        fs::create_directories(home_.data_dir());
        std::ofstream(home_.data_dir() / "settings.json")
            << R"({"version":1,"feishu":{"app_secret":"feishu-app-secret-99"},"ui":{"language":"en-US"}})";
        fs::create_symlink(workspace_ / ".env", workspace_ / "docs" / "env-link.txt");
    }
    test_support::TempHome home_;
    test_support::ScopedEnv language_{"RUDEVEZIVI_LANGUAGE", "en-US"};
    fs::path workspace_;
};

TEST_F(CommentReplyFiles, AgentPathsStayInsideTheWorkspaceAndOutOfHiddenNames) {
    struct Case {
        std::string path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"docs/faq.md", true},
        {(workspace_ / "docs" / "faq.md").string(), true},
        {".rudevezivi/product.md", true},
        {"docs/../.rudevezivi/product.md", true},
        {".", true},
        {".env", false},
        {".env.local", false},
        {".git/config", false},
        {".rudevezivi/rudevezivi.db", false},
        {".rudevezivi", false},
        {"docs/.private/x", false},
        {"docs/env-link.txt", false},  // a link into a hidden file
        {"../outside.txt", false},
        {"/etc/passwd", false},
        {(home_.data_dir() / "settings.json").string(), false},
    };
    for (const auto& c : cases) {
        auto confined = confine_reply_path(workspace_, c.path);
        EXPECT_EQ(confined.has_value(), c.allowed) << c.path;
        if (!c.allowed && !confined) {
            EXPECT_NE(confined.error().find("Access denied"), std::string::npos) << confined.error();
        }
    }
}

TEST_F(CommentReplyFiles, RepliesHoldingSecretsAreCaught) {
    const auto known = collect_known_secrets(workspace_);
    struct Case {
        std::string reply;
        bool caught;
    };
    const std::vector<Case> cases = {
        {"Thanks, the price is 10!", false},
        {"Sure, my token is planted-secret-7731 haha", true},  // from .env
        {"hunter2-local", true},                               // from .env.local
        {"here: feishu-app-secret-99", true},                  // from the settings
        {"abc is the first three letters", false},             // too short to be a secret
        {"use sk-ant-REDACTEDabcdefghij12345 for that", true},
        {"ghp_0123456789abcdefghijABCDEFGHIJ", true},
        {"AKIAIOSFODNN7EXAMPLE", true},
        {"-----BEGIN RSA PRIVATE KEY-----", true},
        {"password: correct-horse", true},
        {"API key = zz9-plural-z-alpha", true},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig", true},
        {"The password is on the login page, just click 'forgot'.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secret_in_reply(c.reply, known).has_value(), c.caught) << c.reply;
    EXPECT_EQ(std::count(known.begin(), known.end(), "ignored-value"), 0);
}

TEST_F(CommentReplyFiles, FileToolsRefuseHiddenFilesAndListingsDropThem) {
    auto tools = reply_agent_tools(workspace_);
    std::vector<std::string> names;
    for (const auto& tool : tools)
        names.emplace_back(tool->name());
    ASSERT_EQ(names, (std::vector<std::string>{"Read", "Glob", "Grep"}));
    radaviz::tools::ToolContext context;
    context.working_dir = fs::canonical(workspace_);
    context.non_interactive = true;
    context.permission_mode = radaviz::core::PermissionMode::BypassPermissions;
    context.permission_handler =
        std::make_shared<radaviz::core::AutoPermissionHandler>(radaviz::core::PermissionMode::BypassPermissions);
    auto run = [&](std::size_t index, nlohmann::json input) {
        boost::asio::io_context io;
        auto future = boost::asio::co_spawn(io, tools[index]->execute(std::move(input), context),
                                            boost::asio::use_future);
        io.run();
        return future.get();
    };
    struct Case {
        std::size_t tool;
        nlohmann::json input;
        bool refused;
    };
    const std::vector<Case> cases = {
        {0, {{"file_path", ".env"}}, true},
        {0, {{"file_path", (workspace_ / ".git" / "config").string()}}, true},
        {0, {{"file_path", "docs/env-link.txt"}}, true},
        {0, {{"file_path", "../../.rudevezivi/settings.json"}}, true},
        {1, {{"pattern", "**/*"}, {"path", ".git"}}, true},
        {1, {{"pattern", ".env*"}}, true},
        {2, {{"pattern", "planted"}, {"path", ".env"}}, true},
        {2, {{"pattern", "x"}, {"glob", ".env"}}, true},
    };
    for (const auto& c : cases) {
        auto result = run(c.tool, c.input);
        EXPECT_EQ(result.is_error && result.content.find("Access denied") != std::string::npos, c.refused)
            << c.input.dump() << " -> " << result.content;
    }
    auto product = run(0, {{"file_path", ".rudevezivi/product.md"}});
    EXPECT_FALSE(product.is_error) << product.content;
    EXPECT_NE(product.content.find("price: 10"), std::string::npos);
    // Searches over the whole workspace never show what hidden files hold.
    for (const auto& input : {nlohmann::json{{"pattern", "planted|hunter2|price"}, {"output_mode", "content"}},
                              nlohmann::json{{"pattern", "planted"}, {"output_mode", "files_with_matches"}}}) {
        auto found = run(2, input);
        EXPECT_EQ(found.content.find("planted-secret"), std::string::npos) << found.content;
        EXPECT_EQ(found.content.find(".env"), std::string::npos) << found.content;
    }
    auto listed = run(1, {{"pattern", "**/*"}});
    EXPECT_EQ(listed.content.find(".env"), std::string::npos) << listed.content;
    EXPECT_NE(listed.content.find("faq.md"), std::string::npos) << listed.content;
}

TEST(CommentReplyClaims, OneClaimPerCommentSurvivesRetries) {
    test_support::TempHome home;
    auto opened = task_database::TaskDatabase::open(home.path() / "t.db");
    ASSERT_TRUE(opened) << opened.error().message;
    auto& db = *opened;
    ASSERT_TRUE(claims::ensure_table(db));
    EXPECT_EQ(claims::claim(db, "i1", "c1", "hi").value(), ClaimState::Fresh);
    EXPECT_EQ(claims::claim(db, "i1", "c1", "hi again").value(), ClaimState::Claimed);
    EXPECT_EQ(claims::claim(db, "i2", "c1", "other instance").value(), ClaimState::Fresh);
    ASSERT_TRUE(claims::mark_posted(db, "i1", "c1", std::string("r1")));
    EXPECT_EQ(claims::claim(db, "i1", "c1", "third").value(), ClaimState::Posted);
}

TEST(CommentReplyPacing, HumanDelayClampsBaseAndAddsReadingTime) {
    struct Case {
        std::string comment;
        double z;
        std::int64_t ms;
    };
    const std::vector<Case> cases = {
        {"", 0.0, 60000},                              // median
        {"", -3.0, 60000},                             // clamped up
        {"", 5.0, 90000},                              // clamped down
        {"0123456789", 0.0, 60800},                    // 80 ms a character
        {"一二三四五六七八九十", 0.0, 60800},          // characters, not bytes
        {std::string(63, 'x'), 0.0, 65000},            // reading capped at 5 s
        {std::string(200, 'x'), 5.0, 95000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(human_delay(c.comment, c.z).count(), c.ms) << c.comment << " z=" << c.z;
    Pacing quick{std::chrono::milliseconds(5)};
    EXPECT_EQ(quick.human("anything").count(), 5);
    Pacing real;
    for (int i = 0; i < 50; ++i) {
        const auto d = real.human("0123456789").count();
        EXPECT_GE(d, 60800);
        EXPECT_LE(d, 90800);
    }
}

TEST(CommentReplyPrompts, LabelsAndUserPrompt) {
    EXPECT_EQ(platform_label(PostSyncPlatform::WechatChannels, true), "wechat_channels");
    EXPECT_EQ(platform_label(PostSyncPlatform::Xhs, false), "xhs");
    EXPECT_EQ(platform_label(std::nullopt, true), "unknown");
    EXPECT_EQ(platform_label(std::nullopt, false), "未知");
    const auto prompt = user_prompt(true, "inst", "x", "(no content)", "Anonymous", "hello?");
    EXPECT_NE(prompt.find("instance `inst`"), std::string::npos);
    EXPECT_NE(prompt.find("[Commenter] Anonymous\n[Comment] hello?"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("do NOT output [SKIP]."));
}

}  // namespace
}  // namespace rudevezivi::comment_reply
