// A small engine host for running an agent session by hand: one prompt in, the run's events out as
// JSON lines on standard output, ending with a line for the outcome. Point it at any Anthropic-format
// server (the fake model server of the tests, for instance):
//
//   rdz_engine_host --base-url http://127.0.0.1:PORT --workdir /tmp/ws [--model M] [--max-turns N]
//                   [--allow-all] [--api-key KEY] [--provider ID] "the prompt"
//
// With --provider the turns go through that provider's object (MiniMax's Anthropic-compatible endpoint,
// for instance), with the key and base URL given, priced from the model catalog.
//
// Without a prompt argument the prompt is read from standard input. --allow-all answers every
// permission question with yes; otherwise questions that need a person are refused.
#include "radaviz/api/model_registry.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "radaviz/query/query.hpp"
#include "radaviz/tools/registry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using radaviz::query::QueryEvent;
using radaviz::query::QueryOutcome;

json usage_json(const radaviz::core::UsageInfo& usage) {
    return {{"input_tokens", usage.input_tokens},
            {"output_tokens", usage.output_tokens},
            {"cache_creation_input_tokens", usage.cache_creation_input_tokens},
            {"cache_read_input_tokens", usage.cache_read_input_tokens}};
}

json message_json(const radaviz::core::Message& message) {
    auto text = message.to_json_string();
    return text ? json::parse(*text, nullptr, false) : json(nullptr);
}

json event_json(const QueryEvent& event) {
    using A = radaviz::api::AnthropicStreamEvent;
    return std::visit(
        [](const auto& e) -> json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, QueryEvent::Stream>) {
                if (const auto* delta = e.event.template as<A::ContentBlockDelta>())
                    if (const auto* text = std::get_if<radaviz::api::ContentDelta::TextDelta>(&delta->delta.value))
                        return {{"type", "text"}, {"text", text->text}};
                return {{"type", "stream"}, {"kind", static_cast<int>(e.event.value.index())}};
            } else if constexpr (std::is_same_v<T, QueryEvent::ToolStart>) {
                return {{"type", "tool_start"}, {"tool_name", e.tool_name}, {"tool_id", e.tool_id},
                        {"input", json::parse(e.input_json, nullptr, false)}};
            } else if constexpr (std::is_same_v<T, QueryEvent::ToolEnd>) {
                return {{"type", "tool_end"}, {"tool_name", e.tool_name}, {"tool_id", e.tool_id},
                        {"result", e.result}, {"is_error", e.is_error}};
            } else if constexpr (std::is_same_v<T, QueryEvent::TurnComplete>) {
                return {{"type", "turn_complete"}, {"turn", e.turn}, {"stop_reason", e.stop_reason},
                        {"usage", e.usage ? usage_json(*e.usage) : json(nullptr)}};
            } else if constexpr (std::is_same_v<T, QueryEvent::Status>) {
                return {{"type", "status"}, {"text", e.text}};
            } else if constexpr (std::is_same_v<T, QueryEvent::TokenWarning>) {
                return {{"type", "token_warning"}, {"level", e.level}, {"fraction_used", e.fraction_used}};
            } else if constexpr (std::is_same_v<T, QueryEvent::UpstreamRetry>) {
                return {{"type", "upstream_retry"}, {"attempt", e.attempt}, {"max_retries", e.max_retries},
                        {"delay_ms", e.delay_ms}, {"reason", e.reason}};
            } else if constexpr (std::is_same_v<T, QueryEvent::Compaction>) {
                return {{"type", "compaction"}, {"record", e.record.record}};
            } else if constexpr (std::is_same_v<T, QueryEvent::RateLimits>) {
                return {{"type", "rate_limits"}};
            } else if constexpr (std::is_same_v<T, QueryEvent::SteeringInjected>) {
                return {{"type", "steering_injected"}, {"messages", e.messages}};
            } else if constexpr (std::is_same_v<T, QueryEvent::MessageAppended>) {
                return {{"type", "message_appended"}, {"message", message_json(e.message)}};
            } else {
                return {{"type", "max_turns_reached"}, {"max_turns", e.max_turns}};
            }
        },
        event.value);
}

json outcome_json(const QueryOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> json {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, QueryOutcome::EndTurn>)
                return {{"outcome", "end_turn"}, {"text", o.message.get_all_text()}, {"usage", usage_json(o.usage)}};
            else if constexpr (std::is_same_v<T, QueryOutcome::MaxTokens>)
                return {{"outcome", "max_tokens"}, {"text", o.partial_message.get_all_text()}};
            else if constexpr (std::is_same_v<T, QueryOutcome::Cancelled>)
                return {{"outcome", "cancelled"}};
            else if constexpr (std::is_same_v<T, QueryOutcome::Error>)
                return {{"outcome", "error"}, {"error", o.error.to_string()}};
            else
                return {{"outcome", "budget_exceeded"}, {"cost_usd", o.cost_usd}, {"limit_usd", o.limit_usd}};
        },
        outcome.value);
}

int usage_error(const std::string& text) {
    std::cerr << "rdz_engine_host: " << text << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output carries only the JSON lines; log lines go to standard error.
    spdlog::set_default_logger(spdlog::stderr_color_mt("engine-host"));
    std::string base_url;
    std::string model = "rurevo-sonnet-4-5";
    std::string api_key = "sk-engine-host";
    std::filesystem::path workdir = std::filesystem::current_path();
    std::uint32_t max_turns = 20;
    bool allow_all = false;
    std::string provider;
    std::string prompt;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (arg == "--allow-all") {
            allow_all = true;
        } else if (arg == "--base-url" || arg == "--model" || arg == "--workdir" || arg == "--max-turns" ||
                   arg == "--api-key" || arg == "--provider") {
            if (!(v = value()))
                return usage_error(arg + " needs a value");
            if (arg == "--base-url")
                base_url = *v;
            else if (arg == "--model")
                model = *v;
            else if (arg == "--workdir")
                workdir = *v;
            else if (arg == "--api-key")
                api_key = *v;
            else if (arg == "--provider")
                provider = *v;
            else
                max_turns = static_cast<std::uint32_t>(std::stoul(*v));
        } else if (arg.starts_with("--")) {
            return usage_error("unknown option " + arg);
        } else {
            prompt = arg;
        }
    }
    if (base_url.empty())
        return usage_error("--base-url is required");
    if (prompt.empty())
        prompt.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

    auto config = radaviz::api::ClientConfig::defaults();
    config.api_key = api_key;
    config.api_base = base_url;
    auto client = radaviz::api::AnthropicClient::create(config);
    if (!client)
        return usage_error(client.error());

    radaviz::tools::ToolContext context;
    std::error_code error;
    context.working_dir = std::filesystem::canonical(workdir, error);
    if (error)
        return usage_error("cannot use the working directory " + workdir.string() + ": " + error.message());
    context.session_id = "engine-host";
    context.non_interactive = true;
    context.permission_handler = std::make_shared<radaviz::core::AutoPermissionHandler>(
        allow_all ? radaviz::core::PermissionMode::BypassPermissions : radaviz::core::PermissionMode::Default);

    radaviz::query::QueryConfig query;
    query.model = model;
    query.max_turns = max_turns;
    query.working_directory = context.working_dir.string();
    auto tools = radaviz::tools::all_tools();
    std::vector<radaviz::core::Message> messages{radaviz::core::Message::user_text(prompt)};
    auto events = rudevezivi::runtime::make_unbounded_channel<QueryEvent>();
    auto cost = radaviz::core::CostTracker::create();
    if (!provider.empty()) {
        context.config.provider = provider;
        radaviz::core::config::ProviderConfig entry;
        entry.api_key = api_key;
        entry.api_base = base_url;
        context.config.provider_configs[provider] = entry;
        auto catalog = std::make_shared<radaviz::api::ModelRegistry>();
        catalog->load_cache(radaviz::api::model_registry::catalog_cache_path());
        query.provider_route = true;
        query.model_registry = catalog;
        query.provider_registry = std::make_shared<const radaviz::api::ProviderRegistry>(
            radaviz::api::ProviderRegistry::from_config(context.config, config));
    }
    radaviz::api::model_registry::apply_session_cost_pricing(
        *cost, query.model_registry ? query.model_registry.get() : radaviz::api::model_registry::model_catalog().get(),
        provider.empty() ? "anthropic" : provider, model, false);

    std::thread printer([events]() mutable {
        while (auto event = events.blocking_receive())
            std::cout << event_json(*event).dump() << "\n" << std::flush;
    });
    auto work = radaviz::query::run_query_loop(*client, messages, tools, context, query, cost, events,
                                               rudevezivi::runtime::CancellationToken{});
    auto outcome = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(), std::move(work),
                                         boost::asio::use_future)
                       .get();
    printer.join();
    auto last = outcome_json(outcome);
    last["total_input_tokens"] = cost->input_tokens.load();
    last["total_output_tokens"] = cost->output_tokens.load();
    last["total_cost_usd"] = cost->total_cost_usd();
    std::cout << last.dump() << "\n" << std::flush;
    rudevezivi::runtime::global().shutdown(std::chrono::seconds(2));
    return outcome.is<QueryOutcome::EndTurn>() ? 0 : 1;
}
