#include "unified_timer/executors/account_sync_executor.hpp"

#include "services/logging.hpp"
#include "unified_timer/executors/account_state_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace rudevezivi::unified_timer {

namespace {
namespace asio = boost::asio;
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::account_sync_executor";

struct BranchOutcome {
    std::optional<util::Result<ExecutionResult>> result;
    double duration = 0;
};

struct Join {
    explicit Join(asio::any_io_executor executor, std::size_t count) : done(executor), pending(count) {
        done.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer done;
    std::size_t pending;
    std::vector<BranchOutcome> outcomes;
};
}  // namespace

asio::awaitable<util::Result<ExecutionResult>> AccountSyncExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    logging::info(log_target,
                  "[AccountSyncExecutor] Starting unified account sync for timer {} (cross-platform parallel: "
                  "Twitter/XHS/IG/Douyin/TikTok/Facebook/WechatChannels)",
                  context.timer_id);
    auto executor = co_await asio::this_coro::executor;
    auto join = std::make_shared<Join>(executor, branches_.size());
    join->outcomes.resize(branches_.size());
    // Every branch runs on this task's executor, so the join state is never touched concurrently.
    for (std::size_t k = 0; k < branches_.size(); ++k) {
        ExecutionContext copy{context.timer_id, context.metadata};
        auto target = branches_[k].executor;
        auto branch = [join, k, target, copy = std::move(copy)]() mutable -> asio::awaitable<void> {
            const auto branch_start = Clock::now();
            util::Result<ExecutionResult> outcome = util::fail("the sync ended abnormally");
            try {
                auto run = target->execute(std::move(copy));
                outcome = co_await std::move(run);
            } catch (const std::exception& error) {
                outcome = util::fail(error.what());
            }
            join->outcomes[k].result = std::move(outcome);
            join->outcomes[k].duration = elapsed_seconds(branch_start, Clock::now());
            if (--join->pending == 0)
                join->done.cancel();
        };
        asio::co_spawn(executor, std::move(branch), asio::detached);
    }
    while (join->pending > 0) {
        boost::system::error_code ignored;
        co_await join->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    std::vector<std::string> texts;
    bool overall_success = false;
    for (std::size_t k = 0; k < branches_.size(); ++k) {
        const auto& outcome = *join->outcomes[k].result;
        if (outcome) {
            overall_success = true;
            texts.push_back(outcome->message);
            continue;
        }
        logging::warn(log_target, "[AccountSyncExecutor] {} sub-sync FAILED in {:.3}s: {}", branches_[k].log_name,
                      join->outcomes[k].duration, outcome.error());
        texts.push_back(fmt::format("{} failed: {}", branches_[k].log_name, outcome.error()));
    }
    for (std::size_t k = 0; k < branches_.size(); ++k)
        if (*join->outcomes[k].result)
            logging::info(log_target, "[AccountSyncExecutor] {} sub-sync OK in {:.3}s", branches_[k].log_name,
                          join->outcomes[k].duration);

    const auto finished_at = Clock::now();
    const double total = elapsed_seconds(started_at, finished_at);
    std::string summary = "Unified account sync:";
    std::string durations;
    std::string failures;
    for (std::size_t k = 0; k < branches_.size(); ++k) {
        summary += fmt::format("{} [{}] {}", k ? " |" : "", branches_[k].label, texts[k]);
        durations += fmt::format("{}{}={:.3}s", k ? " " : "", branches_[k].duration_key, join->outcomes[k].duration);
        failures += fmt::format("{}{}={}", k ? ", " : "", branches_[k].label, texts[k]);
    }
    logging::info(log_target, "[AccountSyncExecutor] {} in {:.3}s ({} overall_success={})", summary, total, durations,
                  overall_success);
    if (!overall_success)
        co_return util::fail("All sub-syncs failed: " + failures);
    ExecutionResult result;
    result.timer_id = context.timer_id;
    result.message = std::move(summary);
    result.duration_secs = total;
    result.started_at = started_at;
    result.finished_at = finished_at;
    result.success = true;
    co_return result;
}

}  // namespace rudevezivi::unified_timer
