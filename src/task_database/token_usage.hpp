#pragma once

#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::task_database {

// One finished AI reply; the creation time is taken at insert.
struct RecordTokenUsageInput {
    std::string session_type;  // "general", "data_block", "publish", "task_execution", "feishu", ...
    std::optional<std::string> session_id;
    std::string model;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    double cost_usd = 0;
};

struct TokenUsageStatRow {
    std::string session_type;
    std::uint64_t turns = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t total_tokens = 0;
    double cost_usd = 0;
};

// The reply of "get_token_usage_stats": rows by total tokens, largest first, then the totals.
struct TokenUsageStats {
    std::vector<TokenUsageStatRow> by_type;
    std::uint64_t total_turns = 0;
    std::uint64_t total_input_tokens = 0;
    std::uint64_t total_output_tokens = 0;
    std::uint64_t total_cache_creation_tokens = 0;
    std::uint64_t total_cache_read_tokens = 0;
    std::uint64_t total_tokens = 0;
    double total_cost_usd = 0;
};

// Consumption of one session (no cost, no JSON form).
struct TokenUsageTotals {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t turns = 0;
};

void to_json(util::Json& json, const TokenUsageStatRow& row);
void to_json(util::Json& json, const TokenUsageStats& stats);

}  // namespace rudevezivi::task_database
