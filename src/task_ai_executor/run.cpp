#include "agent_tools/tools.hpp"
#include "chat/host.hpp"
#include "chat/session_text.hpp"
#include "radaviz/tools/registry.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/unbounded_channel.hpp"
#include "chat/session_policy.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_ai_executor/butler.hpp"
#include "task_ai_executor/recorder.hpp"
#include "task_ai_executor/task_ai_executor.hpp"
#include "task_database/time_text.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

namespace rudevezivi::task_ai_executor {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
namespace asio = boost::asio;
using radaviz::query::QueryEvent;
using radaviz::query::QueryOutcome;
using task_database::ExecutionResult;
using task_database::TaskDatabase;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// The tools of an unattended run, in the model's order.
const std::vector<std::string>& task_tool_names() {
    static const std::vector<std::string> names = {
        "Read",           "Edit",           "Write",          "Bash",              "Glob",
        "Grep",           "PublishToPlatform", "SendFeishuMessage", "ListManagedAccounts", "FetchContentStats",
        "ListPublishedContent", "SearchContent", "FollowUser",   "UnfollowUser",      "CommentOnPost",
        "WriteCsvRow",    "WriteCsvRows",   "FetchPostComments", "ResolveInstance"};
    return names;
}

radaviz::tools::ToolList task_tools() {
    auto available = radaviz::tools::all_tools();
    for (auto& tool : agent_tools::app_tools())
        available.push_back(std::move(tool));
    radaviz::tools::ToolList tools;
    for (const auto& name : task_tool_names()) {
        auto it = std::find_if(available.begin(), available.end(),
                               [&](const auto& tool) { return tool && tool->name() == name; });
        if (it == available.end()) {
            logging::info(kLogTarget, "[TaskAiExecutor] tool {} is not available in this build; left out", name);
            continue;
        }
        tools.push_back(std::move(*it));
    }
    return tools;
}

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

void ai_log(const std::string& root, logging::WorkspaceLogLevel level, std::string_view message,
            const std::string& detail) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Ai, root, level, "ai.task", message, detail);
}

// The cancellation token of a run in the running-token map for as long as the run lives.
class CancelTokenGuard {
public:
    CancelTokenGuard(std::shared_ptr<unified_timer::RunningTokens> tokens, std::string key,
                     runtime::CancellationToken token)
        : tokens_(std::move(tokens)), key_(std::move(key)) {
        if (tokens_)
            tokens_->insert(key_, std::move(token));
    }
    CancelTokenGuard(const CancelTokenGuard&) = delete;
    CancelTokenGuard& operator=(const CancelTokenGuard&) = delete;
    ~CancelTokenGuard() {
        if (tokens_)
            tokens_->remove(key_);
    }

private:
    std::shared_ptr<unified_timer::RunningTokens> tokens_;
    std::string key_;
};

struct LoopResult {
    std::optional<QueryOutcome> outcome;  // none: timed out
};

// Everything the ending needs besides the loop result.
struct EndingInputs {
    const PreparedTaskAiExecution* prepared = nullptr;
    RecorderSnapshot snapshot;
    double duration = 0;
    std::string end_time;
    std::int64_t timeout_secs = 0;
    std::shared_ptr<radaviz::core::CostTracker> cost;
};

asio::awaitable<util::Result<ExecutionResult>> finish_run(const TaskAiEnv& env, LoopResult loop, EndingInputs in) {
    const auto& p = *in.prepared;
    const auto ids = fmt::format("task_id={} execution_id={} session_id={}", p.task.id, p.execution_id, p.session_id);
    const auto log_ids =
        fmt::format("task_id={}, execution_id={}, session_id={}", p.task.id, p.execution_id, p.session_id);
    ExecutionResult row;
    row.id = p.execution_id;
    row.task_id = p.task.id;
    row.run_no = p.run_no;
    row.session_code = p.session_code;
    row.task_session_id = p.session_id;
    row.start_time = p.started_at;
    row.end_time = in.end_time;
    row.duration = in.duration;
    auto fail = [&](std::string stderr_text, std::string message) {
        row.status = "failure";
        row.exit_code = 1;
        row.stderr_text = std::move(stderr_text);
        row.error_message = std::move(message);
    };
    const radaviz::core::Message* answer = nullptr;
    const radaviz::core::UsageInfo* usage = nullptr;
    if (!loop.outcome) {
        ai_log(p.workspace_root, logging::WorkspaceLogLevel::Error, "AI task execution timed out",
               fmt::format("{} timeout_secs={}", ids, in.timeout_secs));
        logging::error(kLogTarget, "[TaskAiExecutor] Query timed out: {}, timeout_secs={}", log_ids, in.timeout_secs);
        const auto text = fmt::format("Task execution timeout after {} seconds", in.timeout_secs);
        fail(text, text);
    } else if (const auto* end = loop.outcome->as<QueryOutcome::EndTurn>()) {
        answer = &end->message;
        usage = &end->usage;
    } else if (const auto* max = loop.outcome->as<QueryOutcome::MaxTokens>()) {
        answer = &max->partial_message;
        usage = &max->usage;
    } else if (loop.outcome->is<QueryOutcome::Cancelled>()) {
        ai_log(p.workspace_root, logging::WorkspaceLogLevel::Warn, "Cancelled AI task execution", ids);
        logging::warn(kLogTarget, "[TaskAiExecutor] Query cancelled: {}", log_ids);
        fail("Request cancelled", "Request cancelled");
    } else if (const auto* error = loop.outcome->as<QueryOutcome::Error>()) {
        const auto e = error->error.to_string();
        ai_log(p.workspace_root, logging::WorkspaceLogLevel::Error, "AI task execution failed with query error",
               fmt::format("{} error={}", ids, e));
        logging::error(kLogTarget, "[TaskAiExecutor] Query failed: {}, error={}", log_ids, e);
        fail(e, "Query error: " + e);
    } else {
        ai_log(p.workspace_root, logging::WorkspaceLogLevel::Warn, "Stopped AI task execution because budget exceeded",
               ids);
        logging::warn(kLogTarget, "[TaskAiExecutor] Query budget exceeded: {}", log_ids);
        fail("Budget exceeded", "Budget exceeded");
    }
    if (answer) {
        const auto text = collect_final_text_from_message(*answer);
        // Every model call of the run counts, not only the last one.
        radaviz::core::UsageInfo spent{in.cost->input_tokens.load(), in.cost->output_tokens.load(),
                                       in.cost->cache_creation_input_tokens.load(),
                                       in.cost->cache_read_input_tokens.load()};
        if (spent.input_tokens + spent.output_tokens == 0)
            spent = *usage;
        task_database::RecordTokenUsageInput record;
        record.session_type = "task_execution";
        record.session_id = p.session_id;
        record.model = p.provider.model;
        record.input_tokens = static_cast<std::int64_t>(spent.input_tokens);
        record.output_tokens = static_cast<std::int64_t>(spent.output_tokens);
        record.cache_creation_tokens = static_cast<std::int64_t>(spent.cache_creation_input_tokens);
        record.cache_read_tokens = static_cast<std::int64_t>(spent.cache_read_input_tokens);
        record.cost_usd = in.cost->total_cost_usd();
        auto usage_call = env.database->run("record token usage",
                                            [record](TaskDatabase& db) { return db.record_token_usage(record); });
        if (auto recorded = co_await std::move(usage_call); !recorded)
            logging::warn(kLogTarget, "[TokenUsage] failed to record (type=task_execution): {}", recorded.error());
        if (loop.outcome->is<QueryOutcome::EndTurn>()) {
            ai_log(p.workspace_root, logging::WorkspaceLogLevel::Info, "Completed AI task execution",
                   fmt::format("{} status=success final_output_chars={}", ids, chars(text)));
            logging::info(kLogTarget, "[TaskAiExecutor] Query completed successfully: {}, final_output_chars={}", log_ids,
                          chars(text));
        } else {
            ai_log(p.workspace_root, logging::WorkspaceLogLevel::Warn, "Stopped AI task execution at max tokens",
                   fmt::format("{} partial_output_chars={}", ids, chars(text)));
            logging::warn(kLogTarget, "[TaskAiExecutor] Query stopped at max tokens: {}, partial_output_chars={}",
                          log_ids, chars(text));
        }
        row.status = "success";
        row.exit_code = 0;
        row.stdout_text = text;
        row.final_output = text;
    }
    if (row.status == "success") {
        auto calls = in.snapshot.tool_calls.value_or(std::vector<task_database::StoredToolCall>{});
        auto judge_call = env.database->run("judge run", [calls, task = p.task](TaskDatabase& db) {
            return task_database::DbResult<ExecutionStatus>(determine_execution_status("success", calls, &task, &db));
        });
        auto judged = co_await std::move(judge_call);
        if (!judged)
            co_return util::fail(std::string(kPoisoned));
        if (judged->status != "success") {
            row.status = judged->status;
            row.exit_code = judged->exit_code;
            row.error_message = judged->error_message;
        } else if (judged->notice) {
            row.final_output = row.final_output && !row.final_output->empty()
                                   ? *row.final_output + "\n\n" + *judged->notice
                                   : *judged->notice;
        }
    }
    const auto status_text = in.snapshot.last_status.value_or(row.status == "success" ? "completed" : "error");
    auto message = build_final_message(row.final_output.value_or(""), status_text, row.status == "success", in.snapshot);
    auto finalize_call = env.database->run("finalize run", [row, message, session = p.session_id](
                                                               TaskDatabase& db) -> task_database::DbResult<bool> {
        if (auto written = db.finalize_task_ai_message(session, message); !written)
            return std::unexpected(written.error());
        return db.finalize_running_execution(row);
    });
    auto finalized = co_await std::move(finalize_call);
    if (!finalized)
        co_return util::fail(finalized.error());
    if (!*finalized)
        logging::info(kLogTarget, "[TaskAiExecutor] Execution {} was closed meanwhile; its outcome is not counted",
                      p.execution_id);
    const auto tool_count = in.snapshot.tool_calls ? in.snapshot.tool_calls->size() : 0;
    const auto item_count = in.snapshot.timeline ? in.snapshot.timeline->size() : 0;
    logging::info(kLogTarget,
                  "[TaskAiExecutor] Finalized task AI execution: {}, status={}, duration_secs={:.3f}, "
                  "final_output_chars={}, tool_call_count={}, timeline_item_count={}",
                  log_ids, row.status, in.duration, row.final_output ? chars(*row.final_output) : 0, tool_count,
                  item_count);
    ai_log(p.workspace_root, logging::WorkspaceLogLevel::Info, "Finalized AI task execution",
           fmt::format("{} status={} duration_secs={:.3f} tool_call_count={} timeline_item_count={}", ids, row.status,
                       in.duration, tool_count, item_count));
    co_return row;
}

// Moves `at` back to the start of the UTF-8 character it falls in.
std::size_t char_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// The system prompt in the application log: the unattended marker, then the text in chunks of at
// most 500 bytes cut at line ends (a longer line is a chunk of its own).
void log_system_prompt(std::string_view prompt) {
    constexpr std::string_view marker = "Task AI \xE9\x9D\x9E\xE4\xBA\xA4\xE4\xBA\x92\xE7\x8E\xAF\xE5\xA2\x83";
    const auto found = prompt.find(marker);
    logging::info(kLogTarget, "[TaskAiExecutor] System prompt chars={}, contains_task_ai_marker={}", chars(prompt),
                  found != std::string_view::npos);
    if (found != std::string_view::npos) {
        const auto from = char_boundary(prompt, found >= 50 ? found - 50 : 0);
        auto to = std::min(prompt.size(), found + 200);
        if (to < prompt.size())
            to = char_boundary(prompt, to);
        logging::info(kLogTarget, "[TaskAiExecutor] Task AI instruction snippet: {}", prompt.substr(from, to - from));
    }
    logging::info(kLogTarget, "[TaskAiExecutor] ========== SYSTEM PROMPT START ==========");
    logging::info(kLogTarget, "[TaskAiExecutor] Total chars: {}", chars(prompt));
    std::string buffer;
    int number = 1;
    std::size_t start = 0;
    while (start <= prompt.size()) {
        auto end = prompt.find('\n', start);
        auto line = prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!buffer.empty() && buffer.size() + line.size() >= 501) {
            logging::info(kLogTarget, "[TaskAiExecutor] [Chunk {}] {}", number++, buffer);
            buffer.clear();
        }
        if (!buffer.empty())
            buffer += '\n';
        buffer += line;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (!buffer.empty())
        logging::info(kLogTarget, "[TaskAiExecutor] [Chunk {}] {}", number, buffer);
    logging::info(kLogTarget, "[TaskAiExecutor] ========== SYSTEM PROMPT END ==========");
}

}  // namespace

std::int64_t task_timeout_secs(std::optional<std::int64_t> timeout) {
    if (!timeout)
        return 600;
    return std::clamp<std::int64_t>(*timeout, 1, 1800);
}

std::string collect_final_text_from_message(const radaviz::core::Message& message) {
    return chat::collect_final_text_from_message(message);
}

asio::awaitable<util::Result<ExecutionResult>> run_prepared_task_ai_execution(PreparedTaskAiExecution prepared,
                                                                              TaskAiEnv env) {
    const auto& task = prepared.task;
    if (task.tags && task.tags->find("animation_story") != std::string::npos)
        co_return util::fail(animation_story_refusal());
    const auto start = std::chrono::steady_clock::now();
    const auto model = prepared.provider.model;

    radaviz::query::QueryConfig query;
    query.max_turns = 80;
    query.custom_system_prompt = prepared.system_prompt;
    query.permission_mode = radaviz::core::PermissionMode::BypassPermissions;
    query.auto_compact = true;

    auto tools = task_tools();
    const bool full_access = task.permission_mode == task_database::TaskPermissionMode::FullAccess;
    std::shared_ptr<radaviz::core::PermissionHandler> handler =
        full_access ? std::shared_ptr<radaviz::core::PermissionHandler>(
                          std::make_shared<radaviz::core::AutoPermissionHandler>(
                              radaviz::core::PermissionMode::BypassPermissions))
                    : task_workspace_full_access_permission_handler();
    runtime::CancellationToken cancel;
    const auto engine_session_id = util::uuid_v4();

    radaviz::tools::ToolContext context;
    std::error_code error;
    context.working_dir = fs::canonical(prepared.workspace_root, error);
    if (error)
        context.working_dir = prepared.workspace_root;
    context.session_id = engine_session_id;
    context.permission_mode = radaviz::core::PermissionMode::BypassPermissions;
    context.permission_handler = handler;
    // The same engine route as a chat: provider route for other protocols, catalog prices, retries.
    auto route = chat::configure_engine_route(prepared.provider, model, engine_session_id, context, query);
    if (!route)
        co_return util::fail(route.error());
    auto client = route->client;
    auto cost = route->cost;
    context.non_interactive = true;
    // One token for the loop and its tools: a cancel or a time-out also stops running commands.
    context.cancel_token = cancel;
    query.working_directory = context.working_dir.string();
    query.workspace_roots = {context.working_dir.string()};

    const auto assistant_id = "assistant-" + prepared.execution_id;
    logging::info(kLogTarget,
                  "[TaskAiExecutor] Running prepared task AI execution: task_id={}, execution_id={}, session_id={}, "
                  "run_no={}, model={}",
                  task.id, prepared.execution_id, prepared.session_id, prepared.run_no, model);
    ai_log(prepared.workspace_root, logging::WorkspaceLogLevel::Info, "Starting AI task execution",
           fmt::format("task_id={} execution_id={} session_id={} run_no={} model={}", task.id, prepared.execution_id,
                       prepared.session_id, prepared.run_no, model));
    log_system_prompt(prepared.system_prompt);

    std::vector<radaviz::core::Message> messages{radaviz::core::Message::user_text(prepared.prompt)};
    auto cells = std::make_shared<RecorderCells>();
    CancelTokenGuard guard(env.running_tokens, prepared.execution_id, cancel);
    auto events = runtime::make_unbounded_channel<QueryEvent>();
    auto reporter = std::make_shared<std::function<void(std::string)>>([events](std::string text) mutable {
        (void)events.try_send(QueryEvent{QueryEvent::Value(QueryEvent::Status{std::move(text)})});
    });
    chat::register_session_progress(engine_session_id, reporter);

    RecorderInputs inputs{assistant_id, prepared.session_id, prepared.workspace_root, env.publish, env.database, cells};
    auto [done_tx, done_rx] = runtime::make_one_shot<bool>();
    auto done = std::make_shared<runtime::OneShotSender<bool>>(std::move(done_tx));
    auto recorder = [inputs, events, done]() -> asio::awaitable<void> {
        auto recording = run_recorder(inputs, events);
        co_await std::move(recording);
        (void)done->set(true);
    };
    if (auto spawned = runtime::global().spawn("task AI recorder " + prepared.execution_id, std::move(recorder));
        !spawned)
        (void)done->set(false);

    const auto timeout_secs = task_timeout_secs(task.timeout);
    logging::info(kLogTarget,
                  "[TaskAiExecutor] Entering AI query loop: task_id={}, execution_id={}, session_id={}, model={}, "
                  "tool_count={}",
                  task.id, prepared.execution_id, prepared.session_id, model, tools.size());
    // The time-out cancels the run rather than abandoning it: the loop and its commands stop and
    // their process groups are killed before the run is finalized.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    runtime::CancellationToken watchdog_stop;
    auto watchdog = [timed_out, cancel, watchdog_stop, timeout_secs]() -> asio::awaitable<void> {
        auto waited = runtime::sleep_for(std::chrono::seconds(timeout_secs), watchdog_stop);
        if (auto slept = co_await std::move(waited); !slept)
            co_return;
        timed_out->store(true);
        cancel.cancel();
    };
    if (auto spawned = runtime::global().spawn("task AI time-out " + prepared.execution_id, std::move(watchdog));
        !spawned)
        logging::warn(kLogTarget, "[TaskAiExecutor] time-out watcher not started: {}", spawned.error());

    auto looping = radaviz::query::run_query_loop(*client, messages, tools, context, query, cost, events, cancel);
    QueryOutcome outcome = co_await std::move(looping);
    watchdog_stop.cancel();
    chat::remove_session_progress(engine_session_id);
    events.close();
    (void)co_await done_rx.wait();
    logging::info(kLogTarget,
                  "[TaskAiExecutor] AI query loop finished: task_id={}, execution_id={}, session_id={}", task.id,
                  prepared.execution_id, prepared.session_id);
    LoopResult loop;
    if (!timed_out->load())
        loop.outcome = cancel.is_cancelled() && !outcome.is<QueryOutcome::EndTurn>() &&
                               !outcome.is<QueryOutcome::MaxTokens>()
                           ? QueryOutcome{QueryOutcome::Cancelled{}}
                           : std::move(outcome);

    EndingInputs ending;
    ending.prepared = &prepared;
    ending.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ending.end_time = task_database::now_rfc3339();
    ending.snapshot = snapshot_cells(assistant_id, *cells);
    ending.timeout_secs = timeout_secs;
    ending.cost = cost;
    auto finishing = finish_run(env, std::move(loop), std::move(ending));
    auto finished = co_await std::move(finishing);
    co_return finished;
}

asio::awaitable<util::Result<ExecutionResult>> execute_task_ai_session(task_database::Task task, TaskAiEnv env) {
    if (task.tags && task.tags->find("animation_story") != std::string::npos)
        co_return util::fail(animation_story_refusal());
    std::optional<std::string> system_prompt;
    const bool butler = is_butler_task(task);
    if (butler) {
        system_prompt = build_butler_system_prompt() + "\n\n" + chat::load_safety_policy_with_source().text + "\n\n" +
                        services::session_constraints::system_language_for_prompt();
        logging::info(kLogTarget,
                      "[ButlerPrepare] task_id={}: using butler-specific system prompt (with safety policy), chars={}",
                      task.id, chars(*system_prompt));
    }
    auto preparing = prepare_task_ai_execution(system_prompt, task, env);
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
        if (prepared.error() != kAccountsUnavailable)
            co_return util::fail(prepared.error());
        logging::warn(kLogTarget,
                      "[ButlerPrepare] task_id={}: paused because all target accounts are no longer managed; skipping "
                      "this run",
                      task.id);
        ExecutionResult skipped;
        skipped.task_id = task.id;
        skipped.status = "skipped";
        skipped.final_output = "Skipped: all target accounts are no longer managed; task paused.";
        skipped.start_time = task_database::now_rfc3339();
        skipped.end_time = skipped.start_time;
        skipped.duration = 0;
        co_return skipped;
    }
    if (butler) {
        logging::info(kLogTarget, "[ButlerPrepare] task_id={}: butler task detected, refreshing account injection block",
                      task.id);
        auto refresh_call = env.database->run("refresh butler prompt", [prompt = prepared->prompt, id = task.id](
                                                                           TaskDatabase& db) {
            return task_database::DbResult<ButlerPromptRefresh>(refresh_butler_prompt(prompt, db, id));
        });
        auto refreshed = co_await std::move(refresh_call);
        if (refreshed && refreshed->prompt != prepared->prompt) {
            logging::info(kLogTarget, "[ButlerPrepare] task_id={}: prompt refreshed, chars before={} after={}", task.id,
                          chars(prepared->prompt), chars(refreshed->prompt));
            prepared->prompt = refreshed->prompt;
        } else {
            logging::info(kLogTarget, "[ButlerPrepare] task_id={}: prompt unchanged after refresh", task.id);
        }
    }
    auto running = run_prepared_task_ai_execution(std::move(*prepared), env);
    auto result = co_await std::move(running);
    co_return result;
}

}  // namespace rudevezivi::task_ai_executor
