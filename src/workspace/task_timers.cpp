#include "workspace/task_timers.hpp"

#include "services/logging.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <filesystem>

namespace rudevezivi::workspace {
namespace {

std::filesystem::path monetize_doc_dir(const std::string& workspace, const std::string& task_id) {
    return std::filesystem::path(workspace) / ".rudevezivi" / "monetize" / task_id;
}

}  // namespace

std::uint64_t monetize_interval_seconds(const util::Json& publish_config) {
    constexpr std::uint64_t fallback = 43200;
    if (!publish_config.is_object())
        return fallback;
    auto it = publish_config.find("intervalSeconds");
    if (it == publish_config.end())
        return fallback;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fallback;
}

TimePoint restored_next_execution(std::optional<TimePoint> pending, std::optional<TimePoint> last,
                                  std::uint64_t interval_seconds, TimePoint now) {
    if (pending)
        return *pending > now ? *pending : now;
    if (last) {
        // Saturate instead of overflowing the clock for absurd intervals.
        const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - *last).count();
        if (interval_seconds >= static_cast<std::uint64_t>(std::max<std::int64_t>(max_seconds, 0)))
            return TimePoint::max();
        const auto candidate = *last + std::chrono::seconds(static_cast<std::int64_t>(interval_seconds));
        return candidate > now ? candidate : now;
    }
    return now;
}

std::optional<TimePoint> read_monetize_last_run(const std::string& workspace, const std::string& task_id) {
    auto text = util::read_file(monetize_doc_dir(workspace, task_id) / "progress.md");
    if (!text || !util::is_valid_utf8(*text))
        return std::nullopt;
    for (auto line : util::split(*text, "\n")) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string_view rest = util::trim_start(line);
        if (rest.size() < 11 || !rest.starts_with("- last_run:"))
            continue;
        auto value = util::trim(rest.substr(rest.find(':') + 1));
        if (auto parsed = util::parse_rfc3339(value))
            return *parsed;
    }
    return std::nullopt;
}

std::optional<TimePoint> read_pending_next_run(const std::string& workspace, const std::string& task_id) {
    const auto file = monetize_doc_dir(workspace, task_id) / "schedule.json";
    auto text = util::read_file(file);
    if (!text)
        return std::nullopt;
    auto json = util::parse_json(*text);
    if (!json) {
        services::logging::warn("rudevezivi::workspace_context", "[MonetizeSchedule] unreadable {}, ignoring: {}",
                                file.string(), json.error());
        return std::nullopt;
    }
    auto it = json->find("nextRunAt");
    if (!json->is_object() || it == json->end() || !it->is_number_integer())
        return std::nullopt;
    const auto ms = it->get<std::int64_t>();
    // Beyond about the year 2255 a nanosecond time point would overflow.
    if (ms <= 0 || ms > 9'000'000'000'000)
        return std::nullopt;
    return util::from_ms(ms);
}

}  // namespace rudevezivi::workspace
