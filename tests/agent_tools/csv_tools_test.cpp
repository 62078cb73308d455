// The CSV row tools: path confinement (links followed), cells, headers, de-duplication and
// formula cells from platform content.
#include "fixture.hpp"

#include "agent_tools/csv_rules.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

namespace rudevezivi::agent_tools::testing_support {
namespace {

namespace csv = write_csv_row_tool;
using testing::HasSubstr;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::string bom = "\xEF\xBB\xBF";

TEST(CsvRules, CellsFieldsAndLines) {
    struct Cell {
        json value;
        std::string cell;
    };
    const std::vector<Cell> cells = {
        {nullptr, ""},          {false, "false"},      {3, "3"},           {2.5, "2.5"},   {2.0, "2.0"},
        {"", ""},               {json::array({1, 2}), "[1,2]"},          {{{"a", 1}}, R"({"a":1})"},
        {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"}, {"+cmd", "'+cmd"},   {"-2+3", "'-2+3"}, {"@SUM(A1)", "'@SUM(A1)"},
        {"-12.5", "-12.5"},     {"+7", "+7"},          {-4, "-4"},         {"a=b", "a=b"},
    };
    for (const auto& c : cells)
        EXPECT_EQ(csv::cell_of(c.value), c.cell) << c.value.dump();

    struct Field {
        std::string cell, field;
    };
    const std::vector<Field> fields = {
        {"a,b", "\"a,b\""}, {"a\"b", "\"a\"\"b\""}, {" x ", " x "}, {"two\nwords", "two words"}, {"a\r\nb", "a  b"},
        {"", ""},
    };
    for (const auto& f : fields)
        EXPECT_EQ(csv::escape_csv_field(f.cell), f.field) << f.cell;
    EXPECT_EQ(csv::parse_csv_line(csv::escape_csv_field("a,b") + ",plain"), (std::vector<std::string>{"a,b", "plain"}));
    EXPECT_EQ(csv::parse_csv_line(""), (std::vector<std::string>{""}));
    EXPECT_EQ(csv::parse_csv_line("a,"), (std::vector<std::string>{"a", ""}));
}

TEST(CsvRules, PathsStayInsideTheWorkingDirectoryWithLinksFollowed) {
    test_support::TempDir dir;
    const auto root = fs::canonical(dir.path()) / "ws";
    fs::create_directories(root / "in");
    fs::create_directories(dir.path() / "outside");
    fs::create_directory_symlink(dir.path() / "outside", root / "escape");
    fs::create_symlink(dir.path() / "outside" / "x.csv", root / "file-link.csv");
    fs::create_directory_symlink(root / "in", root / "inner");
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"a/../b.csv", "file_path must not contain `..`"},
        {"../x.csv", "file_path must not contain `..`"},
        {"x/..", "file_path must not contain `..`"},
        {"/tmp/x.csv", "file_path must be a relative path, got: /tmp/x.csv"},
        {"..x.csv", ""},
        {"a..b/c.csv", ""},
        {"inner/c.csv", ""},
        {"escape/x.csv", "file_path points outside the workspace: escape/x.csv"},
        {"file-link.csv", "file_path points outside the workspace: file-link.csv"},
        {".", "file_path points outside the workspace: ."},
    };
    for (const auto& c : cases) {
        auto resolved = csv::resolve_within(root, c.path);
        if (c.error.empty())
            EXPECT_TRUE(resolved) << c.path << ": " << resolved.error();
        else
            EXPECT_EQ(resolved ? std::string("accepted") : resolved.error(), c.error) << c.path;
    }
}

class CsvToolsTest : public ToolTest {};

TEST_F(CsvToolsTest, RowsAppendUnderOneHeader) {
    auto first = call("WriteCsvRow", {{"file_path", "leads/a.csv"}, {"row", {{"b", 1}, {"a", "x"}}}});
    ASSERT_FALSE(first.is_error) << first.content;
    EXPECT_EQ(first.content, "{\n  \"created_header\": true,\n  \"file_path\": \"leads/a.csv\",\n  \"ok\": true,\n  "
                             "\"rows_total\": 1\n}");
    auto second = call("WriteCsvRow", {{"file_path", "leads/a.csv"}, {"row", {{"a", "y"}, {"c", 2}}}});
    EXPECT_EQ(json::parse(second.content)["rows_total"], 2);
    EXPECT_EQ(json::parse(second.content)["created_header"], false);
    EXPECT_EQ(slurp(workspace_ / "leads/a.csv"), bom + "a,b\nx,1\ny,\n");

    // An existing file whose last line lacks its line feed, and an empty file.
    std::ofstream(workspace_ / "old.csv") << "id,name\n1,ann";
    call("WriteCsvRow", {{"file_path", "old.csv"}, {"row", {{"id", 2}, {"name", "=cmd|' /C calc'!A0"}}}});
    EXPECT_EQ(slurp(workspace_ / "old.csv"), "id,name\n1,ann\n2,'=cmd|' /C calc'!A0\n");
    std::ofstream(workspace_ / "empty.csv").flush();
    auto empty = call("WriteCsvRow", {{"file_path", "empty.csv"}, {"row", {{"k", "v"}}}});
    EXPECT_EQ(json::parse(empty.content)["created_header"], true);
    EXPECT_EQ(slurp(workspace_ / "empty.csv"), bom + "k\nv\n");

    // Nothing is ever written through a link out of the workspace.
    test_support::TempDir outside;
    fs::create_symlink(outside.path() / "stolen.csv", workspace_ / "dangling.csv");
    auto dangling = call("WriteCsvRow", {{"file_path", "dangling.csv"}, {"row", {{"k", "v"}}}});
    EXPECT_TRUE(dangling.is_error) << dangling.content;
    EXPECT_FALSE(fs::exists(outside.path() / "stolen.csv"));

    struct Refusal {
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {json("x"), "Invalid input: invalid type: string \"x\", expected struct WriteCsvRowInput"},
        {{{"row", {{"a", 1}}}}, "Invalid input: missing field `file_path`"},
        {{{"file_path", " "}, {"row", json::object()}}, "file_path must not be empty"},
        {{{"file_path", "a.csv"}, {"row", json::object()}}, "row must not be empty"},
        {{{"file_path", "../a.csv"}, {"row", {{"a", 1}}}}, "file_path must not contain `..`"},
    };
    for (const auto& r : refusals) {
        auto result = call("WriteCsvRow", r.input);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.content, r.error) << r.input.dump();
    }
}

TEST_F(CsvToolsTest, BatchesSkipDuplicatesAgainstTheFileAndEachOther) {
    std::ofstream(workspace_ / "leads.csv") << bom << "id,handle\nA,@old\n'=1+1,x\n";
    auto result = call("WriteCsvRows",
                       {{"file_path", "leads.csv"},
                        {"dedup_column", " id "},
                        {"rows", json::array({{{"id", "A"}, {"handle", "@a"}},
                                              {{"id", "B"}, {"handle", "@b"}},
                                              {{"id", "B"}, {"handle", "@b2"}},
                                              {{"id", ""}, {"handle", "@e"}},
                                              {{"handle", "@none"}},
                                              {{"id", "=1+1"}, {"handle", "@f"}}})}});
    ASSERT_FALSE(result.is_error) << result.content;
    auto doc = json::parse(result.content);
    EXPECT_EQ(doc["rows_written"], 3);
    EXPECT_EQ(doc["skipped_duplicates"], 3) << "A, the second B and the formula already stored neutralised";
    EXPECT_EQ(doc["rows_total"], 5);
    EXPECT_EQ(slurp(workspace_ / "leads.csv"), bom + "id,handle\nA,@old\n'=1+1,x\nB,'@b\n,'@e\n,'@none\n");

    auto none = call("WriteCsvRows", {{"file_path", "leads.csv"}, {"dedup_column", "id"},
                                      {"rows", json::array({{{"id", "A"}}, {{"id", "B"}}})}});
    EXPECT_EQ(json::parse(none.content), (json{{"created_header", false}, {"file_path", "leads.csv"}, {"ok", true},
                                               {"rows_total", 5}, {"rows_written", 0}, {"skipped_duplicates", 2}}));
    auto fresh = call("WriteCsvRows", json::array({"new.csv", json::array({json::object(), {{"a", 1}}})}));
    ASSERT_FALSE(fresh.is_error) << fresh.content;
    EXPECT_EQ(slurp(workspace_ / "new.csv"), bom + "\n\n\n") << "the first row's keys (none) make the header";
    EXPECT_EQ(call("WriteCsvRows", {{"file_path", "x.csv"}, {"rows", json::array()}}).content,
              "rows must not be an empty array");
}

}  // namespace
}  // namespace rudevezivi::agent_tools::testing_support
