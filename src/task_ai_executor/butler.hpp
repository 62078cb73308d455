#pragma once

#include "task_database/task_database.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Publishing ("butler") tasks: the hidden CONFIG block of the description names the target
// accounts; the target block the agent sees is rebuilt from it before every run.
namespace rudevezivi::task_ai_executor {

struct ButlerAccountJson {
    std::string account_id;
    std::string screen_name;
};
struct ButlerTargetJson {
    std::string platform;
    std::vector<ButlerAccountJson> accounts;
};
struct ButlerConfigJson {
    std::string prompt;
    std::vector<ButlerTargetJson> targets;
};

struct ButlerPromptRefresh {
    std::string prompt;
    std::size_t configured = 0;
    std::size_t active = 0;
    static ButlerPromptRefresh unchanged(std::string prompt) { return {std::move(prompt), 0, 0}; }
};

// The CONFIG block "<!-- CONFIG: … -->" as found (start, length), or none.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find_config_block(std::string_view text);
[[nodiscard]] util::Result<ButlerConfigJson> parse_butler_config(std::string_view json_text);
// The short platform code ("x", "xhs", …) of a full platform name, or none.
[[nodiscard]] std::optional<std::string> platform_code(std::string_view full_name);

[[nodiscard]] bool check_account_managed_in_db(task_database::TaskDatabase& db, std::string_view platform,
                                               std::string_view account_id);
[[nodiscard]] ButlerPromptRefresh refresh_butler_prompt(const std::string& prompt, task_database::TaskDatabase& db,
                                                        std::string_view task_id);
[[nodiscard]] std::size_t count_managed_butler_targets(const task_database::Task& task,
                                                       task_database::TaskDatabase& db);
[[nodiscard]] std::string build_butler_system_prompt();

// ---- final status ----
struct ExecutionStatus {
    std::string status;
    std::optional<std::string> error_message;
    std::int32_t exit_code = 0;
    std::optional<std::string> notice;
};
// Judges a run the model ended normally by what its tools achieved. `db` may be null.
[[nodiscard]] ExecutionStatus determine_execution_status(const std::string& status,
                                                         const std::vector<task_database::StoredToolCall>& tool_calls,
                                                         const task_database::Task* task,
                                                         task_database::TaskDatabase* db);
[[nodiscard]] std::vector<std::string> publish_call_platforms(const std::optional<std::string>& input);

}  // namespace rudevezivi::task_ai_executor
