#include "radaviz/core/hooks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace radaviz::core::hooks {
namespace {

using config::HookEvent;

TEST(HookPayloadTest, WritesCommonKeysThenTheKindsKeys) {
    HookPayload pre{"s1", "/w", HookEvent::PreToolUse, payload::PreToolUse{"Bash", {{"command", "ls"}}}};
    EXPECT_EQ(pre.to_json_text().value(),
              R"({"session_id":"s1","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})");
    HookPayload post{"s", "/w", HookEvent::PostToolUse,
                     payload::PostToolUse{"Read", nullptr, ToolResponse{"line\n\"q\"", true}}};
    EXPECT_EQ(post.to_json_text().value(),
              R"({"session_id":"s","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Read","tool_input":null,)"
              R"("tool_response":{"content":"line\n\"q\"","is_error":true}})");
    HookPayload note{"s", "/w", HookEvent::Notification, payload::Notification{"hi"}};
    EXPECT_EQ(note.to_json_text().value(),
              R"({"session_id":"s","cwd":"/w","hook_event_name":"Notification","message":"hi"})");
    HookPayload compact{"s", "/w", HookEvent::PreCompact, payload::PreCompact{CompactTrigger::Auto, ""}};
    EXPECT_EQ(compact.to_json_text().value(),
              R"({"session_id":"s","cwd":"/w","hook_event_name":"PreCompact","trigger":"auto","custom_instructions":""})");
    EXPECT_EQ(compact.match_subject(), "auto");
    EXPECT_EQ(note.match_subject(), std::nullopt);
    EXPECT_EQ(pre.match_subject(), "Bash");

    HookPayload bad_cwd{"s", std::string("/w/\xff"), HookEvent::Stop, payload::Stop{true, "x"}};
    EXPECT_FALSE(bad_cwd.to_json_text().has_value());
}

struct StdoutCase {
    const char* name;
    HookEvent event;
    std::string stdout_text;
    HookVerdict want;
};

const StdoutCase stdout_cases[] = {
    {"Empty", HookEvent::UserPromptSubmit, "   \n", {}},
    {"TextBecomesContext", HookEvent::UserPromptSubmit, "  remember x \n", {std::nullopt, "remember x", std::nullopt, std::nullopt}},
    {"SessionStartText", HookEvent::SessionStart, "hello", {std::nullopt, "hello", std::nullopt, std::nullopt}},
    {"TextIgnoredElsewhere", HookEvent::PreToolUse, "hello", {}},
    {"ArrayIsText", HookEvent::UserPromptSubmit, "[1]", {std::nullopt, "[1]", std::nullopt, std::nullopt}},
    {"TrailingTextIsText", HookEvent::UserPromptSubmit, R"({"decision":"deny"} x)",
     {std::nullopt, R"({"decision":"deny"} x)", std::nullopt, std::nullopt}},
    {"UnknownDecisionIsText", HookEvent::PreToolUse, R"({"decision":"maybe"})", {}},
    {"NumberReasonIsText", HookEvent::PreToolUse, R"({"decision":"deny","reason":5})", {}},
    {"DuplicateKeyIsText", HookEvent::PreToolUse, R"({"decision":"allow","decision":"deny"})", {}},
    {"Approve", HookEvent::PreToolUse, R"({"decision":"approve"})", {std::nullopt, std::nullopt, std::nullopt, HookDecision::Allow}},
    {"Block", HookEvent::PreToolUse, R"({"decision":"block","reason":"no"})", {"no", std::nullopt, std::nullopt, HookDecision::Deny}},
    {"ObjectFormDecision", HookEvent::PreToolUse, R"({"decision":{"ask":null}})", {std::nullopt, std::nullopt, std::nullopt, HookDecision::Ask}},
    {"NullDecision", HookEvent::PreToolUse, R"({"decision":null,"unknown":[1]})", {}},
    {"NestedWins", HookEvent::PreToolUse,
     R"({"decision":"deny","reason":"top","updatedInput":{"a":1},"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":{"b":2}}})",
     {"top", std::nullopt, nlohmann::json{{"b", 2}}, HookDecision::Allow}},
};

class ParseStdoutTest : public testing::TestWithParam<StdoutCase> {};

TEST_P(ParseStdoutTest, ReadsReplyOrText) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_stdout(c.event, "cmd", c.stdout_text), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, ParseStdoutTest, testing::ValuesIn(stdout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

HookVerdict verdict(std::optional<HookDecision> decision, std::optional<std::string> reason = std::nullopt) {
    return HookVerdict{std::move(reason), std::nullopt, std::nullopt, decision};
}

TEST(HookResultTest, FoldsDecisionsByStrictness) {
    struct Case {
        const char* name;
        std::vector<HookVerdict> verdicts;
        std::optional<HookDecision> decision;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"TwoDenies", {verdict(HookDecision::Deny, "a"), verdict(HookDecision::Deny, "b")}, HookDecision::Deny, "a\nb"},
        {"AllowThenDeny", {verdict(HookDecision::Allow, "a"), verdict(HookDecision::Deny, "b")}, HookDecision::Deny, "b"},
        {"DenyThenAllow", {verdict(HookDecision::Deny, "a"), verdict(HookDecision::Allow, "b")}, HookDecision::Deny, "a"},
        {"AskThenAllow", {verdict(HookDecision::Ask, "r"), verdict(HookDecision::Allow)}, HookDecision::Ask, "r"},
        {"AskThenDenyWithoutReason", {verdict(HookDecision::Ask, "r"), verdict(HookDecision::Deny)}, HookDecision::Deny, std::nullopt},
        {"ReasonWithoutDecision", {verdict(HookDecision::Allow, "a"), verdict(std::nullopt, "ignored")}, HookDecision::Allow, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookResult result;
        for (const auto& v : c.verdicts)
            result.absorb(v);
        EXPECT_EQ(result.decision, c.decision);
        EXPECT_EQ(result.reason, c.reason);
    }
}

TEST(HookResultTest, LastInputWinsAndBlankContextIsDropped) {
    HookResult result;
    result.absorb(HookVerdict{std::nullopt, "  x", nlohmann::json{{"v", 1}}, std::nullopt});
    result.absorb(HookVerdict{std::nullopt, "   ", nlohmann::json{{"v", 2}}, std::nullopt});
    result.absorb(HookVerdict{std::nullopt, "y", std::nullopt, std::nullopt});
    EXPECT_EQ(result.updated_input, (nlohmann::json{{"v", 2}}));
    EXPECT_EQ(result.additional_context, "  x\ny");
}

}  // namespace
}  // namespace radaviz::core::hooks
