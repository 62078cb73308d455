// The loop's pure pieces: history repair, context arithmetic, routing by model id, the run
// configuration's derivations, the system prompt and the per-call helpers of the turn runner.
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/core/permission_manager.hpp"
#include "radaviz/query/compact.hpp"
#include "radaviz/query/memdir.hpp"
#include "radaviz/query/prompt.hpp"
#include "radaviz/query/query.hpp"
#include "radaviz/query/route.hpp"
#include "radaviz/query/runner.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using radaviz::core::ContentBlock;
using radaviz::core::Message;
using radaviz::core::PermissionDecision;
using radaviz::core::Role;
namespace q = radaviz::query;

ContentBlock use(const std::string& id) { return ContentBlock(ContentBlock::ToolUse{id, "Read", json::object(), {}}); }
ContentBlock result(const std::string& id) {
    return ContentBlock(ContentBlock::ToolResult{id, radaviz::core::ToolResultContent{std::string("ok")}, {}});
}
Message assistant(std::vector<ContentBlock> blocks) { return Message{Role::Assistant, {std::move(blocks)}, {}, {}, {}}; }
Message user(std::vector<ContentBlock> blocks) { return Message{Role::User, {std::move(blocks)}, {}, {}, {}}; }

// Each message as a short text: role, then its blocks ("T" text, "U<id>" use, "R<id>" answer, "S<id>"
// synthesised answer), or its plain text.
std::string shape(const std::vector<Message>& messages) {
    std::string out;
    for (const auto& message : messages) {
        out += message.role == Role::User ? "u[" : "a[";
        if (message.content.is_text()) {
            out += "'" + message.content.text() + "'";
        } else {
            for (const auto& block : message.content.blocks()) {
                if (block.is<ContentBlock::Text>())
                    out += "T";
                else if (const auto* u = block.as<ContentBlock::ToolUse>())
                    out += "U" + u->id;
                else if (const auto* r = block.as<ContentBlock::ToolResult>())
                    out += (r->is_error == true ? "S" : "R") + r->tool_use_id;
            }
        }
        out += "]";
    }
    return out;
}

TEST(HistoryRepair, PairsEveryCallWithTheNextMessage) {
    struct Case {
        const char* name;
        std::vector<Message> input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, ""},
        {"calls at the end", {assistant({use("A"), use("B")})}, "a[UAUB]u[SASB]"},
        {"one answer missing",
         {assistant({use("A"), use("B")}), user({ContentBlock::text_block("x"), result("B")})},
         "a[UAUB]u[TRBSA]"},
        {"plain text after a call", {assistant({use("A")}), Message::user_text("continue")}, "a[UA]u[TSA]"},
        {"two assistants in a row", {assistant({use("A")}), assistant({ContentBlock::text_block("t")})},
         "a[UA]u[SA]a[T]"},
        {"orphan answer alone", {user({result("Z")}), Message::user_text("hi")}, "u['hi']"},
        {"orphan answer with text", {user({result("Z"), ContentBlock::text_block("t")})}, "u[T]"},
        {"answer to an id not called", {assistant({use("A")}), user({result("A"), result("Z")})}, "a[UA]u[RA]"},
        {"well formed", {Message::user_text("q"), assistant({use("A")}), user({result("A")})}, "u['q']a[UA]u[RA]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape(q::sanitize::sanitize_history(c.input)), c.expected);
    }
    auto synthesized = q::sanitize::synth_tool_result("X");
    EXPECT_EQ(synthesized.as<ContentBlock::ToolResult>()->content.text(), "[tool result unavailable]");
}

TEST(ContextBudget, WindowsEstimatesAndThresholds) {
    EXPECT_EQ(q::compact::resolve_context_window(nullptr, "anthropic", "x-rurevo-3-5-sonnet-y"), 200000U);
    EXPECT_EQ(q::compact::resolve_context_window(nullptr, "anthropic", "rurevo-2.1"), 100000U);
    EXPECT_EQ(q::compact::resolve_context_window(nullptr, "anthropic", "Opus-4"), 100000U);
    q::compact::WindowLookup catalog = [](std::string_view, std::string_view) { return std::optional<std::uint64_t>(7); };
    EXPECT_EQ(q::compact::resolve_context_window(&catalog, "p", "opus-4"), 7U);

    for (auto [chars, tokens] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 0}, {10, 2}, {12, 4}, {1000, 333}})
        EXPECT_EQ(q::compact::chars_to_tokens(chars), tokens) << chars;

    std::vector<Message> twelve(12, Message::user_text(std::string(12, 'x')));  // 4 tokens each alone
    EXPECT_EQ(q::compact::estimate_context_tokens(twelve, q::compact::UsageAnchor{50000, 10}), 50000U + 8U);
    std::vector<Message> eight(twelve.begin(), twelve.begin() + 8);
    EXPECT_EQ(q::compact::estimate_context_tokens(eight, q::compact::UsageAnchor{50000, 10}), 32U);
    EXPECT_EQ(q::compact::estimate_context_tokens(twelve, q::compact::UsageAnchor{0, 10}), 48U);

    EXPECT_EQ(q::compact::auto_compact_threshold_with_fraction(200000, 32000, 0.9F), 168000U);
    EXPECT_EQ(q::compact::auto_compact_threshold_with_fraction(200000, 64000, 0.9F), 150000U);
    EXPECT_EQ(q::compact::auto_compact_threshold_with_fraction(100000, 8000, 1.5F), 90000U);
    EXPECT_EQ(q::compact::auto_compact_threshold_with_fraction(100000, 0, std::nanf("")), 90000U);
    EXPECT_EQ(q::compact::summary_token_budget(0), 1U);
    EXPECT_EQ(q::compact::summary_token_budget(19999), 19999U);
    EXPECT_EQ(q::compact::summary_token_budget(50000), 20000U);

    // Token warning levels: the fraction and the tokens left.
    struct W {
        std::uint64_t estimate, window;
        std::uint8_t level;
    };
    for (auto w : std::vector<W>{{150000, 200000, 0}, {160000, 200000, 1}, {45000, 64000, 1}, {190000, 200000, 2}})
        EXPECT_EQ(q::compact::token_warning(w.estimate, w.window).first, w.level) << w.estimate << "/" << w.window;
}

TEST(ContextBudget, KeepSplitNeverStartsWithToolResults) {
    auto big_text = [](Role role) { return Message{role, {std::string(3000, 'x')}, {}, {}, {}}; };  // 1000 tokens
    std::vector<Message> plain = {big_text(Role::User), big_text(Role::Assistant), big_text(Role::User)};
    EXPECT_EQ(q::compact::compute_keep_split_index(plain, 2000), 1U);  // exactly at the budget is kept
    EXPECT_EQ(q::compact::compute_keep_split_index(plain, 1999), 2U);
    EXPECT_EQ(q::compact::compute_keep_split_index(plain, 10000), 0U);
    // The newest message alone exceeds the budget: keep from the newest assistant message.
    std::vector<Message> huge = {Message::user_text("q"), assistant({use("A")}),
                                 user({ContentBlock(ContentBlock::ToolResult{
                                     "A", radaviz::core::ToolResultContent{std::string(30000, 'y')}, {}})})};
    EXPECT_EQ(q::compact::compute_keep_split_index(huge, 100), 1U);
    std::vector<Message> results = {Message::user_text("q"), user({result("A")}), user({result("B")})};
    EXPECT_EQ(q::compact::compute_keep_split_index(results, 0), 0U);

    auto stripped = q::compact::strip_images(
        {user({ContentBlock(ContentBlock::Image{}), ContentBlock(ContentBlock::Image{})}),
         user({ContentBlock::text_block("t"), ContentBlock(ContentBlock::Image{})}), user({})});
    EXPECT_EQ(shape(stripped), "u['[image removed for compaction]']u[T]u['[image removed for compaction]']");
}

TEST(ProviderRouting, ProviderAndModelFromTheModelId) {
    struct Case {
        std::optional<std::string> configured;
        std::string model;
        std::optional<std::string> catalog;
        q::route::ProviderModel expected;
    };
    const std::vector<Case> cases = {
        {"openai", "openai/gpt-5", std::nullopt, {"openai", "gpt-5"}},
        {"openai", "groq/llama", std::nullopt, {"openai", "groq/llama"}},
        {std::nullopt, "groq/llama/3", std::nullopt, {"groq", "llama/3"}},
        {"anthropic", "acme/model", std::nullopt, {"anthropic", "acme/model"}},
        {std::nullopt, "gpt-5", std::string("openai"), {"openai", "gpt-5"}},
        {std::nullopt, "rurevo-sonnet-4-5", std::nullopt, {"anthropic", "rurevo-sonnet-4-5"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(q::route::resolve_provider_and_model(c.configured, c.model, c.catalog), c.expected) << c.model;
    EXPECT_TRUE(q::route::uses_direct_route({"anthropic", "m"}, true));
    EXPECT_FALSE(q::route::uses_direct_route({"anthropic", "m"}, false));
    EXPECT_FALSE(q::route::uses_direct_route({"openai", "m"}, true));
}

TEST(RunConfiguration, DefaultsAndPerTurnDerivations) {
    rudevezivi::test_support::TempHome home;
    rudevezivi::test_support::ScopedEnv env;
    env.set("RADAVIZ_HOME", (home.path() / ".radaviz").string()).set("RADAVIZ_DISABLE_AUTO_MEMORY", "1");
    auto config = radaviz::core::config::Config::make_default();
    auto defaults = q::QueryConfig::from_config(config);
    EXPECT_EQ(defaults.max_tokens, 32000U);
    EXPECT_EQ(defaults.max_turns, 100U);
    EXPECT_EQ(defaults.retry.max_retries, 5U);
    EXPECT_TRUE(defaults.degradation_summary);
    EXPECT_FALSE(defaults.working_directory);
    EXPECT_EQ(defaults.tool_result_budget, 64000U);
    config.max_tokens = 0;
    config.max_retries = 0;
    config.degradation_summary_enabled = false;
    auto set = q::QueryConfig::from_config(config);
    EXPECT_EQ(set.max_tokens, 0U);
    EXPECT_EQ(set.retry.max_retries, 0U);
    EXPECT_FALSE(set.degradation_summary);

    using radaviz::core::EffortLevel;
    const std::vector<Message> newest_asks = {Message::user_text("do it"), Message::user_text("ultracode please")};
    const std::vector<Message> older_asks = {Message::user_text("ultracode please"), Message::user_text("do it")};
    EXPECT_EQ(q::effective_effort_for_turn(std::nullopt, newest_asks), EffortLevel(EffortLevel::Ultracode));
    EXPECT_EQ(q::effective_effort_for_turn(EffortLevel::Low, older_asks), EffortLevel(EffortLevel::Low));
    EXPECT_EQ(q::effective_effort_for_turn(EffortLevel::High, {}), EffortLevel(EffortLevel::High));

    q::QueryConfig styled;
    styled.output_style = radaviz::core::OutputStyle::Concise;
    styled.output_style_prompt = "be brief";
    auto [style, prompt] = q::effective_output_style_for_turn(styled, {});
    EXPECT_EQ(style, radaviz::core::OutputStyle::Concise);
    EXPECT_EQ(prompt, "be brief");

    EXPECT_EQ(q::summary_instruction.size(), 268U);
    EXPECT_EQ(q::max_tokens_continuation.size(), 185U);
}

TEST(SystemPrompt, StaticAndDynamicBlocksAndManagedText) {
    q::QueryConfig config;
    config.custom_system_prompt = "HOST RULES";
    config.working_directory = "/work/here";
    config.append_system_prompt = "APPENDED";
    auto prompt = q::prompt::build_system_prompt(config);
    const auto& blocks = std::get<std::vector<radaviz::api::SystemBlock>>(prompt.value);
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_NE(blocks[0].text.find("HOST RULES"), std::string::npos);
    EXPECT_EQ(blocks[0].text.find("/work/here"), std::string::npos);
    EXPECT_NE(blocks[1].text.find("/work/here"), std::string::npos);
    EXPECT_NE(blocks[1].text.find("APPENDED"), std::string::npos);
    for (const auto& block : blocks) {
        EXPECT_EQ(block.text.find("__SYSTEM_PROMPT_DYNAMIC_BOUNDARY__"), std::string::npos);
        EXPECT_FALSE(block.cache_control);
    }

    radaviz::core::config::ManagedAgentConfig managed;
    managed.executor_model = "exec-model";
    managed.total_budget_usd = 5;
    auto text = q::managed_orchestrator::managed_agent_system_prompt(managed);
    EXPECT_TRUE(text.starts_with("\n## Managed Agent Mode\n"));
    EXPECT_TRUE(text.ends_with("over spawning many small ones.\n"));
    EXPECT_NE(text.find("Total session budget: $5.00. Monitor your spend carefully."), std::string::npos);
    EXPECT_NE(text.find("- Model: `exec-model`\n- Max turns per executor: 10\n- Max concurrent: 4\n"
                        "- Executors share the working directory."),
              std::string::npos);
    managed.total_budget_usd.reset();
    EXPECT_NE(q::managed_orchestrator::managed_agent_system_prompt(managed).find(
                  "No hard budget cap set. Be cost-conscious."),
              std::string::npos);
}

TEST(StreamMapping, ProviderEventsBecomeAnthropicEvents) {
    using S = radaviz::api::StreamEvent;
    using A = radaviz::api::AnthropicStreamEvent;
    using D = radaviz::api::ContentDelta;
    auto reasoning = q::stream::map_to_anthropic_event(S{S::ReasoningDelta{2, "why"}});
    ASSERT_TRUE(reasoning);
    EXPECT_EQ(*reasoning, (A{A::ContentBlockDelta{2, D{D::ThinkingDelta{"why"}}}}));
    auto custom = q::stream::map_to_anthropic_event(
        S{S::MessageDelta{radaviz::api::StopReason::of_other("refusal"), std::nullopt}});
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->as<A::MessageDelta>()->stop_reason, "refusal");
    auto none = q::stream::map_to_anthropic_event(S{S::MessageDelta{std::nullopt, std::nullopt}});
    EXPECT_FALSE(none->as<A::MessageDelta>()->stop_reason);
    EXPECT_FALSE(q::stream::map_to_anthropic_event(S{S::RateLimitsUpdate{}}));
}

TEST(TurnRunner, CallHelpers) {
    namespace r = q::runner;
    EXPECT_EQ(r::synthesize_permission_description("Read", json::object()), "Run tool 'Read'");
    EXPECT_EQ(r::synthesize_permission_description("Read", nullptr), "Run tool 'Read'");
    const json long_input = {{"text", std::string(300, 'x')}};
    const std::string described = r::synthesize_permission_description("Write", long_input);
    EXPECT_EQ(described, "Run tool 'Write' with input: " + long_input.dump().substr(0, 200));
    // Characters, not bytes: a multi-byte character is never split.
    json accents = {{"t", ""}};
    std::string letters;
    for (int i = 0; i < 250; ++i)
        letters += "\xC3\xA9";
    accents["t"] = letters;
    const std::string kept = r::synthesize_permission_description("W", accents);
    EXPECT_EQ(kept.size(), std::string("Run tool 'W' with input: ").size() + 6 + 194 * 2);

    EXPECT_EQ(r::invalid_tool_input_result("Read", "eof").content,
              "invalid JSON input for tool Read: eof. The tool was not run; retry the call with complete, valid JSON "
              "arguments.");

    EXPECT_EQ(r::build_todo_nudge({json{{"status", "completed"}}, json{{"status", "pending"}}, json::object()}),
              "You have 2 incomplete tasks in your TodoWrite list. Make sure to complete all tasks before ending your "
              "response.");
    EXPECT_NE(r::build_todo_nudge({json{{"status", "pending"}}}).find("1 incomplete task in"), std::string::npos);
    EXPECT_EQ(r::build_todo_nudge({json{{"status", "completed"}}}), "");

    EXPECT_EQ(r::tool_result_for_history(std::string(64000, 'a'), {}, 64000).text().size(), 64000U);
    const auto cut = r::tool_result_for_history(std::string(64001, 'a'), {}, 64000).text();
    EXPECT_NE(cut.find("omitted"), std::string::npos);
    EXPECT_LT(cut.size(), 64200U);
    EXPECT_EQ(r::tool_result_for_history(std::string(70000, 'a'), {}, 0).text().size(), 70000U);
    const auto listed = r::tool_result_for_history("see", {ContentBlock(ContentBlock::Image{})}, 10);
    ASSERT_FALSE(listed.is_text());
    ASSERT_EQ(listed.blocks().size(), 2U);
    EXPECT_EQ(listed.blocks()[0].as<ContentBlock::Text>()->text, "see");
}

class Fixed final : public radaviz::core::PermissionHandler {
public:
    explicit Fixed(PermissionDecision answer) : answer_(std::move(answer)) {}
    PermissionDecision check_permission(const radaviz::core::PermissionRequest&) override { return answer_; }
    PermissionDecision request_permission(const radaviz::core::PermissionRequest&) override { return answer_; }

private:
    PermissionDecision answer_;
};

TEST(TurnRunner, HookPermissionHandlers) {
    struct Case {
        const char* name;
        PermissionDecision inner;
        std::string tool;
        PermissionDecision allowed_answer;  // HookAllowedPermissions for "Bash"
        PermissionDecision ask_answer;      // HookAskPermissions
    };
    const auto ask = PermissionDecision::ask("inner");
    const auto hook_ask = PermissionDecision::ask("PreToolUse hook: r");
    const std::vector<Case> cases = {
        {"ask for the hook's tool", ask, "Bash", PermissionDecision::allow(), hook_ask},
        {"ask for another tool", ask, "Write", ask, hook_ask},
        {"deny stands", PermissionDecision::deny(), "Bash", PermissionDecision::deny(), PermissionDecision::deny()},
        {"deny with feedback becomes a question", {PermissionDecision::DenyWithFeedback{"no"}}, "Bash",
         {PermissionDecision::DenyWithFeedback{"no"}}, hook_ask},
        {"allow becomes a question", PermissionDecision::allow(), "Bash", PermissionDecision::allow(), hook_ask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = std::make_shared<Fixed>(c.inner);
        radaviz::core::PermissionRequest request;
        request.tool_name = c.tool;
        q::runner::HookAllowedPermissions allowed("Bash", inner);
        q::runner::HookAskPermissions asking("PreToolUse hook: r", inner);
        EXPECT_EQ(allowed.check_permission(request), c.allowed_answer);
        EXPECT_EQ(asking.request_permission(request), c.ask_answer);
    }
}

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(), std::move(work), boost::asio::use_future)
        .get();
}

TEST(TurnRunner, RefusalsBeforeAnyToolRuns) {
    rudevezivi::test_support::TempHome home;
    auto tools = radaviz::tools::ToolList{};
    radaviz::tools::ToolContext context;
    context.working_dir = home.make_workspace();
    context.permission_handler = std::make_shared<Fixed>(PermissionDecision::allow());
    radaviz::core::PermissionRule deny_read;
    deny_read.tool_name = "Read";
    deny_read.action = radaviz::core::PermissionAction::Deny;
    context.permission_manager = std::make_shared<radaviz::core::SharedPermissionManager>(
        radaviz::core::PermissionManager(radaviz::core::PermissionMode::Default, {deny_read}));
    EXPECT_EQ(run(q::runner::execute_tool("Read", json::object(), tools, context)).content, "Unknown tool: Read");

    struct Named final : radaviz::tools::Tool {
        std::string_view name() const override { return "Read"; }
        std::string_view description() const override { return "d"; }
        radaviz::tools::PermissionLevel permission_level() const override {
            return radaviz::tools::PermissionLevel::ReadOnly;
        }
        bool self_gates() const override { return false; }
        json input_schema() const override { return json::object(); }
        boost::asio::awaitable<radaviz::tools::ToolResult> execute(json, const radaviz::tools::ToolContext&) const override {
            co_return radaviz::tools::ToolResult::success("ran");
        }
    };
    tools.push_back(std::make_unique<Named>());
    auto refused = run(q::runner::execute_tool("Read", json::object(), tools, context));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.content, "Tool 'Read' is disallowed by the permission rules (disallowed_tools).");

    context.permission_manager.reset();
    auto batch_context = std::make_shared<radaviz::tools::ToolContext>(context);
    batch_context->batch_rejection.reject();
    auto not_run = run(q::runner::execute_batch_call("Read", json::object(), tools, batch_context));
    EXPECT_EQ(not_run.content, q::runner::batch_rejected_text);
    EXPECT_EQ(run(q::runner::execute_tool("Read", json::object(), tools, context)).content, "ran");
}

TEST(MemoryStore, IndexIsLoadedWithinItsLimits) {
    auto shown = [](const std::string& raw) { return q::memdir::truncate_entrypoint_content(raw); };
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "- line\n";
    auto whole = shown(lines);
    EXPECT_FALSE(whole.lines_truncated);
    EXPECT_EQ(whole.text.find("WARNING"), std::string::npos);
    auto over = shown(lines + "- one more\n");
    EXPECT_TRUE(over.lines_truncated);
    EXPECT_NE(over.text.find("> WARNING: MEMORY.md is 201 lines (limit: 200). Only part of it was loaded."),
              std::string::npos);
    // No line feed in the first 25000 bytes: cut at a character boundary.
    std::string wide;
    wide += "a";
    for (int i = 0; i < 13000; ++i)
        wide += "\xC3\xA9";
    auto cut = shown(wide);
    EXPECT_TRUE(cut.bytes_truncated);
    EXPECT_EQ(cut.text.substr(0, cut.text.find("\n\n")).size(), 24999U);
    EXPECT_NE(cut.text.find("bytes (limit: 25000) \xE2\x80\x94 index entries are too long"), std::string::npos);

    rudevezivi::test_support::TempHome home;
    rudevezivi::test_support::ScopedEnv env;
    env.set("RADAVIZ_REMOTE_MEMORY_DIR", (home.path() / "mem").string());
    const auto project = home.make_workspace("project");
    const auto store = q::memdir::memory_store_dir(project);
    EXPECT_EQ(store, home.path() / "mem" / "projects" / q::memdir::project_path_key(project) / "memory");
    EXPECT_TRUE(fs::is_directory(store));
    EXPECT_EQ(q::memdir::project_path_key(project / "." / ".." / "project"), q::memdir::project_path_key(project));
    EXPECT_EQ(q::memdir::project_path_key(project).size(), 16U);
    EXPECT_EQ(q::memdir::build_memory_prompt_content(store), "");
    std::ofstream(store / "MEMORY.md") << "  \n- [auto/0-x.md](auto/0-x.md)\n\n";
    EXPECT_EQ(q::memdir::build_memory_prompt_content(store), "## Memory Index (MEMORY.md)\n- [auto/0-x.md](auto/0-x.md)");

    struct Switch {
        std::vector<std::pair<const char*, const char*>> vars;
        std::optional<bool> configured;
        bool on;
    };
    const std::vector<Switch> switches = {
        {{{"RADAVIZ_DISABLE_AUTO_MEMORY", "0"}}, false, true},
        {{{"RADAVIZ_DISABLE_AUTO_MEMORY", "1"}}, true, false},
        {{{"RADAVIZ_SIMPLE", ""}}, true, false},
        {{{"RADAVIZ_REMOTE", "1"}}, true, false},
        {{{"RADAVIZ_REMOTE", "1"}, {"RADAVIZ_REMOTE_MEMORY_DIR", "/x"}}, true, true},
        {{}, std::nullopt, true},
        {{}, false, false},
    };
    for (const auto& s : switches) {
        rudevezivi::test_support::ScopedEnv scoped;
        scoped.unset("RADAVIZ_DISABLE_AUTO_MEMORY").unset("RADAVIZ_SIMPLE").unset("RADAVIZ_REMOTE").unset(
            "RADAVIZ_REMOTE_MEMORY_DIR");
        for (auto [name, value] : s.vars)
            scoped.set(name, value);
        EXPECT_EQ(q::memdir::is_auto_memory_enabled(s.configured), s.on) << s.vars.size();
    }
}

}  // namespace

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TEST(MemoryStore, TopicFilesAndIndexEntries) {
    rudevezivi::test_support::TempDir dir;
    const auto store = dir.path() / "memory";
    using q::memdir::AutoMemoryEntry;
    using q::memdir::MemoryType;

    auto first = q::memdir::append_auto_memories(
        store, {AutoMemoryEntry{"Hello, World!", "greets\nthe world", "Say hello.", MemoryType::User}});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->size(), 1U);
    EXPECT_EQ((*first)[0], store / "auto" / "0-hello--world.md");
    EXPECT_EQ(slurp((*first)[0]), "---\nname: Hello, World!\ndescription: greets the world\ntype: user\n---\n\nSay hello.\n");

    // Same slug: appended to the first file; the same content again changes nothing.
    auto second = q::memdir::append_auto_memories(store, {AutoMemoryEntry{"HELLO, world", "d", "Wave.", MemoryType::User}});
    ASSERT_TRUE(second);
    auto again = q::memdir::append_auto_memories(store, {AutoMemoryEntry{"HELLO, world", "d", "Wave.", MemoryType::User}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(slurp(store / "auto" / "0-hello--world.md").substr(slurp(store / "auto" / "0-hello--world.md").size() - 18),
              "\nSay hello.\nWave.\n");
    EXPECT_EQ(slurp(store / "MEMORY.md"),
              "- [auto/0-hello--world.md](auto/0-hello--world.md) \xE2\x80\x94 greets the world\n");

    // Numeric order of topic files; punctuation-only names get "memory"; long descriptions stay out.
    q::memdir::ensure_memory_dir_exists(store / "auto");
    std::ofstream(store / "auto" / "10-notes.md") << "ten";
    std::ofstream(store / "auto" / "2-notes.md") << "two";
    auto notes = q::memdir::append_auto_memories(
        store, {AutoMemoryEntry{"notes", std::string(161, 'd'), "more", MemoryType::Project},
                AutoMemoryEntry{"!!!", "p", "punct", MemoryType::Reference}});
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 2U);
    EXPECT_EQ((*notes)[0], store / "auto" / "2-notes.md");
    EXPECT_EQ((*notes)[1], store / "auto" / "0-memory.md");
    const auto index = slurp(store / "MEMORY.md");
    EXPECT_NE(index.find("- [auto/2-notes.md](auto/2-notes.md)\n"), std::string::npos);

    // A busy store refuses at once.
    auto held = q::memdir::try_lock_extraction(store);
    ASSERT_TRUE(held && *held);
    EXPECT_TRUE(q::memdir::try_lock_extraction(store) && !*q::memdir::try_lock_extraction(store));
    EXPECT_EQ(q::memdir::extraction_cursor_path(store, "k").parent_path(), store / ".extraction-cursors");
    EXPECT_EQ(q::memdir::extraction_cursor_path(store, "k").filename().string().size(), 64U + 5U);
    EXPECT_FALSE(q::memdir::atomic_write(fs::path("dir/"), "x"));
    EXPECT_EQ(q::memdir::memory_type_from("feedback"), MemoryType::Feedback);
    EXPECT_FALSE(q::memdir::memory_type_from("Feedback"));
}

TEST(MemoryStore, IndexKeepsAboutTwoHundredLines) {
    rudevezivi::test_support::TempDir dir;
    std::string hand;
    for (int i = 0; i < 200; ++i)
        hand += "hand line " + std::to_string(i) + "\n\n";
    std::ofstream(dir.path() / "MEMORY.md") << hand;
    ASSERT_TRUE(q::memdir::append_to_index(dir.path(), "auto/0-a.md", "a"));
    auto text = slurp(dir.path() / "MEMORY.md");
    EXPECT_EQ(std::ranges::count(text, '\n'), 201);  // blank lines gone, nothing by hand dropped

    std::string generated;
    for (int i = 0; i < 200; ++i)
        generated += "- [auto/" + std::to_string(i) + "-x.md](auto/" + std::to_string(i) + "-x.md)\n";
    std::ofstream(dir.path() / "MEMORY.md", std::ios::trunc) << generated;
    ASSERT_TRUE(q::memdir::append_to_index(dir.path(), "auto/0-new.md", "n"));
    text = slurp(dir.path() / "MEMORY.md");
    EXPECT_EQ(std::ranges::count(text, '\n'), 200);
    EXPECT_EQ(text.find("(auto/0-x.md)"), std::string::npos);
    EXPECT_NE(text.find("(auto/0-new.md)"), std::string::npos);
}

}  // namespace
