#include "services/local_bridge/task/cleaner.hpp"
#include "services/local_bridge/task/datastore.hpp"
#include "services/local_bridge/task/task_model.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace rudevezivi::services::local_bridge::task {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace fs = std::filesystem;

// ---- manager ----

TEST(TaskManagerTest, NewTasksHaveDistinctIdsOfTheDocumentedShape) {
    Manager manager;
    auto a = manager.create_task("duduZivir", "i1", "ig.image_upload", "chunked_binary", util::Json());
    auto b = manager.create_task("duduZivir", "i1", "ig.image_upload", "chunked_binary", util::Json());
    EXPECT_NE(a.task_id, b.task_id);
    EXPECT_EQ(a.task_id.size(), 41u);
    EXPECT_TRUE(a.task_id.starts_with("task_"));
    EXPECT_TRUE(a.params.is_object());
    EXPECT_EQ(a.created_at, a.updated_at);
}

// Each case drives a fresh task to `setup` states, then applies `op` and expects `error` ("" = ok).
struct TransitionCase {
    const char* name;
    std::vector<TaskState> setup;
    std::function<ManagerResult<void>(Manager&, const std::string&)> op;
    std::string error;  // with {id} replaced
    TaskState after;
};

void drive(Manager& m, const std::string& id, TaskState target) {
    switch (target) {
    case TaskState::ReceivingInput: ASSERT_TRUE(m.mark_receiving_input(id)); break;
    case TaskState::Ready: ASSERT_TRUE(m.mark_ready(id, "task-store://" + id)); break;
    case TaskState::Starting: ASSERT_TRUE(m.mark_starting(id)); break;
    case TaskState::Running: ASSERT_TRUE(m.mark_running(id, "upload", 0.5)); break;
    case TaskState::Completed: ASSERT_TRUE(m.mark_completed(id, "")); break;
    default: FAIL();
    }
}

TEST(TaskManagerTest, TransitionsFollowTheStateMachine) {
    using S = TaskState;
    const TransitionCase cases[] = {
        {"SealTwice", {S::Ready}, [](Manager& m, const std::string& id) { return m.mark_ready(id, "x"); },
         "invalid state transition: ready -> ready", S::Ready},
        {"PartAfterSeal", {S::Ready}, [](Manager& m, const std::string& id) { return m.mark_receiving_input(id); },
         "invalid state transition: ready -> receiving_input", S::Ready},
        {"StartUnsealed", {}, [](Manager& m, const std::string& id) { return m.mark_starting(id); },
         "invalid state transition: created -> starting", S::Created},
        {"StartRunning", {S::Ready, S::Starting, S::Running},
         [](Manager& m, const std::string& id) { return m.mark_starting(id); },
         "invalid state transition: running -> starting", S::Running},
        {"ResultRefOnReady", {S::Ready}, [](Manager& m, const std::string& id) { return m.set_result_ref(id, "r"); },
         "cannot set resultRef: invalid state ready", S::Ready},
        {"CompleteWithOtherRef", {S::Ready, S::Starting},
         [](Manager& m, const std::string& id) {
             EXPECT_TRUE(m.set_result_ref(id, "task-result://a/result.json"));
             return m.mark_completed(id, "");
         },
         "resultRef mismatch: task-result://a/result.json != ", S::Running},
        {"CancelCompleted", {S::Ready, S::Starting, S::Completed},
         [](Manager& m, const std::string& id) { return m.mark_cancelled(id, "x"); },
         "invalid state transition: completed -> cancelled", S::Completed},
        {"FailCreated", {}, [](Manager& m, const std::string& id) { return m.mark_failed(id, "", "", ""); }, "",
         S::Failed},
        {"CompleteFromStarting", {S::Ready, S::Starting},
         [](Manager& m, const std::string& id) { return m.mark_completed(id, "task-result://x/result.bin"); }, "",
         S::Completed},
        {"UnknownTask", {}, [](Manager& m, const std::string&) { return m.mark_starting("task_nope"); },
         "task task_nope not found", S::Created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        const auto id = m.create_task("c", "i", "k", "m", util::Json::object()).task_id;
        for (auto s : c.setup)
            drive(m, id, s);
        auto before = m.get_task(id).value();
        auto result = c.op(m, id);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.error);
        }
        auto after = m.get_task(id).value();
        EXPECT_EQ(after.state, c.after);
        // A refusal changes nothing (that case stores a reference before its refused step).
        if (!c.error.empty() && c.name != std::string("CompleteWithOtherRef")) {
            EXPECT_EQ(after.updated_at, before.updated_at);
        }
    }
}

TEST(TaskManagerTest, RunningKeepsPhaseOnEmptyAndCompletionTakesRef) {
    Manager m;
    const auto id = m.create_task("c", "i", "k", "m", {}).task_id;
    ASSERT_TRUE(m.mark_ready(id, "task-store://" + id));
    ASSERT_TRUE(m.mark_starting(id));
    ASSERT_TRUE(m.mark_running(id, "upload", 0.7));
    ASSERT_TRUE(m.mark_running(id, "", 0.2));
    auto t = m.get_task(id).value();
    EXPECT_EQ(t.phase, "upload");
    EXPECT_DOUBLE_EQ(t.progress, 0.2);
    ASSERT_TRUE(m.mark_completed(id, "task-result://" + id + "/result.json"));
    t = m.get_task(id).value();
    EXPECT_EQ(t.phase, "done");
    EXPECT_EQ(t.result_ref, "task-result://" + id + "/result.json");
    EXPECT_TRUE(t.completed_at && t.started_at);
}

TEST(TaskManagerTest, OwnerChecksAndDisconnectFailOnlyActiveTasksOfThatOwner) {
    Manager m;
    auto make = [&](const char* instance, int steps) {
        const auto id = m.create_task("duduZivir", instance, "k", "m", {}).task_id;
        if (steps >= 1) {
            EXPECT_TRUE(m.mark_ready(id, "r"));
        }
        if (steps >= 2) {
            EXPECT_TRUE(m.mark_starting(id));
        }
        if (steps >= 3) {
            EXPECT_TRUE(m.mark_running(id, "p", 0.1));
        }
        return id;
    };
    const auto running = make("a", 3), starting = make("a", 2), ready = make("a", 1), other = make("b", 3);
    auto denied = m.ensure_owner(running, "duduZivir", "b");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "unauthorized: owner mismatch for task " + running);
    EXPECT_TRUE(m.ensure_owner(running, "duduZivir", "a"));

    m.handle_session_disconnect("duduZivir", "a");
    for (const auto& id : {running, starting}) {
        auto t = m.get_task(id).value();
        EXPECT_EQ(t.state, TaskState::Failed);
        EXPECT_EQ(t.error_code, "SESSION_DISCONNECTED");
    }
    EXPECT_EQ(m.get_task(ready)->state, TaskState::Ready);
    EXPECT_EQ(m.get_task(other)->state, TaskState::Running);
}

// ---- input store ----

class DataStoreTest : public testing::Test {
protected:
    test_support::TempDir dir_;
    DataStore store_{dir_.path() / "tasks"};
};

TEST_F(DataStoreTest, PartNamesArePaddedWithTheSign) {
    EXPECT_EQ(part_file_name(0), "part_000000");
    EXPECT_EQ(part_file_name(42), "part_000042");
    EXPECT_EQ(part_file_name(1234567), "part_1234567");
    EXPECT_EQ(part_file_name(-1), "part_-00001");
}

TEST_F(DataStoreTest, WriteSealAndReadBack) {
    ASSERT_TRUE(store_.write_input_part("task_a", 3, "old"));
    ASSERT_TRUE(store_.write_input_part("task_a", 3, "three"));
    ASSERT_TRUE(store_.write_input_part("task_a", 0, "zero"));
    EXPECT_TRUE(fs::exists(store_.root() / "task_a" / "input" / "part_000003"));
    EXPECT_EQ(store_.get_input_metadata("task_a")->received_parts, 2);

    auto unsealed = store_.read_input_part("task_a", 0);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().text(), "task task_a input is not sealed (cannot read parts until sealed)");

    auto sealed = store_.seal_input("task_a", 5, 9, "video/mp4");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->received_parts, 2);
    auto again = store_.seal_input("task_a", 1, 1, "x/y");  // kept as first sealed
    ASSERT_TRUE(again);
    EXPECT_EQ(again->total_parts, 5);
    EXPECT_EQ(again->content_type, "video/mp4");

    EXPECT_EQ(store_.read_input_part("task_a", 3).value(), "three");
    const std::pair<std::int64_t, std::string> errors[] = {
        {5, "task task_a partIndex 5 is out of bounds (total parts expected 5)"},
        {-1, "task task_a partIndex -1 is out of bounds (total parts expected 5)"},
        {1, "task task_a part 1 is catastrophically missing from disk"},
    };
    for (const auto& [index, text] : errors) {
        SCOPED_TRACE(index);
        auto read = store_.read_input_part("task_a", index);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), text);
    }
    auto late = store_.write_input_part("task_a", 9, "x");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "task task_a input is already sealed and cannot receive new parts");
}

TEST_F(DataStoreTest, SealWithoutPartsFailsAndBadManifestIsJsonError) {
    auto sealed = store_.seal_input("task_empty", 1, 1, "");
    ASSERT_FALSE(sealed);
    EXPECT_THAT(sealed.error().text(), testing::StartsWith("io: "));

    ASSERT_TRUE(store_.write_input_part("task_b", 0, "x"));
    std::ofstream(store_.meta_path("task_b")) << R"({"totalParts":1,"sealed":true,"totalBytes":1,"contentType":""})";
    auto meta = store_.get_input_metadata("task_b");
    ASSERT_FALSE(meta);
    EXPECT_THAT(meta.error().text(), testing::AllOf(testing::StartsWith("json: "), HasSubstr("receivedParts")));
}

TEST_F(DataStoreTest, TaskIdsThatLeaveTheRootAreRefusedEverywhere) {
    fs::create_directories(dir_.path() / "victim");
    for (const char* id : {"..", ".", "", "a/b", "a\\b", "../victim"}) {
        SCOPED_TRACE(id);
        auto removed = store_.remove_task_dir(id);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().text(), std::string("io: invalid task id: ") + id);
        EXPECT_FALSE(store_.write_input_part(id, 0, "x"));
        EXPECT_FALSE(store_.seal_input(id, 1, 1, ""));
    }
    EXPECT_TRUE(fs::exists(dir_.path() / "victim"));
    EXPECT_TRUE(store_.remove_task_dir("task_never"));
}

TEST_F(DataStoreTest, ListsOnlyTaskFolders) {
    EXPECT_TRUE(store_.list_task_ids().value().empty());  // root missing
    fs::create_directories(store_.root() / "task_x");
    fs::create_directories(store_.root() / "task_");
    fs::create_directories(store_.root() / "task");
    fs::create_directories(store_.root() / "notes");
    std::ofstream(store_.root() / "task_file") << "x";
    auto ids = store_.list_task_ids().value();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"task_", "task_x"}));
}

// ---- result store ----

TEST(ResultStoreTest, StoresByContentTypeAndChecksReferences) {
    test_support::TempDir dir;
    ResultStore store(dir.path());
    auto json_ref = store.write_result("task_r", R"({"id":1})", "application/json");
    ASSERT_TRUE(json_ref);
    EXPECT_EQ(*json_ref, "task-result://task_r/result.json");
    EXPECT_EQ(store.read_result("task_r", *json_ref)->content_type, "application/json");

    auto bin_ref = store.write_result("task_r", "abc", "application/json; charset=utf-8");
    EXPECT_EQ(*bin_ref, "task-result://task_r/result.bin");
    EXPECT_EQ(store.read_result("task_r", *bin_ref)->content_type, "application/json; charset=utf-8");

    fs::remove(store.task_dir("task_r") / "metadata.json");
    EXPECT_EQ(store.read_result("task_r", *json_ref)->content_type, "application/json");
    EXPECT_EQ(store.read_result("task_r", *bin_ref)->content_type, "application/octet-stream");

    const std::pair<std::string, std::string> errors[] = {
        {"", "invalid result reference prefix: "},
        {"file://x", "invalid result reference prefix: file://x"},
        {"task-result://task_r", "invalid result reference format: task-result://task_r"},
        {"task-result://task_o/result.json", "resultRef mismatch: task task_r vs associated ref task_o"},
        {"task-result://task_r/..", "invalid result reference format: task-result://task_r/.."},
        {"task-result://task_r/result.txt", "result reference task-result://task_r/result.txt is missing from disk"},
    };
    for (const auto& [ref, text] : errors) {
        SCOPED_TRACE(ref);
        auto read = store.read_result("task_r", ref);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), text);
    }
}

// ---- cleaner ----

class CleanerTest : public testing::Test {
protected:
    CleanerTest() {
        cleaner_ = std::make_shared<Cleaner>(manager_, data_, results_,
                                             CleanerOptions{3600s, 86400s, 3600s, [this] { return now_; }});
    }
    std::string task_in(TaskState state, std::chrono::minutes age) {
        const auto id = manager_->create_task("c", "i", "k", "m", {}).task_id;
        EXPECT_TRUE(data_->write_input_part(id, 0, "x"));
        EXPECT_TRUE(results_->write_result(id, "r", "application/json"));
        if (state != TaskState::Created) {
            EXPECT_TRUE(manager_->mark_ready(id, "r"));
        }
        if (state == TaskState::Running || state == TaskState::Completed) {
            EXPECT_TRUE(manager_->mark_starting(id));
            EXPECT_TRUE(manager_->mark_running(id, "", 0));
        }
        if (state == TaskState::Completed) {
            EXPECT_TRUE(manager_->mark_completed(id, ""));
        }
        if (state == TaskState::Failed) {
            EXPECT_TRUE(manager_->mark_failed(id, "", "", ""));
        }
        manager_->set_updated_at(id, now_ - age);
        return id;
    }

    test_support::TempDir dir_;
    std::shared_ptr<Manager> manager_ = std::make_shared<Manager>();
    std::shared_ptr<DataStore> data_ = std::make_shared<DataStore>(dir_.path());
    std::shared_ptr<ResultStore> results_ = std::make_shared<ResultStore>(dir_.path());
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
    std::shared_ptr<Cleaner> cleaner_;
};

TEST_F(CleanerTest, ClearsByStateAndAge) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        TaskState state;
        minutes age;
        bool cleared;
    };
    const Case cases[] = {
        {"Completed59m", TaskState::Completed, 59min, false}, {"Completed60m", TaskState::Completed, 60min, true},
        {"Failed23h", TaskState::Failed, 23h, false},         {"Failed24h", TaskState::Failed, 24h, true},
        {"Ready61m", TaskState::Ready, 61min, true},          {"Created30m", TaskState::Created, 30min, false},
        {"RunningOld", TaskState::Running, 1000h, false},     {"FutureStamp", TaskState::Completed, -5min, false},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases)
        ids.push_back(task_in(c.state, c.age));
    cleaner_->run_cleanup();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(!manager_->get_task(ids[i]).has_value(), cases[i].cleared);
        EXPECT_EQ(!fs::exists(dir_.path() / ids[i]), cases[i].cleared);
    }
}

TEST_F(CleanerTest, SweepsOnlyOldOrphanTaskFolders) {
    const auto live = task_in(TaskState::Created, std::chrono::minutes(0));
    auto make_dir = [&](const std::string& name, std::chrono::hours age) {
        fs::create_directories(dir_.path() / name);
        fs::last_write_time(dir_.path() / name,
                            fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(age));
    };
    make_dir("task_old", std::chrono::hours(25));
    make_dir("task_new", std::chrono::hours(2));
    make_dir("cache", std::chrono::hours(100));
    make_dir(live, std::chrono::hours(100));
    std::ofstream(dir_.path() / "task_y") << "x";
    cleaner_->sweep_orphan_dirs(std::chrono::hours(24));
    EXPECT_FALSE(fs::exists(dir_.path() / "task_old"));
    for (const auto& kept : {std::string("task_new"), std::string("cache"), std::string("task_y"), live})
        EXPECT_TRUE(fs::exists(dir_.path() / kept)) << kept;
}

TEST(CleanerSweepTest, MissingRootIsAnEmptySweep) {
    test_support::TempDir dir;
    auto manager = std::make_shared<Manager>();
    Cleaner cleaner(manager, std::make_shared<DataStore>(dir.path() / "absent"),
                    std::make_shared<ResultStore>(dir.path() / "absent"));
    cleaner.sweep_orphan_dirs(std::chrono::hours(24));
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge::task
