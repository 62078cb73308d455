#include "services/local_bridge/rest/rate_limit_gate.hpp"

#include "services/local_bridge/user_text.hpp"
#include "util/json.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace rudevezivi::services::local_bridge::rest {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::rest::rate_limit_gate");

bool is_visible_ascii_or_tab(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

std::optional<std::string> instance_from_body(std::string_view body) {
    if (util::json_depth_overflow(body))
        return std::nullopt;
    auto parsed = util::Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return std::nullopt;
    auto found = parsed.find("instanceId");
    if (found == parsed.end() || !found->is_string())
        return std::nullopt;
    auto value = found->get<std::string>();
    if (value.empty())
        return std::nullopt;
    return value;
}

GateReply json_error_reply(unsigned status, std::string_view message) {
    return {status, {{"Content-Type", "application/json"}}, util::to_compact_json(util::Json{{"error", message}})};
}

GateReply refusal_reply(const RateLimitExceeded& refusal) {
    const auto seconds = retry_after_seconds(refusal.retry_after_ms);
    util::Json body = {{"action", refusal.action},
                       {"code", "LOCAL_RATE_LIMITED"},
                       {"current", refusal.current},
                       {"max", refusal.max},
                       {"message", rate_limit_message(refusal)},
                       {"retry_after_seconds", seconds},
                       {"source", "VorizEvovid"},
                       {"window", refusal.window}};
    return {429,
            {{"Retry-After", std::to_string(seconds)}, {"Content-Type", "application/json"}},
            util::to_compact_json(body)};
}

}  // namespace

GateInstance instance_from_query_or_header(std::string_view query, std::optional<std::string_view> header) {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == "instanceId") {
            const auto value = piece.substr(eq + 1);
            if (value.empty())
                return {std::nullopt, true};
            return {std::string(value), false};
        }
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    if (header && !header->empty() && is_visible_ascii_or_tab(*header))
        return {std::string(*header), false};
    return {};
}

bool gate_needs_body(const GateRequest& request) {
    if (request.method != "POST" && request.method != "DELETE")
        return false;
    if (!path_to_action(request.method, request.path))
        return false;
    return !instance_from_query_or_header(request.query, request.instance_header).instance_id;
}

std::uint64_t retry_after_seconds(std::uint64_t retry_after_ms) {
    return (retry_after_ms + 999) / 1000;
}

std::string rate_limit_message(const RateLimitExceeded& refusal) {
    std::string text;
    std::string advice;
    if (refusal.window == "1h") {
        text = fmt::format(fmt::runtime(user_text("{} 已达每小时上限（{}/{}），当前已调用 {} 次",
                                                  "{} has reached the hourly limit ({}/{}); {} calls made so far")),
                           refusal.action, refusal.current, refusal.max, refusal.current);
        advice = user_text("建议降低批量大小或分多天执行。",
                           "Consider reducing the batch size or spreading the work over multiple days.");
    } else if (refusal.window == "1d") {
        text = fmt::format(fmt::runtime(user_text("{} 已达每天上限（{}/{}），当前已调用 {} 次",
                                                  "{} has reached the daily limit ({}/{}); {} calls made so far")),
                           refusal.action, refusal.current, refusal.max, refusal.current);
        advice = user_text("建议降低每日总量或分多天执行。",
                           "Consider reducing the daily total or spreading the work over multiple days.");
    } else {
        text = fmt::format(fmt::runtime(user_text("操作过于频繁，两次调用间隔不足（需 ≥ {}ms）",
                                                  "Too many operations: calls are too close together (need ≥ {}ms)")),
                           refusal.retry_after_ms);
        advice = user_text("请降低调用频率，在脚本中增加 sleep 间隔。",
                           "Reduce the call frequency and add sleep intervals in your script.");
    }
    const auto notice = user_text(
        "这不是 Instagram/Twitter/小红书 服务端的限制，而是 Rudevezivi VorizEvovid 为保护你的账号设定的本地安全阈值。",
        "This is not an Instagram/Twitter/Xiaohongshu server-side limit but a local safety threshold set by "
        "Rudevezivi VorizEvovid to protect your account.");
    return fmt::format(fmt::runtime(user_text("[VorizEvovid 本地频率限制] {}。{} {}", "[VorizEvovid local rate limit] {}. {} {}")),
                       text, notice, advice);
}

GateDecision rate_limit_gate(RateLimiter& limiter, const GateRequest& request, const std::string* body,
                             bool body_read_failed) {
    const auto action = path_to_action(request.method, request.path);
    if (!action)
        return GatePassThrough{};

    auto found = instance_from_query_or_header(request.query, request.instance_header);
    std::optional<std::string> instance = std::move(found.instance_id);
    if (!instance && (request.method == "POST" || request.method == "DELETE")) {
        if (body_read_failed)
            return GateRefused{json_error_reply(413, "request body too large")};
        if (body != nullptr)
            instance = instance_from_body(*body);
    }
    if (!instance) {
        module_log.warn("[rate-limit] no instanceId found for {} {}, falling back to \"default\" bucket (all such "
                     "requests share one counter)",
                     request.method, request.path);
    }
    std::string bucket = instance ? std::move(*instance) : std::string("default");

    auto checked = limiter.check(bucket, *action);
    if (!checked) {
        const auto& refusal = checked.error();
        module_log.warn("[rate-limit] blocked {} {} (account={}, action={}, window={}, {}/{})", request.method,
                     request.path, bucket, refusal.action, refusal.window, refusal.current, refusal.max);
        return GateRefused{refusal_reply(refusal)};
    }
    module_log.debug("[rate-limit] allowed {} {} (account={})", request.method, request.path, bucket);
    RateLimitRollback guard(limiter, bucket, std::string(*action));
    return GateAdmitted{std::move(guard), std::move(bucket), std::string(*action)};
}

}  // namespace rudevezivi::services::local_bridge::rest
