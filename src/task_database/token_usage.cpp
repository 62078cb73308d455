#include "task_database/token_usage.hpp"

#include "task_database/database_impl.hpp"
#include "util/time.hpp"

#include <algorithm>

namespace rudevezivi::task_database {
namespace {

using detail::guarded;

TokenUsageStatRow map_stat_row(SQLite::Statement& row) {
    TokenUsageStatRow out;
    out.session_type = detail::text(row.getColumn(0));
    out.turns = static_cast<std::uint64_t>(detail::integer(row.getColumn(1)));
    out.input_tokens = static_cast<std::uint64_t>(detail::integer(row.getColumn(2)));
    out.output_tokens = static_cast<std::uint64_t>(detail::integer(row.getColumn(3)));
    out.cache_creation_tokens = static_cast<std::uint64_t>(detail::integer(row.getColumn(4)));
    out.cache_read_tokens = static_cast<std::uint64_t>(detail::integer(row.getColumn(5)));
    out.cost_usd = detail::real(row.getColumn(6));
    out.total_tokens = out.input_tokens + out.output_tokens + out.cache_creation_tokens + out.cache_read_tokens;
    return out;
}

}  // namespace

void to_json(util::Json& json, const TokenUsageStatRow& r) {
    json = util::Json::object();
    json["sessionType"] = r.session_type;
    json["turns"] = r.turns;
    json["inputTokens"] = r.input_tokens;
    json["outputTokens"] = r.output_tokens;
    json["cacheCreationTokens"] = r.cache_creation_tokens;
    json["cacheReadTokens"] = r.cache_read_tokens;
    json["totalTokens"] = r.total_tokens;
    json["costUsd"] = r.cost_usd;
}

void to_json(util::Json& json, const TokenUsageStats& s) {
    json = util::Json::object();
    json["byType"] = s.by_type;
    json["totalTurns"] = s.total_turns;
    json["totalInputTokens"] = s.total_input_tokens;
    json["totalOutputTokens"] = s.total_output_tokens;
    json["totalCacheCreationTokens"] = s.total_cache_creation_tokens;
    json["totalCacheReadTokens"] = s.total_cache_read_tokens;
    json["totalTokens"] = s.total_tokens;
    json["totalCostUsd"] = s.total_cost_usd;
}

DbResult<void> TaskDatabase::record_token_usage(const RecordTokenUsageInput& input) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO token_usage_log (session_type, session_id, model, input_tokens, "
                                 "output_tokens, cache_creation_tokens, cache_read_tokens, cost_usd, created_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        insert.bind(1, input.session_type);
        detail::bind_opt(insert, 2, input.session_id);
        insert.bind(3, input.model);
        detail::bind_int(insert, 4, input.input_tokens);
        detail::bind_int(insert, 5, input.output_tokens);
        detail::bind_int(insert, 6, input.cache_creation_tokens);
        detail::bind_int(insert, 7, input.cache_read_tokens);
        insert.bind(8, input.cost_usd);
        detail::bind_int(insert, 9, util::now_ms());
        insert.exec();
        return {};
    });
}

DbResult<TokenUsageStats> TaskDatabase::get_token_usage_stats(const std::optional<std::string>& session_type) {
    return guarded([&]() -> DbResult<TokenUsageStats> {
        constexpr const char* select =
            "SELECT session_type, COUNT(*) AS turns, COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
            "COALESCE(SUM(cache_creation_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), "
            "COALESCE(SUM(cost_usd), 0) FROM token_usage_log";
        SQLite::Statement query(impl_->db, session_type ? fmt::format("{} WHERE session_type = ?1 GROUP BY session_type", select)
                                                        : fmt::format("{} GROUP BY session_type", select));
        if (session_type)
            query.bind(1, *session_type);
        TokenUsageStats stats;
        while (query.executeStep())
            stats.by_type.push_back(map_stat_row(query));
        std::stable_sort(stats.by_type.begin(), stats.by_type.end(),
                         [](const auto& a, const auto& b) { return a.total_tokens > b.total_tokens; });
        for (const auto& row : stats.by_type) {
            stats.total_turns += row.turns;
            stats.total_input_tokens += row.input_tokens;
            stats.total_output_tokens += row.output_tokens;
            stats.total_cache_creation_tokens += row.cache_creation_tokens;
            stats.total_cache_read_tokens += row.cache_read_tokens;
            stats.total_tokens += row.total_tokens;
            stats.total_cost_usd += row.cost_usd;
        }
        return stats;
    });
}

DbResult<TokenUsageTotals> TaskDatabase::get_token_usage_totals_for_session(std::string_view session_id) {
    return guarded([&]() -> DbResult<TokenUsageTotals> {
        SQLite::Statement query(impl_->db,
                                "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
                                "COALESCE(SUM(cache_creation_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), COUNT(*) "
                                "FROM token_usage_log WHERE session_id = ?1");
        detail::bind_text(query, 1, session_id);
        query.executeStep();
        TokenUsageTotals totals;
        totals.input_tokens = static_cast<std::uint64_t>(detail::integer(query.getColumn(0)));
        totals.output_tokens = static_cast<std::uint64_t>(detail::integer(query.getColumn(1)));
        totals.cache_creation_tokens = static_cast<std::uint64_t>(detail::integer(query.getColumn(2)));
        totals.cache_read_tokens = static_cast<std::uint64_t>(detail::integer(query.getColumn(3)));
        totals.turns = static_cast<std::uint64_t>(detail::integer(query.getColumn(4)));
        return totals;
    });
}

DbResult<std::int64_t> TaskDatabase::reset_token_usage(const std::optional<std::string>& session_type) {
    return guarded([&]() -> DbResult<std::int64_t> {
        SQLite::Statement remove(impl_->db, session_type ? "DELETE FROM token_usage_log WHERE session_type = ?1"
                                                         : "DELETE FROM token_usage_log");
        if (session_type)
            remove.bind(1, *session_type);
        return remove.exec();
    });
}

}  // namespace rudevezivi::task_database
