#include "commands/tool_plaza_commands.hpp"

#include "comment_reply/comment_reply.hpp"

#include "post_sync/executor.hpp"
#include "post_sync/run.hpp"
#include "post_sync/store.hpp"
#include "services/session_constraints.hpp"
#include "shell/app_events.hpp"
#include "shell/app_handle.hpp"
#include "task_database/task_database.hpp"
#include "runtime/runtime.hpp"
#include "unified_timer/child_process.hpp"
#include "util/ids.hpp"
#include "unified_timer/account_state_bridge.hpp"
#include "util/log_target.hpp"
#include "workspace/events.hpp"
#include "workspace/task_state.hpp"
#include "workspace/unified_timer_bridge.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <cstring>
#include <fstream>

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

// ---- prompt tools ----

constexpr std::size_t max_script_bytes = 500000;
constexpr std::size_t max_output_bytes = 100000;
// A prompt tool's script is ended after this long (with everything it started).
constexpr std::chrono::minutes script_time_limit{10};

bool valid_script_path(std::string_view path) {
    return path.size() >= 13 && path.starts_with("tool_scripts/") && path.find("..") == std::string_view::npos &&
           path.find("//") == std::string_view::npos && path.ends_with(".py");
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f)
            return false;
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(len == 2 && c < 0xC2) && !(len == 3 && c == 0xE0 && c1 < 0xA0) &&
                 !(len == 3 && c == 0xED && c1 >= 0xA0) && !(len == 4 && c == 0xF0 && c1 < 0x90) &&
                 !(len == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)));
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

// At most 100,000 bytes, cut on a character boundary, with a note of the full length.
std::string cut_output(std::string text, std::size_t dropped) {
    const auto total = text.size() + dropped;
    if (total <= max_output_bytes)
        return text;
    std::size_t end = std::min(max_output_bytes, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text + fmt::format("... [truncated, total {} bytes]", total);
}

// Control characters out, tab and line feed kept (C0, DEL and C1).
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
            continue;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

asio::awaitable<util::Result<Json>> create_prompt_tool_instance(CommandArgs args) {
    auto name = args.required<std::string>("name");
    auto template_id = args.required<std::string>("templateId");
    auto platform_text = args.required<std::string>("platform");
    auto script = args.required<std::string>("scriptContent");
    auto config = args.required<std::string>("configJson");
    auto interval = args.required<std::int64_t>("intervalMinutes");
    for (const std::string* error : {name ? nullptr : &name.error(), template_id ? nullptr : &template_id.error(),
                                     platform_text ? nullptr : &platform_text.error(), script ? nullptr : &script.error(),
                                     config ? nullptr : &config.error(), interval ? nullptr : &interval.error()})
        if (error)
            co_return util::fail(*error);
    module_log.info("[create_prompt_tool_instance] Starting: name={}, template_id={}, platform={}, interval_minutes={}",
                    *name, *template_id, *platform_text, *interval);
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open) {
        module_log.error("[create_prompt_tool_instance] No workspace selected");
        co_return util::fail("No workspace selected");
    }
    std::size_t chars = 0;
    for (unsigned char c : *name)
        chars += (c & 0xC0) != 0x80;
    if (post_sync::detail::blank(*name) || chars > 200) {
        module_log.warn("[create_prompt_tool_instance] Invalid name length: {}", chars);
        co_return util::fail("Tool name must be 1-200 characters");
    }
    if (template_id->empty() || template_id->size() > 100) {
        module_log.warn("[create_prompt_tool_instance] Invalid template_id: {}", *template_id);
        co_return util::fail("Invalid template_id");
    }
    if (*interval < 1) {
        module_log.warn("[create_prompt_tool_instance] Invalid interval: {}", *interval);
        co_return util::fail("interval_minutes must be at least 1 minute");
    }
    if (script->size() > max_script_bytes) {
        module_log.error("[create_prompt_tool_instance] Script too large: {} bytes", script->size());
        co_return util::fail(fmt::format("Script too large (max {} bytes)", max_script_bytes));
    }
    if (script->find('\0') != std::string::npos) {
        module_log.error("[create_prompt_tool_instance] Script contains null bytes");
        co_return util::fail("Script contains invalid characters");
    }
    auto platform = task_database::platform_from_db_str(*platform_text);
    if (!platform) {
        module_log.error("[create_prompt_tool_instance] Invalid platform: {}", *platform_text);
        co_return util::fail(fmt::format("Invalid platform: {}", *platform_text));
    }
    const auto script_id = util::uuid_v4();
    module_log.info("[create_prompt_tool_instance] Generated tool_id: {}", script_id);
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(open->path) / "tool_scripts";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        module_log.error("[create_prompt_tool_instance] Failed to create tool_scripts dir: {}", ec.message());
        co_return util::fail(fmt::format("Failed to create tool_scripts dir: {}", ec.message()));
    }
    module_log.info("[create_prompt_tool_instance] tool_scripts directory ready: {}", folder.string());
    const auto file = folder / (script_id + ".py");
    if (!inside(file.lexically_normal(), folder.lexically_normal())) {
        module_log.error("[create_prompt_tool_instance] Path validation failed: {}", file.string());
        co_return util::fail("Internal error: invalid script path");
    }
    module_log.info("[create_prompt_tool_instance] Writing script to: {}, size: {} bytes", file.string(), script->size());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << *script;
        if (!out) {
            module_log.error("[create_prompt_tool_instance] Failed to write script: {}", std::strerror(errno));
            co_return util::fail(fmt::format("Failed to write script: {}", std::strerror(errno)));
        }
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec)
        co_return util::fail(fmt::format("Failed to set script permissions: {}", ec.message()));
    module_log.info("[create_prompt_tool_instance] Script permissions set to 0600");
    const auto relative = "tool_scripts/" + script_id + ".py";
    module_log.info("[create_prompt_tool_instance] Script saved, relative path: {}", relative);
    auto created_call = on_db(*open, [name = *name, template_id = *template_id, platform = *platform, relative,
                                      config = *config, interval = *interval](TaskDatabase& db) {
        return store::create_prompt_tool_instance(db, name, template_id, platform, relative, config, interval);
    });
    auto created = co_await std::move(created_call);
    if (!created) {
        module_log.error("[create_prompt_tool_instance] Failed to create DB record: {}", created.error());
        co_return util::fail(created.error());
    }
    module_log.info("[create_prompt_tool_instance] Success: instance_id={}", created->id);
    co_return to_json_value(*created);
}

asio::awaitable<util::Result<Json>> get_prompt_tool_instances(CommandArgs args) {
    module_log.debug("[get_prompt_tool_instances] Starting query");
    auto open_call = open_workspace(args);
    auto open = co_await std::move(open_call);
    if (!open) {
        module_log.error("[get_prompt_tool_instances] No workspace selected");
        co_return util::fail("No workspace selected");
    }
    auto rows_call = on_db(*open, [](TaskDatabase& db) {
        return store::get_tool_plaza_instances(db, task_database::ToolPlazaToolType::PromptTool);
    });
    auto rows = co_await std::move(rows_call);
    if (!rows) {
        module_log.error("[get_prompt_tool_instances] Query failed: {}", rows.error());
        co_return util::fail(rows.error());
    }
    module_log.info("[get_prompt_tool_instances] Found {} instances", rows->size());
    co_return list_json(*rows);
}

asio::awaitable<util::Result<Json>> trigger_prompt_tool_now(CommandArgs args) {
    auto id = args.required<std::string>("instanceId");
    if (!id)
        co_return util::fail(id.error());
    module_log.info("[trigger_prompt_tool_now] Starting: instance_id={}", *id);
    std::shared_ptr<unified_timer::SharedTaskDatabase> db;
    std::string workspace_path;
    {
        auto open_call = open_workspace(args);
        auto open = co_await std::move(open_call);
        if (!open) {
            module_log.error("[trigger_prompt_tool_now] No workspace selected");
            co_return util::fail("No workspace selected");
        }
        db = open->db;
        workspace_path = open->path;
    }  // the workspace slot is released while the script runs
    auto row_call = db->run("prompt tool", [id = *id](TaskDatabase& d) { return store::get_tool_plaza_instance(d, id); });
    auto row = co_await std::move(row_call);
    if (!row) {
        module_log.error("[trigger_prompt_tool_now] Failed to get instance: {}", row.error());
        co_return util::fail(row.error());
    }
    if (!*row) {
        module_log.error("[trigger_prompt_tool_now] Instance not found: {}", *id);
        co_return util::fail("Instance not found");
    }
    if (!(*row)->script_path) {
        module_log.error("[trigger_prompt_tool_now] No script path for instance: {}", *id);
        co_return util::fail("No script path");
    }
    const auto relative = *(*row)->script_path;
    module_log.info("[trigger_prompt_tool_now] Script path: {}", relative);
    if (!valid_script_path(relative)) {
        module_log.error("[trigger_prompt_tool_now] Invalid script path format: {}", relative);
        co_return util::fail("Invalid script path format");
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto script = fs::canonical(fs::path(workspace_path) / relative, ec);
    if (ec) {
        module_log.error("[trigger_prompt_tool_now] Failed to canonicalize path: {}", ec.message());
        co_return util::fail(fmt::format("Script not found or inaccessible: {}", ec.message()));
    }
    const auto root = fs::canonical(workspace_path, ec);
    if (ec)
        co_return util::fail(fmt::format("Workspace path error: {}", ec.message()));
    if (!inside(script, root)) {
        module_log.error("[trigger_prompt_tool_now] Path traversal detected after canonicalization: {}", script.string());
        co_return util::fail("Invalid script path: path traversal detected");
    }
    if (!fs::exists(script, ec)) {
        module_log.error("[trigger_prompt_tool_now] Script not found: {}", script.string());
        co_return util::fail(fmt::format("Script not found: {}", script.string()));
    }
    module_log.info("[trigger_prompt_tool_now] Executing Python script: {}", script.string());
    unified_timer::ChildProcessOptions options;
    options.program = "python3";
    options.arguments = {script.string()};
    options.working_directory = workspace_path;
    options.environment_overrides = {{"PYTHONIOENCODING", "utf-8"}};
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(script_time_limit);
    options.output_limit = 8 * max_output_bytes;
    auto job = [options] { return unified_timer::run_child_process(options, nullptr); };
    auto ran_call = runtime::spawn_blocking("prompt tool script", std::move(job));
    auto ran = co_await std::move(ran_call);
    if (!ran) {
        module_log.error("[trigger_prompt_tool_now] Failed to execute script: {}", ran.error());
        co_return util::fail(fmt::format("Failed to execute script: {}", ran.error()));
    }
    const bool success = ran->end == unified_timer::ChildEnd::Exited && ran->exit_code == 0;
    // The cut counts the decoded text's bytes; what the child wrote past the kept bytes adds to the total.
    auto stdout_text = cut_output(utf8_lossy(ran->stdout_bytes), ran->stdout_dropped);
    auto stderr_text = cut_output(utf8_lossy(ran->stderr_bytes), ran->stderr_dropped);
    if (ran->end == unified_timer::ChildEnd::TimedOut)
        stderr_text += fmt::format("\n[stopped after the time limit of {} minutes]", script_time_limit.count());
    module_log.info("[trigger_prompt_tool_now] Script execution completed: success={}, stdout_len={}, stderr_len={}",
                    success, stdout_text.size(), stderr_text.size());
    const auto combined = without_controls("stdout:\n" + stdout_text + "\nstderr:\n" + stderr_text);
    auto stored_call = db->run("prompt tool outcome", [id = *id, success, combined](TaskDatabase& d) {
        return store::update_prompt_tool_execution_status(d, id, success ? "success" : "failure", combined);
    });
    auto stored = co_await std::move(stored_call);
    if (!stored) {
        module_log.error("[trigger_prompt_tool_now] Failed to update execution status: {}", stored.error());
        co_return util::fail(stored.error());
    }
    if (!success) {
        module_log.warn("[trigger_prompt_tool_now] Execution failed");
        co_return util::fail("Script failed:\n" + stderr_text);
    }
    module_log.info("[trigger_prompt_tool_now] Execution successful");
    co_return Json(stdout_text);
}

}  // namespace

void register_tool_plaza_commands(CommandRegistry& registry) {
    post_sync::install_post_sync();
    comment_reply::install_comment_reply();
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
    registry.add_async("create_prompt_tool_instance", create_prompt_tool_instance);
    registry.add_async("get_prompt_tool_instances", get_prompt_tool_instances);
    registry.add_async("trigger_prompt_tool_now", trigger_prompt_tool_now);
}

}  // namespace rudevezivi::commands
