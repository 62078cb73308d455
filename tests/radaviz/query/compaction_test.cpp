// Summary compaction pieces: the summariser prompt, answer checks, the files-touched manifest,
// overflow recognition and installing a compaction.
#include "radaviz/query/compaction.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace compact = radaviz::query::compact;
namespace compaction = radaviz::query::compaction;
using nlohmann::json;
using radaviz::core::ContentBlock;
using radaviz::core::Message;
using radaviz::core::RurevoError;
using radaviz::api::ProviderError;

Message assistant_blocks(std::vector<ContentBlock> blocks) {
    return Message{radaviz::core::Role::Assistant, radaviz::core::MessageContent{std::move(blocks)}, {}, {}, {}};
}

Message tool_call(const std::string& name, json input) {
    return assistant_blocks({ContentBlock(ContentBlock::ToolUse{"tu_" + name, name, std::move(input), std::nullopt})});
}

TEST(CompactSummary, AnswersAreFormattedAndChecked) {
    struct Case {
        const char* name;
        std::string answer;
        std::string formatted;
    };
    const std::vector<Case> cases = {
        {"analysis dropped, summary unwrapped", "<analysis>x</analysis>\n<summary>\n  one line  \n</summary>",
         "Summary:\none line"},
        {"no tags, blank runs collapse", "a\n\n\n\nb\r\n  \n c", "a\n\nb\n\n c"},
        {"closing tag first keeps the text", "x</summary> y <summary>", "x</summary> y <summary>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact::format_compact_summary(c.answer), c.formatted);
    }
    using K = radaviz::api::StopReason::Kind;
    struct Check {
        const char* name;
        std::string answer;
        std::optional<radaviz::api::StopReason> stop;
        std::uint64_t original;
        std::string error;  // empty: valid
    };
    const std::vector<Check> checks = {
        {"cut at the output limit", "fine summary", radaviz::api::StopReason{K::MaxTokens, {}}, 1000,
         "Compact summary was cut off at the output limit"},
        {"empty", "<summary>  </summary>", std::nullopt, 1000, ""},  // "Summary:" remains
        {"only blanks", " \n \n", std::nullopt, 1000, "Compact summary was empty"},
        {"not shorter", std::string(12, 'x'), std::nullopt, 4, "Compact summary is not shorter than the messages it replaces"},
        {"nothing to replace", "x", std::nullopt, 0, "Compact summary is not shorter than the messages it replaces"},
        {"shorter", std::string(12, 'x'), std::nullopt, 5, ""},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        auto result = compact::validate_summary(c.answer, c.stop, c.original);
        if (c.error.empty())
            EXPECT_TRUE(result.has_value());
        else
            EXPECT_EQ(result ? std::string("valid") : result.error().to_string(), c.error);
    }
}

TEST(CompactSummary, PromptCarriesTranscriptAndEarlierSummary) {
    std::vector<Message> messages = {
        Message::user_text("Fix the parser."),
        assistant_blocks({ContentBlock::text_block("Reading it."),
                          ContentBlock(ContentBlock::ToolUse{"t1", "Read", json{{"file_path", "p.cpp"}}, std::nullopt})}),
        Message{radaviz::core::Role::User,
                radaviz::core::MessageContent{std::vector<ContentBlock>{
                    ContentBlock(ContentBlock::ToolResult{"t1", radaviz::core::ToolResultContent{"int main"}, true}),
                    ContentBlock(ContentBlock::ToolResult{
                        "t2", radaviz::core::ToolResultContent{std::vector<ContentBlock>{ContentBlock::text_block("x")}},
                        std::nullopt})}},
                {}, {}, {}},
        Message::user_text("old <compact-summary>\nGoal\n</compact-summary>"),
    };
    const std::string fresh = compact::summary_prompt(messages, std::nullopt, std::string("  be brief  "));
    EXPECT_NE(fresh.find("Your task is to summarize the conversation"), std::string::npos);
    EXPECT_EQ(fresh.find("<previous-summary>"), std::string::npos);
    EXPECT_NE(fresh.find("\n\nAdditional Instructions:\nbe brief\n\nREMINDER:"), std::string::npos);
    EXPECT_NE(fresh.find("<conversation_to_summarize original_messages=\"4\""), std::string::npos);
    EXPECT_NE(fresh.find("Human: Fix the parser.\n\nAssistant: Reading it.\n\n[Tool Call: Read (id=t1)]\nInput: "
                         "{\"file_path\":\"p.cpp\"}\n\n[Tool Result (id=t1) [ERROR]]\nint main\n\n[Tool Result "
                         "(id=t2)]\n[complex content]\n\n"),
              std::string::npos)
        << fresh;
    EXPECT_EQ(fresh.find("Human: old"), std::string::npos);
    EXPECT_TRUE(fresh.ends_with("\n\n</conversation_to_summarize>"));

    const std::string update =
        compact::summary_prompt(messages, std::string("Goal line\n\nFiles touched:\nRead: a.md"), std::string(" "));
    EXPECT_NE(update.find("Your task is to UPDATE an existing conversation summary"), std::string::npos);
    EXPECT_NE(update.find("<previous-summary>\nGoal line\n</previous-summary>"), std::string::npos);
    EXPECT_EQ(update.find("Additional Instructions"), std::string::npos);
    const std::string cut_to_empty = compact::summary_prompt(messages, std::string("Files touched:\nRead: a"), std::nullopt);
    EXPECT_NE(cut_to_empty.find("Your task is to summarize the conversation"), std::string::npos);
    EXPECT_NE(cut_to_empty.find("<previous-summary>\n\n</previous-summary>"), std::string::npos);

    EXPECT_EQ(compact::extract_previous_summary(messages), "Goal");
}

TEST(CompactSummary, FilesTouchedManifestRoundTrips) {
    std::vector<Message> messages = {
        tool_call("Read", {{"file_path", "src/b.rs"}}),
        tool_call("Read", {{"file_path", 7}, {"path", "docs/a.md"}}),
        tool_call("Write", {{"file_path", "src/c.rs"}}),
        tool_call("Edit", {{"file_path", "src/b.rs"}}),
        tool_call("Bash", {{"command", "ls"}}),
        tool_call("BatchEdit", {{"edits", json::array({{{"file_path", "src/d.rs"}}, {{"file_path", "src/d.rs"}}})}}),
    };
    const auto ops = compact::extract_file_operations(messages);
    const std::string manifest = compact::format_files_touched(ops);
    EXPECT_EQ(manifest, "\n\nFiles touched:\nModified: src/b.rs | src/c.rs | src/d.rs\nRead: docs/a.md");
    const auto back = compact::parse_files_touched("Summary text" + manifest);
    EXPECT_EQ(compact::format_files_touched(back), manifest);
    EXPECT_TRUE(compact::extract_file_operations({tool_call("Bash", {{"command", "ls"}})}).empty());

    std::vector<std::string> many;
    for (int i = 10; i < 35; ++i)
        many.push_back("f" + std::to_string(i));
    const std::string line = compact::format_manifest_line(many);
    EXPECT_TRUE(line.ends_with("f29 (+5 more)"));
    EXPECT_EQ(compact::split_manifest_line(line).size(), 20U);
    // A line after a blank one is outside the section.
    EXPECT_TRUE(compact::parse_files_touched("Files touched:\n\nRead: x").read.empty());
}

TEST(CompactionOverflow, RecognisesOverflowErrors) {
    struct Case {
        const char* name;
        std::function<bool()> check;
        bool overflow;
    };
    const radaviz::core::ProviderId openai{"openai"};
    const std::vector<Case> cases = {
        {"context-window kind", [] { return compaction::rurevo_error_is_overflow(RurevoError(RurevoError::ContextWindowExceeded{})); }, true},
        {"rate-limit kind", [] { return compaction::rurevo_error_is_overflow(RurevoError(RurevoError::RateLimitExceeded{})); }, false},
        {"400 prompt too long", [] { return compaction::rurevo_error_is_overflow(RurevoError::api_status(400, "prompt is too long")); }, true},
        {"529 prompt too long", [] { return compaction::rurevo_error_is_overflow(RurevoError::api_status(529, "prompt is too long")); }, false},
        {"provider context_length_exceeded",
         [&] { return compaction::provider_error_is_overflow(ProviderError{openai, ProviderError::Other{400, "context_length_exceeded", std::nullopt}}); },
         true},
        {"provider overflow text about rate limits",
         [&] {
             return compaction::provider_error_is_overflow(
                 ProviderError{openai, ProviderError::Other{400, "maximum context length; rate limit", std::nullopt}});
         },
         false},
        {"provider rate limited", [&] { return compaction::provider_error_is_overflow(ProviderError{openai, ProviderError::RateLimited{}}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.check(), c.overflow);
    }
}

// A summariser whose every request fails.
class FailingSummariser final : public radaviz::api::LlmProvider {
public:
    const radaviz::core::ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "down"; }
    boost::asio::awaitable<radaviz::api::ProviderResult<radaviz::api::ProviderResponse>> create_message(
        radaviz::api::ProviderRequest) const override {
        co_return std::unexpected(ProviderError{id_, ProviderError::AuthFailed{"no"}});
    }
    boost::asio::awaitable<radaviz::api::ProviderResult<radaviz::api::ProviderStream>> create_message_stream(
        radaviz::api::ProviderRequest) const override {
        ++calls;
        co_return std::unexpected(ProviderError{id_, ProviderError::AuthFailed{"bad key"}});
    }
    boost::asio::awaitable<radaviz::api::ProviderResult<radaviz::api::ProviderStatus>> health_check() const override {
        co_return radaviz::api::ProviderStatus{};
    }
    radaviz::api::ProviderCapabilities capabilities() const override { return {}; }
    mutable int calls = 0;

private:
    radaviz::core::ProviderId id_{"down"};
};

TEST(CompactionOverflow, FailedSummaryKeepsTheTailOnlyAfterAnOverflow) {
    std::vector<Message> messages;
    for (int i = 0; i < 6; ++i) {
        messages.push_back(Message::user_text("Q" + std::to_string(i)));
        messages.push_back(assistant_blocks({ContentBlock::text_block(std::string(20000, 'a'))}));
    }
    messages.front() = Message::user_text("earlier <compact-summary>\nOld goal\n</compact-summary>");
    FailingSummariser summariser;
    auto run = [&](compact::CompactionTrigger trigger) {
        auto work = compact::compact_conversation_for_window(std::nullopt, summariser, "m", messages, 200000,
                                                             radaviz::api::RetryConfig{}, 4000, trigger);
        return boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(), std::move(work),
                                     boost::asio::use_future)
            .get();
    };
    auto threshold = run(compact::CompactionTrigger::Threshold);
    ASSERT_FALSE(threshold.has_value());
    EXPECT_NE(threshold.error().to_string().find("bad key"), std::string::npos);

    auto overflow = run(compact::CompactionTrigger::Overflow);
    ASSERT_TRUE(overflow.has_value() && overflow->has_value());
    compact::Compaction done = std::move(**overflow);
    EXPECT_FALSE(done.record.summarised);
    const std::string head = done.messages.front().get_all_text();
    EXPECT_NE(head.find("tokens) could not be summarised and was dropped.\n\nSummary carried over from an earlier compaction:\n\n<compact-summary>"), std::string::npos);
    EXPECT_NE(head.find("<compact-summary>\nOld goal\n</compact-summary>"), std::string::npos);

    // Installing it fills the replaced messages and reports it.
    auto events = rudevezivi::runtime::make_unbounded_channel<radaviz::query::QueryEvent>();
    const std::size_t before = messages.size();
    const std::size_t after = done.messages.size();
    std::vector<Message> live = messages;
    compaction::apply_compaction(live, std::move(done), events);
    EXPECT_EQ(live.size(), after);
    auto status = events.try_receive();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->as<radaviz::query::QueryEvent::Status>()->text.starts_with("Context trimmed without summary: ~"));
    auto record = events.try_receive();
    ASSERT_TRUE(record.has_value());
    const json& facts = record->as<radaviz::query::QueryEvent::Compaction>()->record.record;
    EXPECT_EQ(facts.at("replaced").size(), before - after + 1);
    EXPECT_EQ(facts.at("trigger"), "overflow");
}

}  // namespace

namespace {

TEST(CompactionOverflow, BreakerOpensAtTheThirdFailureInARow) {
    radaviz::query::compact::AutoCompactState state;
    state.on_failure();
    state.on_failure();
    EXPECT_FALSE(state.disabled);
    state.failures = 0;  // a success in between
    state.on_failure();
    state.on_failure();
    EXPECT_FALSE(state.disabled);
    state.on_failure();
    EXPECT_TRUE(state.disabled);
}

}  // namespace

namespace {

TEST(CompactionRecordForm, WritesInOrderAndReadsBack) {
    using Facts = radaviz::query::compact::CompactionFacts;
    Facts facts;
    facts.at = "2026-12-17T19:03:04Z";
    facts.trigger = compact::CompactionTrigger::Threshold;
    facts.summary_uuid = "u-1";
    facts.messages_before = 40;
    facts.messages_after = 9;
    facts.tokens_before = 182000;
    facts.tokens_after = 14500;
    facts.summarised = true;
    EXPECT_EQ(facts.to_json().dump(),
              R"({"at":"2026-12-17T19:03:04Z","trigger":"threshold","summary_uuid":"u-1","messages_before":40,)"
              R"("messages_after":9,"tokens_before":182000,"tokens_after":14500,"summarised":true})");
    facts.replaced = {Message::user_text("old")};
    auto back = Facts::from_json(json::parse(facts.to_json().dump()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->to_json(), facts.to_json());

    struct Bad {
        const char* name;
        std::function<void(json&)> change;
        std::string fragment;
    };
    const std::vector<Bad> bad = {
        {"missing tokens_after", [](json& j) { j.erase("tokens_after"); }, "missing \"tokens_after\""},
        {"unknown trigger", [](json& j) { j["trigger"] = "Manual"; }, "trigger"},
        {"timestamp without zone", [](json& j) { j["at"] = "2026-12-17T19:03:04"; }, "\"at\""},
        {"negative count", [](json& j) { j["messages_before"] = -1; }, "messages_before"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        json value = json::parse(facts.to_json().dump());
        c.change(value);
        auto read = Facts::from_json(value);
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
    }
    // An offset is converted to UTC; fractions keep as many digits as they need.
    json shifted = json::parse(facts.to_json().dump());
    shifted["at"] = "2026-12-17T21:03:04.500+02:00";
    shifted["extra"] = 1;
    auto read = Facts::from_json(shifted);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->at, "2026-12-17T19:03:04.500Z");
    EXPECT_EQ(compact::format_instant(std::chrono::system_clock::time_point(std::chrono::microseconds(1500001))),
              "1970-01-01T00:00:01.500001Z");
}

}  // namespace
