// The file tools on large inputs: Grep over a 50,000-file tree beside ripgrep on the same tree, and
// Read of a 10 MiB file with line numbers.
#include "radaviz/core/permission_handler.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/file_read.hpp"
#include "radaviz/tools/grep_tool.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace radaviz;

struct Fixture {
    fs::path root;
    fs::path tree;
    fs::path big_file;
    tools::ToolContext context;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "rdz-tools-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        tree = root / "tree";
        // 500 folders of 100 source-like files, about 1.5 KiB each; one file in a thousand holds the needle.
        const std::string body =
            "#include <vector>\nint compute(int value) {\n    int total = 0;\n    for (int i = 0; i < value; ++i)\n"
            "        total += i * 3;\n    return total;\n}\n// a comment line with some words in it\n";
        for (int d = 0; d < 500; ++d) {
            const fs::path dir = tree / fmt::format("module{:03}", d) / "src";
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) {
                std::ofstream out(dir / fmt::format("file{:03}.cpp", f));
                for (int k = 0; k < 12; ++k)
                    out << body;
                if ((d * 100 + f) % 1000 == 7)
                    out << "static const char* marker = \"needle_" << d << "\";\n";
            }
        }
        big_file = root / "big.txt";
        std::ofstream out(big_file);
        std::string line(99, 'r');
        line += '\n';
        for (std::size_t written = 0; written < 10 * 1024 * 1024; written += line.size())
            out << line;
        context.working_dir = root;
        context.permission_handler =
            std::make_shared<core::AutoPermissionHandler>(core::PermissionMode::BypassPermissions);
        context.session_id = "bench";
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

tools::ToolResult call(const tools::Tool& tool, nlohmann::json input, const tools::ToolContext& context) {
    auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                        tool.execute(std::move(input), context), boost::asio::use_future);
    return future.get();
}

void run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GrepToolVsRipgrep(benchmark::State& state) {
    auto& f = fixture();
    tools::GrepTool grep;
    const nlohmann::json input = {{"pattern", "needle_\\d+"},
                                  {"path", f.tree.string()},
                                  {"output_mode", "content"},
                                  {"head_limit", 1000000}};
    // ripgrep is started directly (no shell), its output discarded.
    const std::vector<std::string> rg = {"rg", "--no-ignore", "--no-heading", "--with-filename", "-n",
                                         "-g", "!node_modules", "-g", "!target", "-g", "!__pycache__",
                                         "-e", "needle_\\d+", f.tree.string()};
    // Warm the page cache for both.
    (void)call(grep, input, f.context);
    run_quietly(rg);
    double tool_total = 0;
    double rg_total = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = call(grep, input, f.context);
        tool_total += seconds_since(start);
        lines = static_cast<std::size_t>(std::count(result.content.begin(), result.content.end(), '\n')) + 1;
        start = std::chrono::steady_clock::now();
        run_quietly(rg);
        rg_total += seconds_since(start);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["grep_tool_ms"] = tool_total / n * 1000;
    state.counters["ripgrep_ms"] = rg_total / n * 1000;
    state.counters["ratio"] = tool_total / rg_total;
    state.counters["matches"] = static_cast<double>(lines);
    std::printf("Grep over 50,000 files: tool %.1f ms, ripgrep %.1f ms, ratio %.2f (target <= 1.5)\n",
                tool_total / n * 1000, rg_total / n * 1000, tool_total / rg_total);
}
BENCHMARK(BM_GrepToolVsRipgrep)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Read10MiBWithLineNumbers(benchmark::State& state) {
    auto& f = fixture();
    tools::FileReadTool read;
    const nlohmann::json input = {{"file_path", f.big_file.string()}};
    std::size_t size = 0;
    for (auto _ : state) {
        auto result = call(read, input, f.context);
        size = result.content.size();
        benchmark::DoNotOptimize(size);
    }
    state.counters["answer_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Read10MiBWithLineNumbers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Read10MiBLastPage(benchmark::State& state) {
    auto& f = fixture();
    tools::FileReadTool read;
    const nlohmann::json input = {{"file_path", f.big_file.string()}, {"offset", 105000}};
    for (auto _ : state) {
        auto result = call(read, input, f.context);
        benchmark::DoNotOptimize(result.content.size());
    }
}
BENCHMARK(BM_Read10MiBLastPage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
