#include "chat/host.hpp"
#include "fake_anthropic_server.hpp"
#include "media/animation/doc_store.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/ai_config.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace rudevezivi;
using test_support::FakeAnthropicServer;
using test_support::FakeReply;

// Every message of a session opens its own animation history turn, named after its request.
TEST(ChatTurns, EachMessageBeginsAnAnimationHistoryTurn) {
    test_support::TempHome home;
    test_support::ScopedEnv env("RUDEVEZIVI_MODELS_URL", "off");
    const auto ws = home.make_workspace();
    for (const char* lang : {"zh", "en"}) {
        std::filesystem::create_directories(home.data_dir() / "prompts" / lang);
        std::ofstream(home.data_dir() / "prompts" / lang / "skill.md") << "Be brief.\n";
    }
    FakeAnthropicServer server;
    server.enqueue(FakeReply::sse(test_support::anthropic_text_stream("msg_1", "m", {"One."})));
    server.enqueue(FakeReply::sse(test_support::anthropic_text_stream("msg_2", "m", {"Two."})));
    services::AiSettings settings;
    settings.active_provider = "p";
    services::ai_config::ProviderConfig provider;
    provider.id = "p";
    provider.name = "P";
    provider.api_key = "k";
    provider.base_url = server.base_url();
    provider.model = "m";
    settings.providers.push_back(provider);
    ASSERT_TRUE(services::ai_config::save_config(settings));

    chat::AiState state;
    chat::CreateSessionOptions options;
    options.working_dir = ws.string();
    auto session = chat::create_new_session(state, options);
    ASSERT_TRUE(session) << session.error();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ended;
    std::vector<bool> idle_at_end;
    auto emit = [&](std::string_view name, const util::Json& payload) {
        if (name != "ai-request-end")
            return;
        // By the time the window hears of the end, the session takes the next message.
        auto states = chat::list_ai_session_states(state, "main");
        const bool idle = states && states->size() == 1 && (*states)[0]["active_request_id"].is_null();
        std::lock_guard lock(mutex);
        idle_at_end.push_back(idle);
        ended.push_back(payload.value("request_id", ""));
        changed.notify_all();
    };
    std::optional<std::string> previous;
    for (const char* text : {"first", "second"}) {
        chat::SendMessageInput input;
        input.message = text;
        input.working_dir = ws.string();
        std::promise<util::Result<util::Json>> answer;
        auto future = answer.get_future();
        auto task = [&]() -> boost::asio::awaitable<void> {
            answer.set_value(co_await chat::send_ai_message(state, input, emit));
        };
        ASSERT_TRUE(runtime::global().spawn("send", std::move(task)));
        auto sent = future.get();
        ASSERT_TRUE(sent) << sent.error();
        const auto request_id = (*sent)["request_id"].get<std::string>();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] {
                return std::find(ended.begin(), ended.end(), request_id) != ended.end();
            }));
        }
        const auto turn = media::animation::history::current_turn(*session);
        ASSERT_TRUE(turn) << text;
        EXPECT_NE(turn->find(request_id), std::string::npos) << *turn;
        EXPECT_NE(turn, previous);
        previous = turn;
    }
    EXPECT_EQ(idle_at_end, (std::vector<bool>{true, true}));
}

}  // namespace
