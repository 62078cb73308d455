#include "radaviz/tools/context.hpp"
#include "radaviz/tools/file_edit.hpp"
#include "radaviz/tools/formatter.hpp"
#include "radaviz/tools/line_endings.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace radaviz::tools {
namespace {

using namespace testing;

TEST(EditMatching, ResolvesLikeTheModelMeansIt) {
    struct Case {
        const char* name;
        std::string content;
        std::string old_string;
        std::string new_string;
        bool replace_all;
        std::string expected;  // new content, or the error's beginning
        std::size_t replacements;
        std::string_view kind;
    };
    const std::vector<Case> cases = {
        {"exact, LF", "a\nb\nc\n", "b\n", "B\n", false, "a\nB\nc\n", 1, "exact"},
        {"CRLF file, LF search, untouched lines keep CRLF", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\n2\n2b", false,
         "1\r\n2\r\n2b\r\nthree\r\n", 1, "exact"},
        {"CRLF search on CRLF file", "x\r\ny\r\n", "x\r\ny", "z", false, "z\r\n", 1, "exact"},
        {"mostly LF file stays LF", "a\r\nb\nc\nd\n", "c\n", "c\nC\n", false, "a\r\nb\nc\nC\nd\n", 1, "exact"},
        {"byte order mark kept, ignored in strings", "\xEF\xBB\xBFhello\n", "\xEF\xBB\xBFhello", "bye", false,
         "\xEF\xBB\xBF" "bye\n", 1, "exact"},
        {"twice without replace_all", "x x", "x", "y", false, "old_string appears 2 times.", 0, ""},
        {"twice with replace_all", "x x", "x", "y", true, "y y", 2, "exact"},
        {"replace_all with one occurrence", "x", "x", "y", true, "y", 1, "exact"},
        {"trailing blanks forgiven", "a();   \nb();\n", "a();\nb();", "c();", false, "c();\n", 1,
         "trailing_whitespace_normalized"},
        {"trailing blanks forgiven, final LF taken", "a();   \nb();\n", "a();\nb();\n", "c();", false, "c();", 1,
         "trailing_whitespace_normalized"},
        {"fallback must be unique", "x\nx\nx\nx\n", "x \nx\nx", "y", false,
         "old_string has no exact match, and ignoring trailing whitespace it matches 2 places.", 0, ""},
        {"indentation is not forgiven", "  a\n", "   a", "b", false,
         "old_string not found, even ignoring line endings and trailing whitespace.", 0, ""},
        {"empty old string", "a", "", "b", false, "old_string must not be empty", 0, ""},
        {"equal strings", "a", "a", "a", false, "old_string and new_string must be different", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto edit = file_edit::resolve_edit(c.content, c.old_string, c.new_string, c.replace_all);
        if (c.kind.empty()) {
            ASSERT_FALSE(edit);
            EXPECT_TRUE(edit.error().starts_with(c.expected)) << edit.error();
            continue;
        }
        ASSERT_TRUE(edit) << edit.error();
        EXPECT_EQ(edit->new_content, c.expected);
        EXPECT_EQ(edit->replacements, c.replacements);
        EXPECT_EQ(edit->match_kind, c.kind);
    }
}

TEST(EditMatching, MissShowsTheClosestRegion) {
    std::string content;
    for (int i = 1; i <= 20; ++i)
        content += fmt::format("line number {}\n", i);
    auto edit = file_edit::resolve_edit(content, "line numbr 12\nline number 13", "x", false);
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error(),
              "old_string not found, even ignoring line endings and trailing whitespace. Make sure the string matches "
              "exactly, including indentation.\n\nClosest match is lines 12-13 (98% similar):\n10\tline number 10\n"
              "11\tline number 11\n12\tline number 12\n13\tline number 13\n14\tline number 14\n15\tline number 15\n"
              "Copy old_string from the file exactly and retry.");
    auto nothing = file_edit::resolve_edit("abc\n", "zzzzzzzzzz", "x", false);
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().ends_with("\n\nNo similar region was found; re-read the file."));
}

TEST(LineEndings, ReplacementKeepsTheFileStyle) {
    EXPECT_EQ(line_endings::detect("a\r\nb\r\nc\nd\n"), LineEnding::CrLf);
    EXPECT_EQ(line_endings::detect("a\r\nb\nc\n"), LineEnding::Lf);
    EXPECT_EQ(line_endings::detect("abc"), LineEnding::Lf);
    auto [out, count] = line_endings::replace_preserving_eol("a\rb\r\nb\r\n", "b\n", "c\nd", LineEnding::CrLf, true);
    EXPECT_EQ(out, "a\rc\r\ndc\r\nd");
    EXPECT_EQ(count, 2U);
}

class EditToolTest : public ::testing::Test {
protected:
    Sandbox box;
    ToolContext context = make_context(box.workspace, always(PermissionDecision::allow()));
    FileEditTool edit;
};

TEST_F(EditToolTest, EditsInPlaceAndRecordsTheChange) {
    const fs::path file = box.workspace / "main.rs";
    write_text(file, "fn a() {}\r\nfn b() {}\r\n");
    ::chmod(file.c_str(), 0754);
    auto result = call(edit, {{"file_path", "main.rs"}, {"old_string", "fn b() {}"}, {"new_string", "fn c() {}\nfn d() {}"}},
                       context);
    ASSERT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(result.content, "Successfully edited " + file.string() + " (1 replacement).");
    EXPECT_EQ(*result.metadata, (nlohmann::json{{"file_path", file.string()}, {"match", "exact"}, {"replacements", 1}}));
    EXPECT_EQ(read_text(file), "fn a() {}\r\nfn c() {}\r\nfn d() {}\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0754U);
    std::lock_guard lock(context.file_history->mutex);
    ASSERT_EQ(context.file_history->history.entries().size(), 1U);
    EXPECT_EQ(context.file_history->history.entries()[0].tool_name, "Edit");
    EXPECT_EQ(*context.file_history->history.entries()[0].old_content, "fn a() {}\r\nfn b() {}\r\n");
}

TEST_F(EditToolTest, FailuresLeaveTheFileAlone) {
    write_text(box.workspace / "bin.dat", std::string("\xff\xfe\x00", 3));
    write_text(box.workspace / "t.txt", "same same");
    fs::create_directories(box.workspace / "dir");
    struct Case {
        nlohmann::json input;
        std::string expected;
    };
    const std::string ws = box.workspace.string();
    const std::vector<Case> cases = {
        {{{"file_path", "t.txt"}, {"old_string", ""}, {"new_string", ""}}, "old_string and new_string must be different"},
        {{{"file_path", "t.txt"}, {"old_string", ""}, {"new_string", "x"}}, "old_string must not be empty"},
        {{{"file_path", "t.txt"}, {"old_string", "x"}}, "Invalid input: missing field `new_string`"},
        {{{"file_path", "t.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", nullptr}},
         "Invalid input: invalid type: null, expected a boolean"},
        {{{"file_path", "missing.txt"}, {"old_string", "x"}, {"new_string", "y"}},
         "Failed to read file " + ws + "/missing.txt: No such file or directory"},
        {{{"file_path", "dir"}, {"old_string", "x"}, {"new_string", "y"}},
         "Failed to read file " + ws + "/dir: not a regular file"},
        {{{"file_path", "bin.dat"}, {"old_string", "x"}, {"new_string", "y"}},
         "Failed to read file " + ws + "/bin.dat: stream did not contain valid UTF-8"},
        {{{"file_path", "t.txt"}, {"old_string", "same"}, {"new_string", "y"}},
         "Cannot edit " + ws + "/t.txt: old_string appears 2 times. Either provide a larger string with more "
         "surrounding context to make it unique, or set replace_all to true to replace every occurrence."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto result = call(edit, c.input, context);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.content, c.expected);
    }
    EXPECT_EQ(read_text(box.workspace / "t.txt"), "same same");
    EXPECT_FALSE(fs::exists(box.workspace / "missing.txt"));
}

TEST_F(EditToolTest, ConcurrentEditsOfOneFileAllLand) {
    const fs::path file = box.workspace / "shared.txt";
    constexpr int edits = 40;
    std::string content;
    for (int i = 0; i < edits; ++i)
        content += fmt::format("token{}\r\n", i);
    write_text(file, content);
    std::vector<std::future<ToolResult>> running;
    for (int i = 0; i < edits; ++i) {
        nlohmann::json input = {{"file_path", file.string()},
                                {"old_string", fmt::format("token{}\n", i)},
                                {"new_string", fmt::format("edited{}\n", i)}};
        running.push_back(boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                                edit.execute(std::move(input), context), boost::asio::use_future));
    }
    for (auto& future : running) {
        auto result = future.get();
        EXPECT_FALSE(result.is_error) << result.content;
    }
    std::string expected;
    for (int i = 0; i < edits; ++i)
        expected += fmt::format("edited{}\r\n", i);
    EXPECT_EQ(read_text(file), expected) << "a lost update or a broken line ending";
    EXPECT_EQ(file_lock_entries(), 0U);
    std::lock_guard lock(context.file_history->mutex);
    EXPECT_EQ(context.file_history->history.positions(file).size(), static_cast<std::size_t>(edits));
}

TEST_F(EditToolTest, SlowFormatterIsCutOff) {
    // A formatter that would run for a minute, and leaves a child of its own behind.
    const fs::path script = box.workspace / "fmt.sh";
    const fs::path marker = box.workspace / "formatted";
    write_text(script, "#!/bin/sh\necho ran > " + marker.string() + "\nsleep 60 &\nsleep 60\n");
    ::chmod(script.c_str(), 0755);
    core::config::FormatterConfig formatter;
    formatter.command = {script.string(), "--write", "{file}"};
    formatter.extensions = {".md"};
    context.config.formatter["slow"] = formatter;
    write_text(box.workspace / "notes.md", "a\n");
    EXPECT_EQ(formatter::formatter_command(context, (box.workspace / "notes.md").string()),
              (std::vector<std::string>{script.string(), "--write", (box.workspace / "notes.md").string()}));
    const auto started = std::chrono::steady_clock::now();
    run(formatter::try_format_file((box.workspace / "notes.md").string(), context, std::chrono::milliseconds(300)));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_TRUE(fs::exists(marker));
}

TEST(Formatter, PicksTheEntryByExtension) {
    Sandbox box;
    auto context = make_context(box.workspace, always(PermissionDecision::allow()));
    auto entry = [](std::vector<std::string> command, std::vector<std::string> extensions, bool disabled = false) {
        core::config::FormatterConfig config;
        config.command = std::move(command);
        config.extensions = std::move(extensions);
        config.disabled = disabled;
        return config;
    };
    context.config.formatter["a-disabled"] = entry({"never"}, {".rs"}, true);
    context.config.formatter["b-rust"] = entry({"rustfmt"}, {".rs"});
    context.config.formatter["c-twice"] = entry({"tw", "$FILE", "x$FILE", "{file}"}, {".py"});
    context.config.formatter["d-bare"] = entry({"bare"}, {""});
    context.config.formatter["e-nodot"] = entry({"nodot"}, {"md"});
    struct Case {
        std::string file;
        std::optional<std::vector<std::string>> command;
    };
    const std::vector<Case> cases = {
        {"/w/a.rs", std::vector<std::string>{"rustfmt", "/w/a.rs"}},
        {"/w/a.py", std::vector<std::string>{"tw", "/w/a.py", "x$FILE", "/w/a.py"}},
        {"/w/Makefile", std::vector<std::string>{"bare", "/w/Makefile"}},
        {"/w/.bashrc", std::vector<std::string>{"bare", "/w/.bashrc"}},
        {"/w/a.md", std::nullopt},
        {"/w/a.RS", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatter::formatter_command(context, c.file), c.command) << c.file;
}

}  // namespace
}  // namespace radaviz::tools
