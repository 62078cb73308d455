#pragma once

#include "services/local_bridge/restapi/handler.hpp"
#include "services/local_bridge/task/cleaner.hpp"
#include "services/local_bridge/task/datastore.hpp"
#include "services/local_bridge/task/task_model.hpp"
#include "services/local_bridge/websocket/handlers.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace rudevezivi::services::local_bridge::restapi {

// The upload-task side of one bridge run: manager, stores, cleaner, and the WebSocket server
// through which start and cancel requests reach the owning session. Any thread.
class TaskHandler : public websocket::UploadTaskHandler, public std::enable_shared_from_this<TaskHandler> {
public:
    // Builds manager and stores over `task_root`, installs itself on the server for the
    // extension's task events, and starts the cleaner (hourly).
    static std::shared_ptr<TaskHandler> create(std::shared_ptr<websocket::Server> ws_server,
                                               std::filesystem::path task_root, bool start_cleaner = true);

    const std::shared_ptr<task::Manager>& manager() const { return manager_; }
    const std::shared_ptr<task::DataStore>& data_store() const { return data_; }
    const std::shared_ptr<task::ResultStore>& result_store() const { return results_; }
    const std::shared_ptr<websocket::Server>& ws_server() const { return ws_server_; }

    // Sends "request.start_task" to the owner after ready -> starting; the error is the route's code and text.
    struct StartError {
        int status;
        std::string code;
        std::string detail;
    };
    boost::asio::awaitable<std::expected<void, StartError>> start_task(std::string task_id);
    // Tells the owner when the task may be running, then cancels it.
    std::expected<void, task::ManagerError> cancel_task(const std::string& task_id);

    // UploadTaskHandler
    util::Result<void> ensure_owner(std::string_view task_id, std::string_view client_name,
                                    std::string_view instance_id) override;
    util::Result<void> mark_running(std::string_view task_id, std::string_view phase, double progress) override;
    util::Result<void> mark_completed(std::string_view task_id, std::string_view result_ref) override;
    util::Result<void> mark_failed(std::string_view task_id, std::string_view phase, std::string_view error_code,
                                   std::string_view error_message) override;
    util::Result<void> mark_cancelled(std::string_view task_id, std::string_view phase) override;
    void handle_session_disconnect(std::string_view client_name, std::string_view instance_id) override;

private:
    TaskHandler() = default;

    std::shared_ptr<websocket::Server> ws_server_;
    std::shared_ptr<task::Manager> manager_;
    std::shared_ptr<task::DataStore> data_;
    std::shared_ptr<task::ResultStore> results_;
    task::CleanerHandle cleaner_;
};

// The parameters sent with a start: the task's params, the sealed totals, then the defaults.
util::Json start_params(const task::Task& task, const task::InputMetadata& metadata);
// The status answer of a task (keys in alphabetical order).
util::Json task_status_json(const task::Task& task);

namespace task_handler {
// {"code", "detail", "error"} with the given status.
Response json_err(int status, std::string_view code, std::string_view detail);
// Caller identity from the query or headers compared with the task's owner.
util::Result<void> check_owner_auth(const QueryMap& query, const Request& request, const task::Task& task);

boost::asio::awaitable<Response> create_task(AppState state, Request& request);
boost::asio::awaitable<Response> write_input_part(AppState state, Request& request);
boost::asio::awaitable<Response> read_input_part(AppState state, Request& request);
boost::asio::awaitable<Response> seal_input(AppState state, Request& request);
boost::asio::awaitable<Response> start_task(AppState state, Request& request);
boost::asio::awaitable<Response> cancel_task(AppState state, Request& request);
boost::asio::awaitable<Response> get_task(AppState state, Request& request);
boost::asio::awaitable<Response> get_result(AppState state, Request& request);
boost::asio::awaitable<Response> upload_result(AppState state, Request& request);
}  // namespace task_handler

}  // namespace rudevezivi::services::local_bridge::restapi
