#include "task_database/database_impl.hpp"
#include "util/time.hpp"

namespace rudevezivi::task_database {
namespace {

using detail::guarded;

constexpr const char* execution_columns =
    "id, task_id, run_no, session_code, task_session_id, start_time, end_time, duration, status, exit_code, stdout, "
    "stderr, final_output, error_message, metadata";

ExecutionResult map_execution_row(SQLite::Statement& row) {
    using namespace detail;
    ExecutionResult e;
    e.id = text(row.getColumn(0));
    e.task_id = text(row.getColumn(1));
    e.run_no = opt_integer(row.getColumn(2));
    e.session_code = opt_text(row.getColumn(3));
    e.task_session_id = opt_text(row.getColumn(4));
    e.start_time = text(row.getColumn(5));
    e.end_time = opt_text(row.getColumn(6));
    e.duration = opt_real(row.getColumn(7));
    e.status = text(row.getColumn(8));
    if (auto code = opt_integer(row.getColumn(9)))
        e.exit_code = static_cast<std::int32_t>(*code);
    e.stdout_text = text(row.getColumn(10));
    e.stderr_text = text(row.getColumn(11));
    e.final_output = opt_text(row.getColumn(12));
    e.error_message = opt_text(row.getColumn(13));
    e.metadata = opt_text(row.getColumn(14));
    return e;
}

// Closes a run still "running"; returns the rows changed (0 or 1).
int close_running(SQLite::Database& db, std::string_view execution_id, const std::string& time, double duration,
                  std::string_view error) {
    SQLite::Statement update(db,
                             "UPDATE executions SET end_time = COALESCE(end_time, ?1), duration = COALESCE(duration, "
                             "?2), status = 'failure', exit_code = COALESCE(exit_code, 1), stderr = CASE WHEN stderr "
                             "IS NULL OR stderr = '' THEN ?3 ELSE stderr END, error_message = COALESCE(error_message, "
                             "?3) WHERE id = ?4 AND status = 'running'");
    update.bind(1, time);
    update.bind(2, duration);
    detail::bind_text(update, 3, error);
    detail::bind_text(update, 4, execution_id);
    return update.exec();
}

constexpr const char* count_failed_run =
    "status = 'idle', total_executions = COALESCE(total_executions, 0) + 1, failure_count = COALESCE(failure_count, "
    "0) + 1, last_execution_status = 'failure', last_execution_time = ?1, updated_at = ?1";

}  // namespace

DbResult<std::int64_t> TaskDatabase::get_next_run_no(std::string_view task_id) {
    return guarded([&]() -> DbResult<std::int64_t> {
        SQLite::Statement query(impl_->db, "SELECT COALESCE(MAX(run_no), 0) + 1 FROM executions WHERE task_id = ?1");
        detail::bind_text(query, 1, task_id);
        query.executeStep();
        return detail::integer(query.getColumn(0));
    });
}

DbResult<void> TaskDatabase::create_execution_stub(std::string_view execution_id, std::string_view task_id,
                                                   std::optional<std::int64_t> run_no, std::string_view start_time) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO executions (id, task_id, run_no, session_code, task_session_id, "
                                 "start_time, end_time, duration, status, exit_code, stdout, stderr, final_output, "
                                 "error_message, metadata) VALUES (?1, ?2, ?3, NULL, NULL, ?4, NULL, NULL, 'running', "
                                 "NULL, '', '', NULL, NULL, NULL)");
        detail::bind_text(insert, 1, execution_id);
        detail::bind_text(insert, 2, task_id);
        detail::bind_opt(insert, 3, run_no);
        detail::bind_text(insert, 4, start_time);
        insert.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::update_execution_session_link(std::string_view execution_id,
                                                           std::string_view task_session_id,
                                                           std::string_view session_code) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE executions SET task_session_id = ?1, session_code = ?2 WHERE id = ?3");
        detail::bind_text(update, 1, task_session_id);
        detail::bind_text(update, 2, session_code);
        detail::bind_text(update, 3, execution_id);
        update.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::finalize_execution(const ExecutionResult& e) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE executions SET run_no = ?1, session_code = ?2, task_session_id = ?3, "
                                 "start_time = ?4, end_time = ?5, duration = ?6, status = ?7, exit_code = ?8, "
                                 "stdout = ?9, stderr = ?10, final_output = ?11, error_message = ?12, metadata = ?13 "
                                 "WHERE id = ?14");
        detail::bind_opt(update, 1, e.run_no);
        detail::bind_opt(update, 2, e.session_code);
        detail::bind_opt(update, 3, e.task_session_id);
        update.bind(4, e.start_time);
        detail::bind_opt(update, 5, e.end_time);
        detail::bind_opt(update, 6, e.duration);
        update.bind(7, e.status);
        if (e.exit_code)
            update.bind(8, *e.exit_code);
        else
            update.bind(8);
        update.bind(9, e.stdout_text);
        update.bind(10, e.stderr_text);
        detail::bind_opt(update, 11, e.final_output);
        detail::bind_opt(update, 12, e.error_message);
        detail::bind_opt(update, 13, e.metadata);
        update.bind(14, e.id);
        update.exec();

        const std::string counting = e.status == "failed" ? std::string("failure") : e.status;
        const std::string when = e.end_time.value_or(e.start_time);
        SQLite::Statement task(impl_->db,
                               "UPDATE tasks SET status = 'idle', total_executions = COALESCE(total_executions, 0) + 1, "
                               "success_count = COALESCE(success_count, 0) + ?1, failure_count = "
                               "COALESCE(failure_count, 0) + ?2, last_execution_status = ?3, last_execution_time = ?4, "
                               "updated_at = ?4 WHERE id = ?5");
        task.bind(1, counting == "success" ? 1 : 0);
        task.bind(2, counting == "failure" ? 1 : 0);
        task.bind(3, counting);
        task.bind(4, when);
        task.bind(5, e.task_id);
        task.exec();
        return {};
    });
}

DbResult<bool> TaskDatabase::finalize_running_execution(const ExecutionResult& e) {
    auto running = RDZ_TRY(guarded([&]() -> DbResult<bool> {
        SQLite::Statement query(impl_->db, "SELECT status FROM executions WHERE id = ?1");
        detail::bind_text(query, 1, e.id);
        return query.executeStep() && detail::text(query.getColumn(0)) == "running";
    }));
    if (!running)
        return false;
    RDZ_TRY_VOID(finalize_execution(e));
    return true;
}

DbResult<ExecutionResult> TaskDatabase::get_execution_by_id(std::string_view execution_id) {
    return guarded([&]() -> DbResult<ExecutionResult> {
        SQLite::Statement query(impl_->db, fmt::format("SELECT {} FROM executions WHERE id = ?1", execution_columns));
        detail::bind_text(query, 1, execution_id);
        if (!query.executeStep())
            throw detail::NoRowsError();
        return map_execution_row(query);
    });
}

DbResult<std::vector<ExecutionResult>> TaskDatabase::get_execution_history(std::string_view task_id,
                                                                           std::optional<std::int64_t> limit) {
    return guarded([&]() -> DbResult<std::vector<ExecutionResult>> {
        SQLite::Statement query(impl_->db, fmt::format("SELECT {} FROM executions WHERE task_id = ?1 ORDER BY "
                                                       "start_time DESC LIMIT ?2",
                                                       execution_columns));
        detail::bind_text(query, 1, task_id);
        detail::bind_int(query, 2, limit.value_or(50));
        std::vector<ExecutionResult> out;
        while (query.executeStep())
            out.push_back(map_execution_row(query));
        return out;
    });
}

DbResult<ExecutionDetail> TaskDatabase::get_execution_detail(std::string_view execution_id) {
    ExecutionDetail detail;
    detail.execution = RDZ_TRY(get_execution_by_id(execution_id));
    if (detail.execution.task_session_id)
        detail.session = RDZ_TRY(load_task_ai_session(*detail.execution.task_session_id));
    return detail;
}

DbResult<double> TaskDatabase::compute_average_duration(std::string_view task_id) {
    return guarded([&]() -> DbResult<double> {
        SQLite::Statement query(impl_->db,
                                "SELECT AVG(duration) FROM executions WHERE task_id = ?1 AND status != 'running'");
        detail::bind_text(query, 1, task_id);
        query.executeStep();
        return detail::opt_real(query.getColumn(0)).value_or(0.0);
    });
}

DbResult<std::optional<std::string>> TaskDatabase::delete_execution(std::string_view execution_id) {
    return guarded([&]() -> DbResult<std::optional<std::string>> {
        SQLite::Statement find(impl_->db, "SELECT task_id FROM executions WHERE id = ?1");
        detail::bind_text(find, 1, execution_id);
        if (!find.executeStep())
            return std::optional<std::string>{};
        std::string task_id = detail::text(find.getColumn(0));
        find.reset();

        SQLite::Statement remove(impl_->db, "DELETE FROM executions WHERE id = ?1");
        detail::bind_text(remove, 1, execution_id);
        remove.exec();

        SQLite::Statement recount(
            impl_->db,
            "UPDATE tasks SET "
            "total_executions = (SELECT COUNT(*) FROM executions WHERE task_id = ?1), "
            "success_count = (SELECT COUNT(*) FROM executions WHERE task_id = ?1 AND status = 'success'), "
            "failure_count = (SELECT COUNT(*) FROM executions WHERE task_id = ?1 AND status IN ('failure', 'failed')), "
            "last_execution_status = (SELECT status FROM executions WHERE task_id = ?1 "
            "ORDER BY COALESCE(end_time, start_time) DESC LIMIT 1), "
            "last_execution_time = (SELECT MAX(COALESCE(end_time, start_time)) FROM executions WHERE task_id = ?1), "
            "updated_at = ?2 WHERE id = ?1");
        recount.bind(1, task_id);
        recount.bind(2, now_rfc3339());
        recount.exec();
        return std::optional<std::string>{task_id};
    });
}

DbResult<void> TaskDatabase::clear_task_execution_history(std::string_view task_id) {
    return guarded([&]() -> DbResult<void> {
        std::vector<std::string> sessions;
        {
            SQLite::Statement query(impl_->db, "SELECT id FROM task_ai_sessions WHERE task_id = ?1");
            detail::bind_text(query, 1, task_id);
            while (query.executeStep())
                sessions.push_back(detail::text(query.getColumn(0)));
        }
        SQLite::Statement detach(impl_->db,
                                 "UPDATE executions SET task_session_id = NULL, session_code = NULL WHERE "
                                 "task_session_id = ?1");
        SQLite::Statement remove_session(impl_->db, "DELETE FROM task_ai_sessions WHERE id = ?1");
        for (const auto& session : sessions) {
            detach.bind(1, session);
            detach.exec();
            detach.reset();
            remove_session.bind(1, session);
            remove_session.exec();
            remove_session.reset();
        }
        SQLite::Statement remove(impl_->db, "DELETE FROM executions WHERE task_id = ?1");
        detail::bind_text(remove, 1, task_id);
        remove.exec();
        SQLite::Statement reset(impl_->db,
                                "UPDATE tasks SET total_executions = 0, success_count = 0, failure_count = 0, "
                                "average_duration = 0, last_execution_status = NULL, last_execution_time = NULL, "
                                "updated_at = ?1 WHERE id = ?2");
        reset.bind(1, now_rfc3339());
        detail::bind_text(reset, 2, task_id);
        reset.exec();
        return {};
    });
}

DbResult<std::vector<std::string>> TaskDatabase::get_running_execution_ids_for_task(std::string_view task_id) {
    return guarded([&]() -> DbResult<std::vector<std::string>> {
        SQLite::Statement query(impl_->db, "SELECT id FROM executions WHERE task_id = ?1 AND status = 'running'");
        detail::bind_text(query, 1, task_id);
        std::vector<std::string> out;
        while (query.executeStep())
            out.push_back(detail::text(query.getColumn(0)));
        return out;
    });
}

DbResult<void> TaskDatabase::mark_task_and_execution_failed(std::string_view task_id, std::string_view execution_id,
                                                            std::string_view error) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        close_running(impl_->db, execution_id, now, 0.0, error);
        SQLite::Statement count(impl_->db, fmt::format("UPDATE tasks SET {} WHERE id = ?2", count_failed_run));
        count.bind(1, now);
        detail::bind_text(count, 2, task_id);
        count.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::mark_task_execution_failed_by_id(std::string_view execution_id, std::string_view error) {
    return guarded([&]() -> DbResult<void> {
        const auto now = Clock::now();
        const auto now_text = format_rfc3339(now);
        double duration = 0;
        {
            SQLite::Statement query(impl_->db, "SELECT start_time FROM executions WHERE id = ?1");
            detail::bind_text(query, 1, execution_id);
            if (query.executeStep()) {
                if (auto start = util::parse_rfc3339(detail::opt_text(query.getColumn(0)).value_or(""))) {
                    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count();
                    duration = millis < 0 ? 0.0 : static_cast<double>(millis) / 1000.0;
                }
            }
        }
        if (close_running(impl_->db, execution_id, now_text, duration, error) == 0)
            return {};
        SQLite::Statement count(impl_->db,
                                fmt::format("UPDATE tasks SET {} WHERE id = (SELECT task_id FROM executions WHERE id = ?2)",
                                            count_failed_run));
        count.bind(1, now_text);
        detail::bind_text(count, 2, execution_id);
        count.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::mark_latest_running_execution_failed_for_task(std::string_view task_id,
                                                                           std::string_view error) {
    auto latest = RDZ_TRY(guarded([&]() -> DbResult<std::optional<std::string>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id FROM executions WHERE task_id = ?1 AND status = 'running' ORDER BY "
                                "start_time DESC, id DESC LIMIT 1");
        detail::bind_text(query, 1, task_id);
        if (!query.executeStep())
            return std::optional<std::string>{};
        return std::optional<std::string>{detail::text(query.getColumn(0))};
    }));
    if (latest)
        return mark_task_execution_failed_by_id(*latest, error);
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        SQLite::Statement update(impl_->db,
                                 "UPDATE tasks SET status = 'idle', last_execution_status = 'failure', "
                                 "last_execution_time = ?1, updated_at = ?1 WHERE id = ?2");
        update.bind(1, now);
        detail::bind_text(update, 2, task_id);
        update.exec();
        return {};
    });
}

DbResult<std::vector<std::string>> TaskDatabase::mark_all_running_executions_failed(std::string_view error) {
    auto ids = RDZ_TRY(guarded([&]() -> DbResult<std::vector<std::string>> {
        SQLite::Statement query(impl_->db, "SELECT id FROM executions WHERE status = 'running'");
        std::vector<std::string> out;
        while (query.executeStep())
            out.push_back(detail::text(query.getColumn(0)));
        return out;
    }));
    for (const auto& id : ids) {
        RDZ_TRY_VOID(mark_task_execution_failed_by_id(id, error));
        // An unattended AI run's transcript answer was never finalized: show it as interrupted.
        RDZ_TRY_VOID(guarded([&]() -> DbResult<void> {
            SQLite::Statement interrupted(impl_->db, "UPDATE task_ai_messages SET status = 'interrupted' WHERE id = ?1");
            interrupted.bind(1, "assistant-" + id);
            interrupted.exec();
            return {};
        }));
    }
    return ids;
}

}  // namespace rudevezivi::task_database
