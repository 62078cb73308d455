#include "radaviz/core/effort.hpp"
#include "radaviz/core/feature_gates.hpp"
#include "radaviz/core/keywords.hpp"
#include "radaviz/core/mcp_templates.hpp"
#include "radaviz/core/output_styles.hpp"
#include "scoped_env.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace radaviz::core {
namespace {

namespace fs = std::filesystem;

class OutputStylesTest : public testing::Test {
protected:
    fs::path folder() const { return dir_.path() / "output-styles"; }
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary) << text;
    }
    rudevezivi::test_support::TempDir dir_;
};

TEST_F(OutputStylesTest, BuiltInsComeFirstAndLookupsTakeTheFirstMatch) {
    auto builtin = output_styles::all_styles(dir_.path());
    ASSERT_EQ(builtin.size(), 6U);
    EXPECT_EQ(builtin[0].name, "default");
    EXPECT_EQ(builtin[4].name, "caveman");
    EXPECT_EQ(std::count(builtin[4].prompt.begin(), builtin[4].prompt.end(), '\n'), 8);
    EXPECT_EQ(builtin[5].label, "Tarzan");

    write("concise.md", "# Mine\nMy concise\n\nMy prompt");
    write("Concise.md", "Other");
    auto all = output_styles::all_styles(dir_.path());
    ASSERT_EQ(all.size(), 8U);
    auto found = output_styles::find_style(all, "concise");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->label, "Concise");  // the built-in one
    EXPECT_EQ(output_styles::find_style(all, "Concise")->prompt, "");
    EXPECT_FALSE(output_styles::find_style({}, "concise").has_value());
    EXPECT_FALSE(output_styles::find_style(all, "CONCISE").has_value());
}

TEST_F(OutputStylesTest, LoadsMarkdownAndJsonFiles) {
    write("b.md", "## My Title\r\nA sentence.\r\n\r\nline one\r\nline two\r\n");
    write("a.json", R"({"name":"","label":"L","description":"D","prompt":" P ","extra":1})");
    write("c.md", "#");
    write("d.md", "Single line");
    write("e.json", R"({"name":"x","label":"L","description":"D"})");
    write("f.JSON", R"({"name":"f","label":"L","description":"D","prompt":"P"})");
    write("g.txt", "ignored");
    write("h.json", "not json");
    write("i.md", "Bad \xFF utf8");
    fs::create_directories(folder() / "sub.md");
    auto styles = output_styles::load_output_styles_dir(folder());
    ASSERT_EQ(styles.size(), 4U);
    EXPECT_EQ(styles[0], (OutputStyleDef{"a", "L", "D", " P "}));
    EXPECT_EQ(styles[1], (OutputStyleDef{"b", "My Title", "A sentence.", "line one\nline two"}));
    EXPECT_EQ(styles[2], (OutputStyleDef{"c", "c", "", ""}));
    EXPECT_EQ(styles[3], (OutputStyleDef{"d", "Single line", "", ""}));
    EXPECT_TRUE(output_styles::load_output_styles_dir(dir_.path() / "missing").empty());
}

TEST(EffortTest, LevelNames) {
    struct Case {
        const char* name;
        std::optional<EffortLevel> want;
    };
    const Case cases[] = {
        {"High", EffortLevel::High},   {"EXTRA-HIGH", EffortLevel::XHigh}, {"x-high", EffortLevel::XHigh},
        {"normal", EffortLevel::Medium}, {"none", EffortLevel::None},     {"ultracode", EffortLevel::Ultracode},
        {" high", std::nullopt},        {"", std::nullopt},                {"maximum", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EffortLevel::from_str(c.name), c.want);
    }
    EXPECT_LT(EffortLevel(EffortLevel::None), EffortLevel(EffortLevel::Ultracode));
}

TEST(EffortTest, UltracodeTrigger) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"ultracode", true},       {"ULTRACODE please", true}, {"do it: ultracode:", true},
        {"(ultracode)", true},     {"ultracode_x", true},      {"x-ultracode", true},
        {"caf\xC3\xA9ultracode", true},
        {"ultracodes", false},     {"ultracode2", false},      {"myultracode", false},
        {"ultra code", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(effort::text_triggers_ultracode(c.text), c.want);
    }
    const std::string& addendum = effort::ultracode_system_prompt_addendum();
    EXPECT_TRUE(addendum.starts_with("\n## Ultracode Mode\nYou are operating at **ultracode** effort"));
    EXPECT_TRUE(addendum.ends_with("The task is the user's latest message in this conversation.\n"));
    EXPECT_NE(addendum.find("Use `isolation: \"worktree\"`\n"), std::string::npos);
    // Header (3 lines incl. the blank), 105 document lines.
    EXPECT_EQ(std::count(addendum.begin(), addendum.end(), '\n'), 4 + 104 + 1);
}

TEST(KeywordsTest, RangesAndInlineStyle) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(keywords::keyword_match_ranges("go go,go", "go"), (Ranges{{0, 2}, {3, 5}, {6, 8}}));
    EXPECT_TRUE(keywords::keyword_match_ranges("gogo", "go").empty());
    EXPECT_TRUE(keywords::keyword_match_ranges("anything", "").empty());

    EXPECT_EQ(keywords::inline_persona_style("be normal, then caveman"), "caveman");
    EXPECT_EQ(keywords::inline_persona_style("caveman first, then normal"), "default");
    EXPECT_EQ(keywords::inline_persona_style("tarzan talk"), "tarzan");
    EXPECT_EQ(keywords::inline_persona_style("only ultracode"), std::nullopt);
    EXPECT_EQ(keywords::inline_persona_style("cavemanish"), std::nullopt);
}

TEST(FeatureGatesTest, NamesAndTruthyValues) {
    EXPECT_EQ(feature_gates::normalize_name("my-feature.v2"), "MY_FEATURE_V2");
    EXPECT_EQ(feature_gates::normalize_name("a b!c"), "ABC");
    EXPECT_EQ(feature_gates::normalize_name("caf\xC3\xA9"), "CAF\xC3\xA9");

    struct Case {
        std::optional<std::string> value;
        bool want;
    };
    const Case cases[] = {{"TRUE", true},    {"Yes", true},   {"on", true},  {"1", true},   {"true ", false},
                          {"y", false},      {"2", false},    {"0", false},  {"", false},   {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        testing_env::ScopedEnv env;
        c.value ? env.set("RADAVIZ_FEATURE_REACTIVE_COMPACT", *c.value) : env.unset("RADAVIZ_FEATURE_REACTIVE_COMPACT");
        EXPECT_EQ(feature_gates::is_feature_enabled("reactive_compact"), c.want);
    }
}

TEST(TemplateRendererTest, Placeholders) {
    using mcp_templates::TemplateRenderer;
    const nlohmann::json context = {{"name", "A"},
                                    {"uri", "B"},
                                    {"a", {{"b", 5}}},
                                    {"list", {1, "x", {2, 3}}},
                                    {"nothing", nullptr},
                                    {"obj", {{"k", 1}}},
                                    {"tricky", "{{name}}"},
                                    {"ratio", 0.5}};
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"{{name}} at {{uri}}", "A at B"},
        {"{{missing}}", "{{missing}}"},
        {"{{a.b}}", "5"},
        {"{{list.0}}", "{{list.0}}"},
        {"{{list}}", "1, x, 2, 3"},
        {"{{nothing}} {{obj}}", "null [object]"},
        {"{{tricky}}", "{{name}}"},
        {"{{ name }}", "{{ name }}"},
        {"no placeholders", "no placeholders"},
        {"open {{name", "open {{name"},
        {"{{ratio}}", "0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TemplateRenderer::render(c.text, context), c.want);
    }
}

}  // namespace
}  // namespace radaviz::core
