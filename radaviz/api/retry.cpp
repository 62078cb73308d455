#include "radaviz/api/retry.hpp"

#include "radaviz/api/provider_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <vector>
#include <string>

namespace radaviz::api {

namespace {

using std::chrono::nanoseconds;
constexpr double hard_cap_seconds = 60.0;
// Delays past this are capped anyway; it keeps huge header values inside the duration's range.
constexpr double longest_seconds = 1e9;

double cap_seconds(const RetryConfig& config) {
    const double max = std::chrono::duration<double>(config.max_delay).count();
    return max <= hard_cap_seconds ? max : hard_cap_seconds;
}

nanoseconds from_seconds(double seconds) {
    seconds = std::clamp(seconds, 0.0, longest_seconds);
    return nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

constexpr std::array<std::string_view, 17> fatal_phrases = {
    "insufficient_quota", "quota exceeded", "quota_exceeded", "out of budget", "billing_not_active",
    "billing hard limit", "credit balance", "usage limit", "usagelimiterror",
    "subscription_sharing_usage_limit_exceeded", "invalid api key", "invalid_api_key", "invalid x-api-key",
    "authentication_error", "permission_error", "builder error", "relative url without a base"};

constexpr std::array<std::string_view, 39> transient_phrases = {
    "overloaded", "server_busy", "servers are currently busy", "high demand", "at capacity", "rate limit",
    "rate_limit", "too many requests", "service unavailable", "service_unavailable", "temporarily unavailable",
    "bad gateway", "gateway timeout", "internal server error", "server error", "provider returned error",
    "upstream", "network error", "connection", "error sending request", "http request failed", "broken pipe",
    "reset by peer", "unexpected eof", "socket hang up", "dns error", "eai_again", "timed out", "timeout",
    "stream read error", "stream stalled", "stream ended", "stream_incomplete", "ended without", "you can retry",
    "try your request again", "please retry", "resourceexhausted", "resource_exhausted"};

bool contains_any(const std::string& lowered, std::span<const std::string_view> phrases) {
    return std::ranges::any_of(phrases, [&](std::string_view p) { return lowered.find(p) != std::string::npos; });
}

std::string_view trim_ws(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && ws(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && ws(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<double> parse_float(std::string_view text) {
    text = trim_ws(text);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<int> parse_int(std::string_view text) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// An RFC 2822 date-time with zone, e.g. "Wed, 21 Oct 2015 07:28:00 GMT" or "... +0200"; seconds since 1970.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    if (!words.empty() && words[0].ends_with(',')) {
        static constexpr std::string_view days[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
        const auto name = lower(words[0].substr(0, words[0].size() - 1));
        if (std::ranges::find(days, name) == std::end(days))
            return std::nullopt;
        words.erase(words.begin());
    }
    if (words.size() != 5)
        return std::nullopt;
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    const auto day = parse_int(words[0]);
    const auto month_at = std::ranges::find(months, lower(words[1]));
    auto year = parse_int(words[2]);
    if (!day || month_at == std::end(months) || !year || *day < 1 || *day > 31)
        return std::nullopt;
    if (words[2].size() == 2)
        *year += *year < 50 ? 2000 : 1900;
    else if (words[2].size() == 3)
        *year += 1900;
    const auto month = static_cast<unsigned>(month_at - std::begin(months) + 1);
    // hh:mm[:ss]
    std::string_view clock = words[3];
    std::array<int, 3> hms{0, 0, 0};
    for (std::size_t part = 0; part < 3 && !clock.empty(); ++part) {
        const auto colon = clock.find(':');
        auto value = parse_int(clock.substr(0, colon));
        if (!value || clock.substr(0, colon).size() != 2)
            return std::nullopt;
        hms[part] = *value;
        clock = colon == std::string_view::npos ? std::string_view{} : clock.substr(colon + 1);
        if (part == 0 && colon == std::string_view::npos)
            return std::nullopt;
    }
    if (!clock.empty() || hms[0] > 23 || hms[1] > 59 || hms[2] > 60)
        return std::nullopt;
    // Zone.
    int offset_minutes = 0;
    const std::string zone = lower(words[4]);
    if (zone == "gmt" || zone == "ut" || zone == "utc" || zone == "z") {
        offset_minutes = 0;
    } else if (zone == "edt") {
        offset_minutes = -4 * 60;
    } else if (zone == "est" || zone == "cdt") {
        offset_minutes = -5 * 60;
    } else if (zone == "cst" || zone == "mdt") {
        offset_minutes = -6 * 60;
    } else if (zone == "mst" || zone == "pdt") {
        offset_minutes = -7 * 60;
    } else if (zone == "pst") {
        offset_minutes = -8 * 60;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        const auto hh = parse_int(std::string_view(zone).substr(1, 2));
        const auto mm = parse_int(std::string_view(zone).substr(3, 2));
        if (!hh || !mm || *mm > 59)
            return std::nullopt;
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (*hh * 60 + *mm);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
    return days * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2] - offset_minutes * 60;
}

bool visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 0x20 && u < 0x7F);
    });
}

}  // namespace

std::chrono::nanoseconds RetryConfig::backoff(std::uint32_t n) const {
    return backoff(n, std::chrono::system_clock::now());
}

std::chrono::nanoseconds RetryConfig::backoff(std::uint32_t n, std::chrono::system_clock::time_point now) const {
    const std::uint32_t exponent = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 32);
    const auto since_epoch = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    const double jitter = since_epoch < 0 ? 0.0 : static_cast<double>((since_epoch % 1'000'000'000) % 1000);
    const double initial = std::chrono::duration<double>(initial_delay).count();
    const double raw = initial * std::pow(multiplier, static_cast<double>(exponent)) * (1.0 - 0.25 * jitter / 1000.0);
    return from_seconds(std::max(0.0, std::min(raw, cap_seconds(*this))));
}

std::chrono::nanoseconds RetryConfig::delay_for(std::uint32_t n, std::optional<nanoseconds> server_delay) const {
    return delay_for(n, server_delay, std::chrono::system_clock::now());
}

std::chrono::nanoseconds RetryConfig::delay_for(std::uint32_t n, std::optional<nanoseconds> server_delay,
                                                std::chrono::system_clock::time_point now) const {
    if (!server_delay)
        return backoff(n, now);
    const nanoseconds cap = from_seconds(cap_seconds(*this));
    return std::max(nanoseconds(0), std::min(*server_delay, cap));
}

namespace retry {

bool is_retryable_status(std::uint16_t status) {
    switch (status) {
    case 408: case 409: case 425: case 429: case 500: case 502: case 503: case 504:
    case 520: case 521: case 522: case 523: case 524: case 529:
        return true;
    default:
        return false;
    }
}

std::optional<nanoseconds> retry_after(const rudevezivi::net::HttpHeaders& headers) {
    return retry_after(headers, std::chrono::system_clock::now());
}

std::optional<nanoseconds> retry_after(const rudevezivi::net::HttpHeaders& headers,
                                       std::chrono::system_clock::time_point now) {
    auto pick = [&](std::string_view name) -> std::optional<std::string_view> {
        auto value = headers.get(name);
        if (!value || !visible_ascii(*value))
            return std::nullopt;
        return value;
    };
    return parse_retry_after(pick("retry-after-ms"), pick("retry-after"), now);
}

std::optional<nanoseconds> parse_retry_after(std::optional<std::string_view> ms, std::optional<std::string_view> seconds,
                                             std::chrono::system_clock::time_point now) {
    if (ms) {
        if (auto value = parse_float(*ms); value && std::isfinite(*value) && *value >= 0)
            return from_seconds(*value / 1000.0);
    }
    if (!seconds)
        return std::nullopt;
    if (auto value = parse_float(*seconds)) {
        if (std::isfinite(*value) && *value >= 0)
            return from_seconds(*value);
        return std::nullopt;
    }
    const auto when = parse_rfc2822(trim_ws(*seconds));
    if (!when || *when < 0)
        return std::nullopt;
    const auto now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
    if (*when > std::numeric_limits<std::int64_t>::max() / 1'000'000'000)
        return std::nullopt;
    const nanoseconds target(*when * 1'000'000'000);
    if (target <= now_ns)
        return nanoseconds(0);
    return target - now_ns;
}

bool is_fatal_message(std::string_view text) { return contains_any(lower(text), fatal_phrases); }

RetryClass classify_message(std::string_view text) {
    const std::string lowered = lower(text);
    if (contains_any(lowered, fatal_phrases))
        return RetryClass::fatal();
    if (contains_any(lowered, transient_phrases))
        return RetryClass::retry();
    return RetryClass::fatal();
}

RetryClass classify_rurevo_error(const core::RurevoError& error) {
    using E = core::RurevoError;
    if (const auto* api = error.as<E::Api>())
        return classify_message(api->message);
    if (const auto* other = error.as<E::Other>())
        return classify_message(other->message);
    if (const auto* status = error.as<E::ApiStatus>()) {
        if (!is_retryable_status(status->status) || is_fatal_message(status->message))
            return RetryClass::fatal();
        return status->retry_after ? RetryClass::retry_after(*status->retry_after) : RetryClass::retry();
    }
    if (const auto* io = error.as<E::Io>())
        return classify_message(io->error.message());
    if (const auto* http = error.as<E::Http>())
        return classify_message(http->error.message);
    if (error.is<E::RateLimitExceeded>())
        return RetryClass::retry();
    return RetryClass::fatal();
}

RetryClass classify_stream_error(std::string_view error_type, std::string_view message) {
    static constexpr std::string_view soft[] = {"api_error",       "stream_error",     "timeout_error",
                                                "overloaded_error", "rate_limit_error", "stream_incomplete"};
    static constexpr std::string_view hard[] = {"billing_error",      "not_found_error",      "permission_error",
                                                "request_too_large",  "authentication_error", "invalid_request_error"};
    if (std::ranges::find(soft, error_type) != std::end(soft))
        return is_fatal_message(message) ? RetryClass::fatal() : RetryClass::retry();
    if (std::ranges::find(hard, error_type) != std::end(hard))
        return RetryClass::fatal();
    return classify_message(fmt::format("{}: {}", error_type, message));
}

RetryClass classify_provider_error(const ProviderError& error) {
    using P = ProviderError;
    if (const auto* limited = error.as<P::RateLimited>())
        return limited->retry_after ? RetryClass::retry_after(*limited->retry_after) : RetryClass::retry();
    if (const auto* server = error.as<P::ServerError>()) {
        if (is_fatal_message(server->message))
            return RetryClass::fatal();
        if (server->retryable || (server->status && is_retryable_status(*server->status)))
            return server->retry_after ? RetryClass::retry_after(*server->retry_after) : RetryClass::retry();
        return RetryClass::fatal();
    }
    if (const auto* stream = error.as<P::StreamError>())
        return is_fatal_message(stream->message) ? RetryClass::fatal() : RetryClass::retry();
    if (const auto* other = error.as<P::Other>()) {
        if (!other->status)
            return classify_message(other->message);
        if (is_retryable_status(*other->status))
            return is_fatal_message(other->message) ? RetryClass::fatal() : RetryClass::retry();
        return RetryClass::fatal();
    }
    return RetryClass::fatal();
}

}  // namespace retry
}  // namespace radaviz::api
