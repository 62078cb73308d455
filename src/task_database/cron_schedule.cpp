#include "task_database/cron_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace rudevezivi::task_database {
namespace {

// Decodes one UTF-8 code point at `pos`; invalid bytes count as themselves.
char32_t decode(std::string_view text, std::size_t& pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 1;
    if (pos + length > text.size())
        length = 1;
    char32_t cp = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
    pos += length;
    return cp;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t here = pos;
        char32_t cp = decode(text, pos);
        if (is_unicode_space(cp)) {
            if (start != std::string_view::npos)
                fields.push_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos)
        fields.push_back(text.substr(start));
    return fields;
}

struct FieldRule {
    const char* name;
    int min;
    int max;
    const char* const* names;  // names[i] stands for min + i; nullptr when the field has none
};

constexpr const char* month_names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* month_full_names[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};
constexpr const char* day_names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr const char* day_full_names[] = {"sunday",   "monday", "tuesday", "wednesday",
                                          "thursday", "friday", "saturday"};

std::optional<int> parse_value(std::string_view text, const FieldRule& rule) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size())
        return value;
    if (rule.names == nullptr)
        return std::nullopt;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool months = rule.names == month_names;
    const auto* full = months ? month_full_names : day_full_names;
    const int count = months ? 12 : 7;
    for (int i = 0; i < count; ++i)
        if (lower == rule.names[i] || lower == full[i])
            return rule.min + i;
    return std::nullopt;
}

template <std::size_t N>
util::Result<void> parse_field(std::string_view text, const FieldRule& rule, std::bitset<N>& bits, int offset) {
    auto error = [&](std::string_view why) {
        return util::fail(fmt::format("Invalid {} field \"{}\": {}", rule.name, text, why));
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (item.empty())
            return error("empty list entry");
        int step = 1;
        bool stepped = false;
        if (auto slash = item.find('/'); slash != std::string_view::npos) {
            auto step_text = item.substr(slash + 1);
            auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
            if (ec != std::errc() || end != step_text.data() + step_text.size() || step <= 0)
                return error("bad step");
            item = item.substr(0, slash);
            stepped = true;
        }
        int low = rule.min;
        int high = rule.max;
        if (item != "*" && item != "?") {
            auto dash = item.find('-');
            auto first = parse_value(item.substr(0, dash), rule);
            if (!first)
                return error("bad value");
            low = *first;
            if (dash != std::string_view::npos) {
                auto second = parse_value(item.substr(dash + 1), rule);
                if (!second)
                    return error("bad value");
                high = *second;
            } else if (!stepped) {
                high = low;
            }
        }
        if (low < rule.min || high > rule.max || low > high)
            return error(fmt::format("values must lie within {}-{}", rule.min, rule.max));
        for (int value = low; value <= high; value += step)
            bits.set(static_cast<std::size_t>(value - offset));
    }
    return {};
}

template <std::size_t N>
std::optional<int> next_set(const std::bitset<N>& bits, int from) {
    for (int i = std::max(from, 0); i < static_cast<int>(N); ++i)
        if (bits.test(static_cast<std::size_t>(i)))
            return i;
    return std::nullopt;
}

std::time_t local_time(std::tm tm) {
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

std::size_t CronSchedule::count_fields(std::string_view expression) {
    return split_fields(expression).size();
}

util::Result<CronSchedule> CronSchedule::parse(std::string_view expression) {
    auto fields = split_fields(expression);
    if (fields.size() != 6 && fields.size() != 7)
        return util::fail(fmt::format("Invalid cron expression \"{}\": expected 6 or 7 fields, found {}", expression,
                                      fields.size()));
    CronSchedule schedule;
    auto wrap = [&](util::Result<void> result) -> util::Result<void> {
        if (!result)
            return util::fail(fmt::format("Invalid cron expression \"{}\": {}", expression, result.error()));
        return {};
    };
    RDZ_TRY_VOID(wrap(parse_field(fields[0], {"seconds", 0, 59, nullptr}, schedule.seconds_, 0)));
    RDZ_TRY_VOID(wrap(parse_field(fields[1], {"minutes", 0, 59, nullptr}, schedule.minutes_, 0)));
    RDZ_TRY_VOID(wrap(parse_field(fields[2], {"hours", 0, 23, nullptr}, schedule.hours_, 0)));
    RDZ_TRY_VOID(wrap(parse_field(fields[3], {"day of month", 1, 31, nullptr}, schedule.days_of_month_, 0)));
    RDZ_TRY_VOID(wrap(parse_field(fields[4], {"month", 1, 12, month_names}, schedule.months_, 0)));
    RDZ_TRY_VOID(wrap(parse_field(fields[5], {"day of week", 1, 7, day_names}, schedule.days_of_week_, 0)));
    if (fields.size() == 7)
        RDZ_TRY_VOID(wrap(parse_field(fields[6], {"year", 1970, 2100, nullptr}, schedule.years_, 1970)));
    else
        schedule.years_.set();
    return schedule;
}

std::optional<std::chrono::system_clock::time_point> CronSchedule::next_after(
    std::chrono::system_clock::time_point after) const {
    using namespace std::chrono;
    const std::time_t after_seconds = static_cast<std::time_t>(floor<seconds>(after.time_since_epoch()).count());
    std::time_t t = after_seconds + 1;
    // Moves forward only: a jump that mktime resolves backwards (a repeated hour) still advances.
    auto move_to = [&](std::time_t candidate) { t = std::max(candidate, t + 1); };
    for (int guard = 0; guard < 2'000'000; ++guard) {
        std::tm tm{};
        localtime_r(&t, &tm);
        const int year = tm.tm_year + 1900;
        if (year > 2100)
            return std::nullopt;
        if (year < 1970 || !years_.test(static_cast<std::size_t>(year - 1970))) {
            std::tm next{};
            next.tm_year = std::max(year + 1, 1970) - 1900;
            next.tm_mday = 1;
            move_to(local_time(next));
            continue;
        }
        if (!months_.test(static_cast<std::size_t>(tm.tm_mon + 1))) {
            std::tm next{};
            next.tm_year = tm.tm_year;
            next.tm_mon = tm.tm_mon + 1;
            next.tm_mday = 1;
            move_to(local_time(next));
            continue;
        }
        if (!days_of_month_.test(static_cast<std::size_t>(tm.tm_mday)) ||
            !days_of_week_.test(static_cast<std::size_t>(tm.tm_wday + 1))) {
            std::tm next{};
            next.tm_year = tm.tm_year;
            next.tm_mon = tm.tm_mon;
            next.tm_mday = tm.tm_mday + 1;
            move_to(local_time(next));
            continue;
        }
        if (!hours_.test(static_cast<std::size_t>(tm.tm_hour))) {
            std::tm next = tm;
            next.tm_min = 0;
            next.tm_sec = 0;
            if (auto hour = next_set(hours_, tm.tm_hour + 1)) {
                next.tm_hour = *hour;
            } else {
                next.tm_hour = 0;
                next.tm_mday += 1;
            }
            move_to(local_time(next));
            continue;
        }
        if (!minutes_.test(static_cast<std::size_t>(tm.tm_min))) {
            auto minute = next_set(minutes_, tm.tm_min + 1);
            move_to(minute ? t + (*minute - tm.tm_min) * 60 - tm.tm_sec : t + (60 - tm.tm_min) * 60 - tm.tm_sec);
            continue;
        }
        if (!seconds_.test(static_cast<std::size_t>(tm.tm_sec))) {
            auto second = next_set(seconds_, tm.tm_sec + 1);
            move_to(second ? t + (*second - tm.tm_sec) : t + (60 - tm.tm_sec));
            continue;
        }
        return system_clock::time_point(seconds(t));
    }
    return std::nullopt;
}

}  // namespace rudevezivi::task_database
