#include "unified_timer/executors/bound_platform_sync.hpp"

#include "services/local_bridge/types/payloads.hpp"
#include "services/logging.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {

namespace logging = services::logging;
using services::local_bridge::types::PingAccountInfo;

std::string opt_count(const std::optional<std::int64_t>& n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::optional<std::string> ping_username(const PingAccountInfo* info) {
    if (info && info->username && !info->username->empty())
        return info->username;
    return std::nullopt;
}

std::string display_name_or_user_id(const PingAccountInfo& info) {
    if (info.display_name && !info.display_name->empty())
        return *info.display_name;
    return info.user_id.value_or("");
}

bool trend_due_since(const std::string& created_at, bool incomplete) {
    auto at = util::parse_rfc3339(created_at);
    if (!at)
        return true;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
    return age >= 3600 || (incomplete && age >= 1800);
}

util::Result<services::VorizEvovidConfig> read_bridge_config(const BoundSyncNames& names) {
    auto config = services::settings_store::get_local_bridge_config();
    if (!config) {
        logging::error(names.log_target, "[{}] Failed to get VorizEvovid config: {}", names.type_name, config.error());
        return util::fail(fmt::format("Failed to get VorizEvovid config: {}", config.error()));
    }
    return config;
}

void log_bound_skip(const BoundSyncNames& names, const std::string& id, std::string_view why) {
    logging::debug(names.log_target, "[{}] skip {}: {}", names.type_name, id, why);
}

void log_bound_prune_failure(const BoundSyncNames& names, std::string_view prune_name, const std::string& error) {
    logging::warn(names.log_target, "[{}] {} failed: {}", names.type_name, prune_name, error);
}

void log_bound_summary(const BoundSyncNames& names, const std::string& message, double duration) {
    logging::info(names.log_target, "[{}] {} in {:.3}s", names.type_name, message, duration);
}

}  // namespace rudevezivi::unified_timer
