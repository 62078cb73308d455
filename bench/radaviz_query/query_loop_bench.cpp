// The query loop's own cost per turn and its memory over a long session, against the fake model
// server running in a child process (so its recorded requests do not count in our memory).
//
// BM_LoopOverheadPerTurn: a scripted 200-turn session (each turn one tool call of a tool that does
// nothing) against 200 plain streamed requests of the client: the difference per turn is the loop's
// overhead, excluding the fake's time.
// BM_ResidentMemory: resident memory after a 100-turn and after a 1,000-turn session.
#include "fake_anthropic_server.hpp"

#include "radaviz/core/permission_handler.hpp"
#include "radaviz/query/query.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::sse_event;
using Clock = std::chrono::steady_clock;

std::string g_base_url;

std::string tool_turn() {
    std::string out = sse_event("message_start", json{{"type", "message_start"},
                                                      {"message", {{"id", "msg"}, {"type", "message"}, {"role", "assistant"},
                                                                   {"model", "m"}, {"content", json::array()},
                                                                   {"usage", {{"input_tokens", 50}, {"output_tokens", 0}}}}}});
    out += sse_event("content_block_start", json{{"type", "content_block_start"}, {"index", 0},
                                                 {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += sse_event("content_block_delta", json{{"type", "content_block_delta"}, {"index", 0},
                                                 {"delta", {{"type", "text_delta"}, {"text", "Checking."}}}});
    out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}});
    out += sse_event("content_block_start",
                     json{{"type", "content_block_start"}, {"index", 1},
                          {"content_block", {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Noop"}, {"input", json::object()}}}});
    out += sse_event("content_block_delta", json{{"type", "content_block_delta"}, {"index", 1},
                                                 {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"n":1})"}}}});
    out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 1}});
    out += sse_event("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}},
                                           {"usage", {{"output_tokens", 12}}}});
    out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

// The fake server's process: keeps a supply of tool turns queued until the parent goes away.
[[noreturn]] void serve(int port_pipe) {
    FakeAnthropicServer server;
    const std::string reply = tool_turn();
    const std::uint16_t port = server.port();
    (void)!write(port_pipe, &port, sizeof port);
    close(port_pipe);
    const pid_t parent = getppid();
    for (;;) {
        while (server.pending() < 256)
            server.enqueue(FakeReply::sse(reply));
        if (getppid() != parent)
            _exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Noop final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "Noop"; }
    std::string_view description() const override { return "Does nothing."; }
    radaviz::tools::PermissionLevel permission_level() const override { return radaviz::tools::PermissionLevel::None; }
    bool self_gates() const override { return false; }
    json input_schema() const override { return {{"type", "object"}}; }
    boost::asio::awaitable<radaviz::tools::ToolResult> execute(json, const radaviz::tools::ToolContext&) const override {
        co_return radaviz::tools::ToolResult::success("ok");
    }
};

radaviz::api::AnthropicClient make_client() {
    auto config = radaviz::api::ClientConfig::defaults();
    config.api_key = "sk-bench";
    config.api_base = g_base_url;
    return std::move(*radaviz::api::AnthropicClient::create(config));
}

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(), std::move(work), boost::asio::use_future)
        .get();
}

struct Session {
    radaviz::api::AnthropicClient client = make_client();
    radaviz::tools::ToolList tools;
    radaviz::tools::ToolContext context;
    radaviz::query::QueryConfig config;
    std::vector<radaviz::core::Message> messages{radaviz::core::Message::user_text("Go.")};

    explicit Session(std::uint32_t turns) {
        tools.push_back(std::make_unique<Noop>());
        context.working_dir = std::filesystem::temp_directory_path();
        context.permission_handler =
            std::make_shared<radaviz::core::AutoPermissionHandler>(radaviz::core::PermissionMode::BypassPermissions);
        context.session_id = "bench";
        config.model = "rurevo-sonnet-4-5";
        config.max_turns = turns;
        config.degradation_summary = false;  // the turn after the last ends the run without a request
    }

    void run_all() {
        // A host reads the events as they come.
        auto events = rudevezivi::runtime::make_unbounded_channel<radaviz::query::QueryEvent>();
        std::thread reader([events]() mutable {
            while (events.blocking_receive()) {
            }
        });
        auto outcome = run(radaviz::query::run_query_loop(client, messages, tools, context, config,
                                                          radaviz::core::CostTracker::create(), events,
                                                          rudevezivi::runtime::CancellationToken{}));
        reader.join();
        if (!outcome.is<radaviz::query::QueryOutcome::EndTurn>())
            std::fprintf(stderr, "session did not end normally\n");
    }
};

boost::asio::awaitable<void> raw_requests(const radaviz::api::AnthropicClient& client, int count) {
    for (int i = 0; i < count; ++i) {
        radaviz::api::CreateMessageRequest request;
        request.model = "rurevo-sonnet-4-5";
        request.max_tokens = 1024;
        request.stream = true;
        request.messages.push_back(radaviz::api::ApiMessage{"user", "Go."});
        auto receiver = co_await client.create_message_stream_once(std::move(request),
                                                                   std::make_shared<radaviz::api::NullStreamHandler>());
        if (!receiver)
            co_return;
        while (co_await receiver->recv()) {
        }
    }
}

void BM_LoopOverheadPerTurn(benchmark::State& state) {
    const auto turns = static_cast<int>(state.range(0));
    double loop_ms = 0;
    double raw_ms = 0;
    for (auto _ : state) {
        auto client = make_client();
        auto start = Clock::now();
        run(raw_requests(client, turns));
        auto raw_end = Clock::now();
        Session session(static_cast<std::uint32_t>(turns));
        auto loop_start = Clock::now();
        session.run_all();
        auto loop_end = Clock::now();
        raw_ms += std::chrono::duration<double, std::milli>(raw_end - start).count();
        loop_ms += std::chrono::duration<double, std::milli>(loop_end - loop_start).count();
    }
    const double n = static_cast<double>(state.iterations()) * turns;
    state.counters["loop_ms_per_turn"] = loop_ms / n;
    state.counters["request_ms_per_turn"] = raw_ms / n;
    state.counters["overhead_ms_per_turn"] = (loop_ms - raw_ms) / n;
}
BENCHMARK(BM_LoopOverheadPerTurn)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t value = 0;
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Resident memory once a session of `turns` turns has ended, its conversation still held: as it
// stands, and after the allocator gave its free pages back (what is really in use).
struct Resident {
    std::size_t raw_kib = 0;
    std::size_t in_use_kib = 0;
    std::size_t conversation_bytes = 0;
    std::size_t without_conversation_kib = 0;
};

Resident after_session(std::uint32_t turns) {
    Session session(turns);
    session.run_all();
    Resident out;
    out.raw_kib = resident_kib();
    malloc_trim(0);
    out.in_use_kib = resident_kib();
    for (const auto& message : session.messages)
        out.conversation_bytes += message.to_json_string().value_or("").size();
    std::vector<radaviz::core::Message>().swap(session.messages);
    malloc_trim(0);
    out.without_conversation_kib = resident_kib();
    return out;
}

double growth(std::size_t from, std::size_t to) {
    return from == 0 ? 0.0 : 100.0 * (static_cast<double>(to) - static_cast<double>(from)) / static_cast<double>(from);
}

void BM_ResidentMemory(benchmark::State& state) {
    for (auto _ : state) {
        const Resident short_run = after_session(100);
        const Resident long_run = after_session(1000);
        state.counters["rss_mib_after_100"] = static_cast<double>(short_run.raw_kib) / 1024.0;
        state.counters["rss_mib_after_1000"] = static_cast<double>(long_run.raw_kib) / 1024.0;
        state.counters["rss_growth_percent"] = growth(short_run.raw_kib, long_run.raw_kib);
        state.counters["in_use_mib_after_100"] = static_cast<double>(short_run.in_use_kib) / 1024.0;
        state.counters["in_use_mib_after_1000"] = static_cast<double>(long_run.in_use_kib) / 1024.0;
        state.counters["in_use_growth_percent"] = growth(short_run.in_use_kib, long_run.in_use_kib);
        state.counters["in_use_mib_without_conversation_100"] = static_cast<double>(short_run.without_conversation_kib) / 1024.0;
        state.counters["in_use_mib_without_conversation_1000"] = static_cast<double>(long_run.without_conversation_kib) / 1024.0;
        state.counters["conversation_kib_after_1000"] = static_cast<double>(long_run.conversation_bytes) / 1024.0;
    }
}
BENCHMARK(BM_ResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // The engine home (the memory store is looked up every turn) in a temporary folder.
    char home_template[] = "/tmp/rdz-query-bench-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home == nullptr)
        return 1;
    setenv("RADAVIZ_HOME", home, 1);
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        serve(fds[1]);
    }
    close(fds[1]);
    std::uint16_t port = 0;
    if (read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
        return 1;
    close(fds[0]);
    g_base_url = "http://127.0.0.1:" + std::to_string(port);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
