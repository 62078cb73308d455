#include "publish/media_checks.hpp"
#include "publish/publish_ledger.hpp"
#include "publish/publishers.hpp"
#include "services/session_constraints.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rudevezivi::publish_to_platform {

using services::session_constraints::process_msg;
using util::Json;

util::Result<std::string> read_whole_file(const std::string& path, std::string_view zh, std::string_view en) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || std::filesystem::is_directory(path, ec)) {
        const std::string why = std::filesystem::is_directory(path, ec) ? "Is a directory" : std::strerror(errno);
        return util::fail(process_msg(fmt::format(fmt::runtime(zh), path, why), fmt::format(fmt::runtime(en), path, why)));
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

util::Result<std::uint64_t> file_size_of(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return util::fail(process_msg(fmt::format("读取文件元数据失败 {}: {}", path, ec.message()),
                                      fmt::format("Failed to read file metadata {}: {}", path, ec.message())));
    return size;
}

boost::asio::awaitable<util::Result<Json>> dispatch_publish(const VorizEvovidClient& client,
                                                            const PublishContext& context, std::string msg_type,
                                                            Json payload, std::string instance_id, std::string action) {
    auto sorted = sort_keys(payload);
    auto reply = co_await client.dispatch_in_process(std::move(msg_type), std::move(sorted), std::move(instance_id),
                                                     std::move(action));
    if (!reply && context.idempotency_key) {
        // The command went out but its answer did not come back: the post may be live.
        const auto& text = reply.error();
        if (text.starts_with("timeout after") || text == "callback_dropped" || text.starts_with("session_disconnected"))
            publish_ledger::mark_uncertain(*context.idempotency_key);
    }
    co_return reply;
}

}  // namespace rudevezivi::publish_to_platform
