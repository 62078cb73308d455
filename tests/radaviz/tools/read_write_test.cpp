#include "radaviz/tools/file_read.hpp"
#include "radaviz/tools/file_write.hpp"
#include "radaviz/tools/input_records.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace radaviz::tools {
namespace {

using namespace testing;

class ReadWriteTest : public ::testing::Test {
protected:
    Sandbox box;
    ToolContext context = make_context(box.workspace, always(PermissionDecision::allow()));
    FileReadTool read;
    FileWriteTool write;
    std::string path(std::string_view name) const { return (box.workspace / name).string(); }
};

TEST_F(ReadWriteTest, ReadPagesWithNumbersAndTrailer) {
    write_text(box.workspace / "abc.txt", "a\nb\r\nc");
    std::string hundred;
    for (int i = 1; i <= 102; ++i)
        hundred += fmt::format("l{}\n", i);
    write_text(box.workspace / "many.txt", hundred);
    write_text(box.workspace / "wide.txt", std::string(100 * 1000, 'w'));
    std::string thousand_wide;
    for (int i = 0; i < 100; ++i)
        thousand_wide += std::string(1000, 'x') + "\n";
    write_text(box.workspace / "budget.txt", thousand_wide);
    write_text(box.workspace / "bom.txt", "\xEF\xBB\xBFstart\n");
    write_text(box.workspace / "nul.txt", std::string("ok\nok\nbad\0line\n", 15));
    write_text(box.workspace / "empty.txt", "");
    write_text(box.workspace / "photo.PNG", "x");
    fs::create_directories(box.workspace / "d");
    struct Case {
        nlohmann::json input;
        bool error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"file_path", "abc.txt"}, {"limit", 2}}, false,
         "1\ta\n2\tb\n\n[truncated: 1 more lines; call Read with offset=3 to continue]\n"},
        {{{"file_path", "abc.txt"}, {"offset", 3}}, false, "3\tc\n"},
        {{{"file_path", "abc.txt"}, {"offset", 0}, {"limit", nullptr}}, false, "1\ta\n2\tb\n3\tc\n"},
        {{{"file_path", "abc.txt"}, {"offset", 4}}, true, "Offset 4 exceeds total line count 3 in " + path("abc.txt")},
        {{{"file_path", "abc.txt"}, {"limit", 0}}, true, "limit must be at least 1"},
        {{{"file_path", "abc.txt"}, {"offset", -1}}, true, "Invalid input: invalid value: integer `-1`, expected usize"},
        {{{"file_path", "abc.txt"}, {"offset", 1.5}}, true,
         "Invalid input: invalid type: floating point `1.5`, expected usize"},
        {{{"offset", 1}}, true, "Invalid input: missing field `file_path`"},
        {{{"file_path", "many.txt"}, {"offset", 98}, {"limit", 5}}, false,
         " 98\tl98\n 99\tl99\n100\tl100\n101\tl101\n102\tl102\n"},
        {{{"file_path", "bom.txt"}}, false, "1\tstart\n"},
        {{{"file_path", "nul.txt"}, {"limit", 2}}, false, "1\tok\n2\tok\n\n[truncated: 1 more lines; call Read with offset=3 to continue]\n"},
        {{{"file_path", "nul.txt"}}, true, "File appears to be binary and cannot be displayed as text: " + path("nul.txt")},
        {{{"file_path", "empty.txt"}, {"offset", 9}}, false, "[File " + path("empty.txt") + " exists but is empty]"},
        {{{"file_path", "missing.txt"}}, true, "File not found: " + path("missing.txt")},
        {{{"file_path", "d"}}, true,
         path("d") + " is a directory, not a file. Use Bash with `ls` to list directory contents."},
        {{{"file_path", "wide.txt"}}, false,
         "1\t" + std::string(2000, 'w') + "... [line truncated: 100000 bytes]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto result = call(read, c.input, context);
        EXPECT_EQ(result.is_error, c.error);
        EXPECT_EQ(result.content, c.expected);
    }
    auto budget = call(read, {{"file_path", "budget.txt"}}, context);
    EXPECT_TRUE(budget.content.ends_with("\n[truncated: 49 more lines; call Read with offset=52 to continue]\n"));
    EXPECT_TRUE(call(read, {{"file_path", "photo.PNG"}}, context).content.starts_with("[Image file: "));
}

TEST_F(ReadWriteTest, WriteCreatesRewritesAndRecords) {
    const std::string target = path("new/dir/file.txt");
    auto created = call(write, {{"file_path", "new/dir/file.txt"}, {"content", "a\nb\n"}}, context);
    ASSERT_FALSE(created.is_error) << created.content;
    EXPECT_EQ(created.content, "Created " + target + " (2 lines, 4 bytes)");
    EXPECT_EQ(*created.metadata,
              (nlohmann::json{{"bytes", 4}, {"file_path", target}, {"is_new", true}, {"lines", 2}}));
    ::chmod(target.c_str(), 0755);
    auto rewritten = call(write, {{"file_path", target}, {"content", "é"}}, context);
    EXPECT_EQ(rewritten.content, "Wrote " + target + " (1 lines, 2 bytes)");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755U);
    EXPECT_EQ(read_text(target), "é");
    std::lock_guard lock(context.file_history->mutex);
    const auto& entries = context.file_history->history.entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(*entries[1].old_content, "a\nb\n");
    EXPECT_EQ(entries[0].old_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ReadWriteTest, WriteFailuresNameTheStep) {
    fs::create_directories(box.workspace / "adir");
    write_text(box.workspace / "plain", "x");
    struct Case {
        nlohmann::json input;
        std::string expected_start;
    };
    const std::vector<Case> cases = {
        {{{"file_path", "x"}}, "Invalid input: missing field `content`"},
        {nlohmann::json::object(), "Invalid input: missing field `file_path`"},
        {{{"file_path", "x"}, {"content", 5}}, "Invalid input: invalid type: integer `5`, expected a string"},
        {{{"file_path", nullptr}, {"content", ""}}, "Invalid input: invalid type: null, expected a string"},
        {{{"file_path", "adir"}, {"content", ""}}, "Failed to read existing file " + path("adir") + ": "},
        {{{"file_path", "plain/child"}, {"content", ""}}, "Failed to write file " + path("plain/child") + ": Not a directory"},
        {{{"file_path", "plain/x/child"}, {"content", ""}}, "Failed to create directory " + path("plain/x") + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto result = call(write, c.input, context);
        EXPECT_TRUE(result.is_error);
        EXPECT_TRUE(result.content.starts_with(c.expected_start)) << result.content;
    }
}

TEST(InputRecords, ReaderMessagesMatchTheModelContract) {
    struct Case {
        const char* name;
        std::function<std::string()> read;
        std::string expected;
    };
    auto error_of = [](auto result) { return result ? std::string("ok") : result.error(); };
    const std::vector<Case> cases = {
        {"batch edits as a string", [&] { return error_of(read_batch_edit_input({{"edits", "x"}})); },
         "invalid type: string \"x\", expected a sequence"},
        {"batch element without new_string",
         [&] { return error_of(read_batch_edit_input({{"edits", {{{"file_path", "a"}, {"old_string", "b"}}}}})); },
         "missing field `new_string`"},
        {"extra keys ignored",
         [&] {
             return error_of(read_batch_edit_input(
                 {{"edits", {{{"file_path", "a"}, {"old_string", "b"}, {"new_string", "c"}, {"replace_all", 1}}}}}));
         },
         "ok"},
        {"notebook defaults", [&] {
             auto input = read_notebook_edit_input({{"notebook_path", "n.ipynb"}});
             return input ? input->cell_type + "/" + input->edit_mode : input.error();
         },
         "code/replace"},
        {"notebook edit_mode null", [&] { return error_of(read_notebook_edit_input({{"notebook_path", "n"}, {"edit_mode", nullptr}})); },
         "invalid type: null, expected a string"},
        {"array form too short", [&] { return error_of(read_file_write_input(nlohmann::json::array({"a"}))); },
         "invalid length 1, expected struct FileWriteInput with 2 elements"},
        {"array form too long", [&] { return error_of(read_file_write_input(nlohmann::json::array({"a", "b", "c"}))); },
         "invalid length 3, expected fewer elements in array"},
        {"not a record", [&] { return error_of(read_file_read_input("x")); },
         "invalid type: string \"x\", expected struct FileReadInput"},
        {"question options with a number",
         [&] { return error_of(read_ask_user_input({{"question", "q"}, {"options", {"a", 1}}})); },
         "invalid type: integer `1`, expected a string"},
        {"grep -i null", [&] { return error_of(read_grep_input({{"pattern", "p"}, {"-i", nullptr}})); },
         "invalid type: null, expected a boolean"},
        {"grep head_limit fraction", [&] { return error_of(read_grep_input({{"pattern", "p"}, {"head_limit", 0.5}})); },
         "invalid type: floating point `0.5`, expected usize"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(), c.expected) << c.name;
}

}  // namespace
}  // namespace radaviz::tools
