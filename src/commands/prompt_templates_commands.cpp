#include "commands/prompt_templates_commands.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/prompt_templates.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rudevezivi::commands {
namespace {

namespace prompt_templates = services::prompt_templates;
namespace logging = services::logging;

constexpr std::string_view kTarget = "rudevezivi::commands::prompt_templates";

util::Result<Json> prompt_templates_manifest_exists(const CommandArgs&) {
    return Json(prompt_templates::manifest_exists());
}

util::Result<Json> read_local_prompt_template(const CommandArgs& args) {
    auto id = RDZ_TRY(args.required<std::string>("id"));
    logging::info(kTarget, "[read_local_prompt_template] id={}", id);
    auto tpl = RDZ_TRY(prompt_templates::read_local_template(id));
    return prompt_templates::to_json(tpl);
}

util::Result<Json> read_local_prompt_templates(const CommandArgs&) {
    auto templates = RDZ_TRY(prompt_templates::read_local_templates());
    Json list = Json::array();
    for (const auto& tpl : templates)
        list.push_back(prompt_templates::to_json(tpl));
    return list;
}

boost::asio::awaitable<util::Result<Json>> sync_prompt_templates(CommandArgs) {
    logging::info(kTarget, "[sync_prompt_templates] starting");
    auto result = co_await runtime::spawn_blocking([] { return prompt_templates::sync_templates(); });
    if (!result)
        co_return util::fail(result.error());
    logging::info(kTarget, "[sync_prompt_templates] done: plaza_version={}, fetched={}, removed={}, total={}",
                  result->plaza_version, result->fetched, result->removed, result->total);
    co_return prompt_templates::to_json(*result);
}

}  // namespace

util::Result<void> start_prompt_template_sync_task(std::chrono::seconds first, std::chrono::seconds every) {
    namespace asio = boost::asio;
    return runtime::global().spawn("prompt template sync", [first, every]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (auto wait = first;; wait = every) {
            timer.expires_after(wait);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;  // cancelled at shutdown
            auto result = co_await runtime::spawn_blocking([] { return prompt_templates::sync_templates(); });
            if (!result)
                logging::warn(kTarget, "[prompt_templates] periodic sync failed: {}", result.error());
        }
    });
}

void register_prompt_templates_commands(CommandRegistry& registry) {
    registry.add_sync("prompt_templates_manifest_exists", prompt_templates_manifest_exists);
    registry.add_sync("read_local_prompt_template", read_local_prompt_template);
    registry.add_sync("read_local_prompt_templates", read_local_prompt_templates);
    registry.add_async("sync_prompt_templates", sync_prompt_templates);
}

}  // namespace rudevezivi::commands
