#include "commands/local_bridge_commands.hpp"

#include "runtime/runtime.hpp"
#include "services/local_bridge/startup.hpp"

namespace rudevezivi::commands {

namespace startup = services::local_bridge::startup;

void fill_local_bridge_preferences_hooks(PreferencesHooks& hooks) {
    hooks.restart_bridge = []() -> boost::asio::awaitable<util::Result<void>> { co_return co_await startup::restart_async(); };
    // Called on an io thread: the stop runs as its own task and the status turns "stopped" when it ends.
    hooks.stop_bridge = [] {
        auto job = []() -> boost::asio::awaitable<void> { co_await startup::stop_async(); };
        (void)runtime::Runtime::global().spawn("local bridge stop", std::move(job));
    };
    hooks.runtime_status = [] { return startup::to_json(startup::current_runtime_status()); };
    hooks.rate_limit_snapshot = [] { return startup::rate_limit_snapshot(); };
}

}  // namespace rudevezivi::commands
