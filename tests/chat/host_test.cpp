#include "chat/host.hpp"

#include "task_database/ai_storage.hpp"
#include "task_database/task_database.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudevezivi;
using task_database::StoredMessage;

struct Fixture {
    test_support::TempHome home;
    std::filesystem::path ws = home.make_workspace();
    task_database::AiStorage store = [this] {
        auto s = task_database::AiStorage::open(ws);
        (void)task_database::TaskDatabase::open(s->db_path());
        task_database::CreateSessionInput input;
        input.id = "session-a";
        input.title = "t";
        input.model = "m";
        EXPECT_TRUE(s->create_session(input));
        return *s;
    }();
    void add(const char* id, const char* role, std::optional<std::string> status) {
        StoredMessage m;
        m.id = id;
        m.role = role;
        m.content = id;
        m.status = std::move(status);
        ASSERT_TRUE(store.insert_message("session-a", m));
    }
};

TEST(LoadAiSession, MarksOnlyTheLastUnfinishedAnswerInterrupted) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::optional<std::string>>> roles_statuses;
        bool in_flight;
        bool interrupted;
        std::optional<std::string> last_assistant_status;
    } cases[] = {
        {"unfinished answer", {{"user", std::nullopt}, {"assistant", "thinking"}}, false, true, "interrupted"},
        {"already marked", {{"user", std::nullopt}, {"assistant", "interrupted"}}, false, true, "interrupted"},
        {"completed then a user turn", {{"assistant", "thinking"}, {"assistant", "completed"}, {"user", std::nullopt}}, false, false, "completed"},
        {"running request owns it", {{"user", std::nullopt}, {"assistant", "thinking"}}, true, false, "thinking"},
    };
    for (const auto& c : cases) {
        Fixture f;
        int n = 0;
        std::string last_assistant;
        for (const auto& [role, status] : c.roles_statuses) {
            const auto id = std::string(role) + std::to_string(n++);
            f.add(id.c_str(), role, status);
            if (std::string_view(role) == "assistant")
                last_assistant = id;
        }
        chat::AiState state;
        if (c.in_flight)
            state.requests.emplace("session-a", chat::InFlightRequestContext{{}, "r", "session-a", f.ws.string()});
        auto loaded = chat::load_ai_session(state, f.ws.string(), "session-a");
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        EXPECT_EQ((*loaded)["interrupted"], c.interrupted) << c.name;
        auto stored = f.store.load_messages("session-a");
        ASSERT_TRUE(stored) << c.name;
        for (const auto& m : *stored) {
            if (m.id == last_assistant) {
                EXPECT_EQ(m.status, c.last_assistant_status) << c.name;
            }
        }
    }
}

TEST(SessionRuntimes, ActivationChecksWorkspaceAndWindow) {
    Fixture f;
    chat::AiState state;
    state.windows["main"].sessions["session-a"].working_dir = f.ws.string();
    state.windows["other"].sessions["session-b"].working_dir = f.ws.string();
    auto wrong = chat::activate_ai_session(state, "main", "session-a", "/elsewhere");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "AI session session-a belongs to a different workspace");
    EXPECT_FALSE(state.windows["main"].active_session_id);
    ASSERT_TRUE(chat::activate_ai_session(state, "main", "session-a", f.ws.string()));
    EXPECT_EQ(state.windows["main"].active_session_id, "session-a");
    EXPECT_FALSE(chat::cancel_ai_message(state, "session-a"));
}

TEST(SessionRuntimes, ClearingAWorkspaceTouchesOnlyThatWindowAndWorkspace) {
    chat::AiState state;
    runtime::CancellationToken busy_token;
    auto& main = state.windows["main"];
    main.sessions["a"].working_dir = "/ws1";
    main.sessions["a"].active_request_id = "r1";
    main.sessions["a"].cancel = busy_token;
    main.sessions["b"].working_dir = "/ws2";
    main.active_session_id = "a";
    state.windows["other"].sessions["c"].working_dir = "/ws1";
    state.requests.emplace("a", chat::InFlightRequestContext{busy_token, "r1", "a", "/ws1"});
    state.managers["a"] = nullptr;
    state.managers["b"] = nullptr;

    EXPECT_EQ(chat::clear_workspace_runtimes(state, "main", "/ws1"), std::vector<std::string>{"a"});
    EXPECT_TRUE(busy_token.is_cancelled());
    EXPECT_FALSE(state.requests.contains("a"));
    EXPECT_FALSE(state.managers.contains("a"));
    EXPECT_TRUE(state.managers.contains("b"));
    EXPECT_FALSE(state.windows["main"].active_session_id);
    EXPECT_TRUE(state.windows["main"].sessions.contains("b"));
    EXPECT_TRUE(state.windows["other"].sessions.contains("c"));

    // The last session gone takes the window entry with it; an unknown window is a no-op.
    EXPECT_EQ(chat::clear_workspace_runtimes(state, "main", "/ws2"), std::vector<std::string>{"b"});
    EXPECT_FALSE(state.windows.contains("main"));
    EXPECT_TRUE(chat::clear_workspace_runtimes(state, "nowhere", "/ws1").empty());
}

}  // namespace
