#include "services/vorizevovid/client.hpp"

#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/types/message.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "services/session_constraints.hpp"
#include "util/ids.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace rudevezivi::services::vorizevovid {

namespace asio = boost::asio;
namespace bridge = local_bridge::bridge;
namespace types = local_bridge::types;
using session_constraints::process_msg;
using util::Json;

namespace {
std::string not_running() {
    return process_msg("无法连接 VorizEvovid（进程内实例未运行）",
                       "Unable to connect to VorizEvovid (the in-process instance is not running)");
}
}  // namespace

std::string parse_failure(std::string_view reader_error) {
    return process_msg(fmt::format("解析响应失败：{}", reader_error),
                       fmt::format("Failed to parse the response: {}", reader_error));
}

asio::awaitable<util::Result<Json>> VorizEvovidClient::dispatch_in_process(
    std::string msg_type, Json payload, std::optional<std::string> instance_id,
    std::optional<std::string> rate_limit_action) const {
    spdlog::info("[VorizEvovid/in-process] dispatch: msg_type={} instance={} rate_limit_action={}", msg_type,
                 instance_id ? *instance_id : std::string("(auto)"),
                 rate_limit_action ? fmt::format("Some(\"{}\")", *rate_limit_action) : std::string("None"));
    auto handle = bridge::current();
    if (!handle)
        co_return util::fail(not_running());
    auto id = "inproc_" + util::uuid_v4();
    types::RawMessage envelope{id, std::move(msg_type), std::string(types::server_name),
                               std::string(extension_client_name), types::now_millis(), std::move(payload)};
    auto message = types::to_json(envelope);
    auto server = handle->ws_server;
    auto limiter = handle->rate_limiter;
    auto sent = co_await server->bridge_send(std::string(extension_client_name), instance_id.value_or(""),
                                             std::move(id), std::move(message), timeout_ms_, limiter.get(),
                                             std::move(rate_limit_action));
    if (!sent)
        co_return util::fail(sent.error().text());
    co_return std::move(*sent);
}

asio::awaitable<util::Result<std::vector<Json>>> VorizEvovidClient::get_instances() const {
    auto handle = bridge::current();
    if (!handle)
        co_return util::fail(not_running());
    std::vector<Json> out;
    for (const auto& snapshot : handle->ws_server->get_instances())
        if (snapshot.client_name == extension_client_name)
            out.push_back(local_bridge::websocket::to_json(snapshot));
    co_return out;
}

}  // namespace rudevezivi::services::vorizevovid
