#include "commands/logging_commands.hpp"

#include "services/logging.hpp"

namespace rudevezivi::commands {
namespace {

namespace logging = services::logging;

boost::asio::awaitable<util::Result<Json>> report_frontend_log(CommandArgs args) {
    auto raw = args.required<Json>("payload");
    if (!raw)
        co_return util::fail(raw.error());
    auto payload = logging::parse_frontend_log_payload(*raw);
    if (!payload)
        co_return util::fail(args.invalid("payload", payload.error()));
    auto level = logging::frontend_log_level_from_str(payload->level);
    if (!level)
        co_return util::fail(level.error());
    std::optional<std::string_view> detail;
    if (payload->detail)
        detail = *payload->detail;
    auto written = logging::write_frontend_log(*level, payload->source, payload->message, detail);
    if (!written)
        co_return util::fail(written.error());
    co_return Json(nullptr);
}

}  // namespace

void register_logging_commands(CommandRegistry& registry) {
    registry.add_async("report_frontend_log", report_frontend_log);
}

}  // namespace rudevezivi::commands
