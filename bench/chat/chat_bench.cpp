// The chat host's hot paths: the first streamed delta from the model server to the window event
// leaving the native side, and loading a long stored conversation for the window.
#include "chat/host.hpp"
#include "chat/stream.hpp"
#include "runtime/runtime.hpp"
#include "task_database/ai_storage.hpp"
#include "task_database/task_database.hpp"
#include "util/ids.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace chat = rudevezivi::chat;
using Clock = std::chrono::steady_clock;

fs::path scratch() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("rdz-chat-bench-" + rudevezivi::util::uuid_v4());
        fs::create_directories(d / "home");
        fs::create_directories(d / "ws");
        ::setenv("HOME", (d / "home").c_str(), 1);
        return d;
    }();
    return dir;
}

std::string sse(std::string_view name, std::string_view data) { return fmt::format("event: {}\ndata: {}\n\n", name, data); }

// A one-connection-at-a-time model server on loopback: for every request it writes the stream head,
// notes the time, then writes the first text delta and the rest of the stream.
class DeltaServer {
public:
    DeltaServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DeltaServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    Clock::time_point delta_written() const { return Clock::time_point(Clock::duration(delta_at_.load())); }

private:
    void serve() {
        while (!stop_) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string request;
            char buffer[8192];
            for (;;) {
                auto n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
                auto head_end = request.find("\r\n\r\n");
                if (head_end == std::string::npos)
                    continue;
                auto cl = request.find("content-length:");
                if (cl == std::string::npos)
                    cl = request.find("Content-Length:");
                std::size_t length = cl == std::string::npos ? 0 : std::strtoul(request.c_str() + cl + 15, nullptr, 10);
                if (request.size() >= head_end + 4 + length)
                    break;
            }
            auto write_all = [client](const std::string& data) { (void)::write(client, data.data(), data.size()); };
            write_all("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
            write_all(sse("message_start", R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"m","content":[],"usage":{"input_tokens":5,"output_tokens":0}}})") +
                      sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            delta_at_ = Clock::now().time_since_epoch().count();
            write_all(sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"));
            write_all(sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                      sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})") +
                      sse("message_stop", R"({"type":"message_stop"})"));
            ::close(client);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> delta_at_{0};
    std::thread thread_;
};

void BM_FirstDeltaToWindowEvent(benchmark::State& state) {
    const auto ws = scratch() / "ws";
    DeltaServer server;
    auto storage = rudevezivi::task_database::AiStorage::open(ws);
    (void)rudevezivi::task_database::TaskDatabase::open(storage->db_path());
    rudevezivi::task_database::CreateSessionInput input;
    input.id = "session-bench";
    input.title = "bench";
    input.model = "m";
    (void)storage->create_session(input);

    rudevezivi::services::ai_config::ProviderConfig provider;
    provider.api_key = "sk-bench";
    provider.base_url = server.url();
    chat::RadavizSession session;
    session.id = "session-bench";
    session.working_dir = ws.string();
    session.model = "m";
    session.client = *chat::build_client(provider);
    session.tools = std::make_shared<radaviz::tools::ToolList>();
    session.cost = radaviz::core::CostTracker::create();
    session.manager = std::make_shared<radaviz::core::SharedPermissionManager>(
        radaviz::core::PermissionManager(radaviz::core::PermissionMode::Default, std::vector<radaviz::core::PermissionRule>{}));
    session.tool_context.working_dir = ws;
    session.tool_context.session_id = session.id;
    session.tool_context.non_interactive = true;
    session.tool_context.permission_handler = std::make_shared<radaviz::core::AutoPermissionHandler>(radaviz::core::PermissionMode::Default);
    session.query.model = "m";
    session.query.custom_system_prompt = "bench";

    std::vector<double> micros;
    for (auto _ : state) {
        session.messages.clear();
        std::atomic<Clock::rep> first_chunk{0};
        chat::Emit emit = [&](std::string_view name, const rudevezivi::util::Json&) {
            if (name == "message-chunk" && first_chunk.load() == 0)
                first_chunk = Clock::now().time_since_epoch().count();
        };
        auto turn = chat::send_message(session, emit, "hi", {}, rudevezivi::util::uuid_v4(), rudevezivi::runtime::CancellationToken{});
        auto done = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(), std::move(turn), boost::asio::use_future);
        (void)done.get();
        const auto latency = Clock::duration(first_chunk.load()) - server.delta_written().time_since_epoch();
        micros.push_back(std::chrono::duration<double, std::micro>(latency).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p95_us"] = micros[micros.size() * 95 / 100];
        fmt::print("first delta at the fake -> message-chunk emitted: p50 {:.0f} us, p95 {:.0f} us over {} turns\n",
                   micros[micros.size() / 2], micros[micros.size() * 95 / 100], micros.size());
    }
}
BENCHMARK(BM_FirstDeltaToWindowEvent)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_LoadConversationOf2000Messages(benchmark::State& state) {
    const auto ws = scratch() / "ws-long";
    fs::create_directories(ws);
    auto storage = rudevezivi::task_database::AiStorage::open(ws);
    (void)rudevezivi::task_database::TaskDatabase::open(storage->db_path());
    rudevezivi::task_database::CreateSessionInput input;
    input.id = "session-long";
    input.title = "long";
    input.model = "m";
    (void)storage->create_session(input);
    for (int i = 0; i < 2000; ++i) {
        rudevezivi::task_database::StoredMessage message;
        message.id = fmt::format("m-{}", i);
        message.role = i % 2 ? "assistant" : "user";
        message.content = fmt::format("message {} with a few words of text so the row is not empty", i);
        message.timestamp = i;
        if (i % 2)
            message.status = "completed";
        (void)storage->insert_message("session-long", message);
    }
    chat::AiState ai_state;
    for (auto _ : state) {
        auto loaded = chat::load_ai_session(ai_state, ws.string(), "session-long");
        if (!loaded || (*loaded)["messages"].size() != 2000)
            state.SkipWithError("load failed");
        auto text = loaded->dump();  // what goes to the window
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_LoadConversationOf2000Messages)->Unit(benchmark::kMillisecond);

}  // namespace
