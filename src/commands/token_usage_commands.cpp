#include "commands/token_usage_commands.hpp"

#include "services/session_constraints.hpp"

#include <mutex>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
using session_constraints::process_msg;

std::mutex g_backend_mutex;
TokenUsageBackend g_backend;

TokenUsageBackend backend() {
    std::lock_guard lock(g_backend_mutex);
    return g_backend;
}

std::string no_workspace() {
    return process_msg("数据库未初始化，请先选择工作区。", "The database is not initialized. Please select a workspace first.");
}

std::string not_available() {
    return process_msg("Token 用量统计暂不可用：工作区数据库尚未接入",
                       "Token usage statistics are not available yet: the workspace database is not connected");
}

// Absent, null and the empty text all mean every session type; any other text is used as given.
util::Result<std::optional<std::string>> session_type(const CommandArgs& args) {
    auto value = RDZ_TRY(args.optional<std::string>("sessionType"));
    if (value && value->empty())
        value.reset();
    return value;
}

asio::awaitable<util::Result<Json>> get_token_usage_stats(CommandArgs args) {
    auto type = session_type(args);
    if (!type)
        co_return util::fail(type.error());
    auto b = backend();
    if (!b.stats)
        co_return util::fail(not_available());
    auto report = co_await b.stats(*type);
    if (!report)
        co_return util::fail(no_workspace());
    co_return std::move(*report);
}

asio::awaitable<util::Result<Json>> reset_token_usage_stats(CommandArgs args) {
    auto type = session_type(args);
    if (!type)
        co_return util::fail(type.error());
    auto b = backend();
    if (!b.reset)
        co_return util::fail(not_available());
    auto deleted = co_await b.reset(*type);
    if (!deleted)
        co_return util::fail(no_workspace());
    if (!*deleted)
        co_return util::fail(deleted->error());
    co_return Json(**deleted);
}

}  // namespace

void set_token_usage_backend(TokenUsageBackend backend) {
    std::lock_guard lock(g_backend_mutex);
    g_backend = std::move(backend);
}

void register_token_usage_commands(CommandRegistry& registry) {
    registry.add_async("get_token_usage_stats", get_token_usage_stats);
    registry.add_async("reset_token_usage_stats", reset_token_usage_stats);
}

}  // namespace rudevezivi::commands
