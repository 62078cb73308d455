#include "services/local_bridge/task/in_process.hpp"

#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/restapi/task_handler.hpp"
#include "services/local_bridge/user_text.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace rudevezivi::services::local_bridge::in_process {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::task::in_process");
}  // namespace


namespace {

std::string not_running() {
    return user_text("无法连接到 VorizEvovid（进程内实例未启动）",
                     "Unable to connect to VorizEvovid (the in-process instance is not running)");
}

util::Result<std::shared_ptr<restapi::TaskHandler>> tasks() {
    auto handle = bridge::current();
    if (!handle)
        return util::fail(not_running());
    auto handler = handle->task_handler();
    if (!handler || !handler->manager())
        return util::fail(user_text("任务管理器未初始化", "The task manager is not initialized"));
    return handler;
}

}  // namespace

util::Result<std::shared_ptr<websocket::Server>> ws_server() {
    auto handle = bridge::current();
    if (!handle)
        return util::fail(not_running());
    return handle->ws_server;
}

util::Result<std::string> create_task_in_process(std::string client_name, std::string instance_id,
                                                 std::string task_kind, std::string input_mode, util::Json params) {
    if (!params.is_object())
        return util::fail(user_text(fmt::format("任务参数必须是 JSON 对象: {}", "invalid type: expected a map"),
                                    fmt::format("Task parameters must be a JSON object: {}", "invalid type: expected a map")));
    auto handler = RDZ_TRY(tasks());
    auto created = handler->manager()->create_task(std::move(client_name), std::move(instance_id), std::move(task_kind),
                                                   std::move(input_mode), std::move(params));
    module_log.debug("[task/in-process] create_task: task_id={}", created.task_id);
    return created.task_id;
}

util::Result<task::Task> get_task_in_process(const std::string& task_id) {
    auto handler = RDZ_TRY(tasks());
    auto found = handler->manager()->get_task(task_id);
    if (!found)
        return util::fail(found.error().text());
    return *found;
}

boost::asio::awaitable<util::Result<void>> write_input_part_in_process(std::string task_id, std::int64_t part_index,
                                                                       std::string bytes) {
    auto handler = RDZ_CO_TRY(tasks());
    if (auto moved = handler->manager()->mark_receiving_input(task_id); !moved)
        co_return util::fail(moved.error().text());
    auto data = handler->data_store();
    auto write = [data, task_id, part_index, bytes = std::move(bytes)] {
        return data->write_input_part(task_id, part_index, bytes);
    };
    auto written = co_await runtime::spawn_blocking("task write part", std::move(write));
    auto stored = RDZ_CO_TRY(std::move(written));
    if (!stored)
        co_return util::fail(stored.error().text());
    co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<void>> seal_input_in_process(std::string task_id, std::int64_t total_parts,
                                                                 std::int64_t total_bytes, std::string content_type) {
    module_log.debug("[task/in-process] seal_input: task_id={} total_parts={} total_bytes={} content_type={}", task_id,
                  total_parts, total_bytes, content_type);
    auto handler = RDZ_CO_TRY(tasks());
    auto data = handler->data_store();
    auto seal = [data, task_id, total_parts, total_bytes, content_type] {
        return data->seal_input(task_id, total_parts, total_bytes, content_type);
    };
    auto sealed_job = co_await runtime::spawn_blocking("task seal", std::move(seal));
    auto sealed = RDZ_CO_TRY(std::move(sealed_job));
    if (!sealed)
        co_return util::fail(sealed.error().text());
    if (auto moved = handler->manager()->mark_ready(task_id, "task-store://" + task_id); !moved)
        co_return util::fail(moved.error().text());
    co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<void>> start_task_in_process(std::string task_id) {
    auto handler = RDZ_CO_TRY(tasks());
    auto started = co_await handler->start_task(task_id);
    if (!started) {
        if (started.error().code == "PLUGIN_OFFLINE")
            module_log.warn("[task/in-process] start_task resolve failed: task_id={} err={}", task_id,
                         started.error().detail);
        else if (started.error().code == "SEND_FAILED")
            module_log.warn("[task/in-process] start_task send failed: task_id={} err={}", task_id,
                         started.error().detail);
        co_return util::fail(started.error().detail);
    }
    module_log.debug("[task/in-process] start_task sent: task_id={}", task_id);
    co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<void>> cancel_task_in_process(std::string task_id) {
    auto handler = RDZ_CO_TRY(tasks());
    auto cancelled = handler->cancel_task(task_id);
    if (!cancelled)
        co_return util::fail(cancelled.error().text());
    co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<std::string>> get_result_in_process(std::string task_id) {
    auto handler = RDZ_CO_TRY(tasks());
    auto found = handler->manager()->get_task(task_id);
    if (!found)
        co_return util::fail(found.error().text());
    module_log.debug("[task/in-process] get_result: task_id={} result_ref={}", task_id, found->result_ref);
    auto results = handler->result_store();
    if (!results)
        co_return util::fail(user_text("任务结果存储未初始化", "The task result store is not initialized"));
    auto read = [results, task_id, ref = found->result_ref] { return results->read_result(task_id, ref); };
    auto read_job = co_await runtime::spawn_blocking("task read result", std::move(read));
    auto stored = RDZ_CO_TRY(std::move(read_job));
    if (!stored)
        co_return util::fail(stored.error().text());
    co_return std::move(stored->bytes);
}

}  // namespace rudevezivi::services::local_bridge::in_process
