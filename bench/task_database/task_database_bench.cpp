// Hot paths of the workspace database: opening with the schema re-applied, storing a finished
// assistant message, loading a long conversation and listing many tasks.
#include "task_database/ai_storage.hpp"
#include "task_database/task_database.hpp"
#include "temp_home.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

namespace {

using namespace rudevezivi::task_database;
namespace fs = std::filesystem;

const bool quiet_logs = [] {
    spdlog::set_level(spdlog::level::warn);
    return true;
}();

struct Workspace {
    Workspace() : path(home.make_workspace()) {
        fs::create_directories(path / ".rudevezivi");
        auto db = TaskDatabase::open(TaskDatabase::database_path(path));
        if (!db)
            throw std::runtime_error(db.error().message);
    }
    rudevezivi::test_support::TempHome home;
    fs::path path;
};

StoredMessage assistant_message(const std::string& id, std::int64_t timestamp, int items) {
    StoredMessage m;
    m.id = id;
    m.role = "assistant";
    m.content = "final answer";
    m.timestamp = timestamp;
    m.status = "completed";
    std::vector<StoredToolCall> calls;
    std::vector<StoredTimelineItem> timeline;
    for (int i = 0; i < items; ++i) {
        if (i % 10 == 0) {
            auto call_id = id + "-call-" + std::to_string(i);
            calls.push_back({call_id, "Read", "read file", R"({"shape":{"path":"string"}})", "ok", "success", 0.1,
                             timestamp, timestamp + 100});
            timeline.push_back(ToolItem{id + "-item-" + std::to_string(i), call_id, i});
        } else {
            timeline.push_back(TextItem{id + "-item-" + std::to_string(i), "some streamed text", i});
        }
    }
    m.tool_calls = std::move(calls);
    m.timeline = std::move(timeline);
    return m;
}

void BM_OpenExistingDatabase(benchmark::State& state) {
    Workspace workspace;
    for (auto _ : state) {
        auto db = TaskDatabase::open(TaskDatabase::database_path(workspace.path));
        benchmark::DoNotOptimize(db.has_value());
    }
}
BENCHMARK(BM_OpenExistingDatabase)->Unit(benchmark::kMillisecond);

void BM_FinalizeMessageWith1000TimelineItems(benchmark::State& state) {
    Workspace workspace;
    auto store = AiStorage::open(workspace.path).value();
    (void)store.create_session({"s", "New Session", "model", "general", {}, {}, 1, 1});
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "m" + std::to_string(round++);
        StoredMessage empty;
        empty.id = id;
        empty.role = "assistant";
        empty.timestamp = round;
        (void)store.insert_message("s", empty);
        auto message = assistant_message(id, round, 1000);
        state.ResumeTiming();
        auto done = store.finalize_message("s", message);
        if (!done)
            state.SkipWithError(done.error().c_str());
    }
}
BENCHMARK(BM_FinalizeMessageWith1000TimelineItems)->Unit(benchmark::kMillisecond);

void BM_Load10000MessageConversation(benchmark::State& state) {
    Workspace workspace;
    auto store = AiStorage::open(workspace.path).value();
    (void)store.create_session({"s", "New Session", "model", "general", {}, {}, 1, 1});
    {
        SQLite::Database db(store.db_path().string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement message(db, "INSERT INTO ai_messages (id, session_id, role, content, timestamp, status) "
                                      "VALUES (?1, 's', ?2, ?3, ?4, 'completed')");
        SQLite::Statement call(db, "INSERT INTO ai_tool_calls (id, message_id, tool, action, input, output, status, "
                                   "duration, start_time, end_time) VALUES (?1, ?2, 'Read', 'read', '{}', 'ok', "
                                   "'success', 0.1, ?3, ?3)");
        SQLite::Statement item(db, "INSERT INTO ai_message_timeline_items (id, message_id, type, sequence, content) "
                                   "VALUES (?1, ?2, 'text', 0, 'text')");
        for (int i = 0; i < 10'000; ++i) {
            const std::string id = "m" + std::to_string(i);
            message.bind(1, id);
            message.bind(2, i % 2 ? "assistant" : "user");
            message.bind(3, std::string(200, 'x'));
            message.bind(4, static_cast<std::int64_t>(i));
            message.exec();
            message.reset();
            if (i % 2) {
                call.bind(1, id + "-c");
                call.bind(2, id);
                call.bind(3, static_cast<std::int64_t>(i));
                call.exec();
                call.reset();
                item.bind(1, id + "-t");
                item.bind(2, id);
                item.exec();
                item.reset();
            }
        }
        transaction.commit();
    }
    for (auto _ : state) {
        auto messages = store.load_messages("s");
        if (!messages || messages->size() != 10'000)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(messages);
    }
}
BENCHMARK(BM_Load10000MessageConversation)->Unit(benchmark::kMillisecond);

void BM_List10000Tasks(benchmark::State& state) {
    Workspace workspace;
    auto db = TaskDatabase::open(TaskDatabase::database_path(workspace.path)).value();
    {
        SQLite::Transaction transaction(db.connection());
        for (int i = 0; i < 10'000; ++i) {
            TaskConfigInput in;
            in.name = "task " + std::to_string(i);
            in.description = "a scheduled task";
            in.type = "scheduled";
            in.script_path = "scripts/run.py";
            in.schedule_mode = "crontab";
            in.schedules = {"0 0 9 * * *", "0 30 18 * * 2-6"};
            in.tags = std::vector<std::string>{"daily"};
            if (!db.create_task(in)) {
                state.SkipWithError("create failed");
                return;
            }
        }
        transaction.commit();
    }
    for (auto _ : state) {
        auto tasks = db.get_all_tasks();
        if (!tasks || tasks->size() != 10'000)
            state.SkipWithError("list failed");
        benchmark::DoNotOptimize(tasks);
    }
}
BENCHMARK(BM_List10000Tasks)->Unit(benchmark::kMillisecond);

}  // namespace
