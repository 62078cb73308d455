#include "task_database/task_database.hpp"

#include "task_database/cron_expression.hpp"
#include "task_database/database_impl.hpp"
#include "task_database/schema.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <spdlog/spdlog.h>

#include <set>

namespace rudevezivi::task_database {

namespace {
constexpr util::LogTarget module_log("rudevezivi::task_database");

using detail::guarded;
using util::Json;

constexpr const char* task_columns =
    "id, name, description, type, status, enabled, execution_mode, script_path, script_content, script_hash, "
    "schedules, schedule_mode, interval_seconds, timeout, retry_count, retry_delay, tweet_id, text, "
    "last_execution_status, last_execution_time, next_execution_time, total_executions, success_count, "
    "failure_count, average_duration, created_at, updated_at, tags, permission_mode, pause_reason, "
    "user_description";

std::string invalid_mode_message(const std::optional<std::string>& mode) {
    return fmt::format("Invalid schedule_mode: {} (expected \"crontab\" or \"interval\")", detail::debug_optional(mode));
}

// Fast path for the usual compact array of plain strings; anything else goes to the JSON reader.
std::optional<std::vector<std::string>> parse_simple_string_array(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    auto skip = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r'))
            ++pos;
    };
    skip();
    if (pos >= text.size() || text[pos++] != '[')
        return std::nullopt;
    skip();
    if (pos < text.size() && text[pos] == ']') {
        ++pos;
        skip();
        return pos == text.size() ? std::optional(out) : std::nullopt;
    }
    for (;;) {
        skip();
        if (pos >= text.size() || text[pos++] != '"')
            return std::nullopt;
        auto end = text.find('"', pos);
        if (end == std::string_view::npos)
            return std::nullopt;
        auto value = text.substr(pos, end - pos);
        for (unsigned char c : value)
            if (c == '\\' || c < 0x20)
                return std::nullopt;
        out.emplace_back(value);
        pos = end + 1;
        skip();
        if (pos >= text.size())
            return std::nullopt;
        if (text[pos] == ']') {
            ++pos;
            skip();
            return pos == text.size() ? std::optional(out) : std::nullopt;
        }
        if (text[pos++] != ',')
            return std::nullopt;
    }
}

std::vector<std::string> parse_schedules(const std::string& text) {
    if (auto simple = parse_simple_string_array(text))
        return std::move(*simple);
    std::vector<std::string> out;
    if (util::json_depth_overflow(text))
        return out;
    auto json = Json::parse(text, nullptr, false);
    if (!json.is_array())
        return out;
    for (const auto& entry : json) {
        if (!entry.is_string())
            return {};
        out.push_back(entry.get<std::string>());
    }
    return out;
}

std::string schedules_text(const std::vector<std::string>& schedules) {
    return util::to_compact_json(Json(schedules));
}

// The latest instant the date-time type takes: 9999-12-31T23:59:59Z.
constexpr std::int64_t max_unix_seconds = 253402300799;

DbResult<std::string> add_interval(Clock::time_point now, std::int64_t interval_seconds) {
    auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (interval_seconds > max_unix_seconds - now_seconds)
        return std::unexpected(DbError::input(
            fmt::format("Invalid schedule: interval_seconds {} is too large", interval_seconds)));
    return format_rfc3339(now + std::chrono::seconds(interval_seconds));
}

// Earliest next occurrence over the entries; unparsable entries fail or are skipped.
DbResult<std::optional<std::string>> next_cron_time(const std::vector<std::string>& schedules, Clock::time_point now,
                                                    bool skip_unparsable) {
    std::optional<Clock::time_point> earliest;
    for (const auto& entry : schedules) {
        auto cron = CronExpression::parse(entry);
        if (!cron) {
            if (skip_unparsable)
                continue;
            return std::unexpected(DbError::input(cron.error()));
        }
        auto next = cron->next_after(now);
        if (next && (!earliest || *next < *earliest))
            earliest = next;
    }
    if (!earliest)
        return std::optional<std::string>{};
    return std::optional<std::string>{format_rfc3339(*earliest)};
}

Task map_task_row(const detail::Row& row) {
    Task t;
    t.id = row.text(0);
    t.name = row.text(1);
    t.description = row.opt_text(2);
    t.type = row.text(3);
    t.status = row.text(4);
    t.enabled = row.integer(5) != 0;
    t.execution_mode = row.text(6);
    t.script_path = row.text(7);
    t.script_content = row.opt_text(8);
    t.script_hash = row.opt_text(9);
    t.schedules = parse_schedules(row.text(10));
    t.schedule_mode = row.opt_text(11);
    t.interval_seconds = row.opt_integer(12);
    t.timeout = row.opt_integer(13);
    t.retry_count = row.opt_integer(14);
    t.retry_delay = row.opt_integer(15);
    t.tweet_id = row.opt_text(16);
    t.text = row.opt_text(17);
    t.last_execution_status = row.opt_text(18);
    t.last_execution_time = row.opt_text(19);
    t.next_execution_time = row.opt_text(20);
    t.total_executions = row.integer(21);
    t.success_count = row.integer(22);
    t.failure_count = row.integer(23);
    t.average_duration = row.real(24);
    t.created_at = row.text(25);
    t.updated_at = row.text(26);
    t.tags = row.opt_text(27);
    auto permission = row.opt_text(28);
    if (t.execution_mode == "ai_session")
        t.permission_mode = permission && *permission == "full_access" ? TaskPermissionMode::FullAccess
                                                                       : TaskPermissionMode::WorkspaceFullAccess;
    t.pause_reason = row.opt_text(29);
    t.user_description = row.opt_text(30);
    return t;
}

struct StoredModes {
    std::string execution_mode;
    std::optional<std::string> permission_mode;
};

StoredModes modes_to_store(const TaskConfigInput& input) {
    StoredModes modes{input.execution_mode.value_or("script"), std::nullopt};
    if (modes.execution_mode == "ai_session")
        modes.permission_mode = std::string(to_string(input.permission_mode.value_or(TaskPermissionMode::WorkspaceFullAccess)));
    return modes;
}

std::optional<std::string> tags_text(const TaskConfigInput& input) {
    if (!input.tags)
        return std::nullopt;
    return util::to_compact_json(Json(*input.tags));
}

}  // namespace

TaskDatabase::Impl::Impl(const std::string& file)
    : db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, 5000) {}

TaskDatabase::TaskDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TaskDatabase::TaskDatabase(TaskDatabase&&) noexcept = default;
TaskDatabase& TaskDatabase::operator=(TaskDatabase&&) noexcept = default;
TaskDatabase::~TaskDatabase() = default;

std::filesystem::path TaskDatabase::database_path(const std::filesystem::path& workspace) {
    return workspace / ".rudevezivi" / "rudevezivi.db";
}

SQLite::Database& TaskDatabase::connection() {
    return impl_->db;
}

DbResult<TaskDatabase> TaskDatabase::open(const std::filesystem::path& db_file) {
    auto impl = guarded([&]() -> DbResult<std::unique_ptr<Impl>> {
        auto created = std::make_unique<Impl>(db_file.string());
        sqlite3_extended_result_codes(created->db.getHandle(), 1);
        created->db.exec("PRAGMA foreign_keys = OFF");
        // Each account-table write commits on its own; with the write-ahead log the AI storage
        // turns on for this file, NORMAL skips the per-commit sync and stays crash-safe. Those
        // small commits rewrite the same few pages, so checkpointing every 4000 pages (16 MiB of
        // log) instead of 1000 copies and syncs far fewer of them.
        created->db.exec("PRAGMA synchronous = NORMAL");
        created->db.exec("PRAGMA wal_autocheckpoint = 4000");
        return created;
    });
    if (!impl)
        return std::unexpected(impl.error());
    RDZ_TRY_VOID(init_schema((*impl)->db));
    return TaskDatabase(std::move(*impl));
}

DbResult<TaskDatabase> TaskDatabase::open_for_lookup(const std::filesystem::path& db_file) {
    auto impl = guarded([&]() -> DbResult<std::unique_ptr<Impl>> {
        std::error_code ec;
        if (!std::filesystem::exists(db_file, ec))
            return std::unexpected(DbError{DbErrorKind::Sqlite, "unable to open database file", SQLITE_CANTOPEN});
        auto created = std::make_unique<Impl>(db_file.string());
        sqlite3_extended_result_codes(created->db.getHandle(), 1);
        return created;
    });
    if (!impl)
        return std::unexpected(impl.error());
    return TaskDatabase(std::move(*impl));
}

// ---- tasks ----

DbResult<void> TaskDatabase::validate_schedules(const std::vector<std::string>& schedules) {
    std::set<std::string> seen;
    for (const auto& entry : schedules) {
        if (!seen.insert(entry).second)
            return std::unexpected(DbError::input(fmt::format("Duplicate schedule expression: {}", entry)));
        auto fields = CronExpression::count_fields(entry);
        if (fields != 6 && fields != 7)
            return std::unexpected(DbError::input(fmt::format(
                "Invalid cron expression \"{}\": expected 6 or 7 space-separated fields (second minute hour "
                "day-of-month month day-of-week [year])",
                entry)));
    }
    return {};
}

DbResult<std::optional<std::string>> TaskDatabase::normalize_schedule_mode(std::string_view type,
                                                                           const std::optional<std::string>& mode,
                                                                           std::size_t schedule_count,
                                                                           std::optional<std::int64_t> interval) {
    if (type != "scheduled")
        return std::optional<std::string>{};
    if (!mode)
        return std::unexpected(DbError::input(
            "Invalid schedule_mode: missing (scheduled tasks require \"crontab\" or \"interval\")"));
    if (mode->empty())
        return std::unexpected(
            DbError::input("Invalid schedule_mode: empty string (expected \"crontab\" or \"interval\")"));
    if (*mode == "crontab") {
        if (schedule_count == 0)
            return std::unexpected(DbError::input(
                "Invalid schedule: crontab mode requires at least one cron expression in schedules"));
        return mode;
    }
    if (*mode == "interval") {
        if (!interval || *interval <= 0)
            return std::unexpected(DbError::input("Invalid schedule: interval mode requires interval_seconds > 0"));
        return mode;
    }
    return std::unexpected(
        DbError::input(fmt::format("Invalid schedule_mode: {} (expected \"crontab\" or \"interval\")", *mode)));
}

DbResult<Task> TaskDatabase::create_task(const TaskConfigInput& input) {
    const auto now = Clock::now();
    const auto now_text = format_rfc3339(now);
    const auto id = detail::new_uuid_v4();
    const auto modes = modes_to_store(input);
    module_log.info("[task_database] create_task name={} type={} execution_mode={} user_description={}", input.name,
                 input.type, modes.execution_mode, detail::debug_optional(input.user_description));
    RDZ_TRY_VOID(validate_schedules(input.schedules));
    auto mode = RDZ_TRY(normalize_schedule_mode(input.type, input.schedule_mode, input.schedules.size(),
                                                input.interval_seconds));
    auto next = RDZ_TRY(compute_next_execution_time(input.type, input.schedules, mode, input.interval_seconds, now));
    RDZ_TRY_VOID(guarded([&]() -> DbResult<void> {
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO tasks (id, name, description, type, status, enabled, execution_mode, "
                                 "script_path, schedules, schedule_mode, interval_seconds, timeout, retry_count, "
                                 "retry_delay, tweet_id, text, tags, next_execution_time, permission_mode, created_at, "
                                 "updated_at, user_description) VALUES (?1, ?2, ?3, ?4, 'idle', 1, ?5, ?6, ?7, ?8, ?9, "
                                 "?10, ?11, ?12, NULL, NULL, ?13, ?14, ?15, ?16, ?16, ?17)");
        insert.bind(1, id);
        insert.bind(2, input.name);
        insert.bind(3, input.description);
        insert.bind(4, input.type);
        insert.bind(5, modes.execution_mode);
        insert.bind(6, input.script_path);
        insert.bind(7, schedules_text(input.schedules));
        detail::bind_opt(insert, 8, mode);
        detail::bind_opt(insert, 9, input.interval_seconds);
        detail::bind_opt(insert, 10, input.timeout);
        detail::bind_opt(insert, 11, input.retry_count);
        detail::bind_opt(insert, 12, input.retry_delay);
        detail::bind_opt(insert, 13, tags_text(input));
        detail::bind_opt(insert, 14, next);
        detail::bind_opt(insert, 15, modes.permission_mode);
        insert.bind(16, now_text);
        detail::bind_opt(insert, 17, input.user_description);
        insert.exec();
        return {};
    }));
    return get_task(id);
}

DbResult<void> TaskDatabase::update_task(std::string_view id, const TaskConfigInput& input) {
    const auto now = Clock::now();
    const auto now_text = format_rfc3339(now);
    const auto modes = modes_to_store(input);
    const auto tags = tags_text(input);
    RDZ_TRY_VOID(validate_schedules(input.schedules));
    auto mode = RDZ_TRY(normalize_schedule_mode(input.type, input.schedule_mode, input.schedules.size(),
                                                input.interval_seconds));
    auto current = RDZ_TRY(get_task(id));
    const bool schedule_changed = current.type != input.type || current.schedules != input.schedules ||
                                  current.schedule_mode != mode || current.interval_seconds != input.interval_seconds;
    auto next = current.next_execution_time;
    if (schedule_changed)
        next = RDZ_TRY(compute_next_execution_time(input.type, input.schedules, mode, input.interval_seconds, now));
    module_log.info(
        "[task_database] update_task id={} name={} user_description={} schedule_changed={} next_execution_time={}", id,
        input.name, detail::debug_optional(input.user_description), schedule_changed, detail::debug_optional(next));
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE tasks SET name = ?1, description = ?2, type = ?3, execution_mode = ?4, "
                                 "script_path = ?5, schedules = ?6, schedule_mode = ?7, interval_seconds = ?8, "
                                 "timeout = ?9, retry_count = ?10, retry_delay = ?11, tags = ?12, "
                                 "next_execution_time = ?13, permission_mode = ?14, updated_at = ?15, "
                                 "user_description = ?16 WHERE id = ?17");
        update.bind(1, input.name);
        update.bind(2, input.description);
        update.bind(3, input.type);
        update.bind(4, modes.execution_mode);
        update.bind(5, input.script_path);
        update.bind(6, schedules_text(input.schedules));
        detail::bind_opt(update, 7, mode);
        detail::bind_opt(update, 8, input.interval_seconds);
        detail::bind_opt(update, 9, input.timeout);
        detail::bind_opt(update, 10, input.retry_count);
        detail::bind_opt(update, 11, input.retry_delay);
        detail::bind_opt(update, 12, tags);
        detail::bind_opt(update, 13, next);
        detail::bind_opt(update, 14, modes.permission_mode);
        update.bind(15, now_text);
        detail::bind_opt(update, 16, input.user_description);
        detail::bind_text(update, 17, id);
        update.exec();
        return {};
    });
}

DbResult<std::vector<Task>> TaskDatabase::get_all_tasks() {
    return guarded([&]() -> DbResult<std::vector<Task>> {
        detail::RawStatement query(impl_->db, fmt::format("SELECT {} FROM tasks ORDER BY created_at DESC", task_columns));
        std::vector<Task> tasks;
        tasks.reserve(static_cast<std::size_t>(impl_->db.execAndGet("SELECT COUNT(*) FROM tasks").getInt64()));
        while (query.step())
            tasks.push_back(map_task_row(query.row()));
        return tasks;
    });
}

DbResult<Task> TaskDatabase::get_task(std::string_view id) {
    return guarded([&]() -> DbResult<Task> {
        detail::RawStatement query(impl_->db, fmt::format("SELECT {} FROM tasks WHERE id = ?1", task_columns));
        query.bind_text(1, id);
        if (!query.step())
            throw detail::NoRowsError();
        return map_task_row(query.row());
    });
}

DbResult<bool> TaskDatabase::delete_task(std::string_view id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement remove(impl_->db, "DELETE FROM tasks WHERE id = ?1");
        detail::bind_text(remove, 1, id);
        return remove.exec() > 0;
    });
}

DbResult<bool> TaskDatabase::try_mark_running(std::string_view id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE tasks SET status = 'running', updated_at = ?1 WHERE id = ?2 AND status != "
                                 "'running'");
        update.bind(1, now_rfc3339());
        detail::bind_text(update, 2, id);
        return update.exec() == 1;
    });
}

DbResult<void> TaskDatabase::update_task_status(std::string_view id, std::string_view status) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db, "UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3");
        detail::bind_text(update, 1, status);
        update.bind(2, now_rfc3339());
        detail::bind_text(update, 3, id);
        update.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::update_task_pause_reason(std::string_view id, const std::optional<std::string>& reason) {
    module_log.info("[task_database] update_task_pause_reason task_id={} reason={}", id, detail::debug_optional(reason));
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db, "UPDATE tasks SET pause_reason = ?1, updated_at = ?2 WHERE id = ?3");
        detail::bind_opt(update, 1, reason);
        update.bind(2, now_rfc3339());
        detail::bind_text(update, 3, id);
        update.exec();
        return {};
    });
}

// ---- schedules ----

DbResult<std::optional<std::string>> TaskDatabase::compute_next_execution_time(
    std::string_view type, const std::vector<std::string>& schedules, const std::optional<std::string>& mode,
    std::optional<std::int64_t> interval_seconds, Clock::time_point now) {
    if (type != "scheduled")
        return std::optional<std::string>{};
    if (mode && *mode == "crontab")
        return next_cron_time(schedules, now, false);
    if (mode && *mode == "interval") {
        if (!interval_seconds)
            return std::optional<std::string>{};
        return std::optional<std::string>{RDZ_TRY(add_interval(now, *interval_seconds))};
    }
    return std::unexpected(DbError::input(invalid_mode_message(mode)));
}

DbResult<void> TaskDatabase::update_next_execution_time(const Task& task) {
    std::string list = "[";
    for (std::size_t i = 0; i < task.schedules.size(); ++i)
        list += (i ? ", " : "") + detail::debug_quoted(task.schedules[i]);
    list += "]";
    module_log.info("[update_next_execution_time] Starting for task: {}, schedules: {}", task.id, list);
    const auto now = Clock::now();
    std::optional<std::string> next;
    if (task.schedule_mode && *task.schedule_mode == "crontab") {
        next = RDZ_TRY(next_cron_time(task.schedules, now, false));
    } else if (task.schedule_mode && *task.schedule_mode == "interval") {
        if (task.interval_seconds)
            next = RDZ_TRY(add_interval(now, *task.interval_seconds));
    } else {
        return std::unexpected(DbError::input(invalid_mode_message(task.schedule_mode)));
    }
    module_log.info("[update_next_execution_time] Calculated next_execution_time: {}", detail::debug_optional(next));
    auto changed = RDZ_TRY(guarded([&]() -> DbResult<int> {
        SQLite::Statement update(impl_->db, "UPDATE tasks SET next_execution_time = ?1, updated_at = ?2 WHERE id = ?3");
        detail::bind_opt(update, 1, next);
        update.bind(2, format_rfc3339(now));
        update.bind(3, task.id);
        return update.exec();
    }));
    module_log.info("[update_next_execution_time] Updated {} rows, new next_execution_time: {}", changed,
                 detail::debug_optional(next));
    return {};
}

DbResult<void> TaskDatabase::update_task_execution_times(std::string_view id, const std::optional<std::string>& next,
                                                         const std::optional<std::string>& last) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE tasks SET next_execution_time = ?1, last_execution_time = ?2, updated_at = ?3 "
                                 "WHERE id = ?4");
        detail::bind_opt(update, 1, next);
        detail::bind_opt(update, 2, last);
        update.bind(3, now_rfc3339());
        detail::bind_text(update, 4, id);
        update.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::recalculate_missed_executions() {
    const auto now = Clock::now();
    module_log.info("🔄 Recalculating next execution times on startup...");
    struct Row {
        std::string id;
        std::vector<std::string> schedules;
        std::optional<std::string> mode;
        std::optional<std::int64_t> interval;
        std::optional<std::string> next;
    };
    auto rows = RDZ_TRY(guarded([&]() -> DbResult<std::vector<Row>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, schedules, schedule_mode, interval_seconds, next_execution_time FROM tasks "
                                "WHERE type = 'scheduled' AND enabled = 1");
        std::vector<Row> out;
        while (query.executeStep()) {
            Row row;
            row.id = detail::text(query.getColumn(0));
            row.schedules = parse_schedules(detail::opt_text(query.getColumn(1)).value_or(""));
            row.mode = detail::opt_text(query.getColumn(2));
            row.interval = detail::opt_integer(query.getColumn(3));
            row.next = detail::opt_text(query.getColumn(4));
            out.push_back(std::move(row));
        }
        return out;
    }));
    const auto now_text = format_rfc3339(now);
    for (const auto& row : rows) {
        if (row.next) {
            auto planned = util::parse_rfc3339(*row.next);
            if (planned && *planned >= now)
                continue;
        }
        std::optional<std::string> next;
        if (row.mode && *row.mode == "crontab") {
            if (row.schedules.empty())
                continue;
            next = RDZ_TRY(next_cron_time(row.schedules, now, true));
            if (!next)
                continue;
        } else if (row.mode && *row.mode == "interval") {
            if (!row.interval)
                continue;
            next = RDZ_TRY(add_interval(now, *row.interval));
        } else {
            return std::unexpected(DbError::input(invalid_mode_message(row.mode)));
        }
        RDZ_TRY_VOID(guarded([&]() -> DbResult<void> {
            SQLite::Statement update(impl_->db,
                                     "UPDATE tasks SET next_execution_time = ?1, updated_at = ?2 WHERE id = ?3");
            update.bind(1, *next);
            update.bind(2, now_text);
            update.bind(3, row.id);
            update.exec();
            return {};
        }));
        module_log.debug("  📅 Task {}: next execution recalculated to {}", row.id.substr(0, 8), *next);
    }
    module_log.info("✅ Recalculation complete");
    return {};
}

}  // namespace rudevezivi::task_database
