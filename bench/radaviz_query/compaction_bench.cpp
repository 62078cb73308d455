// The local work of a summary compaction over a long conversation: the summariser prompt (transcript
// with shortened tool results), the files-touched manifest, and formatting a model answer.
#include "radaviz/query/compaction.hpp"

#include <benchmark/benchmark.h>

namespace {

using radaviz::core::ContentBlock;
using radaviz::core::Message;

std::vector<Message> conversation(int turns) {
    std::vector<Message> out;
    for (int i = 0; i < turns; ++i) {
        const std::string id = "tu_" + std::to_string(i);
        out.push_back(Message::user_text("Step " + std::to_string(i) + ": look at the next file."));
        out.push_back(Message{radaviz::core::Role::Assistant,
                              radaviz::core::MessageContent{std::vector<ContentBlock>{
                                  ContentBlock::text_block("Reading it."),
                                  ContentBlock(ContentBlock::ToolUse{
                                      id, i % 3 == 0 ? "Edit" : "Read",
                                      nlohmann::json{{"file_path", "src/file_" + std::to_string(i % 50) + ".cpp"}},
                                      std::nullopt})}},
                              {}, {}, {}});
        out.push_back(Message{radaviz::core::Role::User,
                              radaviz::core::MessageContent{std::vector<ContentBlock>{ContentBlock(
                                  ContentBlock::ToolResult{id, radaviz::core::ToolResultContent{std::string(8000, 'x')},
                                                           std::nullopt})}},
                              {}, {}, {}});
    }
    return out;
}

void BM_SummaryPrompt(benchmark::State& state) {
    const auto messages = conversation(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(radaviz::query::compact::summary_prompt(messages, std::nullopt, std::nullopt));
    state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_SummaryPrompt)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_FilesTouched(benchmark::State& state) {
    const auto messages = conversation(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            radaviz::query::compact::format_files_touched(radaviz::query::compact::extract_file_operations(messages)));
}
BENCHMARK(BM_FilesTouched)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_FormatAnswer(benchmark::State& state) {
    std::string answer = "<analysis>" + std::string(20000, 'a') + "</analysis>\n<summary>\n";
    for (int i = 0; i < 400; ++i)
        answer += "- item " + std::to_string(i) + "\n\n\n";
    answer += "</summary>";
    for (auto _ : state)
        benchmark::DoNotOptimize(radaviz::query::compact::format_compact_summary(answer));
}
BENCHMARK(BM_FormatAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
