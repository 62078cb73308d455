#pragma once

#include "services/local_bridge/task/task_model.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace rudevezivi::services::local_bridge::websocket {
class Server;
}

// The upload-task operations for the application's own code, without HTTP, through the running
// bridge. Errors are user-facing texts. No owner check, guard or size limit: the caller is trusted.
namespace rudevezivi::services::local_bridge::in_process {

util::Result<std::shared_ptr<websocket::Server>> ws_server();
util::Result<std::string> create_task_in_process(std::string client_name, std::string instance_id,
                                                 std::string task_kind, std::string input_mode, util::Json params);
util::Result<task::Task> get_task_in_process(const std::string& task_id);
boost::asio::awaitable<util::Result<void>> write_input_part_in_process(std::string task_id, std::int64_t part_index,
                                                                       std::string bytes);
boost::asio::awaitable<util::Result<void>> seal_input_in_process(std::string task_id, std::int64_t total_parts,
                                                                 std::int64_t total_bytes, std::string content_type);
boost::asio::awaitable<util::Result<void>> start_task_in_process(std::string task_id);
boost::asio::awaitable<util::Result<void>> cancel_task_in_process(std::string task_id);
boost::asio::awaitable<util::Result<std::string>> get_result_in_process(std::string task_id);

}  // namespace rudevezivi::services::local_bridge::in_process
