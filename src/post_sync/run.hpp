#pragma once

#include "post_sync/post_sync.hpp"
#include "task_database/tool_plaza_records.hpp"
#include "unified_timer/task_support.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace rudevezivi::unified_timer {
class ExecutorMap;
}

// One run of a post-sync instance: the account check, one batch of posts, the run record, the
// comment-fetch flags, the cycle bookkeeping and the "post-sync-status" events.
namespace rudevezivi::post_sync {

using PublishEvent = std::function<void(const std::string& name, const util::Json& payload)>;

struct RunContext {
    std::string workspace;
    std::shared_ptr<unified_timer::SharedTaskDatabase> database;
    std::shared_ptr<unified_timer::ExecutorMap> executors;  // account states; may be null
    PublishEvent publish;                                    // UI events; may be empty
};

inline constexpr std::int64_t cycle_seconds = 7200;
inline constexpr std::int64_t posts_per_cycle = 100;

// Minutes between the runs of one cycle: 120 / ceil(100 / batch size).
std::int64_t run_spacing_minutes(task_database::PostSyncPlatform platform);

boost::asio::awaitable<util::Result<task_database::PostSyncExecution>> run_post_sync(RunContext context,
                                                                                      std::string instance_id,
                                                                                      bool manual);

// The access token of an OAuth X account, refreshed first when it expires within 300 s. One
// refresh per account at a time: a caller that waited reads the token the first one stored.
boost::asio::awaitable<util::Result<std::string>> resolve_x_oauth_access_token_with_refresh(
    std::shared_ptr<unified_timer::SharedTaskDatabase> database, std::string x_user_id);

util::Json status_payload(const std::string& instance_id, const char* status,
                          const std::optional<task_database::PostSyncExecution>& execution);

}  // namespace rudevezivi::post_sync
