#include "radaviz/tools/glob_tool.hpp"
#include "radaviz/tools/grep_tool.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace radaviz::tools {
namespace {

using namespace testing;

std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::multiset<std::string> split_lines(std::string_view text, std::string_view strip_prefix = {}) {
    std::multiset<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(start, end - start));
        if (line.ends_with('\r'))
            line.pop_back();
        if (!line.empty()) {
            if (!strip_prefix.empty() && line.starts_with(strip_prefix))
                line.erase(0, strip_prefix.size());
            lines.insert(line);
        }
        start = end + 1;
    }
    return lines;
}

// A tree with hidden and skipped folders, links, odd names and CRLF text.
void make_tree(const fs::path& root) {
    write_text(root / "a.rs", "fn alpha() {}\nlet beta = 1;\n");
    write_text(root / "B.RS", "ALPHA upper\n");
    write_text(root / "src" / "b.rs", "beta first\n  alpha indented\nword wordy\n");
    write_text(root / "src" / "x" / "c.rs", "gamma\r\nalpha crlf\r\n");
    write_text(root / "src" / "x" / "deep" / "d.py", "foo12 bar\nabc aXc\n");
    write_text(root / "src" / "x" / "deep" / "e.pyi", "stub alpha\n");
    write_text(root / "src" / "notes.md", "# alpha\nXYZ caps\n");
    write_text(root / "docs" / "guide.markdown", "delta Delta DELTA\n");
    write_text(root / "docs" / "[x]star.txt", "bracket alpha\n");
    write_text(root / "docs" / "space name.txt", "gamma spaced\n");
    write_text(root / "docs" / "üni.txt", "unicode alpha ü\n");
    write_text(root / ".env", "SECRET=alpha\n");
    write_text(root / ".hidden" / "h.rs", "alpha hidden\n");
    write_text(root / ".git" / "config", "alpha git\n");
    write_text(root / "node_modules" / "m" / "i.js", "alpha module\n");
    write_text(root / "target" / "t.rs", "alpha target\n");
    write_text(root / "src" / "__pycache__" / "p.pyc", "alpha cache\n");
    write_text(root / "lib" / "one.js", "const one = 'alpha';\n");
    write_text(root / "lib" / "two.ts", "let two: number = 2; // beta\n");
    write_text(root / "lib" / "q?.txt", "question mark\n");
    fs::create_directory_symlink(root / "lib", root / "linked-lib");
    fs::create_symlink(root / "a.rs", root / "src" / "a-link.rs");
}

class SearchToolsTest : public ::testing::Test {
protected:
    Sandbox box;
    fs::path tree = box.workspace / "tree";
    ToolContext context = make_context(box.workspace, always(PermissionDecision::allow()));
    void SetUp() override { make_tree(tree); }
};

TEST_F(SearchToolsTest, GlobMatchesPythonGlobOnTheSameTree) {
    const std::vector<std::string> patterns = {
        "*.rs",        "**/*.rs",        "src/**/*.rs", "**/*.py*",  "?.rs",         "[ab].rs",   "[!a]*",
        "**/.*",       "*/*",            "src/*/c.rs",  "docs/[[]x]*", "**/*name*",  "**/deep/*", "*.RS",
        "linked-lib/*", "**/lib/*.js",    ".*",         "src/x/**/*.py", "docs/*.txt", "**/q[?].txt",
    };
    // One Python run answers every pattern.
    const std::string script =
        "import glob, json, sys\n"
        "print(json.dumps([sorted(glob.glob(p, root_dir=sys.argv[1], recursive=True, include_hidden=True)) "
        "for p in json.loads(sys.argv[2])]))";
    const std::string python = capture("python3 -c " + quote(script) + " " + quote(tree.string()) + " " +
                                       quote(nlohmann::json(patterns).dump()));
    auto answers = nlohmann::json::parse(python, nullptr, false);
    ASSERT_TRUE(answers.is_array() && answers.size() == patterns.size()) << python;
    GlobTool glob;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string& pattern = patterns[i];
        SCOPED_TRACE(pattern);
        std::multiset<std::string> expected;
        for (const auto& item : answers[i])
            expected.insert(item.get<std::string>());
        EXPECT_FALSE(expected.empty()) << "every pattern of the table finds something";
        auto result = call(glob, {{"pattern", pattern}, {"path", tree.string()}}, context);
        ASSERT_FALSE(result.is_error) << result.content;
        std::multiset<std::string> actual;
        if (!result.content.starts_with("No files matched"))
            actual = split_lines(result.content, tree.string() + "/");
        EXPECT_EQ(actual, expected);
    }
}

TEST_F(SearchToolsTest, GlobOrdersNewestFirstAndRefusesBadPatterns) {
    using namespace std::chrono_literals;
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(tree / "a.rs", now - 10s);
    fs::last_write_time(tree / "src" / "b.rs", now);
    fs::last_write_time(tree / "src" / "x" / "c.rs", now - 5s);
    GlobTool glob;
    auto ordered = call(glob, {{"pattern", "**/[abc].rs"}, {"path", "tree"}}, context);
    EXPECT_EQ(ordered.content, (tree / "src/b.rs").string() + "\n" + (tree / "src/x/c.rs").string() + "\n" +
                                   (tree / "a.rs").string() + "\n");
    struct Case {
        std::string pattern;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{{"[a", "invalid range pattern"},
                                           {"a**b", "recursive wildcards must form a single path component"},
                                           {"a***", "wildcards are either regular `*` or recursive `**`"}}) {
        auto result = call(glob, {{"pattern", c.pattern}, {"path", "tree"}}, context);
        EXPECT_TRUE(result.is_error);
        EXPECT_TRUE(result.content.starts_with("Invalid glob pattern: Pattern syntax error near position "));
        EXPECT_TRUE(result.content.ends_with(c.reason)) << result.content;
    }
    auto missing = call(glob, {{"pattern", "*"}, {"path", "nope"}}, context);
    EXPECT_EQ(missing.content, "Directory not found: " + (box.workspace / "nope").string());
    auto none = call(glob, {{"pattern", "*.zzz"}, {"path", "tree"}}, context);
    EXPECT_EQ(none.content, "No files matched pattern \"*.zzz\" in " + tree.string());
}

TEST_F(SearchToolsTest, GlobSurvivesALinkCycle) {
    fs::create_directory_symlink(tree / "src", tree / "src" / "x" / "back");
    GlobTool glob;
    auto result = call(glob, {{"pattern", "**/b.rs"}, {"path", "tree"}}, context);
    ASSERT_FALSE(result.is_error) << result.content;
    // The walk ends; the link's own copy of the file may appear once, never again and again.
    const auto lines = split_lines(result.content);
    EXPECT_TRUE(lines.contains((tree / "src/b.rs").string()));
    EXPECT_LE(lines.size(), 2U);
}

TEST_F(SearchToolsTest, GlobCapsTheListing) {
    for (int i = 0; i < 251; ++i)
        write_text(tree / "many" / fmt::format("f{}.log", i), "");
    GlobTool glob;
    auto result = call(glob, {{"pattern", "many/*.log"}, {"path", "tree"}}, context);
    EXPECT_TRUE(result.content.ends_with("\n\n... and 1 more files (showing first 250)\n"));
    EXPECT_EQ(split_lines(result.content).size(), 251U);
}

TEST_F(SearchToolsTest, GrepMatchesRipgrepOnTheSameTree) {
    struct Case {
        nlohmann::json input;
        std::string rg_args;
    };
    const std::string skip = "-g '!node_modules' -g '!target' -g '!__pycache__' ";
    const std::vector<Case> cases = {
        {{{"pattern", "alpha"}}, ""},
        {{{"pattern", "^beta"}}, ""},
        {{{"pattern", "gamma$"}}, "--crlf "},
        {{{"pattern", "delta"}, {"-i", true}}, "-i "},
        {{{"pattern", "foo\\d+"}}, ""},
        {{{"pattern", "[A-Z]{3}"}}, ""},
        {{{"pattern", "a.c"}}, ""},
        {{{"pattern", "\\bword\\b"}}, ""},
        {{{"pattern", "one|two"}}, ""},
        {{{"pattern", "alpha"}, {"type", "py"}}, "-g '*.py' -g '*.pyi' "},
        {{{"pattern", "alpha"}, {"glob", "*.rs"}}, "-g '*.rs' "},
        {{{"pattern", "alpha"}, {"type", "markdown"}}, "-g '*.md' -g '*.markdown' "},
    };
    ASSERT_NE(capture("rg --version").find("ripgrep"), std::string::npos) << "ripgrep is the reference here";
    GrepTool grep;
    for (const auto& c : cases) {
        for (const std::string mode : {"files_with_matches", "content", "count"}) {
            nlohmann::json input = c.input;
            input["path"] = tree.string();
            input["output_mode"] = mode;
            input["head_limit"] = 100000;
            SCOPED_TRACE(input.dump());
            const std::string mode_args = mode == "files_with_matches" ? "-l " : mode == "count" ? "-c " : "-n ";
            const std::string rg = capture("rg --no-ignore --no-heading --with-filename --color never " + skip + c.rg_args +
                                           mode_args + "-e " + quote(c.input["pattern"].get<std::string>()) + " " +
                                           quote(tree.string()));
            auto result = call(grep, input, context);
            ASSERT_FALSE(result.is_error) << result.content;
            std::multiset<std::string> actual;
            if (!result.content.starts_with("No matches found"))
                actual = split_lines(result.content);
            EXPECT_EQ(actual, split_lines(rg));
            EXPECT_FALSE(actual.empty());
        }
    }
}

TEST_F(SearchToolsTest, GrepSingleFileAndLimits) {
    write_text(tree / "ctx.txt", "m1\nx\nx\nm2\nx\n");
    GrepTool grep;
    struct Case {
        nlohmann::json input;
        std::string expected;
        bool error = false;
    };
    const std::string ctx = (tree / "ctx.txt").string();
    const std::vector<Case> cases = {
        {{{"pattern", "m\\d"}, {"path", ctx}, {"output_mode", "content"}, {"context", 2}},
         "1:m1\n2:x\n3:x\n--\n2:x\n3:x\n4:m2\n5:x\n--"},
        {{{"pattern", "m\\d"}, {"path", ctx}, {"output_mode", "content"}, {"-n", false}}, "m1\nm2"},
        {{{"pattern", "m\\d"}, {"path", ctx}, {"output_mode", "count"}}, ctx + ":2"},
        {{{"pattern", "m\\d"}, {"path", ctx}, {"output_mode", "other"}}, "1:m1\n4:m2"},
        {{{"pattern", "zz"}, {"path", ctx}}, "No matches found in " + ctx},
        {{{"pattern", "(?=x)"}, {"path", ctx}}, "Invalid regex: ", true},
        {{{"pattern", "zz"}, {"path", "nowhere"}},
         "No matches found for pattern \"zz\" in " + (box.workspace / "nowhere").string()},
        {{{"pattern", "alpha"}, {"path", (tree / ".hidden").string()}},
         "No matches found for pattern \"alpha\" in " + (tree / ".hidden").string()},
        {{{"pattern", "alpha"}, {"path", tree.string()}, {"glob", "src/*.rs"}},
         "No matches found for pattern \"alpha\" in " + tree.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto result = call(grep, c.input, context);
        EXPECT_EQ(result.is_error, c.error);
        if (c.error) {
            EXPECT_TRUE(result.content.starts_with(c.expected)) << result.content;
        } else {
            EXPECT_EQ(result.content, c.expected);
        }
    }
    auto one = call(grep, {{"pattern", "alpha"}, {"path", tree.string()}, {"head_limit", 1}}, context);
    EXPECT_EQ(split_lines(one.content).size(), 1U);
    auto broken_glob = call(grep, {{"pattern", "question"}, {"path", tree.string()}, {"glob", "[x"}}, context);
    EXPECT_EQ(broken_glob.content, (tree / "lib" / "q?.txt").string()) << "a glob that does not compile filters nothing";
}

TEST_F(SearchToolsTest, GrepAsksForFilesOutsideTheWorkspace) {
    const fs::path outside = box.home.path() / "outside";
    write_text(outside / "secret.txt", "alpha outside\n");
    fs::create_symlink(outside / "secret.txt", tree / "escape.txt");
    auto handler = std::make_shared<ScriptedHandler>([&](const PermissionRequest& request) {
        const bool inside = request.path && path_starts_with(normalize_lexically(*request.path), box.workspace);
        return inside ? PermissionDecision::allow() : PermissionDecision::deny();
    });
    auto guarded = make_context(box.workspace, handler);
    GrepTool grep;
    // Links met in a walk are not followed: the outside file is not searched at all.
    auto walked = call(grep, {{"pattern", "outside"}, {"path", tree.string()}}, guarded);
    EXPECT_EQ(walked.content, "No matches found for pattern \"outside\" in " + tree.string());
    // Named directly, the opened file's real location is asked about and refused.
    auto direct = call(grep, {{"pattern", "outside"}, {"path", (tree / "escape.txt").string()}}, guarded);
    EXPECT_TRUE(direct.is_error);
    EXPECT_TRUE(direct.content.starts_with("Permission denied")) << direct.content;
}

}  // namespace
}  // namespace radaviz::tools
