#pragma once

#include "unified_timer/task_executor.hpp"
#include "unified_timer/task_support.hpp"
#include "unified_timer/unified_timer_manager.hpp"
#include "workspace/task_state.hpp"

#include <memory>
#include <optional>

// The unified timer as the timer of each opened workspace, with the executors that exist today
// ("python_script", "task_ai_session"); features add theirs through timer start-up hooks.
namespace rudevezivi::workspace {

class UnifiedTimerAdapter final : public WorkspaceTimerManager {
public:
    UnifiedTimerAdapter(const std::string& workspace_path, std::shared_ptr<SharedTaskDatabase> database,
                        std::optional<unified_timer::EventSink> events);

    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<std::vector<std::string>> timer_ids() override;
    boost::asio::awaitable<util::Result<void>> register_timer(unified_timer::Timer timer) override;

    // A copy shares the scheduler.
    const unified_timer::UnifiedTimerManager& manager() const { return manager_; }
    const std::shared_ptr<unified_timer::SharedTaskDatabase>& database() const { return database_; }
    const std::shared_ptr<unified_timer::TaskExecutor>& script_runner() const { return script_runner_; }

private:
    std::string workspace_path_;
    std::shared_ptr<unified_timer::SharedTaskDatabase> database_;
    std::optional<unified_timer::EventSink> events_;
    unified_timer::UnifiedTimerManager manager_;
    std::shared_ptr<unified_timer::TaskExecutor> script_runner_;
    // A copy of the scheduler that executors reach weakly (they live inside it).
    std::shared_ptr<const unified_timer::UnifiedTimerManager> shared_manager_;
};

// Every context opened from now on gets a UnifiedTimerAdapter; `events` publishes the timer's
// UI events ("task-executed"...).
void install_unified_timer(std::optional<unified_timer::EventSink> events);

// The adapter of an open context, or null when its timer is something else (or absent).
UnifiedTimerAdapter* unified_timer_of(const WorkspaceContext& context);

}  // namespace rudevezivi::workspace
