#include "services/logging.hpp"
#include "services_fixture.hpp"

#include <gmock/gmock.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <regex>

namespace rudevezivi::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using logging::sanitize_log_text;

TEST(SanitizeLogText, RedactsCredentialsAndKeepsTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {" \t\n\x01 ", ""},
        {"line one\nline two", "line one line two"},
        {"Password=hunter2 next", "Password=[REDACTED] next"},
        {"TOKEN: abc", "TOKEN: [REDACTED]"},
        {"key : value token : x y", "key : value token : [REDACTED] y"},
        {"tokens=1 my_password=2 x-api-key=3", "tokens=1 my_password=2 x-api-key=3"},
        {"access_token=abc&refresh_token=def&page=2", "access_token=[REDACTED]&refresh_token=[REDACTED]&page=2"},
        {"token used by", "token used by"},
        {"secret=\"two words\" after", "secret=\"[REDACTED]\" after"},
        {"secret='two words' after", "secret='[REDACTED]' after"},
        {"password=\"never closed", "password=\"[REDACTED]"},
        {"password=", "password=[REDACTED]"},
        {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
        {"authorization=Basic dXNlcg== rest", "authorization=[REDACTED] rest"},
        {"authorization: single", "authorization: [REDACTED]"},
        {"authorization: \"Bearer abc\"", "authorization: \"[REDACTED]\""},
        {"{\"api_key\": \"sk-1\", \"model\": \"m\"}", "{\"api_key\": \"[REDACTED]\", \"model\": \"m\"}"},
        {"{'apikey':'sk-1'}", "{'apikey':'[REDACTED]'}"},
        {"sent bearer abc and Bearer def;", "sent bearer [REDACTED] and Bearer [REDACTED];"},
        {"url?api_key=abc,next", "url?api_key=[REDACTED],next"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        const std::string once = sanitize_log_text(input);
        EXPECT_EQ(once, expected);
        EXPECT_EQ(sanitize_log_text(once), once);  // sanitizing twice changes nothing
    }
}

TEST(SanitizeLogText, CutsAt4000Characters) {
    EXPECT_EQ(sanitize_log_text(std::string(4000, 'a')), std::string(4000, 'a'));
    EXPECT_EQ(sanitize_log_text(std::string(4001, 'a')), std::string(4000, 'a') + "… [truncated 1 chars]");
    std::string wide;
    for (int i = 0; i < 4002; ++i)
        wide += "字";
    EXPECT_EQ(sanitize_log_text(wide), wide.substr(0, 4000 * 3) + "… [truncated 2 chars]");
    // Redaction sees the whole text before it is cut.
    const std::string late_secret = std::string(3995, 'a') + " token=abcdefgh";
    EXPECT_THAT(sanitize_log_text(late_secret), ::testing::Not(HasSubstr("abcd")));
}

TEST(FindSecretEnd, StopsAtQuoteOrTerminator) {
    EXPECT_EQ(logging::find_secret_end("abc def", 0), 3u);
    EXPECT_EQ(logging::find_secret_end("abc}def", 0), 3u);
    EXPECT_EQ(logging::find_secret_end("a b\"c", 0, '"'), 3u);
    EXPECT_EQ(logging::find_secret_end("abc", 3), 3u);
    EXPECT_EQ(logging::find_secret_end("ab\\\"c", 0, '"'), 3u);
}

// Error texts go through the interface language, which reads the settings: keep them in a
// temporary home with an English system locale.
class LogFilesTest : public testing::ServicesTest {
protected:
    std::string read(const fs::path& path) const {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    test_support::TempDir dir_;
};

TEST_F(LogFilesTest, FileLoggerWritesLevelsToTheirFiles) {
    auto logger = logging::FileLogger::open(dir_.path(), /*echo_to_console=*/false);
    ASSERT_TRUE(logger) << logger.error();
    (*logger)->log(logging::Level::Info, "rudevezivi::a", "hello\nworld password=p1");
    (*logger)->log(logging::Level::Warn, "rudevezivi::b", "careful");
    (*logger)->log(logging::Level::Error, "rudevezivi::c", "[REST] broke");
    (*logger)->log(logging::Level::Debug, "rudevezivi::d", "hidden");
    const std::string app = read(dir_.path() / "app.log");
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
    EXPECT_TRUE(std::regex_match(app, std::regex(stamp + R"( \[INFO\] \[rudevezivi::a\] hello world password=\[REDACTED\]\n)" +
                                                 stamp + R"( \[WARN\] \[rudevezivi::b\] careful\n)" + stamp +
                                                 R"( \[ERROR\] \[rudevezivi::c\] \[REST\] broke\n)")))
        << app;
    const std::string errors = read(dir_.path() / "app-error.log");
    EXPECT_THAT(errors, HasSubstr("[ERROR] [rudevezivi::c] [REST] broke\n"));
    EXPECT_THAT(errors, ::testing::Not(HasSubstr("careful")));
}

TEST_F(LogFilesTest, RotationKeepsThreeArchives) {
    const fs::path path = dir_.path() / "app.log";
    for (int i = 1; i <= 3; ++i)
        std::ofstream(path.string() + "." + std::to_string(i)) << "archive " << i;
    std::ofstream(path) << std::string(5242000, 'x');
    auto file = logging::open_log_file(path);
    ASSERT_TRUE(file);
    const std::string line = std::string(999, 'y') + "\n";
    ASSERT_TRUE(logging::write_managed_log(*file, path, line));
    EXPECT_EQ(read(path), line);
    EXPECT_EQ(fs::file_size(path.string() + ".1"), 5242000u);
    EXPECT_EQ(read(path.string() + ".2"), "archive 1");
    EXPECT_EQ(read(path.string() + ".3"), "archive 2");
    // A file of exactly 5 MiB after the write is not rotated.
    const fs::path full = dir_.path() / "full.log";
    std::ofstream(full) << std::string(5 * 1024 * 1024 - line.size(), 'x');
    auto full_file = logging::open_log_file(full);
    ASSERT_TRUE(full_file);
    ASSERT_TRUE(logging::write_managed_log(*full_file, full, line));
    EXPECT_EQ(fs::file_size(full), 5u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(full.string() + ".1"));
}

TEST_F(LogFilesTest, WorkspaceLogValidatesAndFormats) {
    const std::string root = dir_.path().string();
    struct Case {
        const char* name;
        std::string root;
        const char* source;
        const char* message;
        const char* error;
    };
    const Case cases[] = {
        {"empty source first", "", "  ", "", "Workspace log source cannot be empty"},
        {"empty message", root, "task", " \n", "Workspace log message cannot be empty"},
        {"empty root", "  ", "task", "ran", "Workspace path cannot be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = logging::write_workspace_log(logging::WorkspaceLogKind::Task, c.root, logging::WorkspaceLogLevel::Info,
                                                    c.source, c.message);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
    }
    ASSERT_TRUE(logging::write_workspace_log(logging::WorkspaceLogKind::Ai, root, logging::WorkspaceLogLevel::Warn,
                                             " agent ", "api_key=sk-9 failed", std::string_view("  ")));
    ASSERT_TRUE(logging::write_workspace_log(logging::WorkspaceLogKind::Ai, root, logging::WorkspaceLogLevel::Error,
                                             "agent", "again", std::string_view(" code=7 ")));
    const std::string text = read(dir_.path() / ".rudevezivi" / "logs" / "ai.log");
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + R"( \[WARN\] \[agent\] api_key=\[REDACTED\] failed\n)" + stamp +
                                                  R"( \[ERROR\] \[agent\] again detail=code=7\n)")))
        << text;
}

using FrontendLogLevelTest = testing::ServicesTest;

TEST_F(FrontendLogLevelTest, AcceptsWarnAndErrorOnly) {
    const std::pair<const char*, std::optional<logging::FrontendLogLevel>> cases[] = {
        {" Warning ", logging::FrontendLogLevel::Warn}, {"WARN", logging::FrontendLogLevel::Warn},
        {"error", logging::FrontendLogLevel::Error},   {"info", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, level] : cases) {
        SCOPED_TRACE(text);
        auto parsed = logging::frontend_log_level_from_str(text);
        if (level) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, *level);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_THAT(parsed.error(), StartsWith("Unsupported frontend log level: "));
        }
    }
}

// The only test that installs the process-wide logger.
using InitLoggingTest = testing::ServicesTest;

TEST_F(InitLoggingTest, InstallsOnceAndRoutesFacadeAndSpdlog) {
    const auto& home = home_;
    ASSERT_TRUE(logging::init_logging());
    const fs::path logs = home.data_dir() / "logs";
    EXPECT_TRUE(fs::exists(logs / "crash.log"));
    logging::info("rudevezivi::test", "visible token=abc");
    logging::debug("rudevezivi::test", "invisible");
    spdlog::warn("through spdlog secret={}", "s1");
    ASSERT_TRUE(logging::write_frontend_log(logging::FrontendLogLevel::Error, " panel ", "boom", std::string_view("why")));
    auto second = logging::init_logging();
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(), StartsWith("Failed to install file logger: "));

    std::ifstream in(logs / "app.log");
    const std::string app(std::istreambuf_iterator<char>(in), {});
    EXPECT_THAT(app, HasSubstr("[INFO] [rudevezivi::services::logging] File logging initialized at " + logs.string()));
    EXPECT_THAT(app, HasSubstr("[INFO] [rudevezivi::test] visible token=[REDACTED]"));
    EXPECT_THAT(app, ::testing::Not(HasSubstr("invisible")));
    EXPECT_THAT(app, HasSubstr("[WARN] [rudevezivi] through spdlog secret=[REDACTED]"));
    EXPECT_THAT(app, HasSubstr("[ERROR] [rudevezivi::frontend] [panel] boom detail=why"));
    EXPECT_EQ(logging::write_frontend_log(logging::FrontendLogLevel::Warn, " ", "x").error(),
              "Frontend log source cannot be empty");
}

}  // namespace
}  // namespace rudevezivi::services
