#pragma once

#include "unified_timer/timer_executor.hpp"

#include <memory>
#include <string>
#include <vector>

// The unified account sync: runs every platform's account sync side by side and reports one
// summary line with each platform's own result.
namespace rudevezivi::unified_timer {

struct AccountSyncBranch {
    std::string log_name;      // "XHS"
    std::string label;         // summary label, "XHS"
    std::string duration_key;  // "xhs"
    std::shared_ptr<TimerExecutor> executor;
};

class AccountSyncExecutor final : public TimerExecutor {
public:
    explicit AccountSyncExecutor(std::vector<AccountSyncBranch> branches) : branches_(std::move(branches)) {}
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
    std::chrono::seconds timeout() const override { return std::chrono::seconds(300); }

private:
    std::vector<AccountSyncBranch> branches_;
};

inline constexpr std::string_view kAccountSyncTimerId = "system-account-sync";

}  // namespace rudevezivi::unified_timer
