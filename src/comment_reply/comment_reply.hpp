#pragma once

#include "post_sync/store.hpp"
#include "radaviz/core/message.hpp"
#include "radaviz/tools/tool.hpp"
#include "services/vorizevovid/client.hpp"
#include "task_database/platform.hpp"
#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::unified_timer {
class ExecutorMap;
}

// The comment module of post-sync instances: the fetch of new comments of synced posts, and the
// automatic replies written by a short read-only agent run and posted through the extension.
namespace rudevezivi::comment_reply {

using services::vorizevovid::VorizEvovidClient;
using task_database::PostSyncPlatform;

inline constexpr std::string_view kFetchTimerId = "system-comment-fetch";
inline constexpr std::string_view kReplyTimerId = "system-comment-reply";
inline constexpr std::string_view kSkipMarker = "[SKIP]";
inline constexpr std::size_t kReplyBatchSize = 10;
inline constexpr std::size_t kMaxCommentsPerTick = 3;
inline constexpr std::size_t kMaxRepliesPerPost = 2;
inline constexpr std::uint64_t kRotateAfter = 50;

// What the executors share of the open workspace.
struct Env {
    std::filesystem::path workspace;
    std::shared_ptr<unified_timer::SharedTaskDatabase> database;
    std::shared_ptr<unified_timer::ExecutorMap> executors;  // account states; may be null
};

// The pauses toward the platforms. `pace` replaces every one of them when set (settings knob
// "comment_pace_ms" of the local_bridge section, for quick local runs).
struct Pacing {
    std::optional<std::chrono::milliseconds> pace;
    [[nodiscard]] std::chrono::milliseconds page() const { return pace.value_or(std::chrono::seconds(6)); }
    [[nodiscard]] std::chrono::milliseconds batch() const { return pace.value_or(std::chrono::seconds(11)); }
    [[nodiscard]] std::chrono::milliseconds human(std::string_view comment) const;
};
Pacing read_pacing();
// A log-normal base with median 60 s clamped to 60..90 s, plus 80 ms per character up to 5 s.
std::chrono::milliseconds human_delay(std::string_view comment, double z);

// ---- fetch ----
class CommentFetchExecutor final : public unified_timer::TimerExecutor {
public:
    explicit CommentFetchExecutor(Env env) : env_(std::move(env)) {}
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<unified_timer::ExecutionResult>> execute(
        unified_timer::ExecutionContext context) override;
    std::chrono::seconds timeout() const override { return std::chrono::seconds(300); }

    // The comments of one due post, page by page; the number newly stored.
    boost::asio::awaitable<util::Result<std::uint64_t>> process_one_post(
        const task_database::ToolPlazaInstance& instance, const VorizEvovidClient& client,
        const post_sync::store::CommentSyncState& row, std::int64_t comment_count,
        std::optional<std::string> bridge_instance, std::string account_id);

    Pacing pacing;

private:
    Env env_;
};

// The online check both executors make: the bridge answers and the account is online; the id
// of the serving extension instance, or a user-facing text.
boost::asio::awaitable<util::Result<std::string>> check_online(const Env& env, const VorizEvovidClient& client,
                                                                PostSyncPlatform platform,
                                                                const std::string& account_id);

// ---- reply safety ----
// True when `relative` (inside the workspace) may be read by the reply agent.
bool readable_by_reply_agent(const std::filesystem::path& relative);
// The workspace path of `raw` when the reply agent may read it, else a refusal text.
util::Result<std::filesystem::path> confine_reply_path(const std::filesystem::path& workspace, std::string_view raw);
// Values that must never be posted: the secrets of the workspace's .env files and the settings.
std::vector<std::string> collect_known_secrets(const std::filesystem::path& workspace);
// Why `reply` must not be posted (it holds a known secret or text shaped like a key, token or
// password), or nothing.
std::optional<std::string> secret_in_reply(std::string_view reply, const std::vector<std::string>& known);
// The read-only file tools of the reply agent, confined to the workspace.
radaviz::tools::ToolList reply_agent_tools(const std::filesystem::path& workspace);

// Posting claims: one row per comment, written before the reply is sent, so a retried or
// interrupted run never posts a second reply to the same comment.
enum class ClaimState { Fresh, Claimed, Posted };
// The raw JSON text post sync stored for the post, or nothing.
task_database::DbResult<std::optional<std::string>> synced_post_raw_data(task_database::TaskDatabase& db,
                                                                         std::string_view instance_id,
                                                                         std::string_view post_id);

task_database::DbResult<std::optional<std::string>> synced_post_content(task_database::TaskDatabase& db,
                                                                        std::string_view instance_id,
                                                                        std::string_view post_id);
task_database::DbResult<void> update_synced_post_content(task_database::TaskDatabase& db, std::string_view instance_id,
                                                         std::string_view post_id, std::string_view content);

namespace claims {
// Creates the claims table when missing.
task_database::DbResult<void> ensure_table(task_database::TaskDatabase& db);
// Claims the comment for posting; the state the claim had before (Fresh: the caller may post).
task_database::DbResult<ClaimState> claim(task_database::TaskDatabase& db, std::string_view instance_id,
                                          std::string_view comment_id, std::string_view reply);
task_database::DbResult<void> mark_posted(task_database::TaskDatabase& db, std::string_view instance_id,
                                          std::string_view comment_id, const std::optional<std::string>& reply_id);
// Drops a claim whose reply certainly was not sent (the bridge's own rate limit refused it).
task_database::DbResult<void> release(task_database::TaskDatabase& db, std::string_view instance_id,
                                      std::string_view comment_id);
// True when a posting error says the request never left this application.
bool refused_before_sending(std::string_view error);
}  // namespace claims

// ---- reply ----
// The rolling conversation of one instance.
struct CommentReplySession {
    std::vector<radaviz::core::Message> messages;
    std::uint64_t processed_count = 0;
};

class CommentReplyExecutor final : public unified_timer::TimerExecutor {
public:
    explicit CommentReplyExecutor(Env env) : env_(std::move(env)) {}
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<unified_timer::ExecutionResult>> execute(
        unified_timer::ExecutionContext context) override;
    std::chrono::seconds timeout() const override { return std::chrono::seconds(300); }

    // One agent run in the instance's conversation; its final text.
    boost::asio::awaitable<util::Result<std::string>> run_session(std::string instance_id, std::string system_prompt,
                                                                   std::string user_prompt, std::int64_t pending);
    util::Result<std::string> build_system_prompt(const std::optional<std::string>& requirement) const;

    Pacing pacing;
    std::chrono::seconds session_timeout{600};

private:
    boost::asio::awaitable<util::Result<unified_timer::ExecutionResult>> tick(unified_timer::ExecutionContext context);

    Env env_;
    std::atomic<bool> running_{false};
    std::mutex sessions_mutex_;
    std::map<std::string, std::shared_ptr<CommentReplySession>> sessions_;
};

std::string platform_label(const std::optional<PostSyncPlatform>& platform, bool english);
std::string user_prompt(bool english, std::string_view instance_id, std::string_view platform, std::string_view post,
                        std::string_view commenter, std::string_view comment);

// Posts one reply on the instance's platform; the reply id when the answer names one.
boost::asio::awaitable<util::Result<std::optional<std::string>>> post_reply(
    const VorizEvovidClient& client, PostSyncPlatform platform, const std::string& target_instance,
    const post_sync::store::PendingCommentWithPost& comment, const std::string& text);

// At start-up: every workspace opened from now on registers both executors with their timers.
void install_comment_reply();

}  // namespace rudevezivi::comment_reply
