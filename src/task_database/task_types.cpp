#include "task_database/task_types.hpp"

#include "task_database/json_support.hpp"

namespace rudevezivi::task_database {
namespace {

using detail::opt_json;
using util::Json;

util::Result<std::vector<std::string>> read_string_list(const Json& value, std::string_view key) {
    if (!value.is_array())
        return util::fail(fmt::format("{}: invalid type: {}, expected a sequence", key, value.type_name()));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string())
            return util::fail(fmt::format("{}: invalid type: {}, expected a string", util::json_path(key, i),
                                          value[i].type_name()));
        out.push_back(value[i].get<std::string>());
    }
    return out;
}

}  // namespace

std::string_view to_string(TaskPermissionMode mode) {
    return mode == TaskPermissionMode::FullAccess ? "full_access" : "workspace_full_access";
}

void to_json(Json& json, TaskPermissionMode mode) {
    json = std::string(to_string(mode));
}

util::Result<TaskPermissionMode> read_permission_mode(const Json& value) {
    std::string name;
    if (value.is_string())
        name = value.get<std::string>();
    else if (value.is_object() && value.size() == 1)
        name = value.begin().key();
    else
        return util::fail(fmt::format("invalid type: {}, expected a permission mode", value.type_name()));
    if (name == "workspace_full_access")
        return TaskPermissionMode::WorkspaceFullAccess;
    if (name == "full_access")
        return TaskPermissionMode::FullAccess;
    return util::fail(
        fmt::format("unknown variant `{}`, expected `workspace_full_access` or `full_access`", name));
}

void to_json(Json& json, const Task& t) {
    json = Json::object();
    json["id"] = t.id;
    json["name"] = t.name;
    json["description"] = opt_json(t.description);
    json["type"] = t.type;
    json["status"] = t.status;
    json["enabled"] = t.enabled;
    json["executionMode"] = t.execution_mode;
    json["scriptPath"] = t.script_path;
    json["scriptContent"] = opt_json(t.script_content);
    json["scriptHash"] = opt_json(t.script_hash);
    json["schedules"] = t.schedules;
    json["scheduleMode"] = opt_json(t.schedule_mode);
    json["intervalSeconds"] = opt_json(t.interval_seconds);
    json["timeout"] = opt_json(t.timeout);
    json["retryCount"] = opt_json(t.retry_count);
    json["retryDelay"] = opt_json(t.retry_delay);
    json["tweetId"] = opt_json(t.tweet_id);
    json["text"] = opt_json(t.text);
    json["lastExecutionStatus"] = opt_json(t.last_execution_status);
    json["lastExecutionTime"] = opt_json(t.last_execution_time);
    json["nextExecutionTime"] = opt_json(t.next_execution_time);
    json["totalExecutions"] = t.total_executions;
    json["successCount"] = t.success_count;
    json["failureCount"] = t.failure_count;
    json["averageDuration"] = t.average_duration;
    json["createdAt"] = t.created_at;
    json["updatedAt"] = t.updated_at;
    json["tags"] = opt_json(t.tags);
    if (t.permission_mode)
        json["permissionMode"] = *t.permission_mode;
    if (t.pause_reason)
        json["pauseReason"] = *t.pause_reason;
    if (t.user_description)
        json["userDescription"] = *t.user_description;
}

util::Result<TaskConfigInput> read_task_config_input(const Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected a task configuration object", json.type_name()));
    TaskConfigInput in;
    in.name = RDZ_TRY(util::read_string(json, "name"));
    in.description = RDZ_TRY(util::read_string(json, "description"));
    in.type = RDZ_TRY(util::read_string(json, "type"));
    in.execution_mode = RDZ_TRY(util::read_optional_string(json, "execution_mode"));
    in.script_path = RDZ_TRY(util::read_string(json, "script_path"));
    if (auto it = json.find("schedules"); it != json.end())
        in.schedules = RDZ_TRY(read_string_list(*it, "schedules"));
    in.schedule_mode = RDZ_TRY(util::read_optional_string(json, "schedule_mode"));
    in.interval_seconds = RDZ_TRY(util::read_optional_int(json, "interval_seconds"));
    in.timeout = RDZ_TRY(util::read_optional_int(json, "timeout"));
    in.retry_count = RDZ_TRY(util::read_optional_int(json, "retry_count"));
    in.retry_delay = RDZ_TRY(util::read_optional_int(json, "retry_delay"));
    if (auto it = json.find("tags"); it != json.end() && !it->is_null())
        in.tags = RDZ_TRY(read_string_list(*it, "tags"));
    if (auto it = json.find("permission_mode"); it != json.end() && !it->is_null()) {
        auto mode = read_permission_mode(*it);
        if (!mode)
            return util::fail("permission_mode: " + mode.error());
        in.permission_mode = *mode;
    }
    in.user_description = RDZ_TRY(util::read_optional_string(json, "user_description"));
    return in;
}

void to_json(Json& json, const ExecutionResult& e) {
    json = Json::object();
    json["id"] = e.id;
    json["taskId"] = e.task_id;
    json["runNo"] = opt_json(e.run_no);
    json["sessionCode"] = opt_json(e.session_code);
    json["taskSessionId"] = opt_json(e.task_session_id);
    json["startTime"] = e.start_time;
    json["endTime"] = opt_json(e.end_time);
    json["duration"] = opt_json(e.duration);
    json["status"] = e.status;
    json["exitCode"] = opt_json(e.exit_code);
    json["stdout"] = e.stdout_text;
    json["stderr"] = e.stderr_text;
    json["finalOutput"] = opt_json(e.final_output);
    json["errorMessage"] = opt_json(e.error_message);
    json["metadata"] = opt_json(e.metadata);
}

void to_json(Json& json, const ExecutionDetail& d) {
    json = Json::object();
    json["execution"] = d.execution;
    json["session"] = opt_json(d.session);
}

}  // namespace rudevezivi::task_database
