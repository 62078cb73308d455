#include "commands/tool_plaza_commands.hpp"

#include "post_sync/executor.hpp"
#include "post_sync/run.hpp"
#include "post_sync/store.hpp"
#include "services/session_constraints.hpp"
#include "shell/app_events.hpp"
#include "shell/app_handle.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/account_state_bridge.hpp"
#include "util/log_target.hpp"
#include "workspace/events.hpp"
#include "workspace/task_state.hpp"
#include "workspace/unified_timer_bridge.hpp"

#include <fmt/format.h>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace store = post_sync::store;
constexpr util::LogTarget module_log("rudevezivi::commands::tool_plaza");
using services::session_constraints::process_msg;
using task_database::DbResult;
using task_database::TaskDatabase;
using task_database::ToolPlazaInstance;

// The open workspace, held for the whole command.
struct Open {
    std::shared_ptr<workspace::TaskState::ContextGuard> guard;
    std::shared_ptr<unified_timer::SharedTaskDatabase> db;
    std::string path;
    std::shared_ptr<unified_timer::ExecutorMap> executors;
};

std::string no_workspace() {
    return process_msg("数据库未初始化，请先选择工作区。", "The database is not initialized. Please select a workspace first.");
}
std::string instance_not_found() { return process_msg("实例不存在", "Instance not found"); }

asio::awaitable<util::Result<Open>> open_workspace(const CommandArgs& args) {
    auto* app = args.app() ? args.app() : shell::app_events::app_handle();
    auto* tasks = app ? app->try_state<workspace::TaskState>() : nullptr;
    if (!tasks)
        co_return util::fail(no_workspace());
    auto locked_call = tasks->get_context();
    auto locked = co_await std::move(locked_call);
    auto guard = std::make_shared<workspace::TaskState::ContextGuard>(std::move(locked));
    if (!*guard || !(*guard)->task_db())
        co_return util::fail(no_workspace());
    Open open;
    const auto& context = *guard->get();
    open.path = context.workspace_path();
    if (auto* timer = workspace::unified_timer_of(context)) {
        open.db = timer->database();
        open.executors = timer->manager().executors();
    } else {
        const auto& shared = context.task_db();
        open.db = unified_timer::SharedTaskDatabase::share(shared, shared->mutex, shared->db);
    }
    open.guard = std::move(guard);
    co_return open;
}

// One database step on the open workspace.
template <class F>
asio::awaitable<util::Result<typename std::invoke_result_t<F&, TaskDatabase&>::value_type>> on_db(const Open& open,
                                                                                                 F fn) {
    auto call = open.db->run("tool plaza", std::move(fn));
    auto result = co_await std::move(call);
    co_return result;
}

util::Result<Json> request_of(const CommandArgs& args) {
    auto request = args.required<Json>("request");
    if (!request)
        return util::fail(request.error());
    if (!request->is_object())
        return util::fail(args.invalid("request", fmt::format("invalid type: {}, expected a map", request->type_name())));
    return request;
}

util::Result<std::string> text_key(const CommandArgs& args, const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end())
        return util::fail(args.invalid("request", fmt::format("missing field `{}`", key)));
    if (!it->is_string())
        return util::fail(args.invalid("request", fmt::format("invalid type: {}, expected a string", it->type_name())));
    return it->get<std::string>();
}

util::Result<std::int64_t> int_key(const CommandArgs& args, const Json& request, const char* key, std::int64_t fallback) {
    auto it = request.find(key);
    if (it == request.end())
        return fallback;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        return util::fail(args.invalid("request", fmt::format("invalid type: {}, expected i64", it->type_name())));
    return it->get<std::int64_t>();
}

util::Result<std::string> instance_id_of(const CommandArgs& args) {
    auto request = RDZ_TRY(request_of(args));
    return text_key(args, request, "instanceId");
}

Json to_json_value(const ToolPlazaInstance& instance) {
    Json json;
    task_database::to_json(json, instance);
    return json;
}

template <class T>
Json list_json(const std::vector<T>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json item;
        task_database::to_json(item, row);
        out.push_back(std::move(item));
    }
    return out;
}

asio::awaitable<util::Result<ToolPlazaInstance>> read_instance(const Open& open, const std::string& id) {
    auto row_call = on_db(open, [id](TaskDatabase& db) { return store::get_tool_plaza_instance(db, id); });
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    if (!*row)
        co_return util::fail(instance_not_found());
    co_return std::move(**row);
}

// ---- lifecycle ----

asio::awaitable<util::Result<Json>> create_post_sync_instance(CommandArgs args) {
    auto request = request_of(args);
    if (!request)
        co_return util::fail(request.error());
    auto config_it = request->find("config");
    if (config_it == request->end())
        co_return util::fail(args.invalid("request", "missing field `config`"));
    auto config = task_database::read_post_sync_config_input(*config_it);
    if (!config)
        co_return util::fail(args.invalid("request", config.error()));
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto created_call = on_db(*open, [config = *config](TaskDatabase& db) -> DbResult<ToolPlazaInstance> {
        auto instance = store::create_tool_plaza_instance(db, config);
        if (!instance)
            return instance;
        if (config.comment_reply && config.comment_reply->enabled) {
            auto enabled = store::enable_comment_reply(db, instance->id, config.comment_reply->ai_reply_requirement);
            if (!enabled)
                return std::unexpected(enabled.error());
            module_log.info("[PostSync] create_post_sync_instance: enabled CommentReply submodule for {}", instance->id);
        }
        return instance;
    });
    auto created = co_await std::move(created_call);
    if (!created)
        co_return util::fail(created.error());
    module_log.info("[PostSync] create_post_sync_instance: id={} name={} platform={} range_days={}", created->id,
                    created->name, task_database::diagnostic_name(created->platform), created->sync_range_days);
    co_return to_json_value(*created);
}

asio::awaitable<util::Result<Json>> update_post_sync_instance(CommandArgs args) {
    auto request = request_of(args);
    if (!request)
        co_return util::fail(request.error());
    auto id = text_key(args, *request, "instanceId");
    if (!id)
        co_return util::fail(id.error());
    auto config_it = request->find("config");
    if (config_it == request->end())
        co_return util::fail(args.invalid("request", "missing field `config`"));
    auto config = task_database::read_post_sync_config_input(*config_it);
    if (!config)
        co_return util::fail(args.invalid("request", config.error()));
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto done_call = on_db(*open, [id = *id, config = *config](TaskDatabase& db) -> DbResult<void> {
        using task_database::DbError;
        auto stored = store::get_tool_plaza_instance(db, id);
        if (!stored)
            return std::unexpected(stored.error());
        if (!*stored)
            return std::unexpected(DbError::input(process_msg("实例不存在或已被删除", "The instance does not exist or has been deleted")));
        if ((*stored)->platform != config.platform)
            return std::unexpected(DbError::input(process_msg("不支持修改同步平台，请为目标平台新建实例。",
                                                              "Changing the sync platform is not supported. Please "
                                                              "create an instance for the target platform.")));
        if (config.account_id && !config.account_id->empty() && config.account_id != (*stored)->account_id) {
            auto others = store::get_post_sync_instances_by_account(db, (*stored)->platform, *config.account_id);
            if (!others)
                return std::unexpected(others.error());
            for (const auto& other : *others)
                if (other.id != id)
                    return std::unexpected(DbError::input(process_msg("该账号已有帖子同步任务，请选择其他账号。",
                                                                      "This account already has a post sync task. "
                                                                      "Please choose another account.")));
        }
        if (auto updated = store::update_tool_plaza_instance(db, id, config); !updated)
            return updated;
        if (!config.comment_reply) {
            module_log.info("[PostSync] update_post_sync_instance: CommentReply untouched for {}", id);
        } else if (config.comment_reply->enabled) {
            auto again = store::get_tool_plaza_instance(db, id);
            if (!again)
                return std::unexpected(again.error());
            if (!*again)
                return std::unexpected(DbError::input(instance_not_found()));
            if (!(*again)->enabled || (*again)->status == task_database::ToolPlazaStatus::Paused) {
                if (auto resumed = store::resume_post_sync_instance(db, id); !resumed)
                    return resumed;
                module_log.info("[PostSync] update_post_sync_instance: auto-resumed PostSync {} (enabling CommentReply)", id);
            }
            if (auto enabled = store::enable_comment_reply(db, id, config.comment_reply->ai_reply_requirement); !enabled)
                return std::unexpected(enabled.error());
            module_log.info("[PostSync] update_post_sync_instance: enabled/updated CommentReply for {}", id);
        } else {
            auto existing = store::get_comment_reply_config(db, id);
            if (!existing)
                return std::unexpected(existing.error());
            if (*existing) {
                if (auto paused = store::pause_comment_reply(db, id); !paused)
                    return paused;
                module_log.info("[PostSync] update_post_sync_instance: paused CommentReply for {}", id);
            }
        }
        return {};
    });
    auto done = co_await std::move(done_call);
    if (!done)
        co_return util::fail(done.error());
    module_log.info("[PostSync] update_post_sync_instance: id={}", *id);
    co_return Json();
}

asio::awaitable<util::Result<Json>> pause_post_sync_instance(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto paused_call = on_db(*open, [id = *id](TaskDatabase& db) -> DbResult<std::optional<ToolPlazaInstance>> {
        if (auto paused = store::pause_post_sync_instance(db, id); !paused)
            return std::unexpected(paused.error());
        if (auto cascade = store::pause_comment_reply(db, id);
            !cascade && cascade.error().kind != task_database::DbErrorKind::NoRows)
            module_log.warn("[PostSync] pause_post_sync_instance: 级联暂停 CommentReply 失败 instance={} err={}", id,
                            cascade.error().message);
        return store::get_tool_plaza_instance(db, id);
    });
    auto paused = co_await std::move(paused_call);
    if (!paused)
        co_return util::fail(paused.error());
    if (!*paused)
        co_return util::fail(instance_not_found());
    module_log.info("[PostSync] pause_post_sync_instance: id={} status={} enabled={}", *id,
                    task_database::diagnostic_name((*paused)->status), (*paused)->enabled);
    co_return to_json_value(**paused);
}

asio::awaitable<util::Result<Json>> resume_post_sync_instance(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto stored_call = read_instance(*open, *id);
    auto stored = co_await std::move(stored_call);
    if (!stored)
        co_return util::fail(stored.error());
    if (stored->account_id && !post_sync::detail::blank(*stored->account_id) && stored->account_source != "x-oauth") {
        std::optional<std::pair<std::string, unified_timer::AccountConnectionStatus>> binding;
        if (open->executors)
            binding = unified_timer::resolve_managed_binding(*open->executors, stored->platform, *stored->account_id);
        if (!binding) {
            const auto platform = task_database::diagnostic_name(stored->platform);
            auto message = process_msg(
                fmt::format("账号 {}（平台={}）未纳入管理，请先将该账号加入管理。", *stored->account_id, platform),
                fmt::format("Account {} (platform={}) is not managed. Please add this account to management first.",
                            *stored->account_id, platform));
            module_log.warn("[PostSync] resume_post_sync_instance rejected: {}", message);
            co_return util::fail(std::move(message));
        }
    }
    auto resumed_call = on_db(*open, [id = *id](TaskDatabase& db) -> DbResult<std::optional<ToolPlazaInstance>> {
        if (auto resumed = store::resume_post_sync_instance(db, id); !resumed)
            return std::unexpected(resumed.error());
        if (auto cascade = store::resume_comment_reply(db, id);
            !cascade && cascade.error().kind != task_database::DbErrorKind::NoRows)
            module_log.warn("[PostSync] resume_post_sync_instance: 级联恢复 CommentReply 失败 instance={} err={}", id,
                            cascade.error().message);
        return store::get_tool_plaza_instance(db, id);
    });
    auto resumed = co_await std::move(resumed_call);
    if (!resumed)
        co_return util::fail(resumed.error());
    if (!*resumed)
        co_return util::fail(instance_not_found());
    module_log.info("[PostSync] resume_post_sync_instance: id={} status={} enabled={}", *id,
                    task_database::diagnostic_name((*resumed)->status), (*resumed)->enabled);
    co_return to_json_value(**resumed);
}

asio::awaitable<util::Result<Json>> delete_post_sync_instance(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto deleted_call = on_db(*open, [id = *id](TaskDatabase& db) { return store::delete_tool_plaza_instance(db, id); });
    auto deleted = co_await std::move(deleted_call);
    if (!deleted)
        co_return util::fail(deleted.error());
    if (!*deleted)
        co_return util::fail(task_database::DbError::no_rows().message);
    module_log.info("[PostSync] delete_post_sync_instance: id={}", *id);
    co_return Json();
}

// ---- reads ----

asio::awaitable<util::Result<Json>> get_post_sync_instances(CommandArgs args) {
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto rows_call = on_db(*open, [](TaskDatabase& db) {
        return store::get_tool_plaza_instances(db, task_database::ToolPlazaToolType::PostSync);
    });
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    co_return list_json(*rows);
}

asio::awaitable<util::Result<Json>> get_post_sync_instance(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto row_call = on_db(*open, [id = *id](TaskDatabase& db) { return store::get_tool_plaza_instance(db, id); });
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    co_return *row ? to_json_value(**row) : Json();
}

asio::awaitable<util::Result<Json>> get_synced_posts(CommandArgs args) {
    auto request = request_of(args);
    if (!request)
        co_return util::fail(request.error());
    auto id = text_key(args, *request, "instanceId");
    if (!id)
        co_return util::fail(id.error());
    auto limit = int_key(args, *request, "limit", 20);
    if (!limit)
        co_return util::fail(limit.error());
    auto offset = int_key(args, *request, "offset", 0);
    if (!offset)
        co_return util::fail(offset.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto rows_call = on_db(*open, [id = *id, limit = *limit, offset = *offset](TaskDatabase& db) {
        return store::get_synced_posts(db, id, limit, offset);
    });
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    co_return list_json(*rows);
}

asio::awaitable<util::Result<Json>> get_synced_posts_count(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto count_call = on_db(*open, [id = *id](TaskDatabase& db) { return store::get_synced_posts_count(db, id); });
    auto count = co_await std::move(count_call);
    if (!count)
        co_return util::fail(count.error());
    co_return Json(*count);
}

asio::awaitable<util::Result<Json>> get_post_sync_executions(CommandArgs args) {
    auto request = request_of(args);
    if (!request)
        co_return util::fail(request.error());
    auto id = text_key(args, *request, "instanceId");
    if (!id)
        co_return util::fail(id.error());
    auto limit = int_key(args, *request, "limit", 20);
    if (!limit)
        co_return util::fail(limit.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto rows_call = on_db(*open, [id = *id, limit = *limit](TaskDatabase& db) {
        return store::get_post_sync_executions(db, id, limit);
    });
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    co_return list_json(*rows);
}

asio::awaitable<util::Result<Json>> trigger_post_sync_now(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    module_log.info("[PostSync] trigger_post_sync_now: instance={}", *id);
    post_sync::RunContext context;
    context.workspace = open->path;
    context.database = open->db;
    context.executors = open->executors;
    context.publish = [](const std::string& name, const Json& payload) { workspace::emit_event(name, payload); };
    auto run_call = post_sync::run_post_sync(std::move(context), *id, true);
    auto run = co_await std::move(run_call);
    if (!run)
        co_return util::fail(run.error());
    Json json;
    task_database::to_json(json, *run);
    co_return json;
}

// ---- comment module ----

template <class Op>
asio::awaitable<util::Result<Json>> comment_switch(CommandArgs args, Op op) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto done_call = on_db(*open, [id = *id, op](TaskDatabase& db) { return op(db, id); });
    auto done = co_await std::move(done_call);
    if (!done)
        co_return util::fail(done.error());
    co_return Json();
}

asio::awaitable<util::Result<Json>> pause_comment_reply(CommandArgs args) {
    co_return co_await comment_switch(std::move(args), [](TaskDatabase& db, const std::string& id) {
        return store::pause_comment_reply(db, id);
    });
}

asio::awaitable<util::Result<Json>> resume_comment_reply(CommandArgs args) {
    co_return co_await comment_switch(std::move(args), [](TaskDatabase& db, const std::string& id) {
        return store::resume_comment_reply(db, id);
    });
}

template <bool Enable>
asio::awaitable<util::Result<Json>> set_comment_requirement(CommandArgs args) {
    auto request = request_of(args);
    if (!request)
        co_return util::fail(request.error());
    auto id = text_key(args, *request, "instanceId");
    if (!id)
        co_return util::fail(id.error());
    auto requirement = text_key(args, *request, "aiReplyRequirement");
    if (!requirement)
        co_return util::fail(requirement.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto done_call = on_db(*open, [id = *id, requirement = *requirement](TaskDatabase& db) -> DbResult<Json> {
        if constexpr (Enable) {
            auto config = store::enable_comment_reply(db, id, requirement);
            if (!config)
                return std::unexpected(config.error());
            Json json;
            task_database::to_json(json, *config);
            return json;
        } else {
            if (auto updated = store::update_comment_reply(db, id, requirement); !updated)
                return std::unexpected(updated.error());
            return Json();
        }
    });
    auto done = co_await std::move(done_call);
    if (!done)
        co_return util::fail(done.error());
    co_return *done;
}

asio::awaitable<util::Result<Json>> get_comment_reply_config(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto row_call = on_db(*open, [id = *id](TaskDatabase& db) { return store::get_comment_reply_config(db, id); });
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    Json json;
    if (*row)
        task_database::to_json(json, **row);
    co_return json;
}

asio::awaitable<util::Result<Json>> list_synced_comments(CommandArgs args) {
    auto request = request_of(args);
    if (!request)
        co_return util::fail(request.error());
    auto id = text_key(args, *request, "instanceId");
    if (!id)
        co_return util::fail(id.error());
    std::optional<std::string> status;
    if (auto it = request->find("status"); it != request->end() && !it->is_null()) {
        if (!it->is_string())
            co_return util::fail(args.invalid("request", fmt::format("invalid type: {}, expected a string", it->type_name())));
        status = it->get<std::string>();
    }
    auto limit = int_key(args, *request, "limit", 20);
    if (!limit)
        co_return util::fail(limit.error());
    auto offset = int_key(args, *request, "offset", 0);
    if (!offset)
        co_return util::fail(offset.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto rows_call = on_db(*open, [id = *id, status, limit = *limit, offset = *offset](TaskDatabase& db) {
        return store::list_synced_comments(db, id, status, limit, offset);
    });
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    co_return list_json(*rows);
}

asio::awaitable<util::Result<Json>> get_synced_comment_counts(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto counts_call = on_db(*open, [id = *id](TaskDatabase& db) { return store::get_synced_comment_counts(db, id); });
    auto counts = co_await std::move(counts_call);
    if (!counts)
        co_return util::fail(counts.error());
    Json json;
    task_database::to_json(json, *counts);
    co_return json;
}

asio::awaitable<util::Result<Json>> retry_failed_comment_replies(CommandArgs args) {
    auto id = instance_id_of(args);
    if (!id)
        co_return util::fail(id.error());
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open)
        co_return util::fail(open.error());
    auto count_call = on_db(*open, [id = *id](TaskDatabase& db) { return store::retry_failed_comment_replies(db, id); });
    auto count = co_await std::move(count_call);
    if (!count)
        co_return util::fail(count.error());
    co_return Json(*count);
}

}  // namespace

void register_tool_plaza_commands(CommandRegistry& registry) {
    post_sync::install_post_sync();
    registry.add_async("create_post_sync_instance", create_post_sync_instance);
    registry.add_async("update_post_sync_instance", update_post_sync_instance);
    registry.add_async("pause_post_sync_instance", pause_post_sync_instance);
    registry.add_async("resume_post_sync_instance", resume_post_sync_instance);
    registry.add_async("delete_post_sync_instance", delete_post_sync_instance);
    registry.add_async("get_post_sync_instances", get_post_sync_instances);
    registry.add_async("get_post_sync_instance", get_post_sync_instance);
    registry.add_async("get_synced_posts", get_synced_posts);
    registry.add_async("get_synced_posts_count", get_synced_posts_count);
    registry.add_async("get_post_sync_executions", get_post_sync_executions);
    registry.add_async("trigger_post_sync_now", trigger_post_sync_now);
    registry.add_async("pause_comment_reply", pause_comment_reply);
    registry.add_async("resume_comment_reply", resume_comment_reply);
    registry.add_async("enable_comment_reply", set_comment_requirement<true>);
    registry.add_async("update_comment_reply", set_comment_requirement<false>);
    registry.add_async("get_comment_reply_config", get_comment_reply_config);
    registry.add_async("list_synced_comments", list_synced_comments);
    registry.add_async("get_synced_comment_counts", get_synced_comment_counts);
    registry.add_async("retry_failed_comment_replies", retry_failed_comment_replies);
}

}  // namespace rudevezivi::commands
