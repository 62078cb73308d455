// Animation documents: reading and writing a whole project (20 chapters of 200 shots) and the
// digests of its chapters.
#include "media/animation/codec.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace rudevezivi::media::animation;

std::string shot_json(int id) {
    return fmt::format(
        R"({{"id":{0},"act":{1},"kind":"normal","framing":"medium","angle":"eye","camera":"push in slowly",)"
        R"("image_prompt":"A wide hall at dusk, lanterns swaying, the hero {0} steps in","video_prompt":"slow dolly",)"
        R"("narration":"第{0}镜的旁白，风吹过大殿。","dur":3.5,"characters":["A","B"],"scenes":["hall"],)"
        R"("lines":[{{"text":"台词{0}","speaker":"A","emotion":"calm","emotion_scale":3}}],)"
        R"("review":{{"shot":{{"state":"ok","at":"2024-05-01T08:30:00Z"}},"image":{{"state":"todo"}}}},)"
        R"("versions":{{"image":[{{"v":1,"files":{{"main":"img/{0}.png"}},"at":"2024-05-01T08:30:00Z"}}]}},)"
        R"("gen":{{"image":{{"refs":{{"A":"sha256:aa"}},"text_fp":"f{0}"}}}},"image":"img/{0}.png","custom":{{"z":1,"a":[1,2]}}}})",
        id, 1 + id / 40);
}

struct Project {
    std::string project;
    std::vector<std::string> chapters;
};

const Project& sample() {
    static const Project p = [] {
        Project out;
        std::string index;
        for (int c = 1; c <= 20; ++c) {
            std::string shots;
            for (int s = 1; s <= 200; ++s)
                shots += (s > 1 ? "," : "") + shot_json(s);
            out.chapters.push_back(fmt::format(
                R"({{"schema_version":1,"id":"p_ch{0:02}","chapter":{{"project":"p","id":"ch{0:02}","title":"第{0}章"}},)"
                R"("title":"第{0}章","voices":{{"A":"v1","B":"v2"}},"characters":[{{"name":"A","appearance":"tall"}}],)"
                R"("style":{{"character_block":"ink","palette":"warm","seed":{0}}},"shots":[{1}],"updated_at":"2024-05-01T08:30:00Z"}})",
                c, shots));
            index += fmt::format(R"({}{{"id":"ch{:02}","title":"t","order":{}}})", c > 1 ? "," : "", c, c);
        }
        out.project = fmt::format(R"({{"schema_version":1,"id":"p","title":"t","chapters":[{}],"workflow":{{}}}})", index);
        return out;
    }();
    return p;
}

void BM_ParseAndWriteProject(benchmark::State& state) {
    const auto& p = sample();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto project = codec::from_json_str(schema::project_file(), p.project);
        std::string out = schema::write_pretty(*project);
        for (const auto& text : p.chapters) {
            auto chapter = codec::from_json_str(schema::chapter_file(), text);
            if (!chapter) {
                state.SkipWithError(chapter.error().c_str());
                return;
            }
            out = schema::write_pretty(*chapter);
            bytes += text.size();
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseAndWriteProject)->Unit(benchmark::kMillisecond);

// The two halves of the above.
void BM_ParseProject(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : sample().chapters)
            benchmark::DoNotOptimize(codec::from_json_str(schema::chapter_file(), text));
}
BENCHMARK(BM_ParseProject)->Unit(benchmark::kMillisecond);

void BM_WriteProject(benchmark::State& state) {
    std::vector<schema::Record> chapters;
    for (const auto& text : sample().chapters)
        chapters.push_back(*codec::from_json_str(schema::chapter_file(), text));
    for (auto _ : state)
        for (const auto& chapter : chapters)
            benchmark::DoNotOptimize(schema::write_pretty(chapter));
}
BENCHMARK(BM_WriteProject)->Unit(benchmark::kMillisecond);

// Reference on this machine: the plain JSON library parsing and pretty-printing the same texts.
void BM_ReferenceJsonParseAndDump(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : sample().chapters)
            benchmark::DoNotOptimize(Value::parse(text).dump(2));
}
BENCHMARK(BM_ReferenceJsonParseAndDump)->Unit(benchmark::kMillisecond);

void BM_DigestProject(benchmark::State& state) {
    std::vector<schema::Record> chapters;
    for (const auto& text : sample().chapters)
        chapters.push_back(*codec::from_json_str(schema::chapter_file(), text));
    for (auto _ : state)
        for (const auto& chapter : chapters)
            benchmark::DoNotOptimize(codec::canonical_digest(chapter));
}
BENCHMARK(BM_DigestProject)->Unit(benchmark::kMillisecond);

}  // namespace
