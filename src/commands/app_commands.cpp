#include "commands/app_commands.hpp"

#include "app_context/app_config.hpp"
#include "shell/app_handle.hpp"
#include "shell/app_window.hpp"


namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
using shell::app_window::AppWindowState;

util::Result<Json> null_or_error(util::Result<void> result) {
    if (!result)
        return util::fail(result.error());
    return Json(nullptr);
}

}  // namespace

void register_app_commands(CommandRegistry& registry, AppCommandServices services) {
    registry.add_sync("get_app_version",
                      [](const CommandArgs& args) -> util::Result<Json> { return Json(args.app()->context().config.version); });
    registry.add_sync("get_app_env", [](const CommandArgs&) -> util::Result<Json> { return Json("prod"); });

    registry.add_async("cancel_close_request", [](CommandArgs args) -> asio::awaitable<util::Result<Json>> {
        if (auto* state = args.app()->try_state<AppWindowState>())
            state->close_request_pending.exchange(false);
        co_return Json(nullptr);
    });
    registry.add_async("quit_application_command", [](CommandArgs args) -> asio::awaitable<util::Result<Json>> {
        shell::app_window::quit_application(*args.app());
        co_return Json(nullptr);
    });
    registry.add_async("hide_to_tray", [](CommandArgs args) -> asio::awaitable<util::Result<Json>> {
        co_return null_or_error(shell::app_window::hide_main_window(*args.app()));
    });
    registry.add_async("show_main_window_command", [](CommandArgs args) -> asio::awaitable<util::Result<Json>> {
        co_return null_or_error(shell::app_window::show_main_window(*args.app()));
    });
    registry.add_async("check_x_api_environment",
                       [services](CommandArgs args) -> asio::awaitable<util::Result<Json>> {
                           // The probes run child processes: the blocking pool, not an io thread.
                           auto status = co_await args.app()->runtime().spawn_blocking("check_x_api_environment",
                                                                                       services.detect_environment);
                           co_return status;
                       });
    registry.add_async("install_update", [services](CommandArgs args) -> asio::awaitable<util::Result<Json>> {
        auto result = co_await services.install_update(*args.app());
        co_return result;
    });
}

}  // namespace rudevezivi::commands
