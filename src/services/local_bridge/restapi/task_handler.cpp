#include "services/local_bridge/restapi/task_handler.hpp"

#include "runtime/runtime.hpp"
#include "services/local_bridge/types/message.hpp"
#include "services/local_bridge/types/payloads.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>

namespace rudevezivi::services::local_bridge::restapi {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::restapi::task_handler");
}  // namespace


namespace {
util::Result<void> as_result(const task::ManagerResult<void>& r) {
    if (!r)
        return util::fail(r.error().text());
    return {};
}
}  // namespace

std::shared_ptr<TaskHandler> TaskHandler::create(std::shared_ptr<websocket::Server> ws_server,
                                                 std::filesystem::path task_root, bool start_cleaner) {
    std::shared_ptr<TaskHandler> handler(new TaskHandler());
    handler->ws_server_ = std::move(ws_server);
    handler->manager_ = std::make_shared<task::Manager>();
    handler->data_ = std::make_shared<task::DataStore>(task_root);
    handler->results_ = std::make_shared<task::ResultStore>(task_root);
    if (handler->ws_server_)
        handler->ws_server_->set_task_manager(handler);
    if (start_cleaner) {
        auto cleaner = std::make_shared<task::Cleaner>(handler->manager_, handler->data_, handler->results_);
        handler->cleaner_ = task::Cleaner::spawn(std::move(cleaner), std::chrono::hours(1));
    }
    return handler;
}

util::Result<void> TaskHandler::ensure_owner(std::string_view task_id, std::string_view client_name,
                                             std::string_view instance_id) {
    auto owned = manager_->ensure_owner(task_id, client_name, instance_id);
    if (!owned)
        return util::fail(owned.error().text());
    return {};
}
util::Result<void> TaskHandler::mark_running(std::string_view task_id, std::string_view phase, double progress) {
    return as_result(manager_->mark_running(task_id, phase, progress));
}
util::Result<void> TaskHandler::mark_completed(std::string_view task_id, std::string_view result_ref) {
    return as_result(manager_->mark_completed(task_id, result_ref));
}
util::Result<void> TaskHandler::mark_failed(std::string_view task_id, std::string_view phase,
                                            std::string_view error_code, std::string_view error_message) {
    return as_result(manager_->mark_failed(task_id, phase, error_code, error_message));
}
util::Result<void> TaskHandler::mark_cancelled(std::string_view task_id, std::string_view phase) {
    return as_result(manager_->mark_cancelled(task_id, phase));
}
void TaskHandler::handle_session_disconnect(std::string_view client_name, std::string_view instance_id) {
    manager_->handle_session_disconnect(client_name, instance_id);
}

util::Json start_params(const task::Task& task, const task::InputMetadata& metadata) {
    util::Json params = task.params.is_object() ? task.params : util::Json::object();
    if (metadata.sealed) {
        params["totalBytes"] = metadata.total_bytes;
        params["totalParts"] = metadata.total_parts;
        if (!metadata.content_type.empty())
            params["contentType"] = metadata.content_type;
    }
    if (!params.contains("executionEnv"))
        params["executionEnv"] = "content";
    if (!params.contains("deliveryMode"))
        params["deliveryMode"] = "bg_session_to_content_session";
    if (!params.contains("transferChunkBytes"))
        params["transferChunkBytes"] = 31457280;
    return params;
}

util::Json task_status_json(const task::Task& t) {
    util::Json out = util::Json::object();
    out["errorCode"] = t.error_code;
    out["errorMessage"] = t.error_message;
    out["phase"] = t.phase;
    out["progress"] = t.progress;
    out["resultRef"] = t.result_ref;
    out["state"] = task::state_name(t.state);
    out["taskId"] = t.task_id;
    out["taskKind"] = t.task_kind;
    return out;
}

boost::asio::awaitable<std::expected<void, TaskHandler::StartError>> TaskHandler::start_task(std::string task_id) {
    auto self = shared_from_this();
    auto found = manager_->get_task(task_id);
    if (!found)
        co_return std::unexpected(StartError{404, "TASK_NOT_FOUND", found.error().text()});
    if (auto moved = manager_->mark_starting(task_id); !moved)
        co_return std::unexpected(StartError{409, "INVALID_STATE", moved.error().text()});
    auto data = data_;
    auto read = [data, task_id] { return data->get_input_metadata(task_id); };
    auto metadata = co_await runtime::spawn_blocking("task input metadata", std::move(read));
    if (!metadata)
        co_return std::unexpected(StartError{500, "START_FAILED",
                                             fmt::format("Failed to retrieve input metadata: {}", metadata.error())});
    if (!*metadata)
        co_return std::unexpected(
            StartError{500, "START_FAILED",
                       fmt::format("Failed to retrieve input metadata: {}", metadata->error().text())});
    const auto& t = *found;
    types::StartTaskRequest payload{t.task_id, t.task_kind, t.input_ref, start_params(t, **metadata)};
    auto envelope = types::make_message("cmd-" + t.task_id, "request.start_task", t.client_name, std::move(payload));
    auto session = ws_server_->resolve_conn(t.client_name, t.instance_id);
    if (!session) {
        const auto text = session.error().text();
        (void)manager_->mark_failed(task_id, "start", "PLUGIN_OFFLINE", text);
        co_return std::unexpected(StartError{503, "PLUGIN_OFFLINE", text});
    }
    if (auto sent = ws_server_->send_json(*session, envelope); !sent) {
        (void)manager_->mark_failed(task_id, "start", "SEND_FAILED", sent.error());
        co_return std::unexpected(StartError{503, "SEND_FAILED", sent.error()});
    }
    co_return std::expected<void, StartError>{};
}

std::expected<void, task::ManagerError> TaskHandler::cancel_task(const std::string& task_id) {
    auto found = manager_->get_task(task_id);
    if (!found)
        return std::unexpected(found.error());
    if (found->state == task::TaskState::Starting || found->state == task::TaskState::Running) {
        auto envelope = types::make_message("cmd-cancel-" + task_id, "request.cancel_task", found->client_name,
                                            types::CancelTaskRequest{task_id});
        if (auto session = ws_server_->resolve_conn(found->client_name, found->instance_id))
            (void)ws_server_->send_json(*session, envelope);
    }
    return manager_->mark_cancelled(task_id, "cancelled_by_user");
}

namespace task_handler {

namespace {

std::optional<std::int64_t> parse_index(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

Response ok_json(const util::Json& body) { return handler::json_ok(body); }

Response bytes_response(std::string bytes, std::string content_type) {
    Response response;
    response.headers.set("Content-Type", std::move(content_type));
    response.headers.set("Content-Length", std::to_string(bytes.size()));
    response.body = std::move(bytes);
    return response;
}

std::string caller_value(const QueryMap& query, const Request& request, const char* key, const char* header) {
    if (auto it = query.find(key); it != query.end() && !it->second.empty())
        return it->second;
    return handler::visible_header(request, header).value_or(std::string());
}

}  // namespace

Response json_err(int status, std::string_view code, std::string_view detail) {
    util::Json body = util::Json::object();
    body["code"] = code;
    body["detail"] = detail;
    body["error"] = code;
    return handler::json_ok(body, status);
}

util::Result<void> check_owner_auth(const QueryMap& query, const Request& request, const task::Task& task) {
    const auto client = caller_value(query, request, "clientName", "x-client-name");
    const auto instance = caller_value(query, request, "instanceId", "x-instance-id");
    if (client != task.client_name || instance != task.instance_id)
        return util::fail(fmt::format("owner mismatch for {} / {}", client, instance));
    return {};
}

boost::asio::awaitable<Response> create_task(AppState state, Request& request) {
    auto body = handler::read_json_body(request);
    if (auto* rejection = std::get_if<Response>(&body))
        co_return std::move(*rejection);
    auto& json = std::get<util::Json>(body);
    auto text_of = [&](const char* key) -> std::string {
        if (!json.is_object())
            return {};
        auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto instance_id = text_of("instanceId");
    const auto task_kind = text_of("taskKind");
    const auto platform = task_kind.substr(0, task_kind.find('.'));
    static constexpr std::array<std::string_view, 7> platforms{"x", "xhs", "ig", "dy", "tt", "fb", "sph"};
    if (std::find(platforms.begin(), platforms.end(), platform) != platforms.end()) {
        auto refusal =
            co_await handler::require_managed(state, std::string(handler::extension_client), platform, instance_id);
        if (refusal) {
            module_log.warn("[REST] task creation rejected by managed-account guard: platform={} instance_id={}",
                         platform, instance_id);
            co_return std::move(*refusal);
        }
    }
    if (!json.is_object())
        co_return json_err(400, "INVALID_JSON", "invalid type: expected struct CreateTaskRequestBody");
    std::string fields[4];
    const char* names[4] = {"clientName", "instanceId", "taskKind", "inputMode"};
    for (int i = 0; i < 4; ++i) {
        auto it = json.find(names[i]);
        if (it == json.end() || it->is_null())
            continue;
        if (!it->is_string())
            co_return json_err(400, "INVALID_JSON", fmt::format("{}: invalid type: expected a string", names[i]));
        fields[i] = it->get<std::string>();
    }
    util::Json params = util::Json::object();
    if (auto it = json.find("params"); it != json.end() && !it->is_null()) {
        if (!it->is_object())
            co_return json_err(400, "INVALID_JSON", "params: invalid type: expected a map");
        params = *it;
    }
    auto created = state.task_handler->manager()->create_task(fields[0], fields[1], fields[2], fields[3],
                                                              std::move(params));
    util::Json out = util::Json::object();
    out["inputMode"] = created.input_mode;
    out["state"] = task::state_name(created.state);
    out["taskId"] = created.task_id;
    co_return ok_json(out);
}

boost::asio::awaitable<Response> write_input_part(AppState state, Request& request) {
    const auto task_id = request.param("task_id");
    auto index = parse_index(request.param("part_index"));
    if (!index)
        co_return net::text_response(400, "Invalid URL: Cannot parse `part_index` to a `i64`");
    if (*index < 0)
        co_return net::text_response(400, "Invalid URL: `part_index` must not be negative");
    auto manager = state.task_handler->manager();
    if (auto moved = manager->mark_receiving_input(task_id); !moved)
        co_return json_err(409, "INVALID_STATE", moved.error().text());
    auto data = state.task_handler->data_store();
    auto write = [data, task_id, i = *index, &request] { return data->write_input_part(task_id, i, request.body); };
    auto written = co_await runtime::spawn_blocking("task write part", std::move(write));
    if (!written)
        co_return json_err(500, "WRITE_FAILED", written.error());
    if (!*written)
        co_return json_err(500, "WRITE_FAILED", written->error().text());
    co_return ok_json(util::Json{{"ok", true}});
}

boost::asio::awaitable<Response> read_input_part(AppState state, Request& request) {
    const auto task_id = request.param("task_id");
    auto index = parse_index(request.param("part_index"));
    if (!index)
        co_return net::text_response(400, "Invalid URL: Cannot parse `part_index` to a `i64`");
    auto query = handler::parse_query(request.query);
    auto found = state.task_handler->manager()->get_task(task_id);
    if (!found)
        co_return json_err(404, "NOT_FOUND", fmt::format("task {} not found", task_id));
    if (auto owner = check_owner_auth(*query, request, *found); !owner)
        co_return json_err(403, "FORBIDDEN", owner.error());
    auto data = state.task_handler->data_store();
    auto read = [data, task_id, i = *index] { return data->read_input_part(task_id, i); };
    auto bytes = co_await runtime::spawn_blocking("task read part", std::move(read));
    if (!bytes)
        co_return json_err(500, "READ_FAILED", bytes.error());
    if (!*bytes)
        co_return json_err(500, "READ_FAILED", bytes->error().text());
    co_return bytes_response(std::move(**bytes), "application/octet-stream");
}

boost::asio::awaitable<Response> seal_input(AppState state, Request& request) {
    const auto task_id = request.param("task_id");
    if (!task::is_plain_task_id(task_id))
        co_return json_err(500, "SEAL_FAILED", fmt::format("io: invalid task id: {}", task_id));
    auto body = handler::read_json_body(request);
    if (auto* rejection = std::get_if<Response>(&body))
        co_return std::move(*rejection);
    auto& json = std::get<util::Json>(body);
    if (!json.is_object())
        co_return json_err(400, "INVALID_JSON", "invalid type: expected struct SealInputBody");
    std::int64_t totals[2] = {0, 0};
    const char* names[2] = {"totalParts", "totalBytes"};
    for (int i = 0; i < 2; ++i) {
        auto it = json.find(names[i]);
        if (it == json.end() || it->is_null())
            continue;
        if (!it->is_number_integer())
            co_return json_err(400, "INVALID_JSON", fmt::format("{}: invalid type: expected i64", names[i]));
        totals[i] = it->get<std::int64_t>();
    }
    std::string content_type;
    if (auto it = json.find("contentType"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            co_return json_err(400, "INVALID_JSON", "contentType: invalid type: expected a string");
        content_type = it->get<std::string>();
    }
    auto data = state.task_handler->data_store();
    auto seal = [data, task_id, parts = totals[0], bytes = totals[1], content_type] {
        return data->seal_input(task_id, parts, bytes, content_type);
    };
    auto sealed = co_await runtime::spawn_blocking("task seal", std::move(seal));
    if (!sealed)
        co_return json_err(500, "SEAL_FAILED", sealed.error());
    if (!*sealed)
        co_return json_err(500, "SEAL_FAILED", sealed->error().text());
    const auto input_ref = "task-store://" + task_id;
    if (auto moved = state.task_handler->manager()->mark_ready(task_id, input_ref); !moved)
        co_return json_err(409, "INVALID_STATE", moved.error().text());
    util::Json out = util::Json::object();
    out["inputRef"] = input_ref;
    out["ok"] = true;
    out["state"] = "ready";
    co_return ok_json(out);
}

boost::asio::awaitable<Response> start_task(AppState state, Request& request) {
    auto handler = state.task_handler;
    auto started = co_await handler->start_task(request.param("task_id"));
    if (!started)
        co_return json_err(started.error().status, started.error().code, started.error().detail);
    util::Json out = util::Json::object();
    out["ok"] = true;
    out["state"] = "starting";
    co_return ok_json(out);
}

boost::asio::awaitable<Response> cancel_task(AppState state, Request& request) {
    const auto task_id = request.param("task_id");
    auto cancelled = state.task_handler->cancel_task(task_id);
    if (!cancelled) {
        if (std::holds_alternative<task::manager_error::NotFound>(cancelled.error().value))
            co_return json_err(404, "NOT_FOUND", cancelled.error().text());
        co_return json_err(409, "INVALID_STATE", cancelled.error().text());
    }
    util::Json out = util::Json::object();
    out["ok"] = true;
    out["state"] = "cancelled";
    co_return ok_json(out);
}

boost::asio::awaitable<Response> get_task(AppState state, Request& request) {
    auto found = state.task_handler->manager()->get_task(request.param("task_id"));
    if (!found)
        co_return json_err(404, "NOT_FOUND", found.error().text());
    co_return ok_json(task_status_json(*found));
}

boost::asio::awaitable<Response> get_result(AppState state, Request& request) {
    const auto task_id = request.param("task_id");
    auto found = state.task_handler->manager()->get_task(task_id);
    if (!found)
        co_return json_err(404, "NOT_FOUND", found.error().text());
    if (found->state != task::TaskState::Completed)
        co_return json_err(409, "NOT_COMPLETED", "Task is not completed yet");
    auto results = state.task_handler->result_store();
    auto read = [results, task_id, ref = found->result_ref] { return results->read_result(task_id, ref); };
    auto stored = co_await runtime::spawn_blocking("task read result", std::move(read));
    if (!stored)
        co_return json_err(500, "READ_FAILED", stored.error());
    if (!*stored)
        co_return json_err(500, "READ_FAILED", stored->error().text());
    co_return bytes_response(std::move((*stored)->bytes), std::move((*stored)->content_type));
}

boost::asio::awaitable<Response> upload_result(AppState state, Request& request) {
    const auto task_id = request.param("task_id");
    auto query = handler::parse_query(request.query);
    auto found = state.task_handler->manager()->get_task(task_id);
    if (!found)
        co_return json_err(404, "NOT_FOUND", found.error().text());
    if (auto owner = check_owner_auth(*query, request, *found); !owner)
        co_return json_err(403, "FORBIDDEN", owner.error());
    auto content_type = request.header("Content-Type");
    std::string type = "application/octet-stream";
    if (content_type) {
        if (auto visible = handler::visible_header(request, "Content-Type"))
            type = *visible;
    }
    auto results = state.task_handler->result_store();
    auto write = [results, task_id, type, &request] { return results->write_result(task_id, request.body, type); };
    auto written = co_await runtime::spawn_blocking("task write result", std::move(write));
    if (!written)
        co_return json_err(500, "WRITE_FAILED", written.error());
    if (!*written)
        co_return json_err(500, "WRITE_FAILED", written->error().text());
    const auto ref = **written;
    if (auto set = state.task_handler->manager()->set_result_ref(task_id, ref); !set)
        co_return json_err(409, "STATE_ERROR", set.error().text());
    util::Json out = util::Json::object();
    out["ok"] = true;
    out["resultRef"] = ref;
    co_return ok_json(out);
}

}  // namespace task_handler
}  // namespace rudevezivi::services::local_bridge::restapi
