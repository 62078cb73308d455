#include "task_database/cron_expression.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace rudevezivi::task_database {
namespace {

enum class Names { None, Months, Weekdays };

struct Field {
    const char* label;
    int min;
    int max;
    Names names;
    bool allows_any;  // "?" is accepted
};

constexpr std::array<Field, 7> fields = {{
    {"Seconds", 0, 59, Names::None, false},
    {"Minutes", 0, 59, Names::None, false},
    {"Hours", 0, 23, Names::None, false},
    {"Days of Month", 1, 31, Names::None, true},
    {"Months", 1, 12, Names::Months, false},
    {"Days of Week", 1, 7, Names::Weekdays, true},
    {"Years", 1970, 2100, Names::None, false},
}};

constexpr const char* invalid_expression = "Invalid cron expression.";

std::optional<int> month_number(std::string_view lower) {
    static constexpr std::array<std::pair<const char*, const char*>, 12> months = {{
        {"jan", "january"}, {"feb", "february"}, {"mar", "march"},     {"apr", "april"},
        {"may", "may"},     {"jun", "june"},     {"jul", "july"},      {"aug", "august"},
        {"sep", "september"}, {"oct", "october"}, {"nov", "november"}, {"dec", "december"},
    }};
    for (std::size_t i = 0; i < months.size(); ++i)
        if (lower == months[i].first || lower == months[i].second)
            return static_cast<int>(i) + 1;
    return std::nullopt;
}

std::optional<int> weekday_number(std::string_view lower) {
    static constexpr std::array<std::array<const char*, 3>, 7> days = {{
        {"sun", "sunday", nullptr},
        {"mon", "monday", nullptr},
        {"tue", "tues", "tuesday"},
        {"wed", "wednesday", nullptr},
        {"thu", "thurs", "thursday"},
        {"fri", "friday", nullptr},
        {"sat", "saturday", nullptr},
    }};
    for (std::size_t i = 0; i < days.size(); ++i)
        for (const char* name : days[i])
            if (name != nullptr && lower == name)
                return static_cast<int>(i) + 1;
    return std::nullopt;
}

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool all_letters(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// One value of a field: a number in range or, where the field allows, a name.
util::Result<int> parse_value(std::string_view text, const Field& field) {
    if (all_digits(text)) {
        long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size())
            value = 1'000'000'000;  // too large to fit: reported as out of range
        if (value < field.min)
            return util::fail(fmt::format("{} must be greater than or equal to {}. ('{}' specified.)", field.label,
                                          field.min, text));
        if (value > field.max)
            return util::fail(
                fmt::format("{} must be less than {}. ('{}' specified.)", field.label, field.max + 1, text));
        return static_cast<int>(value);
    }
    if (!all_letters(text))
        return util::fail(std::string(invalid_expression));
    const auto lower = util::to_lower_ascii(text);
    switch (field.names) {
    case Names::None:
        return util::fail(
            fmt::format("The '{}' field does not support using names. '{}' specified.", field.label, text));
    case Names::Months:
        if (auto month = month_number(lower))
            return *month;
        return util::fail(fmt::format("'{}' is not a valid month name.", text));
    case Names::Weekdays:
        if (auto day = weekday_number(lower))
            return *day;
        return util::fail(fmt::format("'{}' is not a valid day of the week.", text));
    }
    return util::fail(std::string(invalid_expression));
}

// Sets the bits of one comma-separated field; bit i stands for value i.
template <std::size_t N>
util::Result<void> parse_field(std::string_view text, const Field& field, std::bitset<N>& bits, int offset) {
    for (const auto& item : util::split(text, ",")) {
        std::string_view base = item;
        int step = 1;
        bool stepped = false;
        if (auto slash = base.find('/'); slash != std::string_view::npos) {
            auto step_text = base.substr(slash + 1);
            base = base.substr(0, slash);
            if (!all_digits(step_text) || step_text.size() > 9)
                return util::fail(std::string(invalid_expression));
            std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
            if (step <= 0)
                return util::fail(std::string(invalid_expression));
            if (step > field.max)
                return util::fail(fmt::format("{} must be between 1 and {}. ('{}' specified.)", field.label, field.max,
                                              step_text));
            // A step follows a number, a range or "*", never a single name.
            if (all_letters(base))
                return util::fail(std::string(invalid_expression));
            stepped = true;
        }
        int first = field.min;
        int last = field.max;
        if (base == "*" || (base == "?" && field.allows_any)) {
        } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
            first = RDZ_TRY(parse_value(base.substr(0, dash), field));
            last = RDZ_TRY(parse_value(base.substr(dash + 1), field));
            if (first > last)
                return util::fail(std::string(invalid_expression));
        } else {
            first = RDZ_TRY(parse_value(base, field));
            if (!stepped)
                last = first;
        }
        for (int value = first; value <= last; value += step)
            bits.set(static_cast<std::size_t>(value - offset));
    }
    return {};
}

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

// The fields between runs of white space.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t here = pos;
        if (is_unicode_space(decode(text, pos))) {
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

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

int days_in_month(int year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return lengths[month - 1];
}

// 1 = Sunday .. 7 = Saturday.
int weekday(int year, int month, int day) {
    const long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

// A wall-clock time of the local zone, as seconds counted as if the zone were UTC.
using WallSeconds = long long;

WallSeconds wall_seconds(int year, int month, int day, int hour, int minute, int second) {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL + hour * 3600LL +
           minute * 60LL + second;
}

// The offset from UTC of the local zone at `instant`, in seconds.
std::optional<long> local_offset(std::time_t instant) {
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr)
        return std::nullopt;
    return local.tm_gmtoff;
}

// The UTC instants whose local wall-clock time is the one given: none in a gap a daylight-saving
// change skips, two in an hour it repeats (earliest first), else one.
std::vector<std::time_t> instants_of(int year, int month, int day, int hour, int minute, int second) {
    std::vector<std::time_t> out;
    const WallSeconds wall = wall_seconds(year, month, day, hour, minute, second);
    for (int dst : {1, 0}) {
        std::tm probe{};
        probe.tm_year = year - 1900;
        probe.tm_mon = month - 1;
        probe.tm_mday = day;
        probe.tm_hour = hour;
        probe.tm_min = minute;
        probe.tm_sec = second;
        probe.tm_isdst = dst;
        const std::time_t instant = std::mktime(&probe);
        // mktime may normalise into another wall time; only an exact round trip counts.
        std::tm back{};
        if (localtime_r(&instant, &back) == nullptr)
            continue;
        if (wall_seconds(back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec) !=
            wall)
            continue;
        if (std::find(out.begin(), out.end(), instant) == out.end())
            out.push_back(instant);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::size_t CronExpression::count_fields(std::string_view text) {
    return split_fields(text).size();
}

util::Result<CronExpression> CronExpression::parse(std::string_view text) {
    const auto trimmed = util::trim(text);
    std::string expanded;
    if (!trimmed.empty() && trimmed.front() == '@') {
        if (trimmed == "@yearly")
            expanded = "0 0 0 1 1 * *";
        else if (trimmed == "@monthly")
            expanded = "0 0 0 1 * * *";
        else if (trimmed == "@weekly")
            expanded = "0 0 0 * * 1 *";
        else if (trimmed == "@daily")
            expanded = "0 0 0 * * * *";
        else if (trimmed == "@hourly")
            expanded = "0 0 * * * * *";
        else
            return util::fail(std::string(invalid_expression));
    }
    const auto parts = split_fields(expanded.empty() ? trimmed : std::string_view(expanded));
    if (parts.size() != 6 && parts.size() != 7)
        return util::fail(std::string(invalid_expression));
    CronExpression cron;
    RDZ_TRY_VOID(parse_field(parts[0], fields[0], cron.seconds_, 0));
    RDZ_TRY_VOID(parse_field(parts[1], fields[1], cron.minutes_, 0));
    RDZ_TRY_VOID(parse_field(parts[2], fields[2], cron.hours_, 0));
    RDZ_TRY_VOID(parse_field(parts[3], fields[3], cron.days_of_month_, 0));
    RDZ_TRY_VOID(parse_field(parts[4], fields[4], cron.months_, 0));
    RDZ_TRY_VOID(parse_field(parts[5], fields[5], cron.days_of_week_, 0));
    if (parts.size() == 7)
        RDZ_TRY_VOID(parse_field(parts[6], fields[6], cron.years_, 1970));
    else
        cron.years_.set();
    return cron;
}

bool CronExpression::next_wall_match(int& year, int& month, int& day, int& hour, int& minute, int& second) const {
    // Each pass moves at least one second forward; a field that does not match jumps to the
    // start of the next unit of that field, resetting the finer ones.
    while (year <= 2100) {
        if (second > 59) {
            second = 0;
            ++minute;
        }
        if (minute > 59) {
            minute = 0;
            ++hour;
        }
        if (hour > 23) {
            hour = 0;
            ++day;
        }
        if (month > 12) {
            month = 1;
            ++year;
            continue;
        }
        if (day > days_in_month(year, month)) {
            day = 1;
            ++month;
            continue;
        }
        if (!years_.test(static_cast<std::size_t>(year - 1970))) {
            ++year, month = 1, day = 1, hour = minute = second = 0;
            continue;
        }
        if (!months_.test(static_cast<std::size_t>(month))) {
            ++month, day = 1, hour = minute = second = 0;
            continue;
        }
        if (!days_of_month_.test(static_cast<std::size_t>(day)) ||
            !days_of_week_.test(static_cast<std::size_t>(weekday(year, month, day)))) {
            ++day, hour = minute = second = 0;
            continue;
        }
        if (!hours_.test(static_cast<std::size_t>(hour))) {
            ++hour, minute = second = 0;
            continue;
        }
        if (!minutes_.test(static_cast<std::size_t>(minute))) {
            ++minute, second = 0;
            continue;
        }
        if (!seconds_.test(static_cast<std::size_t>(second))) {
            ++second;
            continue;
        }
        return true;
    }
    return false;
}

std::optional<CronExpression::TimePoint> CronExpression::next_after(TimePoint now) const {
    using Clock = std::chrono::system_clock;
    // Daylight-saving changes move wall time by at most this much.
    constexpr long max_shift = 3 * 3600;
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t start = Clock::to_time_t(TimePoint(now_seconds)) + 1;
    const auto offset_now = local_offset(start);
    const auto offset_later = local_offset(start + max_shift);
    if (!offset_now || !offset_later)
        return std::nullopt;
    // Wall times are searched in their own order, which is not the order of instants when an
    // hour repeats: start from the earliest wall time an instant after `start` can show, and
    // keep the earliest instant until no later wall time can map before it.
    const WallSeconds from = static_cast<WallSeconds>(start) + std::min(*offset_now, *offset_later);
    const std::time_t from_time = static_cast<std::time_t>(from);
    std::tm first{};
    if (gmtime_r(&from_time, &first) == nullptr)
        return std::nullopt;
    int year = first.tm_year + 1900;
    int month = first.tm_mon + 1;
    int day = first.tm_mday;
    int hour = first.tm_hour;
    int minute = first.tm_min;
    int second = first.tm_sec;
    if (year < 1970)
        year = 1970, month = 1, day = 1, hour = minute = second = 0;
    std::optional<std::time_t> best;
    WallSeconds stop_at = 0;
    while (next_wall_match(year, month, day, hour, minute, second)) {
        const WallSeconds wall = wall_seconds(year, month, day, hour, minute, second);
        if (best && wall >= stop_at)
            break;
        for (const std::time_t instant : instants_of(year, month, day, hour, minute, second)) {
            if (instant < start || (best && instant >= *best))
                continue;
            best = instant;
            const long offset = std::max({*offset_now, *offset_later, local_offset(instant).value_or(*offset_now)});
            stop_at = static_cast<WallSeconds>(instant) + offset + 1;
        }
        ++second;
    }
    if (!best)
        return std::nullopt;
    return Clock::from_time_t(*best);
}

}  // namespace rudevezivi::task_database
