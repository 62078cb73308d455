#include "task_database/database_impl.hpp"
#include "util/time.hpp"

#include <cctype>

namespace rudevezivi::task_database {
namespace {

using detail::guarded;
using util::Json;

constexpr const char* task_columns =
    "id, name, source_id, prompt_id, publish_config, compose_config, segment_plan, status, created_at, updated_at";

Json parse_or_empty(const std::string& text) {
    if (util::json_depth_overflow(text))
        return Json::object();
    auto parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
}

MonetizeTask read_task_row(SQLite::Statement& row) {
    using namespace detail;
    MonetizeTask t;
    t.id = text(row.getColumn(0));
    t.name = text(row.getColumn(1));
    t.source_id = text(row.getColumn(2));
    t.prompt_id = text(row.getColumn(3));
    t.publish_config = parse_or_empty(text(row.getColumn(4)));
    t.compose_config = parse_or_empty(text(row.getColumn(5)));
    t.segment_plan = parse_or_empty(text(row.getColumn(6)));
    t.status = text(row.getColumn(7));
    t.created_at = integer(row.getColumn(8));
    t.updated_at = integer(row.getColumn(9));
    return t;
}

MonetizePrompt read_prompt_row(SQLite::Statement& row) {
    using namespace detail;
    return MonetizePrompt{text(row.getColumn(0)),    text(row.getColumn(1)),    text(row.getColumn(2)),
                          integer(row.getColumn(3)), integer(row.getColumn(4)), integer(row.getColumn(5))};
}

bool has_segments(const Json& plan) {
    if (!plan.is_object())
        return false;
    auto it = plan.find("segments");
    return it != plan.end() && it->is_array() && !it->empty();
}

std::vector<std::string> read_ids(SQLite::Statement& query) {
    std::vector<std::string> out;
    while (query.executeStep())
        out.push_back(detail::text(query.getColumn(0)));
    return out;
}

bool blank(std::string_view text) {
    for (unsigned char c : text)
        if (!std::isspace(c))
            return false;
    return true;
}

}  // namespace

DbResult<MonetizeSource> TaskDatabase::create_monetize_source(std::string_view id, std::string_view title,
                                                              std::string_view content) {
    return guarded([&]() -> DbResult<MonetizeSource> {
        const auto now = util::now_ms();
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO monetize_sources (id, title, content, created_at, updated_at) VALUES (?1, "
                                 "?2, ?3, ?4, ?4)");
        detail::bind_text(insert, 1, id);
        detail::bind_text(insert, 2, title);
        detail::bind_text(insert, 3, content);
        detail::bind_int(insert, 4, now);
        insert.exec();
        return MonetizeSource{std::string(id), std::string(title), std::string(content), now, now};
    });
}

DbResult<std::optional<MonetizeSource>> TaskDatabase::get_monetize_source(std::string_view id) {
    return guarded([&]() -> DbResult<std::optional<MonetizeSource>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, title, content, created_at, updated_at FROM monetize_sources WHERE id = ?1");
        detail::bind_text(query, 1, id);
        if (!query.executeStep())
            return std::optional<MonetizeSource>{};
        using namespace detail;
        return std::optional<MonetizeSource>{MonetizeSource{text(query.getColumn(0)), text(query.getColumn(1)),
                                                            text(query.getColumn(2)), integer(query.getColumn(3)),
                                                            integer(query.getColumn(4))}};
    });
}

DbResult<bool> TaskDatabase::delete_monetize_source(std::string_view id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement remove(impl_->db, "DELETE FROM monetize_sources WHERE id = ?1");
        detail::bind_text(remove, 1, id);
        return remove.exec() > 0;
    });
}

DbResult<MonetizePrompt> TaskDatabase::create_monetize_prompt(std::string_view id, std::string_view name,
                                                              std::string_view system_prompt) {
    return guarded([&]() -> DbResult<MonetizePrompt> {
        const auto now = util::now_ms();
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO monetize_prompts (id, name, system_prompt, builtin, created_at, "
                                 "updated_at) VALUES (?1, ?2, ?3, 0, ?4, ?4)");
        detail::bind_text(insert, 1, id);
        detail::bind_text(insert, 2, name);
        detail::bind_text(insert, 3, system_prompt);
        detail::bind_int(insert, 4, now);
        insert.exec();
        return MonetizePrompt{std::string(id), std::string(name), std::string(system_prompt), 0, now, now};
    });
}

DbResult<std::optional<MonetizePrompt>> TaskDatabase::get_monetize_prompt(std::string_view id) {
    return guarded([&]() -> DbResult<std::optional<MonetizePrompt>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, name, system_prompt, builtin, created_at, updated_at FROM monetize_prompts "
                                "WHERE id = ?1");
        detail::bind_text(query, 1, id);
        if (!query.executeStep())
            return std::optional<MonetizePrompt>{};
        return std::optional<MonetizePrompt>{read_prompt_row(query)};
    });
}

DbResult<std::vector<MonetizePrompt>> TaskDatabase::list_monetize_prompts() {
    return guarded([&]() -> DbResult<std::vector<MonetizePrompt>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, name, system_prompt, builtin, created_at, updated_at FROM monetize_prompts "
                                "ORDER BY created_at ASC");
        std::vector<MonetizePrompt> out;
        while (query.executeStep())
            out.push_back(read_prompt_row(query));
        return out;
    });
}

DbResult<void> TaskDatabase::update_monetize_prompt(std::string_view id, std::string_view name,
                                                    std::string_view system_prompt) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE monetize_prompts SET name = ?1, system_prompt = ?2, updated_at = ?3 WHERE id = "
                                 "?4");
        detail::bind_text(update, 1, name);
        detail::bind_text(update, 2, system_prompt);
        detail::bind_int(update, 3, util::now_ms());
        detail::bind_text(update, 4, id);
        update.exec();
        return {};
    });
}

DbResult<bool> TaskDatabase::delete_monetize_prompt(std::string_view id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement remove(impl_->db, "DELETE FROM monetize_prompts WHERE id = ?1");
        detail::bind_text(remove, 1, id);
        return remove.exec() > 0;
    });
}

DbResult<MonetizeTask> TaskDatabase::create_monetize_task(std::string_view id, const MonetizeTaskInput& input) {
    return guarded([&]() -> DbResult<MonetizeTask> {
        const auto now = util::now_ms();
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO monetize_tasks (id, name, source_id, prompt_id, publish_config, "
                                 "compose_config, segment_plan, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                                 "?5, ?6, ?7, 'draft', ?8, ?8)");
        detail::bind_text(insert, 1, id);
        insert.bind(2, input.name);
        insert.bind(3, input.source_id);
        insert.bind(4, input.prompt_id);
        insert.bind(5, util::to_compact_json(input.publish_config));
        insert.bind(6, util::to_compact_json(input.compose_config));
        insert.bind(7, util::to_compact_json(input.segment_plan));
        detail::bind_int(insert, 8, now);
        insert.exec();
        return MonetizeTask{std::string(id),      input.name,           input.source_id,    input.prompt_id,
                            input.publish_config, input.compose_config, input.segment_plan, "draft",
                            now,                  now};
    });
}

DbResult<std::optional<MonetizeTask>> TaskDatabase::get_monetize_task(std::string_view id) {
    return guarded([&]() -> DbResult<std::optional<MonetizeTask>> {
        SQLite::Statement query(impl_->db, fmt::format("SELECT {} FROM monetize_tasks WHERE id = ?1", task_columns));
        detail::bind_text(query, 1, id);
        if (!query.executeStep())
            return std::optional<MonetizeTask>{};
        return std::optional<MonetizeTask>{read_task_row(query)};
    });
}

DbResult<std::vector<MonetizeTask>> TaskDatabase::list_monetize_tasks() {
    return guarded([&]() -> DbResult<std::vector<MonetizeTask>> {
        SQLite::Statement query(impl_->db,
                                fmt::format("SELECT {} FROM monetize_tasks ORDER BY created_at DESC", task_columns));
        std::vector<MonetizeTask> out;
        while (query.executeStep())
            out.push_back(read_task_row(query));
        return out;
    });
}

DbResult<void> TaskDatabase::update_monetize_task(std::string_view id, const MonetizeTaskInput& input) {
    const auto now = util::now_ms();
    const Json* plan = &input.segment_plan;
    std::optional<MonetizeTask> stored;
    if (!has_segments(input.segment_plan)) {
        if (auto current = get_monetize_task(id); current && *current && has_segments((*current)->segment_plan)) {
            stored = std::move(**current);
            plan = &stored->segment_plan;
        }
    }
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE monetize_tasks SET name = ?1, source_id = ?2, prompt_id = ?3, publish_config = "
                                 "?4, compose_config = ?5, segment_plan = ?6, updated_at = ?7 WHERE id = ?8");
        update.bind(1, input.name);
        update.bind(2, input.source_id);
        update.bind(3, input.prompt_id);
        update.bind(4, util::to_compact_json(input.publish_config));
        update.bind(5, util::to_compact_json(input.compose_config));
        update.bind(6, util::to_compact_json(*plan));
        detail::bind_int(update, 7, now);
        detail::bind_text(update, 8, id);
        if (update.exec() == 0)
            throw detail::NoRowsError();
        return {};
    });
}

DbResult<void> TaskDatabase::set_monetize_task_status(std::string_view id, std::string_view status) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(impl_->db, "UPDATE monetize_tasks SET status = ?1, updated_at = ?2 WHERE id = ?3");
        detail::bind_text(update, 1, status);
        detail::bind_int(update, 2, util::now_ms());
        detail::bind_text(update, 3, id);
        update.exec();
        return {};
    });
}

DbResult<bool> TaskDatabase::delete_monetize_task(std::string_view id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement remove(impl_->db, "DELETE FROM monetize_tasks WHERE id = ?1");
        detail::bind_text(remove, 1, id);
        return remove.exec() > 0;
    });
}

DbResult<std::vector<std::string>> TaskDatabase::list_monetize_task_ids() {
    return guarded([&]() -> DbResult<std::vector<std::string>> {
        SQLite::Statement query(impl_->db, "SELECT id FROM monetize_tasks");
        return read_ids(query);
    });
}

DbResult<std::vector<std::string>> TaskDatabase::list_abandoned_monetize_draft_ids(std::int64_t cutoff_millis) {
    return guarded([&]() -> DbResult<std::vector<std::string>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id FROM monetize_tasks WHERE TRIM(COALESCE(prompt_id, '')) = '' AND status IN "
                                "('draft', 'paused', 'error') AND created_at < ?1 ORDER BY created_at ASC");
        detail::bind_int(query, 1, cutoff_millis);
        return read_ids(query);
    });
}

DbResult<std::optional<std::string>> TaskDatabase::delete_abandoned_monetize_draft(std::string_view task_id) {
    return guarded([&]() -> DbResult<std::optional<std::string>> {
        detail::DeferredTransaction transaction(impl_->db);
        SQLite::Statement query(impl_->db, "SELECT source_id, prompt_id, status FROM monetize_tasks WHERE id = ?1");
        detail::bind_text(query, 1, task_id);
        if (!query.executeStep())
            return std::optional<std::string>{};
        const auto source_id = detail::opt_text(query.getColumn(0)).value_or("");
        const auto prompt_id = detail::opt_text(query.getColumn(1)).value_or("");
        const auto status = detail::opt_text(query.getColumn(2)).value_or("");
        query.reset();
        if (!blank(prompt_id) || (status != "draft" && status != "paused" && status != "error"))
            return std::optional<std::string>{};
        SQLite::Statement remove(impl_->db, "DELETE FROM monetize_tasks WHERE id = ?1");
        detail::bind_text(remove, 1, task_id);
        remove.exec();
        if (!source_id.empty()) {
            SQLite::Statement remove_source(impl_->db, "DELETE FROM monetize_sources WHERE id = ?1");
            remove_source.bind(1, source_id);
            remove_source.exec();
        }
        transaction.commit();
        return std::optional<std::string>{source_id};
    });
}

DbResult<std::vector<std::string>> TaskDatabase::list_orphan_monetize_source_ids(std::int64_t cutoff_millis) {
    return guarded([&]() -> DbResult<std::vector<std::string>> {
        SQLite::Statement query(impl_->db,
                                "SELECT s.id FROM monetize_sources s WHERE s.created_at < ?1 AND NOT EXISTS (SELECT 1 "
                                "FROM monetize_tasks t WHERE t.source_id = s.id) ORDER BY s.created_at ASC");
        detail::bind_int(query, 1, cutoff_millis);
        return read_ids(query);
    });
}

DbResult<std::vector<PlanningSessionSummary>> TaskDatabase::list_planning_sessions() {
    return guarded([&]() -> DbResult<std::vector<PlanningSessionSummary>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, created_at, updated_at, system_prompt FROM ai_sessions WHERE session_type = "
                                "'monetize_planning'");
        std::vector<PlanningSessionSummary> out;
        while (query.executeStep())
            out.push_back(PlanningSessionSummary{detail::text(query.getColumn(0)), detail::integer(query.getColumn(1)),
                                                 detail::integer(query.getColumn(2)),
                                                 detail::opt_text(query.getColumn(3))});
        return out;
    });
}

DbResult<std::vector<PlanningSessionRef>> TaskDatabase::list_planning_session_ids_by_task(std::string_view task_id) {
    return guarded([&]() -> DbResult<std::vector<PlanningSessionRef>> {
        SQLite::Statement query(impl_->db,
                                "SELECT id, updated_at FROM ai_sessions WHERE session_type = 'monetize_planning' AND "
                                "instr(COALESCE(system_prompt, ''), ?1) > 0");
        detail::bind_text(query, 1, task_id);
        std::vector<PlanningSessionRef> out;
        while (query.executeStep())
            out.push_back(PlanningSessionRef{detail::text(query.getColumn(0)), detail::integer(query.getColumn(1))});
        return out;
    });
}

DbResult<void> TaskDatabase::delete_ai_session_with_messages(std::string_view session_id) {
    return guarded([&]() -> DbResult<void> {
        detail::DeferredTransaction transaction(impl_->db);
        SQLite::Statement messages(impl_->db, "DELETE FROM ai_messages WHERE session_id = ?1");
        detail::bind_text(messages, 1, session_id);
        messages.exec();
        SQLite::Statement session(impl_->db, "DELETE FROM ai_sessions WHERE id = ?1");
        detail::bind_text(session, 1, session_id);
        session.exec();
        transaction.commit();
        return {};
    });
}

}  // namespace rudevezivi::task_database
