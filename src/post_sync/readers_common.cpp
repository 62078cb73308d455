#include "post_sync/post_sync.hpp"

#include "services/session_constraints.hpp"
#include "task_database/time_text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

namespace rudevezivi::post_sync {

using services::session_constraints::process_msg;

std::int64_t batch_size(task_database::PostSyncPlatform platform) {
    switch (platform) {
    case task_database::PostSyncPlatform::Twitter: return 20;
    case task_database::PostSyncPlatform::Ig: return 12;
    default: return 10;
    }
}

namespace detail {

std::optional<std::string> unix_to_rfc3339(std::int64_t seconds, bool positive_only) {
    if (positive_only && seconds <= 0)
        return std::nullopt;
    // The calendar range of the time type (years 1678..2262 at nanosecond precision).
    constexpr std::int64_t lowest = -9'000'000'000LL, highest = 9'000'000'000LL;
    if (seconds < lowest || seconds > highest)
        return std::nullopt;
    return task_database::format_rfc3339(util::Clock::time_point(std::chrono::seconds(seconds)));
}

std::int64_t count_of(const util::Json& object, const char* key) {
    if (!object.is_object())
        return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return 0;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    return it->get<std::int64_t>();
}

std::optional<std::string> urls_json(const std::vector<std::string>& urls, bool keep_empty) {
    if (urls.empty() && !keep_empty)
        return std::nullopt;
    util::Json array = util::Json::array();
    for (const auto& url : urls)
        array.push_back(url);
    return array.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

std::string now_text() { return task_database::now_rfc3339(); }

std::string per_run_limit(std::int64_t max) {
    return process_msg(fmt::format("已达到单次上限 {}", max), fmt::format("Reached the per-run limit {}", max));
}

std::string request_failed(const std::string& error) {
    return process_msg(fmt::format("请求失败: {}", error), fmt::format("Request failed: {}", error));
}

std::string no_more_posts() { return process_msg("没有更多帖子", "No more posts"); }

std::string missing_instance() {
    return process_msg("缺少 VorizEvovid instance_id，无法定位浏览器实例",
                       "Missing VorizEvovid instance_id; unable to locate the browser instance");
}

bool blank(std::string_view text) {
    for (unsigned char c : text)
        if (!std::isspace(c))
            return false;
    return true;
}

std::string opt(const std::optional<std::string>& value) { return value ? *value : std::string("(none)"); }

}  // namespace detail
}  // namespace rudevezivi::post_sync
