// Writing and reading a long conversation in the journal's compact JSON form.
#include "radaviz/core/hash_writer.hpp"
#include "radaviz/core/message.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using radaviz::core::ContentBlock;
using radaviz::core::Message;
using radaviz::core::MessageContent;
using radaviz::core::Role;
using radaviz::core::ToolResultContent;

// 2,000 messages: user prompts, assistant turns with text and a tool call, and tool results
// carrying a few kilobytes of output, as a coding session produces them.
std::vector<Message> make_conversation() {
    std::vector<Message> messages;
    messages.reserve(2000);
    const std::string output(2000, 'x');
    for (int i = 0; messages.size() < 2000; ++i) {
        std::string id = "toolu_" + std::to_string(i);
        messages.push_back(Message::user_text("Please look at file number " + std::to_string(i) + " and fix it."));
        Message assistant{Role::Assistant, MessageContent{std::vector<ContentBlock>{}}, "uuid-" + std::to_string(i),
                          radaviz::core::MessageCost{1200, 300, 0, 900, 0.0123},
                          {}};
        assistant.content.blocks().push_back(ContentBlock::text_block("I'll read the file \xE2\x80\x94 then edit it."));
        assistant.content.blocks().push_back(ContentBlock::ToolUse{
            id, "Read", nlohmann::json{{"file_path", "/src/file_" + std::to_string(i) + ".cpp"}, {"limit", 200},
                                       {"offset", 0}},
            std::nullopt});
        messages.push_back(std::move(assistant));
        Message result{Role::User, MessageContent{std::vector<ContentBlock>{}}, {}, {}, {}};
        result.content.blocks().push_back(
            ContentBlock::ToolResult{id, ToolResultContent{"line 1\n\"quoted\"\t" + output}, false});
        messages.push_back(std::move(result));
    }
    messages.resize(2000);
    return messages;
}

std::vector<std::string> to_lines(const std::vector<Message>& messages) {
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const auto& message : messages)
        lines.push_back(message.to_json_string().value());
    return lines;
}

void BM_SerializeConversation(benchmark::State& state) {
    auto messages = make_conversation();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto lines = to_lines(messages);
        bytes = 0;
        for (const auto& line : lines)
            bytes += line.size();
        benchmark::DoNotOptimize(lines);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeConversation)->Unit(benchmark::kMillisecond);

void BM_ParseConversation(benchmark::State& state) {
    auto lines = to_lines(make_conversation());
    for (auto _ : state) {
        std::vector<Message> messages;
        messages.reserve(lines.size());
        for (const auto& line : lines)
            messages.push_back(Message::parse(line).value());
        benchmark::DoNotOptimize(messages);
    }
}
BENCHMARK(BM_ParseConversation)->Unit(benchmark::kMillisecond);

void BM_HashConversation(benchmark::State& state) {
    auto messages = make_conversation();
    for (auto _ : state) {
        std::uint64_t combined = 0;
        for (const auto& message : messages)
            combined ^= radaviz::core::session_journal::message_hash(message);
        benchmark::DoNotOptimize(combined);
    }
}
BENCHMARK(BM_HashConversation)->Unit(benchmark::kMillisecond);

}  // namespace
