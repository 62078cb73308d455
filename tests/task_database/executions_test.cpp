#include "fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::task_database::testing {
namespace {

class ExecutionsTest : public WorkspaceTest {
protected:
    ExecutionsTest() : db_(open_db()) {
        TaskConfigInput in;
        in.name = "job";
        in.description = "";
        in.type = "immediate";
        in.script_path = "job.py";
        task_id_ = db_.create_task(in).value().id;
    }
    void stub(const std::string& id, std::int64_t run_no, const std::string& start) {
        ASSERT_TRUE(db_.create_execution_stub(id, task_id_, run_no, start));
    }
    ExecutionResult finished(const std::string& id, const std::string& status, double duration) {
        auto e = db_.get_execution_by_id(id).value();
        e.status = status;
        e.duration = duration;
        e.end_time = "2025-03-07T10:00:00+00:00";
        return e;
    }
    Task task() { return db_.get_task(task_id_).value(); }

    TaskDatabase db_;
    std::string task_id_;
};

TEST_F(ExecutionsTest, StubCountsNothingUntilFinalized) {
    EXPECT_EQ(db_.get_next_run_no(task_id_).value(), 1);
    stub("e1", 1, "2025-03-07T09:00:00+00:00");
    auto e = db_.get_execution_by_id("e1").value();
    EXPECT_EQ(e.status, "running");
    EXPECT_EQ(e.stdout_text, "");
    EXPECT_EQ(e.end_time, std::nullopt);
    EXPECT_EQ(task().total_executions, 0);

    ASSERT_TRUE(db_.finalize_execution(finished("e1", "failed", 10)));
    EXPECT_EQ(db_.get_execution_by_id("e1")->status, "failed");
    auto t = task();
    EXPECT_EQ(t.status, "idle");
    EXPECT_EQ(t.total_executions, 1);
    EXPECT_EQ(t.failure_count, 1);
    EXPECT_EQ(t.success_count, 0);
    EXPECT_EQ(t.last_execution_status, "failure");
    EXPECT_EQ(t.last_execution_time, "2025-03-07T10:00:00+00:00");

    stub("e2", 2, "2025-03-07T11:00:00+00:00");
    auto success = db_.get_execution_by_id("e2").value();
    success.status = "success";
    success.duration = 20;
    ASSERT_TRUE(db_.finalize_execution(success));
    t = task();
    EXPECT_EQ(t.success_count, 1);
    EXPECT_EQ(t.last_execution_time, "2025-03-07T11:00:00+00:00");  // no end time: the start time
    EXPECT_DOUBLE_EQ(db_.compute_average_duration(task_id_).value(), 15.0);
}

TEST_F(ExecutionsTest, ARunClosedByAStopIsNotOverwrittenByItsLateEnd) {
    stub("e1", 1, "2025-03-07T09:00:00+00:00");
    const auto late = finished("e1", "success", 30);
    ASSERT_TRUE(db_.mark_task_and_execution_failed(task_id_, "e1", "stopped"));
    EXPECT_EQ(db_.finalize_running_execution(late).value(), false);
    EXPECT_EQ(db_.get_execution_by_id("e1")->status, "failure");
    EXPECT_EQ(task().total_executions, 1);
    EXPECT_EQ(task().success_count, 0);

    stub("e2", 2, "2025-03-07T10:00:00+00:00");
    EXPECT_EQ(db_.finalize_running_execution(finished("e2", "success", 1)).value(), true);
    EXPECT_EQ(task().success_count, 1);
    EXPECT_EQ(db_.finalize_running_execution(finished("e2", "failed", 1)).value(), false) << "closed once";
    EXPECT_EQ(task().total_executions, 2);
}

TEST_F(ExecutionsTest, DeletingRecountsFromWhatIsLeftAndReusesTheTopRunNumber) {
    stub("e1", 1, "2025-03-07T09:00:00+00:00");
    stub("e2", 2, "2025-03-07T09:10:00+00:00");
    stub("e3", 3, "2025-03-07T09:20:00+00:00");
    ASSERT_TRUE(db_.finalize_execution(finished("e1", "success", 1)));
    auto failed = finished("e2", "failed", 1);
    failed.end_time = "2025-03-07T11:00:00+00:00";
    ASSERT_TRUE(db_.finalize_execution(failed));
    EXPECT_EQ(db_.delete_execution("e3").value(), task_id_);
    EXPECT_EQ(db_.get_next_run_no(task_id_).value(), 3);
    auto t = task();
    EXPECT_EQ(t.total_executions, 2);
    EXPECT_EQ(t.failure_count, 1);
    EXPECT_EQ(t.last_execution_status, "failed");
    EXPECT_EQ(t.last_execution_time, "2025-03-07T11:00:00+00:00");

    EXPECT_EQ(db_.delete_execution("nope").value(), std::nullopt);
    ASSERT_TRUE(db_.delete_execution("e1"));
    ASSERT_TRUE(db_.delete_execution("e2"));
    t = task();
    EXPECT_EQ(t.total_executions, 0);
    EXPECT_EQ(t.last_execution_status, std::nullopt);
    EXPECT_EQ(t.last_execution_time, std::nullopt);
}

TEST_F(ExecutionsTest, HistoryIsNewestFirstAndCapped) {
    for (int i = 0; i < 60; ++i)
        stub(fmt::format("e{:02}", i), i + 1, fmt::format("2025-03-07T09:{:02}:00+00:00", i));
    auto history = db_.get_execution_history(task_id_, std::nullopt).value();
    ASSERT_EQ(history.size(), 50u);
    EXPECT_EQ(history.front().id, "e59");
    EXPECT_TRUE(db_.get_execution_history(task_id_, 0)->empty());
}

TEST_F(ExecutionsTest, FailureMarkersCloseOnlyRunningRowsOnce) {
    const auto started = format_rfc3339(Clock::now() - std::chrono::milliseconds(90'500));
    stub("e1", 1, started);
    ASSERT_TRUE(db_.mark_task_execution_failed_by_id("e1", "stopped"));
    auto e = db_.get_execution_by_id("e1").value();
    EXPECT_EQ(e.status, "failure");
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(e.stderr_text, "stopped");
    EXPECT_EQ(e.error_message, "stopped");
    ASSERT_TRUE(e.duration);
    EXPECT_NEAR(*e.duration, 90.5, 1.0);
    ASSERT_TRUE(db_.mark_task_execution_failed_by_id("e1", "again"));
    EXPECT_EQ(task().failure_count, 1);

    stub("bad-start", 2, "yesterday");
    ASSERT_TRUE(db_.mark_task_execution_failed_by_id("bad-start", "x"));
    EXPECT_EQ(db_.get_execution_by_id("bad-start")->duration, 0.0);
}

TEST_F(ExecutionsTest, LatestRunningRunIsClosedOrTheTaskIsStillSetIdle) {
    stub("a", 1, "2025-03-07T09:00:00+00:00");
    stub("b", 2, "2025-03-07T09:00:00+00:00");
    ASSERT_TRUE(db_.mark_latest_running_execution_failed_for_task(task_id_, "ai failed"));
    EXPECT_EQ(db_.get_execution_by_id("b")->status, "failure");
    EXPECT_EQ(db_.get_execution_by_id("a")->status, "running");

    ASSERT_TRUE(db_.finalize_execution(finished("a", "success", 1)));
    ASSERT_TRUE(db_.try_mark_running(task_id_));
    const auto before = task();
    ASSERT_TRUE(db_.mark_latest_running_execution_failed_for_task(task_id_, "ai failed"));
    auto t = task();
    EXPECT_EQ(t.status, "idle");
    EXPECT_EQ(t.last_execution_status, "failure");
    EXPECT_EQ(t.total_executions, before.total_executions);
}

TEST_F(ExecutionsTest, RunsInterruptedByAnExitAreClosedAtTheNextOpen) {
    for (auto id : {"r1", "r2", "r3"})
        stub(id, 1, "2025-03-07T09:00:00+00:00");
    auto ids = db_.mark_all_running_executions_failed("interrupted").value();
    EXPECT_EQ(ids.size(), 3u);
    auto t = task();
    EXPECT_EQ(t.total_executions, 3);
    EXPECT_EQ(t.failure_count, 3);
    EXPECT_TRUE(db_.get_running_execution_ids_for_task(task_id_)->empty());
}

TEST_F(ExecutionsTest, ClearingHistoryRemovesRunsAndTranscriptsButKeepsTheSchedule) {
    for (auto id : {"e1", "e2"}) {
        stub(id, 1, "2025-03-07T09:00:00+00:00");
        CreateTaskAiSessionInput in{std::string("s-") + id, task_id_, id, "code", "t", "task_execution", "/w",
                                    std::nullopt, "m", std::nullopt, 1, 1};
        ASSERT_TRUE(db_.create_task_ai_session(in));
        ASSERT_TRUE(db_.update_execution_session_link(id, in.id, "code"));
        ASSERT_TRUE(db_.finalize_execution(finished(id, "success", 4)));
    }
    auto detail = db_.get_execution_detail("e1").value();
    ASSERT_TRUE(detail.session);
    EXPECT_EQ(detail.session->session.id, "s-e1");

    ASSERT_TRUE(db_.clear_task_execution_history(task_id_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_ai_sessions"), 0);
    auto t = task();
    EXPECT_EQ(t.total_executions, 0);
    EXPECT_EQ(t.average_duration, 0.0);
}

TEST_F(ExecutionsTest, DetailOfARunWhoseTranscriptWasDeletedFails) {
    stub("e1", 1, "2025-03-07T09:00:00+00:00");
    EXPECT_TRUE(util::Json(db_.get_execution_detail("e1").value())["session"].is_null());
    ASSERT_TRUE(db_.update_execution_session_link("e1", "gone", "c"));
    EXPECT_FALSE(db_.get_execution_detail("e1").has_value());
}

}  // namespace
}  // namespace rudevezivi::task_database::testing
