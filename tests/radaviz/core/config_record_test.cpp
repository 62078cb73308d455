#include "radaviz/core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace radaviz::core::config {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

json::Read<Config> config_from(std::string_view text) {
    auto tree = json::parse(text);
    EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error());
    return read_config(*tree);
}

TEST(ConfigRecordTest, DefaultIsWrittenWithItsNullsAndWithoutTheOptionalKeys) {
    Json written = to_json(Config::make_default());
    EXPECT_EQ(written.size(), 40U);
    EXPECT_EQ(written["permission_mode"], "default");
    EXPECT_EQ(written["theme"], "default");
    EXPECT_EQ(written["auto_compact"], true);
    EXPECT_EQ(written["compact_threshold"].dump(), "0.0");
    EXPECT_EQ(written["output_format"], "text");
    EXPECT_EQ(written["fileAutocompleteLimit"], 0);
    EXPECT_EQ(written["fileInjectionEnabled"], false);
    EXPECT_EQ(written["fileInjectionMaxSize"], 0);
    EXPECT_EQ(written["bangCommands"].dump(), R"({"enabled":false,"showInTranscript":true})");
    EXPECT_EQ(written["skills"].dump(), R"({"paths":[],"urls":[]})");
    for (const char* key : {"api_key", "model", "max_tokens", "output_style", "effort", "custom_system_prompt",
                            "append_system_prompt", "project_dir", "provider", "managed_agents"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(written.contains(key));
        EXPECT_TRUE(written[key].is_null());
    }
    for (const char* key : {"autoCommits", "cursorBlinkEnabled", "requestTimeoutSecs", "maxRetries", "mouseCapture",
                            "degradationSummaryEnabled", "autoMemoryEnabled", "statusLine", "completionWakeups",
                            "sandbox"}) {
        EXPECT_FALSE(written.contains(key)) << key;
    }
}

TEST(ConfigRecordTest, EmptyObjectTakesTheAbsentKeyDefaults) {
    auto config = config_from("{}");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    Config want = Config::make_default();
    want.file_autocomplete_limit = 15;
    want.file_injection_enabled = true;
    want.file_injection_max_size = 100;
    EXPECT_EQ(*config, want);
    auto positional = config_from("[]");
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(*positional, want);
}

TEST(ConfigRecordTest, WrittenConfigReadsBackEqual) {
    auto config = config_from(R"({
        "api_key": "{env:MY_KEY}", "model": "openrouter/x", "max_tokens": 4096, "permission_mode": "plan",
        "theme": "ocean", "output_style": "concise", "effort": "high", "auto_compact": false,
        "compact_threshold": 0.9, "verbose": true, "output_format": "streamjson",
        "mcp_servers": [{"name": "fs", "command": "mcp-fs", "headers": {"a": "b"}, "connect_timeout_ms": 5}],
        "lsp_servers": [{"name": "rs", "command": "ra", "args": [], "file_patterns": ["*.rs"],
                         "initialization_options": {"z": 1, "a": [1.5]}}],
        "allowed_tools": ["Read"], "env": {"A": "1"}, "project_dir": "/p", "workspace_paths": ["/w"],
        "hooks": {"Stop": [{"hooks": [{"command": "say done", "timeout": 0}]}]},
        "provider": "openai", "provider_configs": {"openai": {"api_key": "k", "options": {"deep": {"x": [1, {"y": null}]}}}},
        "model_overrides": {"openai/gpt": {"context_window": 200000}}, "yoloMode": true,
        "bangCommands": {"enabled": true}, "formatter": {"py": {"command": ["black", "$FILE"], "extensions": [".py"]}},
        "commands": {"r": {"template": "review {{x}}"}}, "agents": {"a": {"max_turns": 3}}, "skills": {"paths": ["~/s"]},
        "managed_agents": {"enabled": true, "manager_model": "m", "executor_model": "e",
                           "budget_split": {"manager_pct": 30, "type": "percentage"}},
        "autoCommits": false, "cursorBlinkEnabled": true, "fileAutocompleteLimit": 7, "request_timeout_secs": 90,
        "max_retries": 3, "mouseCapture": true, "degradationSummaryEnabled": false, "memoryExtractionEnabled": true,
        "autoMemoryEnabled": true, "autoPokeEnabled": true, "status_line": {"command": "st", "max_lines": 3},
        "completion_wakeups": {"shell": false}
    })");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->theme.kind, Theme::Kind::Custom);
    EXPECT_EQ(config->request_timeout_secs, 90U);
    EXPECT_EQ(config->max_retries, 3U);
    EXPECT_EQ(config->status_line->max_lines, 3);

    Json written = to_json(*config);
    EXPECT_EQ(written["theme"].dump(), R"({"custom":"ocean"})");
    EXPECT_EQ(written["compact_threshold"].dump(), "0.9");
    EXPECT_EQ(written["maxRetries"], 3);
    EXPECT_FALSE(written.contains("max_retries"));
    EXPECT_EQ(written["statusLine"].dump(), R"({"command":"st","maxLines":3})");
    EXPECT_EQ(written["modelOverrides"].dump(), R"({"openai/gpt":{"contextWindow":200000}})");
    EXPECT_EQ(written["completionWakeups"].dump(), R"({"shell":false})");
    EXPECT_EQ(written["cursorBlinkEnabled"], true);
    EXPECT_EQ(written["autoCommits"], false);
    EXPECT_EQ(written["provider_configs"]["openai"]["options"].dump(), R"({"deep":{"x":[1,{"y":null}]}})");

    auto again = config_from(written.dump());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *config);
}

struct ConfigReadCase {
    const char* name;
    const char* input;
    const char* error;  // nullptr: reads
};

const ConfigReadCase config_read_cases[] = {
    {"UnknownKeysIgnored", R"({"permissionMode":"plan","sandbox":{"mode":"bogus"},"apiKey":5})", nullptr},
    {"BothStatusLineNames", R"({"status_line":{"command":"a"},"statusLine":{"command":"b"}})",
     "duplicate field `statusLine`"},
    {"AltAfterMain", R"({"maxRetries":1,"max_retries":2})", "duplicate field `maxRetries`"},
    {"PermissionModeSnake", R"({"permission_mode":"accept_edits"})",
     "unknown variant `accept_edits`, expected one of `default`, `acceptEdits`, `bypassPermissions`, `plan`"},
    {"PermissionModeObjectForm", R"({"permission_mode":{"plan":null}})", nullptr},
    {"OutputFormatHyphen", R"({"output_format":"stream-json"})",
     "unknown variant `stream-json`, expected one of `text`, `json`, `streamjson`"},
    {"EmptyThemeObject", R"({"theme":{}})", "empty theme object"},
    {"ThemeNumber", R"({"theme":3})", "invalid type: integer `3`, expected a theme name or a custom theme object"},
    {"MaxTokensNegative", R"({"max_tokens":-1})", "expected u32"},
    {"MaxTokensTooWide", R"({"max_tokens":4294967296})", "expected u32"},
    {"MaxTokensNull", R"({"max_tokens":null})", nullptr},
    {"AutoCompactNull", R"({"auto_compact":null})", "invalid type: null, expected a boolean"},
    {"ModelNull", R"({"model":null})", nullptr},
    {"NotAnObject", R"("x")", "invalid type: string \"x\", expected struct Config"},
    {"TooManyPositional", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                          "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                          "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
     "invalid length 50"},
    {"HooksNeverFail", R"({"hooks":[1,2]})", nullptr},
    {"McpWithoutName", R"({"mcp_servers":[{"command":"x"}]})", "missing field `name`"},
    {"McpTimeoutNegative", R"({"mcp_servers":[{"name":"a","connect_timeout_ms":-1}]})", "expected u64"},
    {"McpTypeNull", R"({"mcp_servers":[{"name":"a","type":null}]})", "invalid type: null, expected a string"},
    {"ProviderEnabledNull", R"({"provider_configs":{"x":{"enabled":null}}})", "expected a boolean"},
    {"ProviderBothTimeouts", R"({"provider_configs":{"x":{"requestTimeoutSecs":1,"request_timeout_secs":2}}})",
     "duplicate field `requestTimeoutSecs`"},
    {"ProviderShortArray", R"({"provider_configs":{"x":["k"]}})",
     "invalid length 1, expected struct ProviderConfig with 7 elements"},
    {"OverrideTooWide", R"({"modelOverrides":{"a/b":{"contextWindow":5000000000}}})", "expected u32"},
    {"CommandWithoutTemplate", R"({"commands":{"c":{"description":"d"}}})", "missing field `template`"},
    {"CommandShortArray", R"({"commands":{"c":["t", null]}})",
     "invalid length 2, expected struct CommandTemplate with 4 elements"},
    {"BangEnabledNull", R"({"bangCommands":{"enabled":null}})", "expected a boolean"},
    {"AgentAccessNull", R"({"agents":{"a":{"access":null}}})", "invalid type: null, expected a string"},
    {"ManagedMissingEnabled", R"({"managed_agents":{"manager_model":"m","executor_model":"e"}})",
     "missing field `enabled`"},
    {"ManagedMissingAll", R"({"managed_agents":{}})", "missing field `enabled`"},
    {"SplitWithoutPct", R"({"managed_agents":{"enabled":true,"manager_model":"m","executor_model":"e",
        "budget_split":{"type":"percentage"}}})", "missing field `manager_pct`"},
    {"SplitPctTooLarge", R"({"managed_agents":{"enabled":true,"manager_model":"m","executor_model":"e",
        "budget_split":{"type":"percentage","manager_pct":300}}})", "expected u8"},
    {"SplitPctFraction", R"({"managed_agents":{"enabled":true,"manager_model":"m","executor_model":"e",
        "budget_split":{"type":"percentage","manager_pct":30.5}}})", "invalid type: floating point `30.5`"},
    {"SplitTagCase", R"({"managed_agents":{"enabled":true,"manager_model":"m","executor_model":"e",
        "budget_split":{"type":"Percentage","manager_pct":30}}})",
     "unknown variant `Percentage`, expected one of `shared_pool`, `percentage`, `fixed_caps`"},
    {"SplitNull", R"({"managed_agents":{"enabled":true,"manager_model":"m","executor_model":"e",
        "budget_split":null}})", "expected internally tagged enum BudgetSplitPolicy"},
    {"FormatterMissingExtensions", R"({"formatter":{"f":{"command":["fmt"]}}})", "missing field `extensions`"},
    {"FormatterMissingBoth", R"({"formatter":{"f":{}}})", "missing field `command`"},
    {"FormatterCommandString", R"({"formatter":{"f":{"command":"fmt","extensions":[".py"]}}})",
     "invalid type: string \"fmt\", expected a sequence"},
    {"StatusBothMaxLines", R"({"statusLine":{"command":"s","maxLines":3,"max_lines":4}})",
     "duplicate field `maxLines`"},
    {"StatusPaddingRange", R"({"statusLine":{"command":"s","padding":70000}})", "expected u16"},
    {"StatusWithoutCommand", R"({"statusLine":{"padding":1}})", "missing field `command`"},
    {"SkillsPathsNull", R"({"skills":{"paths":null}})", "invalid type: null, expected a sequence"},
    {"LspMissingArgs", R"({"lsp_servers":[{"name":"a","command":"b","file_patterns":[]}]})", "missing field `args`"},
};

class ConfigReadTest : public testing::TestWithParam<ConfigReadCase> {};

TEST_P(ConfigReadTest, ReadsOrNamesTheFault) {
    const auto& c = GetParam();
    auto config = config_from(c.input);
    if (c.error == nullptr) {
        EXPECT_TRUE(config.has_value()) << config.error().message;
        return;
    }
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message, HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(All, ConfigReadTest, testing::ValuesIn(config_read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigRecordTest, ThemeReadingAndWriting) {
    struct Case {
        const char* json;
        const char* written;
    };
    const Case cases[] = {
        {R"("dark")", R"("dark")"},
        {R"("custom")", R"({"custom":"custom"})"},
        {R"("")", R"({"custom":""})"},
        {R"({"custom":"dark"})", R"({"custom":"dark"})"},
        {R"({"anything":"light"})", R"("light")"},
        {R"({"anything":"ocean"})", R"({"custom":"ocean"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto tree = json::parse(c.json);
        auto theme = read_theme(*tree);
        ASSERT_TRUE(theme.has_value()) << theme.error().message;
        EXPECT_EQ(to_json(*theme).dump(), c.written);
    }
}

TEST(ConfigRecordTest, SectionsWriteTheirCanonicalForms) {
    struct Case {
        const char* section;
        const char* input;
        const char* written;
    };
    const Case cases[] = {
        {"mcp", R"({"name":"a","enabled":true})", R"({"name":"a","command":null,"args":[],"env":{},"url":null,"type":"stdio"})"},
        {"mcp", R"(["a",null,["x"],{"K":"V"},"http://h","sse",{"h":"v"}])",
         R"({"name":"a","command":null,"args":["x"],"env":{"K":"V"},"url":"http://h","type":"sse","headers":{"h":"v"}})"},
        {"provider", "{}",
         R"({"api_key":null,"api_base":null,"enabled":true,"models_whitelist":[],"models_blacklist":[],"options":{}})"},
        {"provider", R"({"request_timeout_secs":30,"enabled":false,"api_key":"k"})",
         R"({"api_key":"k","api_base":null,"enabled":false,"models_whitelist":[],"models_blacklist":[],"options":{},"requestTimeoutSecs":30})"},
        {"override", R"({"context_window":200000,"showInTranscript":true})", R"({"contextWindow":200000})"},
        {"command", R"({"template":"x","name":"ignored"})",
         R"({"template":"x","description":null,"agent":null,"model":null})"},
        {"bang", "{}", R"({"enabled":false,"showInTranscript":true})"},
        {"agent", "{}",
         R"({"description":null,"model":null,"temperature":null,"prompt":null,"access":"full","visible":true,"max_turns":null,"color":null})"},
        {"agent", R"({"visible":false,"access":"read","maxTurns":9})",
         R"({"description":null,"model":null,"temperature":null,"prompt":null,"access":"read","visible":false,"max_turns":null,"color":null})"},
        {"managed", R"({"enabled":true,"manager_model":"m","executor_model":"e"})",
         R"({"enabled":true,"manager_model":"m","executor_model":"e","executor_max_turns":10,"max_concurrent_executors":4,"budget_split":{"type":"shared_pool"},"total_budget_usd":null,"preset_name":null,"executor_isolation":false})"},
        {"split", R"({"type":"fixed_caps","manager_usd":2,"executor_usd":0.5})",
         R"({"type":"fixed_caps","manager_usd":2.0,"executor_usd":0.5})"},
        {"split", R"({"type":"shared_pool","manager_pct":30})", R"({"type":"shared_pool"})"},
        {"formatter", R"({"command":["fmt","$FILE"],"extensions":[".py"]})",
         R"({"command":["fmt","$FILE"],"extensions":[".py"],"disabled":false})"},
        {"status", R"({"command":"status","max_lines":3,"pollIntervalMs":null})", R"({"command":"status","maxLines":3})"},
        {"wakeups", "{}", "{}"},
        {"skills", "{}", R"({"paths":[],"urls":[]})"},
        {"sandbox", "{}", R"({"mode":"workspace-write","network":false,"unsandboxedPrefixes":[]})"},
        {"rule", R"({"action":"Deny","extra":1})", R"({"action":"Deny"})"},
        {"rule", R"({"tool_name":null,"path_pattern":null,"action":"Allow"})", R"({"action":"Allow"})"},
        {"rule", R"({"action":{"Deny":null},"tool_name":"Bash","path_pattern":"git *"})",
         R"({"tool_name":"Bash","path_pattern":"git *","action":"Deny"})"},
        {"rule", R"(["Read",null,{"Allow":null}])", R"({"tool_name":"Read","action":"Allow"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.section << " " << c.input);
        auto tree = json::parse(c.input);
        ASSERT_TRUE(tree.has_value());
        std::string section = c.section;
        json::Read<Json> written = std::unexpected(json::ReadError{"unknown section"});
        auto write = [&](auto read) -> json::Read<Json> {
            if (!read)
                return std::unexpected(read.error());
            return to_json(*read);
        };
        if (section == "mcp")
            written = write(read_mcp_server_config(*tree));
        else if (section == "provider")
            written = write(read_provider_config(*tree));
        else if (section == "override")
            written = write(read_model_override(*tree));
        else if (section == "command")
            written = write(read_command_template(*tree));
        else if (section == "bang")
            written = write(read_bang_commands(*tree));
        else if (section == "agent")
            written = write(read_agent_definition(*tree));
        else if (section == "managed")
            written = write(read_managed_agents(*tree));
        else if (section == "split")
            written = write(read_budget_split(*tree));
        else if (section == "formatter")
            written = write(read_formatter(*tree));
        else if (section == "status")
            written = write(read_status_line(*tree));
        else if (section == "wakeups")
            written = write(read_completion_wakeups(*tree));
        else if (section == "skills")
            written = write(read_skills(*tree));
        else if (section == "sandbox")
            written = write(read_sandbox_settings(*tree));
        else if (section == "rule")
            written = write(read_permission_rule(*tree));
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(written->dump(), c.written);
    }
}

TEST(HookConfigTest, LenientReadingWithWarnings) {
    struct Case {
        const char* name;
        const char* hooks;
        std::size_t events;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"Null", "null", 0, {}},
        {"Array", "[]", 0, {"hooks must be an object of event name to matcher list"}},
        {"Empty", "{}", 0, {}},
        {"WrongCaseEvent", R"({"pretooluse":[],"Stop":[{"hooks":[]}]})", 1,
         {"unsupported hook event 'pretooluse' skipped"}},
        {"NotArray", R"({"PreToolUse":{}})", 0, {"hooks.PreToolUse must be an array; skipped"}},
        {"EmptyList", R"({"PreToolUse":[]})", 0, {}},
        {"BadThenGoodMatcher", R"({"Stop":[{"matcher":"x"},{"hooks":[{"command":"a"}]}]})", 1,
         {"hooks.Stop: entry skipped: missing field `hooks`"}},
        {"BadType", R"({"Stop":[{"hooks":[{"type":"prompt","command":"a"}]}]})", 0,
         {"hooks.Stop: entry skipped: unknown variant `prompt`, expected `command`"}},
        {"FractionalTimeout", R"({"Stop":[{"hooks":[{"command":"a","timeout":1.5}]}]})", 0,
         {"hooks.Stop: entry skipped: invalid type: floating point `1.5`, expected u64"}},
        {"NegativeTimeout", R"({"Stop":[{"hooks":[{"command":"a","timeout":-1}]}]})", 0,
         {"hooks.Stop: entry skipped: invalid value: integer `-1`, expected u64"}},
        {"MatcherNotObject", R"({"Stop":[5]})", 0,
         {"hooks.Stop: entry skipped: invalid type: integer `5`, expected struct HookMatcher"}},
        {"SortedWarnings", R"({"b":[],"a":[],"Stop":7})", 0,
         {"hooks.Stop must be an array; skipped", "unsupported hook event 'a' skipped",
          "unsupported hook event 'b' skipped"}},
        {"LastDuplicateWins", R"({"Stop":7,"Stop":[{"hooks":[]}]})", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = json::parse(c.hooks);
        ASSERT_TRUE(tree.has_value());
        auto reading = parse_hook_map(*tree);
        EXPECT_EQ(reading.map.size(), c.events);
        EXPECT_EQ(reading.warnings, c.warnings);
    }
}

TEST(HookConfigTest, ArrayFormsAndRoundTrip) {
    auto tree = json::parse(
        R"({"PreToolUse":[["Bash",[["command","ls -la"]]],{"matcher":"Edit","hooks":[{"command":"fmt","timeout":30,"extra":1}]}],
            "SessionStart":[{"matcher":null,"hooks":[{"type":{"command":null},"command":"hi","timeout":null}]}]})");
    ASSERT_TRUE(tree.has_value());
    auto reading = parse_hook_map(*tree);
    ASSERT_TRUE(reading.warnings.empty()) << reading.warnings.front();
    const auto& pre = reading.map.at(HookEvent::PreToolUse);
    ASSERT_EQ(pre.size(), 2U);
    EXPECT_EQ(pre[0].matcher, "Bash");
    EXPECT_EQ(pre[0].hooks[0].command, "ls -la");
    EXPECT_EQ(pre[1].hooks[0].timeout, 30U);
    Json written = hook_map_to_json(reading.map);
    EXPECT_EQ(written.dump(),
              R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"ls -la"}]},{"matcher":"Edit","hooks":[{"type":"command","command":"fmt","timeout":30}]}],"SessionStart":[{"hooks":[{"type":"command","command":"hi"}]}]})");
    auto again = parse_hook_map(*json::parse(written.dump()));
    EXPECT_EQ(again.map, reading.map);
    EXPECT_FALSE(HookEvent::from_name(" Stop").has_value());
    EXPECT_EQ(HookEvent::from_name("PostModelTurn"), HookEvent::PostModelTurn);
}

// The hooks section is one JSON value whose objects keep the later of two equal keys.
TEST(HookConfigTest, RepeatedKeysInsideMatchersKeepTheLaterValue) {
    auto tree = json::parse(
        R"({"Stop":[{"matcher":"a","matcher":"b","hooks":[{"command":"x","timeout":5,"command":"y"}],"hooks":[{"command":"z","command":"w"}]}]})");
    ASSERT_TRUE(tree.has_value());
    auto reading = parse_hook_map(*tree);
    ASSERT_TRUE(reading.warnings.empty()) << reading.warnings.front();
    const auto& stop = reading.map.at(HookEvent::Stop);
    ASSERT_EQ(stop.size(), 1U);
    EXPECT_EQ(stop[0].matcher, "b");
    ASSERT_EQ(stop[0].hooks.size(), 1U);
    EXPECT_EQ(stop[0].hooks[0].command, "w");
}

TEST(SandboxSettingsReadTest, ArrayAndObjectForms) {
    struct Case {
        const char* text;
        std::optional<SandboxSettings> want;  // none: a reading error
    };
    const Case cases[] = {
        {R"([["git "], true, "read-only"])", SandboxSettings{SandboxMode::ReadOnly, true, {"git "}}},
        {R"([[], false])", SandboxSettings{SandboxMode::WorkspaceWrite, false, {}}},
        {R"({"mode": {"off": null}})", SandboxSettings{SandboxMode::Off, false, {}}},
        {R"({"mode": {"read-only": null}, "network": true})", SandboxSettings{SandboxMode::ReadOnly, true, {}}},
        {R"(["read-only", true, []])", std::nullopt},
        {R"({"mode": {"off": 1}})", std::nullopt},
        {R"({"mode": "Workspace-Write"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto tree = json::parse(c.text);
        ASSERT_TRUE(tree.has_value());
        auto read = read_sandbox_settings(*tree);
        if (!c.want) {
            EXPECT_FALSE(read.has_value());
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, *c.want);
    }
}

}  // namespace
}  // namespace radaviz::core::config
