// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The turn loop: start-up, the steps of every turn (limit, cancellation, injected texts, request
// assembly), the streamed response with its accounting, the decision on its stop reason and the tool
// batch.
#include "radaviz/api/effort_support.hpp"
#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/providers/message_normalization.hpp"
#include "radaviz/core/sandbox_settings.hpp"
#include "radaviz/mcp/mcp_manager.hpp"
#include "radaviz/query/compact.hpp"
#include "radaviz/query/memdir.hpp"
#include "radaviz/query/prompt.hpp"
#include "radaviz/query/provider_options.hpp"
#include "radaviz/query/provider_route.hpp"
#include "radaviz/query/provider_stream.hpp"
#include "radaviz/query/query.hpp"
#include "radaviz/query/runner.hpp"
#include "runtime/errors.hpp"
#include "runtime/sleep.hpp"
#include "runtime/with_cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>

namespace radaviz::query {

namespace asio = boost::asio;
using core::ContentBlock;
using core::Message;
using core::Role;
using core::UsageInfo;
using radaviz::tools::ToolResult;

inline constexpr std::chrono::seconds stream_idle_timeout{45};

namespace {

const std::array<std::string_view, 5> known_stop_reasons = {"end_turn", "tool_use", "max_tokens", "stop_sequence",
                                                            "content_filtered"};

std::string compact_json(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return "null";
    }
}

asio::awaitable<ToolResult> ready_result(ToolResult result) { co_return result; }

Message user_blocks(std::vector<ContentBlock> blocks) {
    return Message{Role::User, core::MessageContent{std::move(blocks)}, {}, {}, {}};
}

// Thinking budget of a turn by its effort, unless the configuration sets one.
std::pair<bool, std::uint32_t> thinking_budget_for(const QueryConfig& config, std::optional<core::EffortLevel> effort) {
    if (config.thinking_budget)
        return {true, *config.thinking_budget};
    if (!effort)
        return {false, 0};
    switch (effort->value()) {
    case core::EffortLevel::Minimal: return {true, 1024};
    case core::EffortLevel::Medium: return {true, 5000};
    case core::EffortLevel::High: return {true, 10000};
    case core::EffortLevel::XHigh: return {true, 16000};
    case core::EffortLevel::Max:
    case core::EffortLevel::Ultracode: return {true, 20000};
    default: return {false, 0};
    }
}

void join_addendum(std::optional<std::string>& target, std::string_view separator, std::string_view text) {
    if (!target)
        target = std::string(text);
    else
        *target = fmt::format("{}{}{}", *target, separator, text);
}

// The idle deadline of one response stream. Every item moves the deadline forward; one watcher
// wakes at the deadline and closes the stream when nothing arrived since.
struct StreamWatch {
    explicit StreamWatch(std::shared_ptr<api::AnthropicEventReceiver> stream) : receiver(std::move(stream)) {
        touch();
    }
    void touch() {
        deadline.store((rt::Clock::now() + stream_idle_timeout).time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::shared_ptr<api::AnthropicEventReceiver> receiver;
    std::atomic<rt::Clock::rep> deadline{0};
    std::atomic<bool> stalled{false};
    rt::CancellationToken stop;
};

asio::awaitable<void> watch_idle(std::shared_ptr<StreamWatch> watch) {
    for (;;) {
        const rt::Clock::time_point when{rt::Clock::duration(watch->deadline.load(std::memory_order_relaxed))};
        if (rt::Clock::now() >= when) {
            watch->stalled = true;
            watch->receiver->close();
            co_return;
        }
        auto slept = co_await rt::sleep_until(when, watch->stop);
        if (!slept)
            co_return;
    }
}

// How the reading of one response ended.
struct StreamEnd {
    enum class Kind : std::uint8_t { Completed, Cancelled, Failed };
    Kind kind = Kind::Completed;
    std::optional<core::RurevoError> error;
};

class Run {
public:
    Run(const api::AnthropicClient& client, std::vector<Message>& messages, const radaviz::tools::ToolList& tools,
        const radaviz::tools::ToolContext& tool_ctx, const QueryConfig& config,
        std::shared_ptr<core::CostTracker> cost_tracker, std::optional<EventSender> event_tx,
        rt::CancellationToken cancel, std::vector<std::string>* pending)
        : client_(client),
          messages_(messages),
          tools_(tools),
          ctx_(tool_ctx),
          config_(config),
          cost_(std::move(cost_tracker)),
          tx_(std::move(event_tx)),
          cancel_(std::move(cancel)),
          pending_(pending) {
        ctx_.cancel_token = cancel_;
        model_ = settle_model();
        max_turns_ = settle_max_turns();
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // The run's sender goes with it: the host's receiver ends once it has taken every event.
    ~Run() {
        if (tx_)
            tx_->close();
    }

    asio::awaitable<QueryOutcome> run();

private:
    template <class K>
    void send(K value) {
        if (tx_)
            (void)tx_->try_send(QueryEvent{QueryEvent::Value(std::move(value))});
    }

    std::string settle_model() const {
        if (config_.managed_agents && config_.managed_agents->enabled && !config_.managed_agents->manager_model.empty())
            return config_.managed_agents->manager_model;
        if (config_.agent_definition && config_.agent_definition->model)
            return *config_.agent_definition->model;
        return config_.model;
    }
    std::uint32_t settle_max_turns() const {
        if (config_.max_turns_override)
            return *config_.max_turns_override;
        if (config_.agent_definition && config_.agent_definition->max_turns)
            return *config_.agent_definition->max_turns;
        return config_.max_turns;
    }

    // Step B2: nothing when the turn may run; an outcome when the limit ends the run.
    std::optional<QueryOutcome> check_turn_limit();
    api::CreateMessageRequest build_request();
    asio::awaitable<StreamEnd> stream_response(api::CreateMessageRequest request);
    // The turn's request through a provider object, from the parts `build_request` settled.
    api::ProviderRequest provider_request() const;
    asio::awaitable<StreamEnd> provider_response(api::ProviderRequest request);
    // The decision on an accepted response; an outcome ends the run, none goes on with the next turn.
    asio::awaitable<std::optional<QueryOutcome>> decide(const Message& message, UsageInfo usage,
                                                        std::string stop_reason);
    asio::awaitable<bool> run_tool_batch(const Message& assistant, const std::optional<std::string>& hook_context);

    const api::AnthropicClient& client_;
    std::vector<Message>& messages_;
    const radaviz::tools::ToolList& tools_;
    radaviz::tools::ToolContext ctx_;
    const QueryConfig& config_;
    std::shared_ptr<core::CostTracker> cost_;
    std::optional<EventSender> tx_;
    rt::CancellationToken cancel_;
    std::vector<std::string>* pending_;

    std::string model_;
    std::uint32_t max_turns_ = 0;
    std::uint32_t turn_ = 0;
    bool summary_turn_started_ = false;
    bool tools_withheld_ = false;
    std::uint32_t max_tokens_recovery_attempts_ = 0;
    bool stop_hook_active_ = false;
    std::optional<compact::UsageAnchor> anchor_;
    std::optional<std::filesystem::path> memory_store_;
    std::map<std::string, std::string> invalid_tool_inputs_;
    // The completed response of the current turn.
    std::optional<Message> response_;
    UsageInfo response_usage_;
    std::optional<std::string> response_stop_;
    // The route of the current turn (provider route only) and the parts of its request.
    std::optional<route::ProviderRoute> route_;
    api::SystemPrompt turn_system_;
    std::vector<core::ToolDefinition> turn_tools_;
    std::optional<core::EffortLevel> turn_effort_;
    bool turn_thinking_ = false;
    std::uint32_t turn_budget_ = 0;
    std::optional<float> turn_temperature_;
};

std::optional<QueryOutcome> Run::check_turn_limit() {
    if (turn_ <= max_turns_) {
        tools_withheld_ = false;
        return std::nullopt;
    }
    if (!summary_turn_started_)
        send(QueryEvent::MaxTurnsReached{max_turns_});
    if (!config_.degradation_summary || summary_turn_started_) {
        spdlog::info("Max turns reached \xE2\x80\x94 returning without a further summary turn turns={} max={} "
                     "degradation_enabled={}",
                     turn_, max_turns_, config_.degradation_summary);
        Message last = messages_.empty()
                           ? Message{Role::Assistant, core::MessageContent{std::string("Max turns reached.")}, {}, {}, {}}
                           : messages_.back();
        return QueryOutcome{QueryOutcome::EndTurn{std::move(last), UsageInfo{}}};
    }
    summary_turn_started_ = true;
    spdlog::info("Max turns reached \xE2\x80\x94 running final tool-less summary turn turns={} max={}", turn_, max_turns_);
    send(QueryEvent::Status{fmt::format(
        "Reached maximum turn limit ({}) \xE2\x80\x94 summarizing progress before stopping.", max_turns_)});
    messages_.push_back(Message::user_text(std::string(summary_instruction)));
    tools_withheld_ = true;
    return std::nullopt;
}

api::CreateMessageRequest Run::build_request() {
    const auto& engine = ctx_.config;
    // Context window and token warning.
    const std::string provider_id = route_ ? route_->provider_id : engine.provider.value_or("anthropic");
    const std::string& model = route_ ? route_->model : model_;
    std::uint64_t window = 0;
    if (config_.model_registry) {
        const compact::WindowLookup lookup = [catalog = config_.model_registry](std::string_view provider,
                                                                                std::string_view id)
            -> std::optional<std::uint64_t> {
            if (const api::ModelEntry* entry = catalog->resolve_entry(provider, id))
                return entry->info.context_window;
            return std::nullopt;
        };
        window = compact::resolve_context_window(&lookup, provider_id, model);
    } else {
        window = compact::resolve_context_window(nullptr, provider_id, model);
    }
    const std::uint64_t estimate = compact::estimate_context_tokens(messages_, anchor_);
    if (auto [level, fraction] = compact::token_warning(estimate, window); level != 0)
        send(QueryEvent::TokenWarning{level, fraction});

    // History repair, then the normalised copy for the wire.
    messages_ = sanitize::sanitize_history(std::move(messages_));
    std::vector<api::ApiMessage> wire;
    auto normalized = api::message_normalization::normalize_anthropic_messages(messages_);
    wire.reserve(normalized.size());
    for (const auto& message : normalized)
        wire.push_back(api::ApiMessage::from(message));

    std::vector<api::ApiToolDefinition> definitions;
    turn_tools_.clear();
    if (!tools_withheld_) {
        definitions.reserve(tools_.size());
        for (const auto& tool : tools_)
            if (tool && !ctx_.tool_is_disallowed(tool->name())) {
                turn_tools_.push_back(tool->to_definition());
                definitions.push_back(api::ApiToolDefinition::from(turn_tools_.back()));
            }
    }

    const auto effort = effective_effort_for_turn(config_.effort, messages_);

    // The turn's own copy of the configuration, filled for the system prompt.
    QueryConfig turn = config_.clone();
    if (!turn.tool_names) {
        std::vector<std::string> names;
        names.reserve(tools_.size());
        for (const auto& tool : tools_)
            if (tool)
                names.emplace_back(tool->name());
        turn.tool_names = std::move(names);
    }
    if (!turn.permission_mode)
        turn.permission_mode = engine.permission_mode;
    if (turn.workspace_roots.empty())
        for (const auto& dir : engine.additional_dirs)
            turn.workspace_roots.push_back(dir.string());
    turn.sandbox_state = core::render_sandbox_state(engine.sandbox);
    if (memdir::is_auto_memory_enabled(engine.auto_memory_enabled)) {
        if (!memory_store_)
            memory_store_ = memdir::memory_store_dir(ctx_.working_dir);  // the index itself is read every turn
        turn.memory_content = memdir::build_memory_prompt_content(*memory_store_);
    }
    if (config_.agent_definition && config_.agent_definition->prompt) {
        turn.custom_system_prompt = turn.custom_system_prompt
                                        ? fmt::format("{}\n\n{}", *config_.agent_definition->prompt,
                                                      *turn.custom_system_prompt)
                                        : *config_.agent_definition->prompt;
    }
    if (config_.managed_agents && config_.managed_agents->enabled)
        join_addendum(turn.append_system_prompt, "\n\n",
                      managed_orchestrator::managed_agent_system_prompt(*config_.managed_agents));
    if (ctx_.mcp_manager && turn.tool_names) {
        if (auto section = ctx_.mcp_manager->instructions_prompt_section(*turn.tool_names))
            join_addendum(turn.append_system_prompt, "\n\n", *section);
    }
    if (effort && *effort == core::EffortLevel::Ultracode)
        join_addendum(turn.append_system_prompt, "\n", core::effort::ultracode_system_prompt_addendum());
    std::tie(turn.output_style, turn.output_style_prompt) = effective_output_style_for_turn(config_, messages_);
    auto system = prompt::build_system_prompt(turn);
    turn_system_ = system;

    // The wire request.
    api::CreateMessageRequestBuilder builder(model, config_.max_tokens);
    builder.messages(std::move(wire)).system(std::move(system));
    if (!definitions.empty())
        builder.tools(std::move(definitions));
    const auto [thinking_on, budget] = thinking_budget_for(config_, effort);
    turn_effort_ = effort;
    turn_thinking_ = thinking_on;
    turn_budget_ = budget;
    const auto reasoning = api::effort_support::anthropic_reasoning(model, effort, thinking_on, budget);
    bool adaptive = false;
    if (reasoning.thinking) {
        adaptive = reasoning.thinking->type == "adaptive";
        builder.thinking(*reasoning.thinking);
    }
    if (reasoning.effort)
        builder.effort(*reasoning.effort);
    api::CreateMessageRequest request = std::move(builder).build();
    request.stream = true;
    if (config_.temperature)
        request.temperature = config_.temperature;
    else if (config_.agent_definition && config_.agent_definition->temperature)
        request.temperature = static_cast<float>(*config_.agent_definition->temperature);
    else if (effort && *effort == core::EffortLevel::Low && !adaptive)
        request.temperature = 0.0F;
    turn_temperature_ = request.temperature;
    request.apply_cache_breakpoints();
    return request;
}

api::ProviderRequest Run::provider_request() const {
    api::ProviderRequest request;
    request.model = route_->model;
    request.messages = messages_;
    request.system = turn_system_;
    request.tools = turn_tools_;
    request.max_tokens = config_.max_tokens;
    if (turn_temperature_)
        request.temperature = *turn_temperature_;
    if (turn_thinking_)
        request.thinking = api::ThinkingConfig::enabled(turn_budget_);
    request.provider_options = provider_options::build_provider_options(route_->provider_id, route_->model, turn_effort_,
                                                                        turn_thinking_, turn_budget_);
    if (request.provider_options.is_null())
        request.provider_options = nlohmann::json::object();
    return request;
}

asio::awaitable<StreamEnd> Run::provider_response(api::ProviderRequest request) {
    spdlog::debug("Dispatching to non-Anthropic provider provider={} model={}", route_->provider_id, route_->model);
    send(QueryEvent::Status{provider_stream::dispatch_status(route_->provider_id, route_->model)});
    auto response = co_await provider_stream::read_response(*route_->provider, route_->provider_id, route_->model,
                                                            std::move(request), tx_, cancel_, stream_idle_timeout);
    if (response.kind == provider_stream::Response::Kind::Cancelled)
        co_return StreamEnd{StreamEnd::Kind::Cancelled, std::nullopt};
    if (response.kind == provider_stream::Response::Kind::Failed)
        co_return StreamEnd{StreamEnd::Kind::Failed, std::move(response.error)};
    invalid_tool_inputs_ = std::move(response.invalid_tool_inputs);
    response_ = std::move(response.message);
    response_usage_ = response.usage;
    response_stop_ = std::move(response.stop_reason);
    co_return StreamEnd{StreamEnd::Kind::Completed, std::nullopt};
}

asio::awaitable<StreamEnd> Run::stream_response(api::CreateMessageRequest request) {
    std::shared_ptr<api::StreamHandler> handler;
    if (tx_)
        handler = std::make_shared<ChannelStreamHandler>(*tx_);
    else
        handler = std::make_shared<api::NullStreamHandler>();
    spdlog::debug("Sending API request turn={} model={}", turn_, model_);
    auto opening = client_.create_message_stream_once(std::move(request), std::move(handler));
    auto opened = co_await rt::with_cancellation(cancel_, std::move(opening));
    if (!opened)
        co_return StreamEnd{StreamEnd::Kind::Cancelled, std::nullopt};
    if (!*opened) {
        spdlog::error("API request failed error={}", opened->error().to_string());
        co_return StreamEnd{StreamEnd::Kind::Failed, std::move(*opened).error()};
    }
    auto receiver = std::make_shared<api::AnthropicEventReceiver>(std::move(**opened));

    // Cancellation and the idle deadline close the receiver, which ends the wait for the next event;
    // the deadline is one value moved forward per event, watched by one timer.
    auto watch = std::make_shared<StreamWatch>(receiver);
    auto closer = cancel_.on_cancel([receiver] { receiver->close(); });
    auto watchdog = watch_idle(watch);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(watchdog), asio::detached);

    api::StreamAccumulator accumulator;
    bool message_stop_seen = false;
    bool overflow_seen = false;
    std::optional<std::pair<std::string, std::string>> stream_error;
    while (!cancel_.is_cancelled()) {
        auto item = co_await receiver->recv();
        if (!item || watch->stalled)
            break;
        watch->touch();
        const api::AnthropicStreamEvent& event = *item;
        accumulator.on_event(event);
        if (event.is<api::AnthropicStreamEvent::MessageStop>()) {
            message_stop_seen = true;
            break;
        }
        if (const auto* error = event.as<api::AnthropicStreamEvent::Error>()) {
            if (error->error_type == "overloaded_error")
                spdlog::warn("API overloaded model={}", model_);
            if (api::error_handling::is_context_overflow(error->message))
                overflow_seen = true;
            spdlog::error("Stream error type={} message={}", error->error_type, error->message);
            stream_error.emplace(error->error_type, error->message);
            break;
        }
    }
    watch->stop.cancel();
    closer.reset();
    receiver->close();
    if (cancel_.is_cancelled())
        co_return StreamEnd{StreamEnd::Kind::Cancelled, std::nullopt};
    if (watch->stalled)
        co_return StreamEnd{StreamEnd::Kind::Failed,
                            core::RurevoError::api(fmt::format("Stream stalled (model '{}'): no data for {}s", model_,
                                                               stream_idle_timeout.count()))};
    if (overflow_seen)
        co_return StreamEnd{StreamEnd::Kind::Failed, core::RurevoError(core::RurevoError::ContextWindowExceeded{})};
    if (stream_error)
        co_return StreamEnd{StreamEnd::Kind::Failed,
                            core::RurevoError::api(fmt::format("Stream error (model '{}'): {}: {}", model_,
                                                               stream_error->first, stream_error->second))};
    if (!message_stop_seen)
        co_return StreamEnd{StreamEnd::Kind::Failed,
                            core::RurevoError::api(fmt::format(
                                "stream ended before message_stop (model '{}'); retries exhausted", model_))};
    invalid_tool_inputs_ = accumulator.take_invalid_tool_inputs();
    auto finished = std::move(accumulator).finish();
    response_ = std::move(finished.message);
    response_usage_ = finished.usage;
    response_stop_ = std::move(finished.stop_reason);
    co_return StreamEnd{StreamEnd::Kind::Completed, std::nullopt};
}

asio::awaitable<QueryOutcome> Run::run() {
    if (config_.recover_failures || config_.durable_session)
        co_return QueryOutcome{QueryOutcome::Error{core::RurevoError(core::RurevoError::Configuration{
            "failure recovery and durable sessions are not available in this build"})}};
    if (config_.provider_route && !config_.provider_registry)
        co_return QueryOutcome{QueryOutcome::Error{
            core::RurevoError(core::RurevoError::Configuration{"the provider route needs a provider registry"})}};
    for (;;) {
        // Turn start.
        ++turn_;
        ctx_.current_turn->store(turn_);
        if (auto ended = check_turn_limit())
            co_return std::move(*ended);
        if (cancel_.is_cancelled())
            co_return QueryOutcome{QueryOutcome::Cancelled{}};
        if (pending_ != nullptr) {
            auto texts = std::exchange(*pending_, {});
            for (auto& text : texts) {
                spdlog::debug("Injecting pending message: {}", text);
                messages_.push_back(Message::user_text(std::move(text)));
            }
        }
        persist_step(config_, messages_);

        // Route, request and response.
        route_.reset();
        if (config_.provider_route)
            route_ = route::resolve_provider_route(*config_.provider_registry, config_.model_registry.get(),
                                                   ctx_.config, model_, client_);
        auto request = build_request();
        StreamEnd end;
        if (route_ && route_->use_provider) {
            if (!route_->provider)
                co_return QueryOutcome{QueryOutcome::Error{core::RurevoError::api(fmt::format(
                    "No provider available for '{}' (model '{}'): its API key is not set.", route_->provider_id,
                    route_->model))}};
            end = co_await provider_response(provider_request());
        } else {
            end = co_await stream_response(std::move(request));
        }
        if (end.kind == StreamEnd::Kind::Cancelled)
            co_return QueryOutcome{QueryOutcome::Cancelled{}};
        if (end.kind == StreamEnd::Kind::Failed)
            co_return QueryOutcome{QueryOutcome::Error{std::move(*end.error)}};

        Message message = std::move(*response_);
        response_.reset();
        const UsageInfo usage = response_usage_;
        cost_->add_usage(usage);
        const std::size_t count_before = messages_.size();
        anchor_ = compact::UsageAnchor{usage.input_tokens + usage.cache_creation_input_tokens +
                                           usage.cache_read_input_tokens,
                                       count_before};
        // The budget is checked after every accounted response.
        if (config_.max_budget_usd) {
            const double spent = cost_->total_cost_usd();
            if (spent >= *config_.max_budget_usd) {
                send(QueryEvent::Status{fmt::format("Budget limit ${:.4f} exceeded (spent ${:.4f}) \xE2\x80\x94 stopping.",
                                                    *config_.max_budget_usd, spent)});
                co_return QueryOutcome{QueryOutcome::BudgetExceeded{spent, *config_.max_budget_usd}};
            }
        }
        messages_.push_back(message);
        persist_step(config_, messages_);
        send(QueryEvent::MessageAppended{message});

        auto outcome = co_await decide(message, usage, response_stop_.value_or("end_turn"));
        if (outcome)
            co_return std::move(*outcome);
    }
}

asio::awaitable<std::optional<QueryOutcome>> Run::decide(const Message& message, UsageInfo usage,
                                                         std::string stop_reason) {
    // Unknown stop reasons with tool calls are tool use.
    const bool known = std::ranges::find(known_stop_reasons, stop_reason) != known_stop_reasons.end();
    if (!known && !message.get_tool_use_blocks().empty()) {
        spdlog::warn("Unknown stop reason with tool_use blocks present; treating as tool_use stop_reason={}",
                     stop_reason);
        stop_reason = "tool_use";
    }

    auto hook = co_await runner::post_model_turn(message, ctx_);
    if (hook.decision == core::hooks::HookDecision::Deny) {
        const std::string reason = hook.reason.value_or(std::string(default_hook_reason));
        send(QueryEvent::Status{fmt::format("PostModelTurn hook stopped the turn: {}", reason)});
        reject_model_turn_tools(message, reason, messages_, config_, tx_);
        co_return QueryOutcome{QueryOutcome::EndTurn{message, usage}};
    }

    send(QueryEvent::TurnComplete{turn_, stop_reason, usage});

    if (stop_reason == "tool_use") {
        max_tokens_recovery_attempts_ = 0;
        if (message.get_tool_use_blocks().empty())
            co_return QueryOutcome{QueryOutcome::EndTurn{message, usage}};
        const bool cancelled = co_await run_tool_batch(message, hook.additional_context);
        if (cancelled)
            co_return QueryOutcome{QueryOutcome::Cancelled{}};
        co_return std::nullopt;
    }
    if (stop_reason == "max_tokens") {
        if (max_tokens_recovery_attempts_ >= max_tokens_recovery_limit) {
            spdlog::warn("max_tokens recovery exhausted after {} attempts", max_tokens_recovery_limit);
            co_return QueryOutcome{QueryOutcome::MaxTokens{message, usage}};
        }
        const std::uint32_t attempt = ++max_tokens_recovery_attempts_;
        spdlog::warn("max_tokens hit \xE2\x80\x94 injecting continuation message (attempt {}/{}) attempt={} limit={}",
                     attempt, max_tokens_recovery_limit, attempt, max_tokens_recovery_limit);
        send(QueryEvent::Status{fmt::format("Output token limit hit \xE2\x80\x94 continuing (attempt {}/{})", attempt,
                                            max_tokens_recovery_limit)});
        messages_.push_back(Message::user_text(std::string(max_tokens_continuation)));
        co_return std::nullopt;
    }
    if (stop_reason != "end_turn" && stop_reason != "stop_sequence")
        spdlog::warn("Unknown stop reason, treating as end_turn stop_reason={}", stop_reason);

    auto refusal = co_await runner::stop_hooks(message, ctx_, stop_hook_active_, config_.is_subagent);
    if (refusal) {
        stop_hook_active_ = true;
        Message feedback = Message::user_text(fmt::format("Stop hook feedback: {}", *refusal));
        send(QueryEvent::Status{fmt::format("Stop hook blocked stopping: {}", *refusal)});
        send(QueryEvent::MessageAppended{feedback});
        messages_.push_back(std::move(feedback));
        co_return std::nullopt;
    }
    co_return QueryOutcome{QueryOutcome::EndTurn{message, usage}};
}

asio::awaitable<bool> Run::run_tool_batch(const Message& assistant, const std::optional<std::string>& hook_context) {
    struct Prepared {
        std::string id;
        std::string name;
        runner::PreToolUse pre;
    };
    // One context per tool step, with a flag of its own for a user's denial.
    auto batch_ctx = std::make_shared<radaviz::tools::ToolContext>(ctx_);
    batch_ctx->batch_rejection = radaviz::tools::BatchRejection{};
    std::shared_ptr<const radaviz::tools::ToolContext> shared_ctx = batch_ctx;

    const auto uses = assistant.get_tool_use_blocks();
    std::vector<Prepared> prepared;
    prepared.reserve(uses.size());
    for (const auto& block_ref : uses) {
        const auto& use = *block_ref.get().as<ContentBlock::ToolUse>();
        send(QueryEvent::ToolStart{use.name, use.id, compact_json(use.input)});
        if (auto bad = invalid_tool_inputs_.find(use.id); bad != invalid_tool_inputs_.end()) {
            prepared.push_back(Prepared{use.id, use.name,
                                        {runner::PreToolUse::Ready{runner::invalid_tool_input_result(use.name, bad->second)}}});
            continue;
        }
        auto pre = co_await runner::pre_tool_use(use.name, use.input, *batch_ctx);
        prepared.push_back(Prepared{use.id, use.name, std::move(pre)});
    }

    std::vector<asio::awaitable<ToolResult>> work;
    work.reserve(prepared.size());
    for (const auto& call : prepared) {
        if (const auto* ready = std::get_if<runner::PreToolUse::Ready>(&call.pre.value)) {
            work.push_back(ready_result(ready->result));
            continue;
        }
        const auto& run = std::get<runner::PreToolUse::Run>(call.pre.value);
        auto context = run.context ? run.context : shared_ctx;
        work.push_back(runner::execute_batch_call(call.name, run.input, tools_, std::move(context)));
    }
    const bool one_at_a_time = route_ && route_->use_provider;
    auto batch = co_await runner::run_tool_batch(std::move(work), cancel_, one_at_a_time);

    std::vector<ContentBlock> blocks;
    blocks.reserve(prepared.size() + 1);
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        auto& call = prepared[i];
        ToolResult& result = batch.results[i];
        if (!batch.cancelled)
            if (const auto* run = std::get_if<runner::PreToolUse::Run>(&call.pre.value))
                co_await runner::post_tool_use(call.name, run->input, result, ctx_);
        send(QueryEvent::ToolEnd{call.name, call.id, result.content, result.is_error});
        auto content =
            runner::tool_result_for_history(std::move(result.content), std::move(result.content_blocks),
                                            config_.tool_result_budget);
        blocks.push_back(ContentBlock(ContentBlock::ToolResult{
            call.id, std::move(content), result.is_error ? std::optional<bool>(true) : std::nullopt}));
    }
    if (hook_context)
        blocks.push_back(ContentBlock::text_block(fmt::format("PostModelTurn hook context:\n{}", *hook_context)));
    Message results = user_blocks(std::move(blocks));
    send(QueryEvent::MessageAppended{results});
    messages_.push_back(std::move(results));
    persist_step(config_, messages_);
    co_return batch.cancelled;
}

}  // namespace

void ChannelStreamHandler::on_event(const api::AnthropicStreamEvent& event) {
    (void)sender_.try_send(QueryEvent{QueryEvent::Stream{event}});
}

void persist_step(const QueryConfig& /*config*/, const std::vector<Message>& /*messages*/) {
    // Sessions without a journal keep the conversation only in memory; `durable_session` runs are
    // refused at start until the journal exists.
}

void reject_model_turn_tools(const Message& assistant, std::string_view reason, std::vector<Message>& messages,
                             const QueryConfig& config, const std::optional<EventSender>& event_tx) {
    const std::string text = fmt::format("Blocked by PostModelTurn hook: {}", reason);
    std::optional<EventSender> tx = event_tx;  // copies share the channel
    std::vector<ContentBlock> blocks;
    for (const auto& block_ref : assistant.get_tool_use_blocks()) {
        const auto& use = *block_ref.get().as<ContentBlock::ToolUse>();
        if (tx) {
            (void)tx->try_send(QueryEvent{QueryEvent::ToolStart{use.name, use.id, compact_json(use.input)}});
            (void)tx->try_send(QueryEvent{QueryEvent::ToolEnd{use.name, use.id, text, true}});
        }
        blocks.push_back(ContentBlock(ContentBlock::ToolResult{use.id, core::ToolResultContent{text}, true}));
    }
    if (blocks.empty())
        return;
    Message message = user_blocks(std::move(blocks));
    if (tx)
        (void)tx->try_send(QueryEvent{QueryEvent::MessageAppended{message}});
    messages.push_back(std::move(message));
    persist_step(config, messages);
}

asio::awaitable<QueryOutcome> run_query_loop(const api::AnthropicClient& client, std::vector<Message>& messages,
                                             const radaviz::tools::ToolList& tools,
                                             const radaviz::tools::ToolContext& tool_ctx, const QueryConfig& config,
                                             std::shared_ptr<core::CostTracker> cost_tracker,
                                             std::optional<EventSender> event_tx, rt::CancellationToken cancel,
                                             std::vector<std::string>* pending_messages) {
    if (!cost_tracker)
        cost_tracker = core::CostTracker::create();
    Run run(client, messages, tools, tool_ctx, config, std::move(cost_tracker), std::move(event_tx), std::move(cancel),
            pending_messages);
    co_return co_await run.run();
}

}  // namespace radaviz::query
