#include "agent_tools/common.hpp"
#include "agent_tools/create_task_tool.hpp"
#include "agent_tools/tools.hpp"

#include "services/session_constraints.hpp"
#include "task_database/task_database.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

namespace rudevezivi::agent_tools {

namespace {

namespace fs = std::filesystem;
using radaviz::core::PermissionMode;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using task_database::TaskDatabase;

constexpr util::LogTarget module_log("rudevezivi::create_task_tool");

std::mutex handler_mutex;
TaskCreatedHandler task_created_handler;

TaskCreatedHandler current_handler() {
    std::lock_guard lock(handler_mutex);
    return task_created_handler;
}

std::string debug_form(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

const std::vector<std::string> kKeys = {"name",           "description", "type",          "execution_mode",
                                        "script_path",    "schedules",   "schedule_mode", "interval_seconds",
                                        "timeout",        "retry_count", "retry_delay",   "tags",
                                        "permission_mode", "user_description"};

boost::asio::awaitable<ToolResult> create(Json input, ToolContext context) {
    std::optional<std::string> name_member;
    if (input.is_object() && input.contains("name") && input["name"].is_string())
        name_member = input["name"].get<std::string>();
    module_log.info("[CreateTask] Tool called: session_id={}, working_dir={}, input.name={}", context.session_id,
                    context.working_dir.string(), debug_form(name_member));
    InputReader reader(input, "struct CreateTaskToolInput", kKeys);
    for (const char* key : {"name", "description", "type"})
        if (reader.ok() && !reader.object().contains(key))
            reader.fail(fmt::format("missing field `{}`", key));
    if (reader.ok() && reader.object().contains("schedules") && reader.object()["schedules"].is_null())
        reader.fail("invalid type: null, expected a sequence");
    util::Result<task_database::TaskConfigInput> config = util::fail(std::string());
    if (reader.ok()) {
        Json object = reader.object();
        for (auto it = object.begin(); it != object.end();)
            it = (it->is_null() && it.key() != "schedules") ? object.erase(it) : std::next(it);
        if (!object.contains("script_path"))
            object["script_path"] = "";
        config = task_database::read_task_config_input(util::Json(object));
        if (!config)
            reader.fail(config.error());
    }
    if (!reader.ok()) {
        module_log.warn("[CreateTask] Input deserialization failed: session_id={}, err={}", context.session_id,
                        reader.error());
        co_return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    }
    module_log.info("[CreateTask] Parsed input: name={}, type={}, execution_mode={}, session_id={}", config->name,
                    config->type, debug_form(config->execution_mode), context.session_id);
    const std::string mode = config->execution_mode.value_or("script");
    if (mode == "script" && is_blank(config->script_path))
        co_return ToolResult::error(process_msg("Python 脚本路径不能为空（script 模式需要非空的 script_path）",
                                                "Python script path must not be empty (script mode requires a non-empty "
                                                "script_path)"));
    if (mode == "ai_session" && is_blank(config->description))
        co_return ToolResult::error(process_msg("任务描述不能为空（ai_session 模式需要非空的 description）",
                                                "Task description must not be empty (ai_session mode requires a "
                                                "non-empty description)"));
    // A task never runs with more reach than the session that creates it, unless the user says so.
    if (config->permission_mode == task_database::TaskPermissionMode::FullAccess) {
        const auto refused = process_msg(
            "模型请求创建拥有完全访问权限（工作区之外）的任务，需要用户确认；该请求未获批准，任务未创建。",
            "The task asks for full_access (beyond the workspace), which is wider than this session's own permissions "
            "and needs the user's confirmation; it was not granted, so no task was created.");
        if (context.permission_mode == PermissionMode::BypassPermissions)
            co_return ToolResult::error(refused);
        auto request = context.build_permission_request(
            "CreateTask",
            fmt::format("Create task \"{}\" with full_access (it may act outside the workspace)", config->name),
            std::nullopt, std::string("permission_mode=full_access"), false);
        auto granted = co_await context.request_permission_inner(std::move(request));
        if (!granted || *granted != radaviz::tools::PermissionGrant::UserApproved)
            co_return ToolResult::error(refused);
    }
    const auto db_path = context.working_dir / ".rudevezivi" / "rudevezivi.db";
    std::error_code error;
    if (!fs::exists(db_path, error) || error)
        co_return ToolResult::error(
            fmt::format("Rudevezivi database not found at {}. Has the workspace been initialized?", db_path.string()));
    auto db = TaskDatabase::open(db_path);
    if (!db)
        co_return ToolResult::error(fmt::format("Failed to open Rudevezivi database: {}", db.error().message));
    config->execution_mode = mode;
    module_log.info("[CreateTask] Creating task in database: name={} type={} execution_mode={}", config->name,
                    config->type, mode);
    auto created = db->create_task(*config);
    if (!created) {
        module_log.error("[CreateTask] Database create_task failed: {}", created.error().message);
        co_return ToolResult::error(fmt::format("Failed to create task: {}", created.error().message));
    }
    module_log.info("[CreateTask] Task created with ID: {}", created->id);
    task_database::Task task = *created;
    if (auto again = db->get_task(created->id))
        task = std::move(*again);
    else
        module_log.warn("[CreateTask] Post-create verification query failed: {}", again.error().message);
    if (auto handler = current_handler())
        handler(task, context.working_dir);
    else
        module_log.warn("[CreateTask] AppHandle not registered; task-created event not emitted and timer not registered");
    util::Json task_json = task;
    Json result{{"note", "Task persisted. If it is a scheduled task, its timer will activate on the next app startup (or "
                         "after a manual timer reload)."},
                {"success", true},
                {"task", Json(task_json)},
                {"task_id", task.id}};
    co_return ToolResult::success(pretty(result));
}

Json schema() {
    auto text = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
    auto with_enum = [](Json schema, Json values) {
        schema["enum"] = std::move(values);
        return schema;
    };
    auto strings = [](const char* description) {
        return Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
    };
    return Json{
        {"type", "object"},
        {"properties",
         {{"name", text("Task name (snake_case recommended for prompt-tool tasks).")},
          {"description",
           text("For ai_session / prompt-tool tasks: the complete, self-contained execution instruction text that the "
                "AI will receive as its user prompt each time the task fires. Write the full instruction here (e.g. "
                "'Navigate to the account home page and summarize the latest activity'). Do NOT put the template ID "
                "here. Required for ai_session execution mode.")},
          {"type", with_enum(text("Task scheduling type. Use \"scheduled\" for recurring tasks (requires "
                                  "schedules/interval). Use \"immediate\" for manually-triggered tasks."),
                             Json::array({"scheduled", "immediate"}))},
          {"execution_mode", with_enum(text("Defaults to \"script\". prompt-tool tasks use \"ai_session\"."),
                                       Json::array({"script", "ai_session"}))},
          {"script_path",
           text("Python script path. Required when execution_mode is \"script\"; empty for ai_session.")},
          {"schedules",
           strings("Cron expressions with SIX mandatory space-separated fields plus an optional seventh year field: "
                   "second minute hour day-of-month month day-of-week [year]. They are evaluated in the user's local "
                   "timezone. Example: \"0 0 9 * * *\" means every day at 09:00 local time. A standard 5-field "
                   "expression is rejected. Required when type is \"scheduled\" and schedule_mode is \"crontab\".")},
          {"schedule_mode",
           with_enum(text("Schedule mode. \"crontab\" runs on the 6/7-field cron expressions in schedules; "
                          "\"interval\" runs every interval_seconds. Required when type is \"scheduled\" (\"crontab\" "
                          "or \"interval\"); must be omitted for \"immediate\" tasks."),
                     Json::array({"crontab", "interval"}))},
          {"interval_seconds",
           {{"type", "integer"}, {"description", "Interval in seconds when schedule_mode is \"interval\"."}}},
          {"timeout", {{"type", "integer"}, {"description", "Per-run timeout in seconds."}}},
          {"retry_count", {{"type", "integer"}}},
          {"retry_delay", {{"type", "integer"}}},
          {"tags", strings("Task tags. prompt-tool tasks include \"prompt-tool\" plus platform tags.")},
          {"permission_mode",
           with_enum(text("Permission mode for ai_session tasks. Defaults to workspace_full_access."),
                     Json::array({"workspace_full_access", "full_access"}))},
          {"user_description", text("Optional user-facing note shown in the UI (distinct from description which stores "
                                    "the AI execution instruction).")}}},
        {"required", Json::array({"name", "description", "type"})},
        {"additionalProperties", false}};
}

class CreateTaskTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "CreateTask"; }
    std::string_view description() const override {
        return "Create a Rudevezivi AI task and persist it to the workspace database. Use this after the configuration "
               "conversation has collected all required parameters. The task will be activated on the next app startup "
               "(or after a manual timer reload). Returns the created task's id and full fields for verification.";
    }
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return false; }
    Json input_schema() const override { return schema(); }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        ToolContext copy = context;
        co_return co_await create(std::move(input), std::move(copy));
    }
};

}  // namespace

void set_task_created_handler(TaskCreatedHandler handler) {
    std::lock_guard lock(handler_mutex);
    task_created_handler = std::move(handler);
}

std::unique_ptr<radaviz::tools::Tool> make_create_task_tool() { return std::make_unique<CreateTaskTool>(); }

}  // namespace rudevezivi::agent_tools
