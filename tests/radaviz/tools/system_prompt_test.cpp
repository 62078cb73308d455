#include "radaviz/core/system_prompt.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>

namespace radaviz::core::system_prompt {
namespace {

using radaviz::tools::testing::read_text;
using radaviz::tools::testing::write_text;
namespace fs = std::filesystem;

const fs::path golden = fs::path(RDZ_TOOLS_FIXTURES_DIR) / "system_prompt_static.txt";

SystemPromptOptions session_options() {
    SystemPromptOptions options;
    options.tool_names =
        std::vector<std::string>{"Bash", "Read", "Edit", "Write", "Glob", "Grep", "AskUserQuestion", "mcp__server__tool"};
    options.custom_system_prompt = "Host instructions.\n";
    options.instruction_files = {{"/repo/AGENTS.md", "Use tabs."}};
    return options;
}

TEST(SystemPrompt, StaticPartIsByteIdenticalFromTurnToTurn) {
    rudevezivi::test_support::TempDir dir;
    SystemPromptOptions first = session_options();
    first.working_directory = dir.path().string();
    first.permission_mode = PermissionMode::Default;
    first.memory_content = "remember this";
    SystemPromptOptions later = session_options();
    fs::create_directories(dir.path() / "other" / ".git");
    later.working_directory = (dir.path() / "other").string();
    later.workspace_roots = {"/extra"};
    later.permission_mode = PermissionMode::Plan;
    later.output_style = OutputStyle::Concise;
    later.appended_sections = "goal: ship";
    const std::string a = build_system_prompt(first);
    const std::string b = build_system_prompt(later);
    const auto [static_a, dynamic_a] = split_at_dynamic_boundary(a);
    const auto [static_b, dynamic_b] = split_at_dynamic_boundary(b);
    EXPECT_EQ(static_a, static_b);
    EXPECT_NE(dynamic_a, dynamic_b);
    if (std::getenv("RDZ_UPDATE_GOLDEN"))
        write_text(golden, static_a);
    EXPECT_EQ(std::string(static_a), read_text(golden)) << "the cached prompt block changed";
    EXPECT_TRUE(dynamic_a.starts_with("<environment_context>\n  <cwd>" + dir.path().string() + "</cwd>\n  <shell>"));
    EXPECT_NE(dynamic_a.find("<git_repo>false</git_repo>"), std::string_view::npos);
    EXPECT_NE(dynamic_b.find("<git_repo>true</git_repo>"), std::string_view::npos);
    EXPECT_NE(dynamic_b.find("<workspace_roots>" + later.working_directory.value() + ", /extra</workspace_roots>"),
              std::string_view::npos);
    EXPECT_NE(dynamic_b.find("<permission_mode>plan</permission_mode>"), std::string_view::npos);
    EXPECT_TRUE(dynamic_a.ends_with("\n\n<memory>\nremember this\n</memory>"));
    EXPECT_TRUE(dynamic_b.ends_with("## Output Style\nBe maximally concise. Skip preamble, summaries, and filler. Lead "
                                    "with the answer. One sentence is better than three.\n\ngoal: ship"));
    EXPECT_NE(a.find("</custom_instructions>\n\n## Instruction files"), std::string::npos);
    EXPECT_NE(a.find("\n\n" + std::string(dynamic_boundary) + "\n\n<environment_context>"), std::string::npos);
}

TEST(SystemPrompt, ToolListDecidesCapabilityAndGuidanceLines) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> tools;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string other = "The other declared tools";
    const std::string search = "use ToolSearch to discover";
    const std::vector<Case> cases = {
        {"empty list", std::vector<std::string>{}, {"do not claim or call any other.\n\n## How"},
         {"- Read: ", other, search, "- Bash commands time out"}},
        {"no list", std::nullopt, {search, "- Bash commands time out", "- Use AskUserQuestion"}, {"- Read: ", other}},
        {"known names, duplicated", std::vector<std::string>{"Read", "Read", "Bash"},
         {"- Read: Read file contents\n- Bash: Run shell commands\n\n"},
         {other, search}},
        {"an MCP tool", std::vector<std::string>{"mcp__a__b", "mcp__c__d"}, {other}, {search}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemPromptOptions options;
        options.tool_names = c.tools;
        const std::string prompt = build_system_prompt(options);
        for (const auto& text : c.present)
            EXPECT_NE(prompt.find(text), std::string::npos) << text;
        for (const auto& text : c.absent)
            EXPECT_EQ(prompt.find(text), std::string::npos) << text;
        EXPECT_EQ(prompt.find(other), prompt.rfind(other));
        EXPECT_EQ(prompt.find("- Read: "), prompt.rfind("- Read: "));
    }
}

TEST(SystemPrompt, SkillsAreEscapedAndCapped) {
    std::vector<SkillListing> skills = {{"a&b", "first <line>\nsecond"}, {"empty", "\n"},
                                        {"long", std::string(251, 'x')}, {"exact", std::string(250, 'y')}};
    auto section = render_available_skills(skills, std::nullopt);
    ASSERT_TRUE(section);
    EXPECT_NE(section->find("- a&amp;b: first &lt;line&gt;\n- empty\n- long: " + std::string(250, 'x') + "...\n- exact: " +
                            std::string(250, 'y') + "\n</available_skills>"),
              std::string::npos);
    EXPECT_FALSE(render_available_skills(skills, std::vector<std::string>{"Read"}));
    std::vector<SkillListing> many;
    for (int i = 0; i < 100; ++i)
        many.push_back({fmt::format("s{}", i), std::string(200, 'd')});
    auto capped = render_available_skills(many, std::vector<std::string>{"Skill"});
    ASSERT_TRUE(capped);
    const auto start = capped->find("<available_skills>\n") + 19;
    const auto also = capped->find("- Also available (descriptions omitted for length): ");
    ASSERT_NE(also, std::string::npos);
    EXPECT_LE(also - start, 12000U);
    EXPECT_NE(capped->find("s98, s99\n</available_skills>"), std::string::npos);
    EXPECT_EQ(split_at_dynamic_boundary("no marker"), std::make_pair(std::string_view("no marker"), std::string_view()));
    EXPECT_EQ(OutputStyle::from_str("CoNcIsE"), OutputStyle::Concise);
    EXPECT_EQ(OutputStyle::from_str(" concise"), OutputStyle::Default);
}

}  // namespace
}  // namespace radaviz::core::system_prompt
