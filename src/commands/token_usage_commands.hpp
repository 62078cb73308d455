#pragma once

#include "commands/command_registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// `get_token_usage_stats` / `reset_token_usage_stats` over the open workspace's `token_usage_log`.
// The workspace database is reached through a backend the app installs; until then both commands
// answer a bilingual "not available yet" error.
namespace rudevezivi::commands {

struct TokenUsageBackend {
    // Under the workspace slot: none when no workspace is open, else the TokenUsageStats JSON (or
    // the database error) for the given session type (none = all types).
    std::function<boost::asio::awaitable<std::optional<util::Result<util::Json>>>(std::optional<std::string>)> stats;
    // Under the workspace slot: none when no workspace is open, else the rows deleted.
    std::function<boost::asio::awaitable<std::optional<util::Result<std::uint64_t>>>(std::optional<std::string>)> reset;
};
void set_token_usage_backend(TokenUsageBackend backend);

// The SQL the reset runs: all rows, or those of one session type bound as ?1.
inline constexpr const char* kDeleteAllTokenUsage = "DELETE FROM token_usage_log";
inline constexpr const char* kDeleteTokenUsageOfType = "DELETE FROM token_usage_log WHERE session_type = ?1";

void register_token_usage_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
