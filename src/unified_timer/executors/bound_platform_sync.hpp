#pragma once

#include "services/settings_store.hpp"
#include "task_database/db_error.hpp"
#include "unified_timer/executors/account_state_registry.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The steps the per-account profile syncs of the bound platforms share: each queries the instance
// bound to every online managed account, writes a trend row and prunes old ones.
namespace rudevezivi::unified_timer {

struct BoundSyncNames {
    std::string_view log_target;
    std::string_view type_name;  // "DouyinSyncExecutor": the tag of every log line
    std::string_view label;      // "douyin": in the log lines, the run's message and the job names
};

// "Some(n)" or "None".
std::string opt_count(const std::optional<std::int64_t>& n);
// The ping's username when it has one.
std::optional<std::string> ping_username(const services::local_bridge::types::PingAccountInfo* info);
// The display name, else the user id.
std::string display_name_or_user_id(const services::local_bridge::types::PingAccountInfo& info);

// Due without a readable latest trend row, after an hour, or after half an hour while the row
// lacks a figure.
template <class Trend, class Incomplete>
bool trend_due(const task_database::DbResult<std::optional<Trend>>& latest, Incomplete incomplete);
bool trend_due_since(const std::string& created_at, bool incomplete);

// Fills the traits' row readers from the table's own readers and a view of one record.
template <class ReadAll, class ReadOne, class View>
void set_row_readers(PlatformTraits& traits, ReadAll read_all, ReadOne read_one, View view);

// The bridge settings; a failure is logged under the executor's tag and becomes the run's error.
util::Result<services::VorizEvovidConfig> read_bridge_config(const BoundSyncNames& names);
inline int bridge_timeout_ms(const services::VorizEvovidConfig& config) {
    return config.timeout_ms ? config.timeout_ms : 30000;
}

// The rows of the platform's table that `keep` selects; none when the table does not read.
template <class ReadAll, class Keep>
auto rows_to_query(SharedTaskDatabase& database, BoundSyncNames names, ReadAll read_all, Keep keep)
    -> boost::asio::awaitable<
        std::vector<typename std::invoke_result_t<ReadAll&, task_database::TaskDatabase&>::value_type::value_type>> {
    using Record = typename std::invoke_result_t<ReadAll&, task_database::TaskDatabase&>::value_type::value_type;
    auto rows_call = database.run(std::string(names.label) + " rows", std::move(read_all));
    auto rows = co_await std::move(rows_call);
    std::vector<Record> kept;
    if (rows)
        for (auto& row : *rows)
            if (keep(row))
                kept.push_back(std::move(row));
    co_return kept;
}

// The binding of an account the sync may query now: bound, online and with a due trend. Each
// skip is logged at debug level.
template <class ReadDue>
boost::asio::awaitable<std::optional<AccountBindingSnapshot>> queryable_binding(const AccountStateRegistry& registry,
                                                                                SharedTaskDatabase& database,
                                                                                BoundSyncNames names, std::string id,
                                                                                ReadDue read_due);

// Prunes the trend table and logs the run's summary; the caller announces the list change.
template <class Prune>
boost::asio::awaitable<ExecutionResult> finish_bound_sync(SharedTaskDatabase& database, BoundSyncNames names,
                                                          Prune prune, std::string_view prune_name,
                                                          TimePoint started_at, std::string timer_id,
                                                          std::size_t fetched);

template <class Trend, class Incomplete>
bool trend_due(const task_database::DbResult<std::optional<Trend>>& latest, Incomplete incomplete) {
    if (!latest || !*latest)
        return true;
    return trend_due_since((*latest)->created_at, incomplete(**latest));
}

template <class ReadAll, class ReadOne, class View>
void set_row_readers(PlatformTraits& traits, ReadAll read_all, ReadOne read_one, View view) {
    traits.all_rows = [read_all,
                       view](task_database::TaskDatabase& db) -> task_database::DbResult<std::vector<AccountRowView>> {
        auto rows = read_all(db);
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<AccountRowView> views;
        for (const auto& row : *rows)
            views.push_back(view(row));
        return views;
    };
    traits.row = [read_one, view](task_database::TaskDatabase& db,
                                  std::string_view id) -> task_database::DbResult<std::optional<AccountRowView>> {
        auto row = read_one(db, id);
        if (!row)
            return std::unexpected(row.error());
        return *row ? std::optional(view(**row)) : std::nullopt;
    };
}

void log_bound_skip(const BoundSyncNames& names, const std::string& id, std::string_view why);
void log_bound_prune_failure(const BoundSyncNames& names, std::string_view prune_name, const std::string& error);
void log_bound_summary(const BoundSyncNames& names, const std::string& message, double duration);

template <class ReadDue>
boost::asio::awaitable<std::optional<AccountBindingSnapshot>> queryable_binding(const AccountStateRegistry& registry,
                                                                                SharedTaskDatabase& database,
                                                                                BoundSyncNames names, std::string id,
                                                                                ReadDue read_due) {
    auto binding = registry.get_binding(id);
    if (!binding) {
        log_bound_skip(names, id, "no instance binding yet");
        co_return std::nullopt;
    }
    if (registry.get_managed_account_status(id) != AccountConnectionStatus::Online) {
        log_bound_skip(names, id, "not online");
        co_return std::nullopt;
    }
    auto due_call = database.run(std::string(names.label) + " throttle", std::move(read_due));
    auto due = co_await std::move(due_call);
    if (due && !*due) {
        log_bound_skip(names, id, "trend fresh (<1h)");
        co_return std::nullopt;
    }
    co_return binding;
}

template <class Prune>
boost::asio::awaitable<ExecutionResult> finish_bound_sync(SharedTaskDatabase& database, BoundSyncNames names,
                                                          Prune prune, std::string_view prune_name,
                                                          TimePoint started_at, std::string timer_id,
                                                          std::size_t fetched) {
    auto prune_call = database.run(std::string(names.label) + " trend prune", std::move(prune));
    if (auto pruned = co_await std::move(prune_call); !pruned)
        log_bound_prune_failure(names, prune_name, pruned.error());
    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = std::string(names.label) + " sync done, fetched " + std::to_string(fetched) + " profiles";
    log_bound_summary(names, message, duration);
    ExecutionResult result;
    result.timer_id = std::move(timer_id);
    result.message = std::move(message);
    result.duration_secs = duration;
    result.started_at = started_at;
    result.finished_at = finished_at;
    result.success = true;
    co_return result;
}

}  // namespace rudevezivi::unified_timer
