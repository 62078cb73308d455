#include "commands/ai_config_commands.hpp"

#include "commands/media_settings_commands.hpp"

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "services/ai_config.hpp"
#include "services/hosted_service.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_records.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace ai_config = services::ai_config;
namespace hosted_service = services::hosted_service;
namespace logging = services::logging;
using services::AiSettings;
using session_constraints::process_msg;

constexpr std::string_view kTarget = "rudevezivi::commands::ai_config";
constexpr std::string_view kBalanceRoute = "/v1/token/balance";
// The relay is asked once per page view; a stalled relay must not hold the page's spinner.
constexpr std::chrono::seconds kBalanceTimeout{15};

std::string join_ids(const std::vector<ai_config::ProviderConfig>& providers) {
    std::string ids;
    for (const auto& provider : providers) {
        if (!ids.empty())
            ids += ',';
        ids += provider.id;
    }
    return ids;
}

// The hosted entries built afresh in front, then the stored ones without any hosted id.
AiSettings settings_for_window(AiSettings stored) {
    AiSettings reply;
    reply.providers = ai_config::managed_entries(stored);
    for (auto& provider : stored.providers)
        if (!ai_config::is_managed_id(provider.id))
            reply.providers.push_back(std::move(provider));
    reply.active_provider = stored.active_provider.empty() ? std::string(ai_config::kManagedId)
                                                           : std::move(stored.active_provider);
    reply.managed_effort_level = std::move(stored.managed_effort_level);
    reply.relay_base_url = std::move(stored.relay_base_url);
    // Keys are write-only toward the page.
    for (auto& provider : reply.providers)
        provider.api_key = mask_key(provider.api_key);
    return reply;
}

// A key that comes back in its masked form keeps the stored key of that entry.
void restore_masked_keys(AiSettings& incoming, const AiSettings& stored) {
    for (auto& provider : incoming.providers) {
        auto it = std::find_if(stored.providers.begin(), stored.providers.end(),
                               [&](const auto& entry) { return entry.id == provider.id; });
        if (it != stored.providers.end() && !it->api_key.empty() && provider.api_key == mask_key(it->api_key))
            provider.api_key = it->api_key;
    }
    if (!incoming.relay_base_url)
        incoming.relay_base_url = stored.relay_base_url;
}

asio::awaitable<util::Result<Json>> get_ai_config(CommandArgs) {
    auto job = [] { return ai_config::load_config(); };
    auto stored = co_await runtime::spawn_blocking(std::move(job));
    if (!stored)
        co_return util::fail(stored.error());
    co_return services::to_json(settings_for_window(std::move(*stored)));
}

asio::awaitable<util::Result<Json>> save_ai_config(CommandArgs args) {
    auto raw = args.required<Json>("config");
    if (!raw)
        co_return util::fail(raw.error());
    auto parsed = services::parse_ai_settings(*raw, "config");
    if (!parsed)
        co_return util::fail(args.invalid("config", parsed.error()));
    AiSettings settings = std::move(*parsed);

    logging::info(kTarget, "[ai] save_ai_config called: active={} providers={} managed_effort={}",
                  settings.active_provider, join_ids(settings.providers), settings.managed_effort_level);
    std::erase_if(settings.providers, [](const auto& provider) { return ai_config::is_managed_id(provider.id); });

    auto job = [&settings]() -> util::Result<void> {
        auto stored = RDZ_TRY(ai_config::load_config());
        restore_masked_keys(settings, stored);
        return ai_config::save_config(settings);
    };
    auto saved = co_await runtime::spawn_blocking(std::move(job));
    if (!saved)
        co_return util::fail(saved.error());
    co_return Json(nullptr);
}

std::string status_text(int status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (reason.empty() || reason == "<unknown-status>")
        return std::to_string(status);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

util::Result<std::int64_t> read_balance(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return util::fail(fmt::format("invalid value: integer `{}`, expected i64", v));
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return util::fail(fmt::format("invalid type: floating point `{}`, expected i64", value.dump()));
    return util::fail(fmt::format("invalid type: {}, expected i64", value.type_name()));
}

// Counts the members named "balance" of the top-level object; the tree keeps only one of them.
std::size_t balance_members(std::string_view body) {
    std::size_t count = 0;
    Json::parser_callback_t count_keys = [&count](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed == "balance")
            ++count;
        return true;
    };
    [[maybe_unused]] auto tree = Json::parse(body, count_keys, false);
    return count;
}

asio::awaitable<util::Result<Json>> get_token_balance(CommandArgs) {
    auto token = hosted_service::hosted_service_token();
    if (!token || token->find_first_not_of(" \t\r\n") == std::string::npos)
        co_return util::fail(process_msg("未登录平台账号，无法查询余额，请先登录。",
                                         "Not signed in to the platform account: sign in to query the balance."));

    // The relay's host: the AI settings' relay address when set, else the hosted service's.
    auto base = hosted_service::service_base_url();
    {
        auto job = [] { return ai_config::load_config(); };
        if (auto stored = co_await runtime::spawn_blocking(std::move(job));
            stored && stored->relay_base_url && !util::is_blank(*stored->relay_base_url)) {
            base = std::string(util::trim(*stored->relay_base_url));
            while (base.ends_with('/'))
                base.pop_back();
        }
    }
    net::HttpRequest request;
    request.url = base + std::string(kBalanceRoute);
    request.total_timeout = kBalanceTimeout;
    request.headers.set("authorization", "Bearer " + *token);
    auto job = [request = std::move(request)] { return net::HttpClient().send(request); };
    auto response = co_await runtime::spawn_blocking(std::move(job));
    if (!response)
        co_return util::fail(process_msg(fmt::format("请求余额失败：{}", response.error()),
                                         fmt::format("Failed to request the balance: {}", response.error())));
    if (!response->ok()) {
        auto status = status_text(response->status);
        co_return util::fail(process_msg(fmt::format("查询余额失败，HTTP {}", status),
                                         fmt::format("Failed to query balance, HTTP {}", status)));
    }
    auto balance = parse_balance_reply(response->body);
    if (!balance)
        co_return util::fail(process_msg(fmt::format("解析余额失败：{}", balance.error()),
                                         fmt::format("Failed to parse the balance: {}", balance.error())));
    logging::info(kTarget, "[ai] get_token_balance: balance={}", *balance);
    co_return Json(*balance);
}

}  // namespace

util::Result<std::int64_t> parse_balance_reply(std::string_view body) {
    auto reply = RDZ_TRY(util::parse_json(body));
    if (reply.is_array()) {
        if (reply.size() != 1)
            return util::fail(fmt::format("invalid length {}, expected struct BalanceResp with 1 element", reply.size()));
        return read_balance(reply.front());
    }
    if (!reply.is_object())
        return util::fail(fmt::format("invalid type: {}, expected struct BalanceResp", reply.type_name()));
    if (balance_members(body) > 1)
        return util::fail("duplicate field `balance`");
    auto member = reply.find("balance");
    if (member == reply.end())
        return util::fail("missing field `balance`");
    return read_balance(*member);
}

void register_ai_config_commands(CommandRegistry& registry) {
    registry.add_async("get_ai_config", get_ai_config);
    registry.add_async("save_ai_config", save_ai_config);
    registry.add_async("get_token_balance", get_token_balance);
}

}  // namespace rudevezivi::commands
