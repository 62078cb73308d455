#include "app/dispatcher.hpp"

#include "app_context/language.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace rudevezivi::app {

namespace {
constexpr util::LogTarget module_log("rudevezivi::dispatcher");

namespace asio = boost::asio;
using util::Json;

util::Result<Json> handler_threw(std::string_view name, std::string_view what) {
    module_log.error("[dispatcher] handler of {} threw: {}", name, what);
    return util::fail(fmt::format("command {} failed: {}", name, what));
}

util::Result<Json> run_sync(const commands::CommandEntry& handler, const commands::CommandArgs& args) {
    try {
        return handler.sync(args);
    } catch (const std::exception& error) {
        return handler_threw(args.command(), error.what());
    }
}

// Owns the call's name and arguments for as long as the handler runs.
asio::awaitable<void> run_task(const commands::CommandEntry* handler, std::string name, std::optional<Json> args,
                               std::string window_label, shell::AppHandle* app, shell::Responder respond) {
    commands::CommandArgs command_args(name, args ? &*args : nullptr, window_label, app);
    util::Result<Json> result = Json(nullptr);
    if (!handler) {
        result = util::fail(not_available_message(name));
    } else if (handler->async) {
        try {
            result = co_await handler->async(command_args);
        } catch (const std::exception& error) {
            result = handler_threw(name, error.what());
        }
    } else {
        result = run_sync(*handler, command_args);
    }
    respond(std::move(result));
}

}  // namespace

std::string not_available_message(std::string_view name) {
    return app_context::process_msg(fmt::format("命令 {} 暂不可用：对应功能尚未就绪", name),
                                    fmt::format("Command {} is not available yet: its feature has not been built", name));
}

Dispatcher::Dispatcher(commands::CommandRegistry registry, shell::AppHandle& app)
    : registry_(std::move(registry)), app_(app) {
    for (const auto& entry : command_table())
        routes_.emplace(entry.name, Route{&entry, registry_.find(entry.name)});
}

bool Dispatcher::dispatch(shell::InvokeCall& call) {
    auto it = routes_.find(call.command);
    if (it == routes_.end())
        return false;
    const Route& route = it->second;
    const bool inline_call = !route.entry->async && (!route.handler || route.handler->sync);
    if (inline_call) {
        if (!route.handler) {
            call.respond(util::fail(not_available_message(call.command)));
            return true;
        }
        commands::CommandArgs args(call.command, call.args ? &*call.args : nullptr, call.window_label, &app_);
        call.respond(run_sync(*route.handler, args));
        return true;
    }
    shell::Responder respond = call.respond;
    auto spawned = app_.runtime().spawn(
        call.command, run_task(route.handler, call.command, std::move(call.args), std::move(call.window_label), &app_,
                               std::move(call.respond)));
    if (!spawned)
        respond(util::fail(app_context::process_msg("应用正在退出", "The application is shutting down")));
    return true;
}

std::vector<std::string> Dispatcher::missing_handlers() const {
    std::vector<std::string> out;
    for (const auto& entry : command_table())
        if (!registry_.find(entry.name))
            out.emplace_back(entry.name);
    return out;
}

std::vector<std::string> Dispatcher::unlisted_handlers() const {
    std::vector<std::string> out;
    for (const auto& name : registry_.names())
        if (!routes_.contains(name))
            out.push_back(name);
    return out;
}

}  // namespace rudevezivi::app
