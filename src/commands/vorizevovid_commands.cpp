#include "commands/vorizevovid_commands.hpp"

#include "runtime/runtime.hpp"
#include "services/settings_store.hpp"
#include "services/vorizevovid/client.hpp"

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace vorizevovid = services::vorizevovid;
using util::Json;

asio::awaitable<util::Result<services::VorizEvovidConfig>> bridge_config() {
    auto job = [] { return services::settings_store::get_local_bridge_config(); };
    co_return co_await runtime::spawn_blocking("read bridge settings", std::move(job));
}

asio::awaitable<util::Result<Json>> test_vorizevovid_connection(CommandArgs) {
    auto config = co_await bridge_config();
    if (!config)
        co_return util::fail(std::move(config.error()));
    const vorizevovid::VorizEvovidClient client(config->timeout_ms);
    auto reply = co_await client.dispatch_in_process("request.query_x_tabs_status", Json::object(), std::nullopt,
                                                     "x.status");
    if (!reply)
        co_return util::fail(std::move(reply.error()));
    auto status = vorizevovid::records::read_record<vorizevovid::XStatus>(*reply);
    if (!status)
        co_return util::fail(vorizevovid::parse_failure(status.error()));
    co_return Json(true);
}

asio::awaitable<util::Result<Json>> get_instances(CommandArgs) {
    auto config = co_await bridge_config();
    if (!config)
        co_return util::fail(std::move(config.error()));
    const vorizevovid::VorizEvovidClient client(config->timeout_ms);
    auto instances = co_await client.get_instances();
    if (!instances)
        co_return util::fail(std::move(instances.error()));
    Json out = Json::array();
    for (auto& snapshot : *instances)
        out.push_back(std::move(snapshot));
    co_return out;
}

}  // namespace

void register_vorizevovid_commands(CommandRegistry& registry) {
    registry.add_async("test_vorizevovid_connection", test_vorizevovid_connection);
    registry.add_async("get_instances", get_instances);
}

}  // namespace rudevezivi::commands
