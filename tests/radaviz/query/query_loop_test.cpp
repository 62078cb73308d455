// The query loop against the scripted fake model server over real loopback HTTP, with the engine's
// real tools writing into a temporary workspace.
#include "fake_anthropic_server.hpp"
#include "fake_http_server.hpp"
#include "fake_vendor_wire.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/model_registry.hpp"
#include "radaviz/api/providers/bedrock.hpp"
#include "radaviz/core/codex_tokens.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/core/hooks_config.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "radaviz/query/query.hpp"
#include "radaviz/tools/registry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using radaviz::core::ContentBlock;
using radaviz::core::Message;
using radaviz::core::PermissionDecision;
using radaviz::core::PermissionRequest;
using radaviz::query::EventSender;
using radaviz::query::QueryConfig;
using radaviz::query::QueryEvent;
using radaviz::query::QueryOutcome;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::sse_event;

struct Call {
    std::string id;
    std::string name;
    json input;
    std::optional<std::string> raw_input;  // streamed as is instead of `input`
};

// One scripted model answer: optional text, tool calls, a stop reason and its usage.
struct Answer {
    std::string text;
    std::vector<Call> calls;
    std::string stop_reason = "end_turn";
    std::uint64_t input_tokens = 100;
    std::uint64_t output_tokens = 20;
    bool complete = true;
};

std::string stream_of(const Answer& answer, const std::string& id) {
    std::string out = sse_event(
        "message_start",
        json{{"type", "message_start"},
             {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", "rurevo-sonnet-4-5"},
                          {"content", json::array()}, {"stop_reason", nullptr},
                          {"usage", {{"input_tokens", answer.input_tokens}, {"output_tokens", 0}}}}}});
    int index = 0;
    if (!answer.text.empty()) {
        out += sse_event("content_block_start", json{{"type", "content_block_start"}, {"index", index},
                                                     {"content_block", {{"type", "text"}, {"text", ""}}}});
        out += sse_event("content_block_delta", json{{"type", "content_block_delta"}, {"index", index},
                                                     {"delta", {{"type", "text_delta"}, {"text", answer.text}}}});
        out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    for (const auto& call : answer.calls) {
        out += sse_event("content_block_start",
                         json{{"type", "content_block_start"}, {"index", index},
                              {"content_block",
                               {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", json::object()}}}});
        out += sse_event("content_block_delta",
                         json{{"type", "content_block_delta"}, {"index", index},
                              {"delta", {{"type", "input_json_delta"}, {"partial_json", call.raw_input.value_or(call.input.dump())}}}});
        out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    if (!answer.complete)
        return out;
    out += sse_event("message_delta", json{{"type", "message_delta"},
                                           {"delta", {{"stop_reason", answer.stop_reason}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", answer.output_tokens}}}});
    out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

// Answers every permission question with one decision and counts them.
class Answering final : public radaviz::core::PermissionHandler {
public:
    explicit Answering(PermissionDecision answer) : answer_(std::move(answer)) {}
    PermissionDecision check_permission(const PermissionRequest& request) override { return request_permission(request); }
    PermissionDecision request_permission(const PermissionRequest&) override {
        ++asked;
        return answer_;
    }
    std::atomic<int> asked{0};

private:
    PermissionDecision answer_;
};

struct Session {
    rudevezivi::test_support::TempHome home;
    rudevezivi::test_support::ScopedEnv env;
    FakeAnthropicServer server;
    fs::path workspace;
    radaviz::tools::ToolList tools = radaviz::tools::all_tools();
    radaviz::tools::ToolContext context;
    QueryConfig config;
    std::shared_ptr<radaviz::core::CostTracker> cost = radaviz::core::CostTracker::create();
    std::vector<Message> messages{Message::user_text("Write a note, then check it.")};
    EventSender events = rudevezivi::runtime::make_unbounded_channel<QueryEvent>();
    rudevezivi::runtime::CancellationToken cancel;

    explicit Session(std::shared_ptr<radaviz::core::PermissionHandler> handler) {
        env.set("RADAVIZ_HOME", (home.path() / ".radaviz").string()).set("RADAVIZ_DISABLE_AUTO_MEMORY", "1");
        workspace = fs::canonical(home.make_workspace());
        context.working_dir = workspace;
        context.permission_handler = std::move(handler);
        static std::atomic<int> sessions{0};
        context.session_id = "loop-test-" + std::to_string(++sessions);  // shells keep state per session
        config.model = "rurevo-sonnet-4-5";
        config.max_tokens = 1024;
    }

    void script(const std::vector<Answer>& answers) {
        int n = 0;
        for (const auto& answer : answers)
            server.enqueue(FakeReply::sse(stream_of(answer, "msg_" + std::to_string(++n))));
    }

    bool without_events = false;

    QueryOutcome run() { return run_with(nullptr); }

    QueryOutcome run_with(std::vector<std::string>* pending) {
        auto config_copy = radaviz::api::ClientConfig::defaults();
        config_copy.api_key = "sk-test";
        config_copy.api_base = server.base_url();
        config_copy.timeout = 10s;
        auto client = radaviz::api::AnthropicClient::create(config_copy);
        EXPECT_TRUE(client.has_value());
        std::optional<EventSender> sender;
        if (!without_events)
            sender = events;
        auto work =
            radaviz::query::run_query_loop(*client, messages, tools, context, config, cost, sender, cancel, pending);
        auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(), std::move(work),
                                            boost::asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "run did not end";
            std::abort();
        }
        return future.get();
    }

    std::vector<QueryEvent> drain() {
        std::vector<QueryEvent> out;
        while (auto event = events.try_receive())
            out.push_back(std::move(*event));
        return out;
    }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The events without the streamed ones, as short labels.
std::vector<std::string> labels(const std::vector<QueryEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        if (const auto* e = event.as<QueryEvent::ToolStart>())
            out.push_back("start " + e->tool_name);
        else if (const auto* e = event.as<QueryEvent::ToolEnd>())
            out.push_back("end " + e->tool_name + (e->is_error ? " error" : ""));
        else if (const auto* e = event.as<QueryEvent::TurnComplete>())
            out.push_back("turn " + std::to_string(e->turn) + " " + e->stop_reason);
        else if (const auto* e = event.as<QueryEvent::MessageAppended>())
            out.push_back(e->message.role == radaviz::core::Role::Assistant ? "assistant" : "user");
        else if (const auto* e = event.as<QueryEvent::Status>())
            out.push_back("status " + e->text);
        else if (const auto* e = event.as<QueryEvent::MaxTurnsReached>())
            out.push_back("max turns " + std::to_string(e->max_turns));
        else if (const auto* e = event.as<QueryEvent::TokenWarning>())
            out.push_back("warning " + std::to_string(e->level));
    }
    return out;
}

// The tool_result blocks of the last user message of a recorded request, as (id, is_error, text).
std::vector<std::tuple<std::string, bool, std::string>> results_in(const json& body) {
    std::vector<std::tuple<std::string, bool, std::string>> out;
    const auto& last = body.at("messages").back();
    EXPECT_EQ(last.at("role"), "user");
    for (const auto& block : last.at("content")) {
        if (block.at("type") != "tool_result")
            continue;
        std::string text = block.at("content").is_string() ? block.at("content").get<std::string>()
                                                            : block.at("content").dump();
        out.emplace_back(block.at("tool_use_id"), block.value("is_error", false), text);
    }
    return out;
}

std::vector<Answer> milestone_script() {
    return {
        Answer{"I'll write the note.", {{"tu_write", "Write", {{"file_path", "note.txt"}, {"content", "hello loop\n"}}}},
               "tool_use", 100, 20},
        Answer{"",
               {{"tu_bash", "Bash", {{"command", "wc -c note.txt"}}},
                {"tu_read", "Read", {{"file_path", "note.txt"}}}},
               "tool_use", 200, 30},
        Answer{"The note holds hello loop.", {}, "end_turn", 300, 40},
    };
}

TEST(QueryLoop, ThreeTurnSessionWritesRunsReadsAndEnds) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    session.script(milestone_script());
    auto outcome = session.run();

    const auto* end = outcome.as<QueryOutcome::EndTurn>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->message.get_all_text(), "The note holds hello loop.");
    EXPECT_EQ(end->usage.input_tokens, 300U);
    EXPECT_EQ(read_file(session.workspace / "note.txt"), "hello loop\n");

    auto events = session.drain();
    const std::vector<std::string> expected = {
        "assistant",  "turn 1 tool_use", "start Write", "end Write", "user",
        "assistant",  "turn 2 tool_use", "start Bash",  "start Read", "end Bash", "end Read", "user",
        "assistant",  "turn 3 end_turn",
    };
    EXPECT_EQ(labels(events), expected);
    // Streamed events arrive before the message they make up.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.front().is<QueryEvent::Stream>());

    auto requests = session.server.requests();
    ASSERT_EQ(requests.size(), 3U);
    auto first = results_in(requests[1].json());
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(std::get<0>(first[0]), "tu_write");
    EXPECT_FALSE(std::get<1>(first[0]));
    auto second = results_in(requests[2].json());
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(std::get<0>(second[0]), "tu_bash");
    EXPECT_NE(std::get<2>(second[0]).find("11"), std::string::npos) << std::get<2>(second[0]);
    EXPECT_EQ(std::get<0>(second[1]), "tu_read");
    EXPECT_NE(std::get<2>(second[1]).find("hello loop"), std::string::npos) << std::get<2>(second[1]);
    EXPECT_FALSE(std::get<1>(second[1]));
    // Every request offers the tools, marks the cacheable system block and carries the whole
    // conversation so far.
    EXPECT_FALSE(requests[0].json().at("tools").empty());
    EXPECT_TRUE(requests[0].json().at("system").at(0).contains("cache_control"));
    EXPECT_EQ(requests[0].json().at("stream"), true);
    EXPECT_EQ(requests[2].json().at("messages").size(), 5U);
    EXPECT_EQ(session.messages.size(), 6U);

    EXPECT_EQ(session.cost->input_tokens.load(), 600U);
    EXPECT_EQ(session.cost->output_tokens.load(), 90U);
    // The run dropped its sender: the channel is closed once drained.
    EXPECT_TRUE(session.events.is_closed());
}

// A PreToolUse hook asks about Write while the batch is prepared; the host answers through the pending
// store. A denial there leaves the rest of the batch unrun.
TEST(QueryLoop, PermissionQuestionsAreAnsweredThroughThePendingStore) {
    struct Case {
        const char* name;
        PermissionDecision answer;
        bool file_written;
        std::string write_result;  // a piece of the Write result sent back
        std::string bash_result;   // a piece of the Bash result
    };
    const std::vector<Case> cases = {
        {"allowed", PermissionDecision::allow(), true, "", "11"},
        {"denied", PermissionDecision::deny(), false, "Permission denied by user",
         "Not run: the user denied another tool call in this batch. Wait for the user's direction before retrying."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::ask("needs a yes")));
        session.context.pending_permissions = std::make_shared<radaviz::tools::PendingPermissionStore>();
        using radaviz::core::config::HookCommand;
        using radaviz::core::config::HookMatcher;
        session.context.config.hooks[radaviz::core::config::HookEvent::PreToolUse] = {HookMatcher{
            "Write", {HookCommand{radaviz::core::config::HookType::Command,
                                  R"(echo '{"decision":"ask","reason":"check the note"}')", std::nullopt, std::nullopt}}}};
        // One turn asking for Write and Bash together, then an ending answer.
        session.script({
            Answer{"", {{"tu_write", "Write", {{"file_path", "note.txt"}, {"content", "hello loop\n"}}},
                        {"tu_bash", "Bash", {{"command", "wc -c note.txt"}}}}, "tool_use"},
            Answer{"done", {}, "end_turn"},
        });
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::thread host([&] {
            while (!stop) {
                if (auto next = session.context.pending_permissions->take_next()) {
                    session.context.pending_permissions->respond(next->id, c.answer);
                    ++answered;
                } else {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
        auto outcome = session.run();
        stop = true;
        host.join();
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
        EXPECT_EQ(fs::exists(session.workspace / "note.txt"), c.file_written);
        // A denial ends the questions of the batch: the second call is not asked about.
        EXPECT_EQ(answered.load(), c.file_written ? 2 : 1);
        auto requests = session.server.requests();
        ASSERT_EQ(requests.size(), 2U);
        auto results = results_in(requests[1].json());
        ASSERT_EQ(results.size(), 2U);
        EXPECT_EQ(std::get<0>(results[0]), "tu_write");
        EXPECT_EQ(std::get<1>(results[0]), !c.file_written);
        EXPECT_NE(std::get<2>(results[0]).find(c.write_result), std::string::npos) << std::get<2>(results[0]);
        EXPECT_EQ(std::get<0>(results[1]), "tu_bash");
        EXPECT_EQ(std::get<1>(results[1]), !c.file_written);
        EXPECT_NE(std::get<2>(results[1]).find(c.bash_result), std::string::npos) << std::get<2>(results[1]);
    }
}

TEST(QueryLoop, CancellationMidStreamEndsWithoutAppending) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    // A stream that opens and then stalls.
    Answer partial{"partial", {}, "end_turn"};
    partial.complete = false;
    session.server.enqueue(FakeReply::sse_pieces({{stream_of(partial, "msg_1"), 0ms}, {"", 5000ms}}));
    std::thread canceller([&] {
        // Cancel once the text delta reached the host.
        for (int i = 0; i < 5000; ++i) {
            if (session.events.size() >= 3)
                break;
            std::this_thread::sleep_for(1ms);
        }
        session.cancel.cancel();
    });
    auto outcome = session.run();
    canceller.join();
    EXPECT_TRUE(outcome.is<QueryOutcome::Cancelled>());
    EXPECT_EQ(session.messages.size(), 1U);
    EXPECT_EQ(session.cost->input_tokens.load(), 0U);
    for (const auto& event : session.drain())
        EXPECT_TRUE(event.is<QueryEvent::Stream>());
}

TEST(QueryLoop, LimitsEndTheRun) {
    const Answer tool_turn{"", {{"tu_ls", "Bash", {{"command", "true"}}}}, "tool_use"};
    const Answer cut{"cut", {}, "max_tokens"};
    struct Case {
        const char* name;
        std::uint32_t max_turns;
        bool summary;
        std::vector<Answer> answers;
        std::size_t requests;
        std::string outcome;  // "end" or "max_tokens"
        std::string last_event;
    };
    const std::vector<Case> cases = {
        {"turn limit without summary", 2, false, {tool_turn, tool_turn}, 2, "end", "max turns 2"},
        {"turn limit with summary turn", 1, true, {tool_turn, Answer{"summary", {}, "end_turn"}}, 2, "end",
         "turn 2 end_turn"},
        {"output limit after three continuations", 10, true, {cut, cut, cut, cut}, 4, "max_tokens", "turn 4 max_tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        session.config.max_turns = c.max_turns;
        session.config.degradation_summary = c.summary;
        session.script(c.answers);
        auto outcome = session.run();
        EXPECT_EQ(session.server.requests().size(), c.requests);
        auto events = labels(session.drain());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), c.last_event);
        if (c.outcome == "max_tokens") {
            const auto* max = outcome.as<QueryOutcome::MaxTokens>();
            ASSERT_NE(max, nullptr);
            EXPECT_EQ(max->partial_message.get_all_text(), "cut");
            EXPECT_EQ(std::ranges::count(events, "status Output token limit hit \xE2\x80\x94 continuing (attempt 3/3)"),
                      1);
            // Each continuation asks the model to resume.
            EXPECT_NE(session.server.requests()[3].json().at("messages").back().at("content").dump().find(
                          "Output token limit hit. Resume directly"),
                      std::string::npos);
        } else {
            ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
        }
        if (c.summary && c.outcome == "end") {
            const auto body = session.server.requests()[1].json();
            EXPECT_FALSE(body.contains("tools"));
            EXPECT_EQ(body.at("messages").back().at("content").dump().find("maximum number of steps") !=
                          std::string::npos,
                      true);
        }
    }
}

TEST(QueryLoop, BudgetStopsAfterTheAccountedResponse) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    session.cost->set_pricing(radaviz::core::ModelPricing{3.0, 15.0, 3.75, 0.3});
    session.config.max_budget_usd = 0.0001;
    session.script(milestone_script());
    auto outcome = session.run();
    const auto* over = outcome.as<QueryOutcome::BudgetExceeded>();
    ASSERT_NE(over, nullptr);
    EXPECT_DOUBLE_EQ(over->limit_usd, 0.0001);
    EXPECT_GE(over->cost_usd, 0.0001);
    EXPECT_EQ(session.messages.size(), 1U);  // the response is not appended
    EXPECT_EQ(session.cost->input_tokens.load(), 100U);
    EXPECT_FALSE(fs::exists(session.workspace / "note.txt"));
}

// MiniMax's Anthropic-compatible stream of the same answer: its usage travels inside the delta.
std::string minimax_stream_of(Answer answer, const std::string& id, bool with_stop = true) {
    const bool complete = answer.complete;
    answer.complete = false;
    std::string out = stream_of(answer, id);
    if (!complete)
        return out;
    out += sse_event("message_delta",
                     json{{"type", "message_delta"},
                          {"delta", {{"stop_reason", answer.stop_reason},
                                     {"usage", {{"input_tokens", 0}, {"output_tokens", answer.output_tokens},
                                                {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}}}}}});
    if (with_stop)
        out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

// A session whose engine configuration selects MiniMax, with the provider route on.
void route_to_minimax(Session& session) {
    session.env.set("MINIMAX_BASE_URL", session.server.base_url() + "/anthropic").unset("MINIMAX_API_KEY");
    session.context.config.provider = "minimax";
    radaviz::core::config::ProviderConfig entry;
    entry.api_key = "mm-test-key";
    session.context.config.provider_configs["minimax"] = entry;
    session.config.model = "MiniMax-M2";
    session.config.provider_route = true;
    auto catalog = std::make_shared<const radaviz::api::ModelRegistry>();
    session.config.model_registry = catalog;
    auto client = radaviz::api::ClientConfig::defaults();
    client.api_key = "sk-test";
    session.config.provider_registry = std::make_shared<const radaviz::api::ProviderRegistry>(
        radaviz::api::ProviderRegistry::from_config(session.context.config, client));
    radaviz::api::model_registry::apply_session_cost_pricing(*session.cost, catalog.get(), "minimax", "MiniMax-M2",
                                                             false);
}

TEST(QueryLoopProviderRoute, ThreeTurnSessionThroughMinimax) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    route_to_minimax(session);
    int n = 0;
    for (const auto& answer : milestone_script())
        session.server.enqueue(FakeReply::sse(minimax_stream_of(answer, "mm_" + std::to_string(++n)), 13));
    auto outcome = session.run();

    const auto* end = outcome.as<QueryOutcome::EndTurn>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->message.get_all_text(), "The note holds hello loop.");
    EXPECT_EQ(end->message.uuid, "mm_3");
    EXPECT_EQ(end->usage.input_tokens, 300U);
    EXPECT_EQ(end->usage.output_tokens, 40U);
    EXPECT_EQ(read_file(session.workspace / "note.txt"), "hello loop\n");

    auto events = session.drain();
    const std::string status = "status \xE2\x9C\xB3 Booping\xE2\x80\xA6";  // (10 XOR 7) mod 205 = 13
    const std::vector<std::string> expected = {
        status, "assistant", "turn 1 tool_use", "start Write", "end Write", "user",
        status, "assistant", "turn 2 tool_use", "start Bash", "start Read", "end Bash", "end Read", "user",
        status, "assistant", "turn 3 end_turn",
    };
    EXPECT_EQ(labels(events), expected);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const QueryEvent& e) { return e.is<QueryEvent::Stream>(); }));

    auto requests = session.server.requests();
    ASSERT_EQ(requests.size(), 3U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/anthropic/v1/messages");
        EXPECT_EQ(request.header("x-api-key"), "mm-test-key");
        EXPECT_EQ(request.header("authorization"), "mm-test-key");
        EXPECT_EQ(request.json().at("model"), "MiniMax-M2");
        EXPECT_FALSE(request.json().at("tools").empty());
    }
    auto second = results_in(requests[2].json());
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(std::get<0>(second[0]), "tu_bash");
    EXPECT_NE(std::get<2>(second[0]).find("11"), std::string::npos) << std::get<2>(second[0]);
    EXPECT_EQ(std::get<0>(second[1]), "tu_read");
    EXPECT_NE(std::get<2>(second[1]).find("hello loop"), std::string::npos);
    EXPECT_EQ(session.messages.size(), 6U);

    // Usage counted by the tracker and priced from the catalog's MiniMax-M2 entry.
    EXPECT_EQ(session.cost->input_tokens.load(), 600U);
    EXPECT_EQ(session.cost->output_tokens.load(), 90U);
    EXPECT_NEAR(session.cost->total_cost_usd(), (600 * 0.3 + 90 * 1.2) / 1e6, 1e-12);
}

TEST(QueryLoopProviderRoute, FailuresEndTheRunWithTheProvidersName) {
    struct Case {
        const char* name;
        std::string body;  // empty: no key, nothing is sent
        std::string fragment;
    };
    const Answer hello{"partial", {}, "end_turn"};
    const std::vector<Case> cases = {
        {"cut off", minimax_stream_of(hello, "mm_1", false),
         "Provider 'minimax' stream ended before completion (model 'MiniMax-M2'); retries exhausted"},
        {"in-band error",
         stream_of(Answer{"partial", {}, "end_turn", 1, 1, false}, "mm_1") +
             sse_event("error", json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}}),
         "Provider 'minimax' stream error (model 'MiniMax-M2'): [minimax] Stream error: overloaded_error: busy"},
        {"no key", "", "API error: No API key for provider 'minimax' (model 'MiniMax-M2'). Set the appropriate API key "
                       "environment variable or use `radaviz auth login`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        route_to_minimax(session);
        if (c.body.empty()) {
            session.context.config.provider_configs.clear();
            auto client = radaviz::api::ClientConfig::defaults();
            session.config.provider_registry = std::make_shared<const radaviz::api::ProviderRegistry>(
                radaviz::api::ProviderRegistry::from_config(session.context.config, client));
        } else {
            session.server.enqueue(FakeReply::sse(c.body));
        }
        auto outcome = session.run();
        const auto* error = outcome.as<QueryOutcome::Error>();
        ASSERT_NE(error, nullptr);
        EXPECT_NE(error->error.to_string().find(c.fragment), std::string::npos) << error->error.to_string();
        EXPECT_EQ(session.messages.size(), 1U);  // nothing of the failed answer is appended
        EXPECT_EQ(session.server.requests().size(), c.body.empty() ? 0U : 1U);
    }
}

}  // namespace

namespace {

// The last user message of a recorded request body as compact JSON text.
std::string last_user_content(const FakeAnthropicServer& server, std::size_t request) {
    return server.requests().at(request).json().at("messages").back().at("content").dump();
}

TEST(QueryLoop, StopReasonsHooksAndFailures) {
    const Call write_call{"tu_w", "Write", {{"file_path", "w.txt"}, {"content", "x"}}};
    const std::string stop_hook = R"(if grep -q '"stop_hook_active":false'; then echo '{"decision":"block","reason":"finish the list"}'; fi)";
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        std::function<void(Session&)> setup;
        std::function<void(Session&, const QueryOutcome&, const std::vector<std::string>&)> check;
    };
    auto reply = [](const Answer& answer) { return FakeReply::sse(stream_of(answer, "msg")); };
    const std::vector<Case> cases = {
        {"unknown stop reason with a tool call runs it",
         {reply({"", {write_call}, "paused"}), reply({"ok", {}, "end_turn"})}, nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             EXPECT_EQ(events[1], "turn 1 tool_use");
             EXPECT_TRUE(fs::exists(s.workspace / "w.txt"));
         }},
        {"unknown stop reason without tool calls ends",
         {reply({"hm", {}, "paused"})}, nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             EXPECT_EQ(events.back(), "turn 1 paused");
             EXPECT_EQ(s.server.requests().size(), 1U);
         }},
        {"end_turn with a tool call does not run it",
         {reply({"", {write_call}, "end_turn"})}, nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>&) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             EXPECT_FALSE(fs::exists(s.workspace / "w.txt"));
         }},
        {"tool_use without a tool call ends at once",
         {reply({"nothing", {}, "tool_use"})}, nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>&) {
             ASSERT_TRUE(o.is<QueryOutcome::EndTurn>());
             EXPECT_EQ(o.as<QueryOutcome::EndTurn>()->message.get_all_text(), "nothing");
             EXPECT_EQ(s.server.requests().size(), 1U);
         }},
        {"unknown tool is answered, not run",
         {FakeReply::sse(stream_of({"", {{"tu_x", "Nope", json::object()}}, "tool_use"}, "m1")),
          reply({"ok", {}, "end_turn"})},
         nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>&) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             EXPECT_NE(last_user_content(s.server, 1).find("Unknown tool: Nope"), std::string::npos);
         }},
        {"unreadable tool input is answered, not run",
         {reply({"", {Call{"tu_bad", "Write", json::object(), std::string("{\"file_path\": nonsense")}, write_call},
                 "tool_use"}),
          reply({"ok", {}, "end_turn"})},
         nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             const std::vector<std::string> tools = {events[2], events[3], events[4], events[5]};
             const std::vector<std::string> expected = {"start Write", "start Write", "end Write error", "end Write"};
             EXPECT_EQ(tools, expected);
             const auto results = results_in(s.server.requests().at(1).json());
             ASSERT_EQ(results.size(), 2U);
             EXPECT_EQ(std::get<0>(results[0]), "tu_bad");
             EXPECT_TRUE(std::get<2>(results[0]).starts_with("invalid JSON input for tool Write: "));
             EXPECT_TRUE(fs::exists(s.workspace / "w.txt"));
         }},
        {"request refused by the server",
         {FakeReply::json(400, {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad"}}}})},
         nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             ASSERT_TRUE(o.is<QueryOutcome::Error>());
             EXPECT_NE(o.as<QueryOutcome::Error>()->error.to_string().find("bad"), std::string::npos);
             EXPECT_EQ(s.messages.size(), 1U);
             EXPECT_TRUE(events.empty());
         }},
        {"error event in the stream",
         {FakeReply::sse(sse_event("message_start", json{{"type", "message_start"},
                                                         {"message", {{"id", "m"}, {"type", "message"}, {"role", "assistant"},
                                                                      {"model", "x"}, {"content", json::array()},
                                                                      {"usage", {{"input_tokens", 5}}}}}}) +
                         sse_event("error", json{{"type", "error"},
                                                 {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}}))},
         nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>&) {
             ASSERT_TRUE(o.is<QueryOutcome::Error>());
             EXPECT_EQ(o.as<QueryOutcome::Error>()->error.to_string(),
                       "API error: Stream error (model 'rurevo-sonnet-4-5'): overloaded_error: busy");
             EXPECT_EQ(s.cost->input_tokens.load(), 0U);
         }},
        {"stream cut before its end",
         {FakeReply::sse(stream_of({"half", {}, "end_turn", 100, 20, false}, "m"))}, nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>&) {
             ASSERT_TRUE(o.is<QueryOutcome::Error>());
             EXPECT_NE(o.as<QueryOutcome::Error>()->error.to_string().find("stream ended before message_stop"),
                       std::string::npos);
             EXPECT_EQ(s.messages.size(), 1U);
         }},
        {"PostModelTurn hook stops the turn",
         {reply({"", {write_call}, "tool_use"})},
         [](Session& s) {
             s.context.config.hooks[radaviz::core::config::HookEvent::PostModelTurn] = {radaviz::core::config::HookMatcher{
                 std::nullopt, {radaviz::core::config::HookCommand{radaviz::core::config::HookType::Command,
                                                                   R"(echo '{"decision":"block"}')", std::nullopt,
                                                                   std::nullopt}}}};
         },
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             const std::vector<std::string> expected = {"assistant", "status PostModelTurn hook stopped the turn: blocked by hook",
                                                        "start Write", "end Write error", "user"};
             EXPECT_EQ(events, expected);
             EXPECT_FALSE(fs::exists(s.workspace / "w.txt"));
             EXPECT_NE(s.messages.back().content_blocks()[0].to_json_string().find(
                           "Blocked by PostModelTurn hook: blocked by hook"),
                       std::string::npos);
         }},
        {"Stop hook refuses the first stop",
         {reply({"first", {}, "end_turn"}), reply({"second", {}, "end_turn"})},
         [stop_hook](Session& s) {
             s.context.config.hooks[radaviz::core::config::HookEvent::Stop] = {radaviz::core::config::HookMatcher{
                 std::nullopt, {radaviz::core::config::HookCommand{radaviz::core::config::HookType::Command, stop_hook,
                                                                   std::nullopt, std::nullopt}}}};
         },
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             ASSERT_TRUE(o.is<QueryOutcome::EndTurn>());
             EXPECT_EQ(o.as<QueryOutcome::EndTurn>()->message.get_all_text(), "second");
             EXPECT_NE(std::ranges::find(events, "status Stop hook blocked stopping: finish the list"), events.end());
             EXPECT_NE(last_user_content(s.server, 1).find("Stop hook feedback: finish the list"), std::string::npos);
             EXPECT_EQ(events.back(), "turn 2 end_turn");
         }},
        {"pending texts come first, in order",
         {reply({"ok", {}, "end_turn"})}, nullptr,
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>&) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             const auto body = s.server.requests().at(0).json().at("messages");
             ASSERT_EQ(body.size(), 3U);
             EXPECT_NE(body[1].at("content").dump().find("first pending"), std::string::npos);
             EXPECT_NE(body[2].at("content").dump().find("second pending"), std::string::npos);
         }},
        {"a full context window is announced before the request",
         {reply({"ok", {}, "end_turn"})},
         [](Session& s) { s.messages.push_back(Message::user_text(std::string(600000, 'x'))); },
         [](Session&, const QueryOutcome& o, const std::vector<std::string>& events) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             ASSERT_FALSE(events.empty());
             EXPECT_EQ(events.front(), "warning 2");
         }},
        {"already cancelled", {}, [](Session& s) { s.cancel.cancel(); },
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             EXPECT_TRUE(o.is<QueryOutcome::Cancelled>());
             EXPECT_TRUE(s.server.requests().empty());
             EXPECT_EQ(s.messages.size(), 1U);
             EXPECT_TRUE(events.empty());
         }},
        {"host closed its receiver", {reply({"ok", {}, "end_turn"})}, [](Session& s) { s.events.close(); },
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>& events) {
             EXPECT_TRUE(o.is<QueryOutcome::EndTurn>());
             EXPECT_EQ(s.messages.size(), 2U);
             EXPECT_TRUE(events.empty());
         }},
        {"switch of later work left on", {}, [](Session& s) { s.config.durable_session = true; },
         [](Session& s, const QueryOutcome& o, const std::vector<std::string>&) {
             EXPECT_TRUE(o.is<QueryOutcome::Error>());
             EXPECT_TRUE(s.server.requests().empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        for (const auto& r : c.replies)
            session.server.enqueue(r);
        if (c.setup)
            c.setup(session);
        std::vector<std::string> pending = {"first pending", "second pending"};
        const bool with_pending = std::string(c.name).starts_with("pending");
        auto outcome = with_pending ? session.run_with(&pending) : session.run();
        if (with_pending) {
            EXPECT_TRUE(pending.empty());
        }
        c.check(session, outcome, labels(session.drain()));
    }
}

TEST(QueryLoop, RunWithoutEventSenderEndsTheSame) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    session.script(milestone_script());
    session.without_events = true;
    auto outcome = session.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(session.messages.size(), 6U);
    EXPECT_EQ(session.events.size(), 0U);
}

}  // namespace

namespace {

TEST(QueryLoop, CancellationDuringToolsAnswersEveryCallAndEnds) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    session.script({Answer{"", {{"tu_sleep", "Bash", {{"command", "sleep 20"}}},
                                {"tu_read", "Read", {{"file_path", "missing.txt"}}}}, "tool_use"}});
    std::thread canceller([&] {
        // Cancel once both calls have started.
        for (int i = 0; i < 10000 && session.context.current_turn->load() == 0; ++i)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        session.cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = session.run();
    canceller.join();
    EXPECT_TRUE(outcome.is<QueryOutcome::Cancelled>());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const auto events = labels(session.drain());
    const std::vector<std::string> expected = {"assistant", "turn 1 tool_use", "start Bash", "start Read",
                                               "end Bash error", "end Read error", "user"};
    EXPECT_EQ(events, expected);
    ASSERT_EQ(session.messages.size(), 3U);
    const auto blocks = session.messages.back().content_blocks();
    ASSERT_EQ(blocks.size(), 2U);
    for (const auto& block : blocks) {
        const auto* result = block.as<ContentBlock::ToolResult>();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->content.text(), "Tool execution was cancelled by the user before it completed.");
        EXPECT_EQ(result->is_error, true);
    }
    EXPECT_EQ(session.server.requests().size(), 1U);
}

}  // namespace

namespace {

// The same answer as an OpenAI-compatible service streams it: chat-completion chunks, the tool calls'
// arguments in two fragments, the finish reason, then the usage chunk and the end marker.
std::string chat_stream_of(const Answer& answer, const std::string& id) {
    auto chunk = [&](json delta, json finish) {
        return json{{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "llama-3.3-70b-versatile"},
                    {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    };
    std::vector<json> chunks = {chunk({{"role", "assistant"}, {"content", ""}}, nullptr)};
    if (!answer.text.empty())
        chunks.push_back(chunk({{"content", answer.text}}, nullptr));
    for (std::size_t i = 0; i < answer.calls.size(); ++i) {
        const std::string arguments = answer.calls[i].input.dump();
        const std::size_t half = arguments.size() / 2;
        chunks.push_back(chunk({{"tool_calls", {{{"index", i}, {"id", answer.calls[i].id}, {"type", "function"},
                                                 {"function", {{"name", answer.calls[i].name}, {"arguments", arguments.substr(0, half)}}}}}}},
                               nullptr));
        chunks.push_back(chunk({{"tool_calls", {{{"index", i}, {"function", {{"arguments", arguments.substr(half)}}}}}}}, nullptr));
    }
    chunks.push_back(chunk(json::object(), answer.calls.empty() ? "stop" : "tool_calls"));
    chunks.push_back(json{{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "llama-3.3-70b-versatile"},
                          {"choices", json::array()},
                          {"usage", {{"prompt_tokens", answer.input_tokens}, {"completion_tokens", answer.output_tokens}}}});
    std::string out;
    for (const auto& c : chunks)
        out += "data: " + c.dump() + "\n\n";
    return out + "data: [DONE]\n\n";
}

TEST(QueryLoopProviderRoute, ThreeTurnSessionThroughAnOpenAiCompatibleService) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    session.env.unset("GROQ_API_KEY");
    session.context.config.provider = "groq";
    radaviz::core::config::ProviderConfig entry;
    entry.api_key = "gsk-test-key";
    entry.api_base = session.server.base_url();
    session.context.config.provider_configs["groq"] = entry;
    session.config.model = "llama-3.3-70b-versatile";
    session.config.provider_route = true;
    session.config.model_registry = std::make_shared<const radaviz::api::ModelRegistry>();
    auto client = radaviz::api::ClientConfig::defaults();
    client.api_key = "sk-test";
    session.config.provider_registry = std::make_shared<const radaviz::api::ProviderRegistry>(
        radaviz::api::ProviderRegistry::from_config(session.context.config, client));
    int n = 0;
    for (const auto& answer : milestone_script())
        session.server.enqueue(FakeReply::sse(chat_stream_of(answer, "chatcmpl-" + std::to_string(++n)), 11));
    auto outcome = session.run();

    const auto* end = outcome.as<QueryOutcome::EndTurn>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->message.get_all_text(), "The note holds hello loop.");
    EXPECT_EQ(read_file(session.workspace / "note.txt"), "hello loop\n");

    std::vector<std::string> seen;
    for (auto& label : labels(session.drain()))
        if (!label.starts_with("status "))
            seen.push_back(label);
    const std::vector<std::string> expected = {
        "assistant", "turn 1 tool_use", "start Write", "end Write", "user",
        "assistant", "turn 2 tool_use", "start Bash",  "start Read", "end Bash", "end Read", "user",
        "assistant", "turn 3 end_turn",
    };
    EXPECT_EQ(seen, expected);

    auto requests = session.server.requests();
    ASSERT_EQ(requests.size(), 3U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_EQ(request.header("authorization"), "Bearer gsk-test-key");
        EXPECT_EQ(request.json().at("model"), "llama-3.3-70b-versatile");
        EXPECT_FALSE(request.json().at("tools").empty());
    }
    // The second turn's results travel back as tool messages paired with the calls.
    const json third = requests[2].json();
    const json& messages = third.at("messages");
    std::vector<std::string> tool_ids;
    for (const auto& message : messages)
        if (message.at("role") == "tool")
            tool_ids.push_back(message.at("tool_call_id"));
    EXPECT_EQ(tool_ids, (std::vector<std::string>{"tu_write", "tu_bash", "tu_read"}));
    EXPECT_EQ(session.messages.size(), 6U);
}

// Failed requests under the run's recovery: retries, the fallback model, compaction after an
// overflow and a learned schema rejection.

FakeReply status_reply(int status, const std::string& type, const std::string& message) {
    return FakeReply::json(status, json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

void recovering(Session& session, std::uint32_t max_retries = 5) {
    session.config.recover_failures = true;
    session.config.retry.initial_delay = 1ms;
    session.config.retry.max_delay = 4ms;
    session.config.retry.max_retries = max_retries;
}

std::vector<const QueryEvent::UpstreamRetry*> retries_in(const std::vector<QueryEvent>& events) {
    std::vector<const QueryEvent::UpstreamRetry*> out;
    for (const auto& event : events)
        if (const auto* retry = event.as<QueryEvent::UpstreamRetry>())
            out.push_back(retry);
    return out;
}

TEST(QueryLoopRecovery, UpstreamFailuresAreRetriedWithinTheBudget) {
    const Answer done{"Done.", {}, "end_turn"};
    const auto overloaded = [] { return status_reply(529, "overloaded_error", "Overloaded"); };
    struct Case {
        const char* name;
        bool recover;
        std::uint32_t max_retries;
        std::vector<std::function<FakeReply()>> replies;
        std::size_t requests;
        std::size_t retries;
        std::string error;  // empty: the run ends its turn
    };
    const std::vector<Case> cases = {
        {"529 then success", true, 5, {overloaded, [&] { return FakeReply::sse(stream_of(done, "m1")); }}, 2, 1, ""},
        {"529 forever", true, 2, {overloaded, overloaded, overloaded}, 3, 2, "API error 529"},
        {"without recovery one 529 ends the run", false, 5, {overloaded}, 1, 0, "API error 529"},
        {"no retries allowed", true, 0, {overloaded}, 1, 0, "API error 529"},
        {"a fatal status is not retried", true, 5, {[] { return status_reply(400, "invalid_request_error", "bad field"); }},
         1, 0, "bad field"},
        {"overloaded event in the stream, then success", true, 5,
         {[&] {
              return FakeReply::sse(stream_of(Answer{"part", {}, "end_turn", 1, 1, false}, "m1") +
                                    sse_event("error", json{{"type", "error"},
                                                            {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}}));
          },
          [&] { return FakeReply::sse(stream_of(done, "m2")); }},
         2, 1, ""},
        {"early end, then success", true, 5,
         {[&] { return FakeReply::sse(stream_of(Answer{"cut", {}, "end_turn", 1, 1, false}, "m1")); },
          [&] { return FakeReply::sse(stream_of(done, "m2")); }},
         2, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        recovering(session, c.max_retries);
        session.config.recover_failures = c.recover;
        for (const auto& reply : c.replies)
            session.server.enqueue(reply());
        const auto before = session.messages;
        auto outcome = session.run();
        auto events = session.drain();
        const auto retries = retries_in(events);
        ASSERT_EQ(retries.size(), c.retries);
        for (std::size_t i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(retries[i]->attempt, i + 1);
            EXPECT_EQ(retries[i]->max_retries, c.max_retries);
            EXPECT_LE(retries[i]->delay_ms, 4U);
            EXPECT_FALSE(retries[i]->reason.empty());
        }
        EXPECT_EQ(session.server.requests().size(), c.requests);
        if (c.error.empty()) {
            const auto* end = outcome.as<QueryOutcome::EndTurn>();
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(end->message.get_all_text(), "Done.");
            ASSERT_EQ(session.messages.size(), 2U);  // no partial answer of a failed attempt stays
            EXPECT_EQ(session.messages[0], before[0]);
        } else {
            const auto* error = outcome.as<QueryOutcome::Error>();
            ASSERT_NE(error, nullptr);
            EXPECT_NE(error->error.to_string().find(c.error), std::string::npos) << error->error.to_string();
            EXPECT_EQ(session.messages, before);  // nothing lost, nothing added
        }
    }
}

TEST(QueryLoopRecovery, UnavailableModelSwitchesToTheFallbackOnce) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    recovering(session, 1);
    session.config.fallback_model = "rurevo-haiku-4-5";
    for (int i = 0; i < 2; ++i)
        session.server.enqueue(status_reply(529, "overloaded_error", "Overloaded"));
    session.server.enqueue(status_reply(529, "overloaded_error", "Overloaded"));
    session.server.enqueue(FakeReply::sse(stream_of(Answer{"From the fallback.", {}, "end_turn"}, "m1")));
    auto outcome = session.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    auto requests = session.server.requests();
    ASSERT_EQ(requests.size(), 4U);
    const std::vector<std::string> models = {requests[0].json().at("model"), requests[1].json().at("model"),
                                             requests[2].json().at("model"), requests[3].json().at("model")};
    const std::vector<std::string> expected = {"rurevo-sonnet-4-5", "rurevo-sonnet-4-5", "rurevo-haiku-4-5",
                                               "rurevo-haiku-4-5"};
    EXPECT_EQ(models, expected);
    auto events = session.drain();
    const auto retries = retries_in(events);
    ASSERT_EQ(retries.size(), 2U);
    EXPECT_EQ(retries[0]->attempt, 1U);
    EXPECT_EQ(retries[1]->attempt, 1U);  // the fallback starts with a full budget
    const auto shown = labels(events);
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        "status Model unavailable \xE2\x80\x94 switching to fallback (rurevo-haiku-4-5)"),
              shown.end());

    // A second unavailability after the switch ends the run.
    Session again(std::make_shared<Answering>(PermissionDecision::allow()));
    recovering(again, 0);
    again.config.fallback_model = "rurevo-haiku-4-5";
    again.server.enqueue(status_reply(529, "overloaded_error", "Overloaded"));
    again.server.enqueue(FakeReply::json(500, json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "Server overloaded"}}}}));
    auto second = again.run();
    ASSERT_TRUE(second.is<QueryOutcome::Error>());
    EXPECT_EQ(again.server.requests().size(), 2U);
}

TEST(QueryLoopRecovery, CancellationDuringARetryWaitEndsTheRun) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    recovering(session);
    session.config.retry.initial_delay = 50s;
    session.config.retry.max_delay = 60s;
    session.server.enqueue(status_reply(529, "overloaded_error", "Overloaded"));
    std::thread canceller([&] {
        session.server.wait_for_requests(1);
        std::this_thread::sleep_for(200ms);
        session.cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = session.run();
    canceller.join();
    EXPECT_TRUE(outcome.is<QueryOutcome::Cancelled>());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(session.server.requests().size(), 1U);
    const auto retries = retries_in(session.drain());
    ASSERT_EQ(retries.size(), 1U);  // sent before the wait began
    EXPECT_GT(retries[0]->delay_ms, 30000U);
    EXPECT_EQ(session.messages.size(), 1U);
}

// A conversation far larger than the tail a compaction keeps.
std::vector<Message> long_history() {
    std::vector<Message> out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(Message::user_text("Question " + std::to_string(i) + ": what about part " + std::to_string(i) + "?"));
        out.push_back(Message{radaviz::core::Role::Assistant,
                              radaviz::core::MessageContent{"Answer " + std::to_string(i) + ": " + std::string(60000, 'a')},
                              {},
                              {},
                              {}});
    }
    out.push_back(Message::user_text("Now finish the report."));
    return out;
}

std::size_t cache_marks(const json& value) {
    std::size_t count = 0;
    if (value.is_object()) {
        if (value.contains("cache_control"))
            ++count;
        for (const auto& [key, item] : value.items())
            count += cache_marks(item);
    } else if (value.is_array()) {
        for (const auto& item : value)
            count += cache_marks(item);
    }
    return count;
}

TEST(QueryLoopRecovery, ContextOverflowIsCompactedOnceAndResent) {
    const auto too_long = [] { return status_reply(400, "invalid_request_error", "prompt is too long: 250000 tokens > 200000 maximum"); };
    const std::string summary_answer =
        "<analysis>thinking</analysis>\n<summary>\n## Objective\n- Finish the report.\n</summary>";
    struct Case {
        const char* name;
        bool auto_compact;
        std::vector<std::function<FakeReply()>> replies;
        bool compacted;
        bool ends_well;
    };
    const std::vector<Case> cases = {
        {"overflow, summary, resend", true,
         {too_long, [&] { return FakeReply::sse(stream_of(Answer{summary_answer, {}, "end_turn"}, "s1")); },
          [] { return FakeReply::sse(stream_of(Answer{"Report done.", {}, "end_turn"}, "m1")); }},
         true, true},
        {"a second overflow is not compacted again", true,
         {too_long, [&] { return FakeReply::sse(stream_of(Answer{summary_answer, {}, "end_turn"}, "s1")); }, too_long},
         true, false},
        {"automatic compaction off", false, {too_long}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        recovering(session);
        session.config.auto_compact = c.auto_compact;
        session.messages = long_history();
        const fs::path hook_mark = session.workspace / "precompact.txt";
        session.context.config.hooks[radaviz::core::config::HookEvent::PreCompact] = {radaviz::core::config::HookMatcher{
            std::nullopt, {radaviz::core::config::HookCommand{radaviz::core::config::HookType::Command,
                                                              "cat > '" + hook_mark.string() + "'", std::nullopt,
                                                              std::nullopt}}}};
        for (const auto& reply : c.replies)
            session.server.enqueue(reply());
        auto outcome = session.run();
        auto requests = session.server.requests();
        ASSERT_EQ(requests.size(), c.replies.size());
        auto events = session.drain();
        const auto shown = labels(events);
        EXPECT_TRUE(retries_in(events).empty());
        EXPECT_EQ(fs::exists(hook_mark), c.compacted);
        if (!c.compacted) {
            EXPECT_TRUE(outcome.is<QueryOutcome::Error>());
            EXPECT_EQ(session.messages.size(), 17U);
            continue;
        }
        EXPECT_NE(read_file(hook_mark).find("PreCompact"), std::string::npos);
        // The summariser request: the fixed system prompt, no tools, one user message with the transcript.
        const json summariser = requests[1].json();
        EXPECT_NE(summariser.at("system").dump().find("creates concise yet thorough conversation summaries"),
                  std::string::npos);
        EXPECT_TRUE(!summariser.contains("tools") || summariser.at("tools").empty());
        ASSERT_EQ(summariser.at("messages").size(), 1U);
        const std::string prompt = summariser.at("messages")[0].at("content").dump();
        EXPECT_NE(prompt.find("CRITICAL: Respond with TEXT ONLY"), std::string::npos);
        EXPECT_NE(prompt.find("<conversation_to_summarize original_messages=\\\""), std::string::npos);
        EXPECT_NE(prompt.find("Human: Question 0"), std::string::npos);

        // The new conversation: the summary message, then the kept tail ending with the newest request.
        ASSERT_GE(session.messages.size(), 2U);
        const std::string head = session.messages.front().get_all_text();
        EXPECT_EQ(head.rfind("This session is being continued from a previous conversation", 0), 0U) << head.substr(0, 80);
        EXPECT_NE(head.find("<compact-summary>\nSummary:\n## Objective\n- Finish the report.\n</compact-summary>"),
                  std::string::npos);
        EXPECT_NE(head.find("<recent-user-messages>"), std::string::npos);
        // The three newest summarised questions, not the older ones.
        std::size_t quoted = 0;
        for (auto at = head.find("\n\n---\nQuestion "); at != std::string::npos; at = head.find("\n\n---\nQuestion ", at + 1))
            ++quoted;
        EXPECT_EQ(quoted, 3U);
        EXPECT_EQ(head.find("---\nQuestion 0"), std::string::npos);
        EXPECT_TRUE(session.messages.front().uuid.has_value());
        EXPECT_LT(session.messages.size(), 17U);
        const json resent = requests[2].json();
        EXPECT_EQ(resent.at("messages").size(), session.messages.size() - (c.ends_well ? 1 : 0));
        EXPECT_LE(cache_marks(resent), 4U);
        EXPECT_NE(std::find(shown.begin(), shown.end(),
                            "status Context window exceeded \xE2\x80\x94 compacting and retrying\xE2\x80\xA6"),
                  shown.end());
        const auto compacted = std::find_if(shown.begin(), shown.end(), [](const std::string& s) {
            return s.rfind("status Context compacted: ~", 0) == 0;
        });
        EXPECT_NE(compacted, shown.end());
        const auto record = std::find_if(events.begin(), events.end(),
                                         [](const QueryEvent& e) { return e.is<QueryEvent::Compaction>(); });
        ASSERT_NE(record, events.end());
        const json& facts = record->as<QueryEvent::Compaction>()->record.record;
        EXPECT_EQ(facts.at("trigger"), "overflow");
        EXPECT_EQ(facts.at("summarised"), true);
        EXPECT_EQ(facts.at("messages_before"), 17U);
        EXPECT_EQ(facts.at("messages_after"), session.messages.size() - (c.ends_well ? 1 : 0));
        if (c.ends_well) {
            ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
            EXPECT_EQ(session.messages.back().get_all_text(), "Report done.");
        } else {
            const auto* error = outcome.as<QueryOutcome::Error>();
            ASSERT_NE(error, nullptr);
            EXPECT_NE(error->error.to_string().find("prompt is too long"), std::string::npos);
        }
    }
}

// A provider object that rejects a tool schema keyword until its dialect strips it.
class SchemaRejectingProvider final : public radaviz::api::LlmProvider {
public:
    explicit SchemaRejectingProvider(int rejections) : rejections_(rejections) {}
    const radaviz::core::ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "openai"; }
    boost::asio::awaitable<radaviz::api::ProviderResult<radaviz::api::ProviderResponse>> create_message(
        radaviz::api::ProviderRequest) const override {
        co_return std::unexpected(radaviz::api::ProviderError{id_, radaviz::api::ProviderError::InvalidRequest{"unused"}});
    }
    boost::asio::awaitable<radaviz::api::ProviderResult<radaviz::api::ProviderStream>> create_message_stream(
        radaviz::api::ProviderRequest) const override {
        ++calls;
        if (rejections_-- > 0)
            co_return std::unexpected(radaviz::api::ProviderError{
                id_, radaviz::api::ProviderError::InvalidRequest{
                         "Invalid schema for function 'Read': 'propertyNames' is not permitted"}});
        co_return radaviz::api::ProviderStream(std::make_unique<Answered>());
    }
    boost::asio::awaitable<radaviz::api::ProviderResult<radaviz::api::ProviderStatus>> health_check() const override {
        co_return radaviz::api::ProviderStatus{};
    }
    radaviz::api::ProviderCapabilities capabilities() const override { return {}; }
    mutable std::atomic<int> calls{0};

private:
    class Answered final : public radaviz::api::ProviderEventStream {
    public:
        boost::asio::awaitable<std::optional<radaviz::api::ProviderResult<radaviz::api::StreamEvent>>> next() override {
            using E = radaviz::api::StreamEvent;
            switch (step_++) {
            case 0: co_return E{E::MessageStart{"oa_1", "gpt-test", {}}};
            case 1: co_return E{E::ContentBlockStart{0, ContentBlock::text_block("")}};
            case 2: co_return E{E::TextDelta{0, "Schemas fixed."}};
            case 3: co_return E{E::ContentBlockStop{0}};
            case 4: co_return E{E::MessageDelta{radaviz::api::StopReason::end_turn(), std::nullopt}};
            case 5: co_return E{E::MessageStop{}};
            default: co_return std::nullopt;
            }
        }

    private:
        int step_ = 0;
    };
    radaviz::core::ProviderId id_{"openai"};
    mutable int rejections_;
};

TEST(QueryLoopRecovery, SchemaRejectionIsLearnedAndRetriedOnce) {
    struct Case {
        const char* name;
        int rejections;
        int calls;
        bool ends_well;
    };
    const std::vector<Case> cases = {
        {"one rejection, one restart", 1, 2, true},
        {"a second rejection fails like any other error", 2, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        recovering(session);
        session.env.unset("OPENAI_API_KEY").unset("OPENAI_BASE_URL");
        session.context.config.provider = "openai";
        session.config.model = "gpt-test";
        session.config.provider_route = true;
        session.config.model_registry = std::make_shared<const radaviz::api::ModelRegistry>();
        auto provider = std::make_shared<SchemaRejectingProvider>(c.rejections);
        auto registry = std::make_shared<radaviz::api::ProviderRegistry>();
        registry->register_provider(provider);
        session.config.provider_registry = registry;
        auto outcome = session.run();
        EXPECT_EQ(provider->calls.load(), c.calls);
        auto events = session.drain();
        EXPECT_TRUE(retries_in(events).empty());
        const fs::path quirks = session.home.path() / ".radaviz" / "schema-quirks.json";
        ASSERT_TRUE(fs::exists(quirks));
        EXPECT_NE(read_file(quirks).find("propertyNames"), std::string::npos);
        if (c.ends_well) {
            ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
            EXPECT_EQ(outcome.as<QueryOutcome::EndTurn>()->message.get_all_text(), "Schemas fixed.");
        } else {
            const auto* error = outcome.as<QueryOutcome::Error>();
            ASSERT_NE(error, nullptr);
            EXPECT_NE(error->error.to_string().find("propertyNames"), std::string::npos) << error->error.to_string();
        }
    }
}

std::vector<Message> history_of(int pairs) {
    std::vector<Message> out;
    for (int i = 0; i < pairs; ++i) {
        out.push_back(Message::user_text("Step " + std::to_string(i) + "?"));
        out.push_back(Message{radaviz::core::Role::Assistant,
                              radaviz::core::MessageContent{std::string(60000, 'a')}, {}, {}, {}});
    }
    out.push_back(Message::user_text("Go on."));
    return out;
}

TEST(QueryLoopRecovery, LongConversationsAreCompactedBeforeTheRequest) {
    struct Case {
        const char* name;
        bool gate;
        int pairs;
        std::string status;
        bool recorded;  // journal record and compaction event
        std::string head;
    };
    const std::vector<Case> cases = {
        {"automatic compaction at the threshold", false, 9, "status Compacting context...", true,
         "This session is being continued"},
        {"token-budget strategy below 97 %", true, 9, "status Compacting context...", false,
         "This session is being continued"},
        {"emergency collapse from 97 %", true, 10, "status Compacting context... (emergency collapse)", false,
         "[EMERGENCY CONTEXT COLLAPSE \xE2\x80\x94 conversation condensed to stay within limits]\n\nShort."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        recovering(session);
        if (c.gate)
            session.env.set("RADAVIZ_FEATURE_REACTIVE_COMPACT", "1");
        else
            session.env.unset("RADAVIZ_FEATURE_REACTIVE_COMPACT");
        session.messages = history_of(c.pairs);
        session.script({Answer{c.head.starts_with("[EMERGENCY") ? "Short." : "<summary>Keep going.</summary>", {}, "end_turn"},
                        Answer{"Done.", {}, "end_turn"}});
        auto outcome = session.run();
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
        auto requests = session.server.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_TRUE(!requests[0].json().contains("tools") || requests[0].json().at("tools").empty());
        EXPECT_FALSE(requests[1].json().at("tools").empty());
        ASSERT_GE(session.messages.size(), 2U);
        EXPECT_EQ(session.messages.front().get_all_text().rfind(c.head, 0), 0U) << session.messages.front().get_all_text().substr(0, 120);
        EXPECT_EQ(session.messages.back().get_all_text(), "Done.");
        EXPECT_EQ(session.messages[session.messages.size() - 2].get_all_text(), "Go on.");
        EXPECT_LE(cache_marks(requests[1].json()), 4U);
        auto events = session.drain();
        const auto shown = labels(events);
        EXPECT_NE(std::find(shown.begin(), shown.end(), c.status), shown.end());
        const bool recorded = std::any_of(events.begin(), events.end(), [](const QueryEvent& e) {
            return e.is<QueryEvent::Compaction>() && e.as<QueryEvent::Compaction>()->record.record.at("trigger") == "threshold";
        });
        EXPECT_EQ(recorded, c.recorded);
    }
}

TEST(QueryLoopRecovery, ProviderPathFailuresAreRetried) {
    const Answer done{"Done.", {}, "end_turn"};
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        std::size_t retries;
        std::string error;  // empty: the run ends its turn
    };
    std::vector<Case> cases;
    cases.push_back({"in-band overloaded event, then success",
                     {FakeReply::sse(stream_of(Answer{"part", {}, "end_turn", 1, 1, false}, "mm_1") +
                                     sse_event("error", json{{"type", "error"},
                                                             {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}})),
                      FakeReply::sse(minimax_stream_of(done, "mm_2"))},
                     1, ""});
    cases.push_back({"cut off, then success",
                     {FakeReply::sse(minimax_stream_of(done, "mm_1", false)), FakeReply::sse(minimax_stream_of(done, "mm_2"))},
                     1, ""});
    cases.push_back({"overloaded forever",
                     {status_reply(529, "overloaded_error", "Overloaded"), status_reply(529, "overloaded_error", "Overloaded"),
                      status_reply(529, "overloaded_error", "Overloaded")},
                     2, "[minimax]"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        route_to_minimax(session);
        recovering(session, 2);
        for (auto& reply : c.replies)
            session.server.enqueue(std::move(reply));
        auto outcome = session.run();
        EXPECT_EQ(retries_in(session.drain()).size(), c.retries);
        EXPECT_EQ(session.server.requests().size(), c.replies.size());
        if (c.error.empty()) {
            ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
            EXPECT_EQ(session.messages.size(), 2U);
        } else {
            const auto* error = outcome.as<QueryOutcome::Error>();
            ASSERT_NE(error, nullptr);
            EXPECT_NE(error->error.to_string().find(c.error), std::string::npos) << error->error.to_string();
            EXPECT_EQ(session.messages.size(), 1U);
        }
    }
}

TEST(QueryLoopRecovery, RetriedSummaryTurnHoldsItsInstructionOnce) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    recovering(session);
    session.config.max_turns = 0;  // the first turn is the final summary turn
    session.server.enqueue(status_reply(529, "overloaded_error", "Overloaded"));
    session.script({Answer{"Summary of the work.", {}, "end_turn"}});
    auto outcome = session.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    const auto count = std::count_if(session.messages.begin(), session.messages.end(), [](const Message& m) {
        return m.get_all_text() == radaviz::query::summary_instruction;
    });
    EXPECT_EQ(count, 1);
    ASSERT_EQ(session.messages.size(), 3U);
    EXPECT_EQ(session.messages.back().get_all_text(), "Summary of the work.");
    auto requests = session.server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].json().at("messages").size(), 2U);
    auto events = session.drain();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const QueryEvent& e) { return e.is<QueryEvent::MaxTurnsReached>(); }), 1);
    EXPECT_EQ(retries_in(events).size(), 1U);
}

}  // namespace

namespace {

using rudevezivi::test_support::FakeRequest;

// The milestone answers in the Gemini, Cohere and Bedrock wire formats.
std::string gemini_stream_of(const Answer& answer) {
    namespace fake = rudevezivi::test_support;
    std::vector<json> chunks;
    if (!answer.text.empty())
        chunks.push_back(fake::gemini_chunk(json::array({fake::gemini_text_part(answer.text)})));
    json calls = json::array();
    for (const auto& call : answer.calls)
        calls.push_back(fake::gemini_call_part(call.name, call.input));
    chunks.push_back(fake::gemini_chunk(calls, "STOP",
                                        std::pair{static_cast<int>(answer.input_tokens), static_cast<int>(answer.output_tokens)}));
    return fake::gemini_sse(chunks);
}

std::string cohere_stream_of(const Answer& answer, const std::string& id) {
    std::vector<rudevezivi::test_support::CohereCall> calls;
    for (const auto& call : answer.calls) {
        const std::string arguments = call.input.dump();
        calls.push_back({call.id, call.name, {arguments.substr(0, arguments.size() / 2), arguments.substr(arguments.size() / 2)}});
    }
    return rudevezivi::test_support::cohere_stream(id, answer.text.empty() ? std::vector<std::string>{} : std::vector{answer.text},
                                                   calls, calls.empty() ? "COMPLETE" : "TOOL_CALL",
                                                   static_cast<int>(answer.input_tokens), static_cast<int>(answer.output_tokens));
}

std::string bedrock_stream_of(const Answer& answer) {
    std::vector<rudevezivi::test_support::BedrockCall> calls;
    for (const auto& call : answer.calls) {
        const std::string input = call.input.dump();
        calls.push_back({call.id, call.name, {input.substr(0, 4), input.substr(4)}});
    }
    return rudevezivi::test_support::bedrock_stream(answer.text.empty() ? std::vector<std::string>{} : std::vector{answer.text},
                                                    calls, calls.empty() ? "end_turn" : "tool_use",
                                                    static_cast<int>(answer.input_tokens), static_cast<int>(answer.output_tokens));
}

TEST(QueryLoopProviderRoute, ThreeTurnSessionThroughGeminiCohereCopilotAndBedrock) {
    struct Case {
        const char* provider;
        const char* model;
        std::string target_prefix;
        std::function<FakeReply(const Answer&, int)> reply;
        std::function<void(const FakeRequest&)> check;
    };
    const std::vector<Case> cases = {
        {"google", "gemini-2.5-flash", "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=",
         [](const Answer& answer, int) { return FakeReply::sse(gemini_stream_of(answer), 17); },
         [](const FakeRequest& request) {
             EXPECT_EQ(request.header("x-goog-api-key"), "google-test-key");
             EXPECT_FALSE(request.json().at("tools")[0].at("functionDeclarations").empty());
         }},
        {"cohere", "command-r-plus", "/v2/chat",
         [](const Answer& answer, int n) { return FakeReply::sse(cohere_stream_of(answer, "co-" + std::to_string(n)), 17); },
         [](const FakeRequest& request) {
             EXPECT_EQ(request.header("authorization"), "Bearer cohere-test-key");
             EXPECT_EQ(request.json().at("model"), "command-r-plus");
         }},
        {"github-copilot", "gpt-4.1", "/chat/completions",
         [](const Answer& answer, int n) { return FakeReply::sse(chat_stream_of(answer, "cp-" + std::to_string(n)), 17); },
         [](const FakeRequest& request) {
             EXPECT_EQ(request.header("authorization"), "Bearer github-copilot-test-key");
             EXPECT_EQ(request.header("openai-intent"), "conversation-edits");
         }},
        {"github-copilot", "gpt-5.4", "/responses",
         [](const Answer& answer, int n) {
             std::vector<rudevezivi::test_support::ResponsesCall> calls;
             for (const auto& call : answer.calls)
                 calls.push_back({call.id, call.name, call.input.dump()});
             return FakeReply::json(200, rudevezivi::test_support::responses_answer(
                                             "resp-" + std::to_string(n), "gpt-5.4", answer.text, calls, std::nullopt,
                                             static_cast<int>(answer.input_tokens), static_cast<int>(answer.output_tokens)));
         },
         [](const FakeRequest& request) {
             EXPECT_EQ(request.header("x-initiator"), "user");
             EXPECT_FALSE(request.json().at("tools").empty());
         }},
        {"amazon-bedrock", "anthropic.rurevo-opus-4-1-20250805-v1:0",
         "/model/anthropic.rurevo-opus-4-1-20250805-v1%3A0/converse-stream",
         [](const Answer& answer, int) { return rudevezivi::test_support::bedrock_reply(bedrock_stream_of(answer), 17); },
         [](const FakeRequest& request) {
             EXPECT_TRUE(request.header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDLOOP/"));
             EXPECT_FALSE(request.json().at("toolConfig").at("tools").empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.model);
        Session session(std::make_shared<Answering>(PermissionDecision::allow()));
        session.env.unset("GOOGLE_API_KEY").unset("GEMINI_API_KEY").unset("COHERE_API_KEY").unset("GITHUB_TOKEN");
        session.context.config.provider = c.provider;
        session.config.model = c.model;
        session.config.provider_route = true;
        session.config.model_registry = std::make_shared<const radaviz::api::ModelRegistry>();
        auto client = radaviz::api::ClientConfig::defaults();
        client.api_key = "sk-test";
        if (std::string_view(c.provider) == "amazon-bedrock") {
            radaviz::api::ProviderRegistry registry;
            registry.register_provider(std::make_shared<const radaviz::api::BedrockProvider>(
                radaviz::api::BedrockProvider("us-east-1", {radaviz::api::sigv4::Credentials{"AKIDLOOP", "loop-secret", {}}, {}})
                    .with_endpoints(session.server.base_url(), session.server.base_url())));
            session.config.provider_registry = std::make_shared<const radaviz::api::ProviderRegistry>(std::move(registry));
        } else {
            radaviz::core::config::ProviderConfig entry;
            entry.api_key = std::string(c.provider) + "-test-key";
            entry.api_base = session.server.base_url();
            session.context.config.provider_configs[c.provider] = entry;
            session.config.provider_registry = std::make_shared<const radaviz::api::ProviderRegistry>(
                radaviz::api::ProviderRegistry::from_config(session.context.config, client));
        }
        int n = 0;
        for (const auto& answer : milestone_script())
            session.server.enqueue(c.reply(answer, ++n));
        auto outcome = session.run();

        const auto* end = outcome.as<QueryOutcome::EndTurn>();
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->message.get_all_text(), "The note holds hello loop.");
        EXPECT_EQ(read_file(session.workspace / "note.txt"), "hello loop\n");
        std::vector<std::string> seen;
        for (auto& label : labels(session.drain()))
            if (!label.starts_with("status "))
                seen.push_back(label);
        const std::vector<std::string> expected = {
            "assistant", "turn 1 tool_use", "start Write", "end Write", "user",
            "assistant", "turn 2 tool_use", "start Bash",  "start Read", "end Bash", "end Read", "user",
            "assistant", "turn 3 end_turn",
        };
        EXPECT_EQ(seen, expected);
        const auto requests = session.server.requests();
        ASSERT_EQ(requests.size(), 3U);
        for (const auto& request : requests) {
            EXPECT_TRUE(request.target.starts_with(c.target_prefix)) << request.target;
            c.check(request);
        }
        EXPECT_EQ(session.messages.size(), 6U);
    }
}

TEST(QueryLoopProviderRoute, ThreeTurnSessionThroughAChatGptAccount) {
    Session session(std::make_shared<Answering>(PermissionDecision::allow()));
    rudevezivi::test_support::FakeHttpServer backend;
    session.env.set("RADAVIZ_CODEX_BASE_URL", backend.base_url()).set("RADAVIZ_CODEX_AUTH_URL", backend.base_url());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string token = rudevezivi::test_support::unsigned_jwt(
        {{"exp", now + 3600}, {"https://api.openai.com/auth", {{"chatgpt_account_id", "acct-loop"}}}});
    ASSERT_TRUE(radaviz::core::oauth_config::save_codex_tokens({token, std::string("rt-loop"), std::nullopt, std::nullopt}));
    backend.respond("GET", "/backend-api/codex/models", 200,
                    R"({"models":[{"slug":"gpt-5.4","supported_in_api":true,"visibility":"list","supported_reasoning_levels":[{"effort":"low"}]}]})");
    std::vector<rudevezivi::net::HttpServerResponse> answers;
    int n = 0;
    for (const auto& answer : milestone_script()) {
        std::vector<rudevezivi::test_support::ResponsesCall> calls;
        for (const auto& call : answer.calls)
            calls.push_back({call.id, call.name, call.input.dump()});
        rudevezivi::net::HttpServerResponse response;
        response.headers.add("Content-Type", "text/event-stream");
        response.body = rudevezivi::test_support::codex_stream("resp-" + std::to_string(++n), "gpt-5.4", answer.text, calls,
                                                               std::string("planning"), static_cast<int>(answer.input_tokens),
                                                               static_cast<int>(answer.output_tokens));
        answers.push_back(std::move(response));
    }
    backend.respond_sequence("POST", "/backend-api/codex/responses", std::move(answers));
    session.context.config.provider = "codex";
    session.config.model = "gpt-5.4";
    session.config.provider_route = true;
    session.config.model_registry = std::make_shared<const radaviz::api::ModelRegistry>();
    auto client = radaviz::api::ClientConfig::defaults();
    client.api_key = "sk-test";
    session.config.provider_registry = std::make_shared<const radaviz::api::ProviderRegistry>(
        radaviz::api::ProviderRegistry::from_config(session.context.config, client));
    auto outcome = session.run();

    const auto* end = outcome.as<QueryOutcome::EndTurn>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->message.get_all_text(), "The note holds hello loop.");
    EXPECT_EQ(read_file(session.workspace / "note.txt"), "hello loop\n");
    std::vector<json> posts;
    for (const auto& request : backend.requests())
        if (request.method == "POST") {
            EXPECT_EQ(request.header("authorization"), "Bearer " + token);
            EXPECT_EQ(request.header("chatgpt-account-id"), "acct-loop");
            posts.push_back(json::parse(request.body));
        }
    ASSERT_EQ(posts.size(), 3U);
    // Later turns send back the calls, their outputs and the encrypted reasoning.
    std::vector<std::string> kinds;
    for (const auto& item : posts[2].at("input"))
        kinds.push_back(item.value("type", item.value("role", "")));
    EXPECT_EQ(kinds, (std::vector<std::string>{"developer", "user", "reasoning", "assistant", "function_call", "function_call_output", "reasoning", "function_call",
                                               "function_call", "function_call_output", "function_call_output"}))
        << posts[2].at("input").dump();
}

}  // namespace
