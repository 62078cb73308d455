#include "chat/session_policy.hpp"
#include "services/ai_config.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_ai_executor/butler.hpp"
#include "task_ai_executor/task_ai_executor.hpp"
#include "task_database/time_text.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace rudevezivi::task_ai_executor {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
namespace sc = services::session_constraints;
namespace asio = boost::asio;
using task_database::Task;
using task_database::TaskDatabase;

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// The first `n` characters of `text` (Unicode scalar values).
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == n)
            return text.substr(0, i);
        ++seen;
    }
    return text;
}

void publish_event(const unified_timer::EventSink& sink, std::string name, util::Json payload) {
    if (!sink)
        return;
    try {
        sink(std::move(name), std::move(payload));
    } catch (const std::exception& error) {
        logging::warn(kLogTarget, "[TaskAiExecutor] publishing {} failed: {}", name, error.what());
    }
}

// Pauses a butler task whose targets all left management: status, reason, task log, timers, event.
asio::awaitable<util::Result<void>> pause_for_accounts(const TaskAiEnv& env, const std::string& task_id) {
    auto paused_call = env.database->run("pause task", [task_id](TaskDatabase& db) {
        return db.update_task_status(task_id, "paused");
    });
    auto paused = co_await std::move(paused_call);
    if (!paused)
        co_return util::fail(paused.error());
    const std::string reason(kAccountsUnavailable);
    auto reason_call = env.database->run("store pause reason", [task_id, reason](TaskDatabase& db) {
        return db.update_task_pause_reason(task_id, reason);
    });
    if (auto stored = co_await std::move(reason_call); !stored)
        logging::warn("rudevezivi::task_commands", "[pause_task_with_reason] Failed to set pause_reason for task {}: {}",
                      task_id, stored.error());
    unified_timer::write_task_log(env.workspace_root, false, "task.lifecycle",
                                  "Paused task (all target accounts unavailable)",
                                  fmt::format("task_id={} pause_reason=Some(\"{}\")", task_id, reason));
    if (env.timers)
        (void)env.timers->remove_task_timers(task_id);
    publish_event(env.publish, "task-paused", util::Json{{"taskId", task_id}});
    co_return util::Result<void>{};
}

}  // namespace

bool is_butler_task(const Task& task) {
    if (!task.tags || util::json_depth_overflow(*task.tags))
        return false;
    auto json = util::Json::parse(*task.tags, nullptr, false);
    if (json.is_discarded() || !json.is_array())
        return false;
    bool butler = false;
    for (const auto& tag : json) {
        if (!tag.is_string())
            return false;
        butler = butler || tag == "butler";
    }
    return butler;
}

std::string build_task_prompt(const Task& task, std::int64_t) {
    return task.description ? std::string(util::trim(*task.description)) : std::string();
}

util::Result<std::string> build_task_system_prompt(const std::string&) {
    const bool en = sc::is_english_locale(sc::resolve_system_language());
    const auto os = en ? fmt::format("Current OS: {}", sc::os_display_name())
                       : fmt::format("当前操作系统：{}", sc::os_display_name());
    return os + "\n\n" + sc::system_language_for_prompt();
}

std::string summarize_prompt_for_logs(std::string_view text) {
    const auto trimmed = util::trim(text);
    const auto total = chars(trimmed);
    if (total <= 1200)
        return std::string(trimmed);
    return fmt::format("{}\n... [truncated, total_chars={}]", first_chars(trimmed, 1200), total);
}

void write_ai_info_log(const fs::path& root, std::string_view source, std::string_view message,
                       std::string_view detail) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Ai, root.string(), logging::WorkspaceLogLevel::Info,
                                       source, message, detail);
}

void write_ai_error_log(const fs::path& root, std::string_view source, std::string_view message,
                        std::string_view detail) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Ai, root.string(), logging::WorkspaceLogLevel::Error,
                                       source, message, detail);
}

std::string task_session_id(std::string_view task_id, std::int64_t run_no) {
    return fmt::format("task-session-{}-run-{}", task_id, run_no);
}

std::string task_session_code(std::string_view task_id, std::int64_t run_no) {
    return fmt::format("task-{}-run-{}", first_chars(task_id, 8), run_no);
}

std::string animation_story_refusal() {
    return sc::process_msg("动画故事任务请在「多媒体工具 → 动画故事」中打开，不要从任务列表或定时器执行",
                           "Open this animation story from Media Tools → Animation Story instead of running it from "
                           "the task list or scheduler");
}

asio::awaitable<util::Result<PreparedTaskAiExecution>> prepare_task_ai_execution(
    std::optional<std::string> system_prompt_override, Task task, TaskAiEnv env) {
    const auto root = env.workspace_root.string();
    if (task.tags && task.tags->find("animation_story") != std::string::npos)
        co_return util::fail(animation_story_refusal());
    logging::info(kLogTarget,
                  "[TaskAiExecutor] Preparing AI task execution: task_id={}, task_name={}, execution_mode={}, "
                  "task_type={}, workspace_root={}",
                  task.id, task.name, task.execution_mode, task.type, root);
    std::error_code error;
    const bool workspace_exists = fs::exists(env.workspace_root, error) && !error;
    // The AI log lives inside the workspace: never create a folder for a workspace that is gone.
    if (workspace_exists)
        write_ai_info_log(root, "ai.task", "Preparing AI task execution",
                          fmt::format("task_id={} task_name={} execution_mode={} task_type={}", task.id, task.name,
                                      task.execution_mode, task.type));
    if (!task.description || util::trim(*task.description).empty()) {
        logging::error(kLogTarget, "[TaskAiExecutor] Task description is empty, cannot execute AI task: task_id={}",
                       task.id);
        if (workspace_exists)
            write_ai_error_log(root, "ai.task", "Rejected AI task execution with empty description",
                               fmt::format("task_id={}", task.id));
        co_return util::fail(std::string("AI session task description cannot be empty"));
    }
    if (!workspace_exists) {
        logging::error(kLogTarget, "[TaskAiExecutor] Workspace does not exist for AI task: task_id={}, workspace_root={}",
                       task.id, root);
        co_return util::fail(fmt::format("Workspace does not exist: {}", root));
    }
    auto provider = services::ai_config::resolve_active_provider();
    if (!provider)
        co_return util::fail(sc::process_msg("AI Provider 未配置，请在设置中配置 AI Provider 或登录账号",
                                             "AI provider is not configured. Configure an AI provider in Settings or "
                                             "sign in."));
    if (util::trim(provider->api_key).empty())
        co_return util::fail(sc::process_msg(
            "AI Provider API Key 未配置或登录已失效，请重新登录账号或在设置中配置 API Key",
            "The AI provider API key is not configured or the sign-in has expired. Sign in again or configure an API "
            "key in Settings."));
    logging::info(kLogTarget, "[TaskAiExecutor] Loaded AI provider for task: task_id={}, provider_id={}, model={}",
                  task.id, provider->id, provider->model);

    std::string system_prompt;
    if (system_prompt_override) {
        system_prompt = *system_prompt_override;
        logging::info(kLogTarget, "[TaskAiExecutor] Using custom system prompt: task_id={}, system_prompt_chars={}",
                      task.id, chars(system_prompt));
    } else if (is_butler_task(task)) {
        system_prompt = build_butler_system_prompt() + "\n\n" + chat::load_safety_policy() + "\n\n" +
                        sc::system_language_for_prompt();
        logging::info(kLogTarget, "[TaskAiExecutor] Auto-applied butler system prompt: task_id={}, system_prompt_chars={}",
                      task.id, chars(system_prompt));
    } else {
        auto built = build_task_system_prompt(root);
        if (!built)
            co_return util::fail(built.error());
        system_prompt = std::move(*built);
        logging::info(kLogTarget, "[TaskAiExecutor] Built task system prompt: task_id={}, system_prompt_chars={}",
                      task.id, chars(system_prompt));
    }

    PreparedTaskAiExecution prepared;
    prepared.started_at = task_database::now_rfc3339();
    prepared.execution_id = util::uuid_v4();
    auto run_no_call = env.database->run("next run number", [id = task.id](TaskDatabase& db) {
        return db.get_next_run_no(id);
    });
    auto run_no = co_await std::move(run_no_call);
    if (!run_no)
        co_return util::fail(run_no.error());
    prepared.run_no = *run_no;
    prepared.session_id = task_session_id(task.id, prepared.run_no);
    prepared.session_code = task_session_code(task.id, prepared.run_no);
    prepared.prompt = build_task_prompt(task, prepared.run_no);

    if (is_butler_task(task)) {
        auto refresh_call = env.database->run("refresh butler prompt", [prompt = prepared.prompt, id = task.id](
                                                                           TaskDatabase& db) {
            return task_database::DbResult<ButlerPromptRefresh>(refresh_butler_prompt(prompt, db, id));
        });
        auto refreshed = co_await std::move(refresh_call);
        auto refresh = refreshed ? std::move(*refreshed) : ButlerPromptRefresh::unchanged(prepared.prompt);
        if (refresh.configured > 0 && refresh.active == 0) {
            logging::warn(kLogTarget,
                          "[TaskAiExecutor] butler targets all unavailable, pausing task: task_id={} configured={}",
                          task.id, refresh.configured);
            auto pausing = pause_for_accounts(env, task.id);
            if (auto paused = co_await std::move(pausing); !paused)
                co_return util::fail(paused.error());
            co_return util::fail(std::string(kAccountsUnavailable));
        }
        if (refresh.prompt != prepared.prompt) {
            logging::info(kLogTarget, "[TaskAiExecutor] Auto-refreshed butler prompt: task_id={}", task.id);
            prepared.prompt = std::move(refresh.prompt);
        }
    }
    const auto now = util::now_ms();
    logging::info(kLogTarget,
                  "[TaskAiExecutor] Built task user prompt: task_id={}, run_no={}, session_id={}, session_code={}, "
                  "has_description={}, prompt_chars={}\n{}",
                  task.id, prepared.run_no, prepared.session_id, prepared.session_code, true, chars(prepared.prompt),
                  summarize_prompt_for_logs(prepared.prompt));

    prepared.task = task;
    prepared.workspace_root = root;
    prepared.provider = *provider;
    prepared.system_prompt = system_prompt;
    auto& execution = prepared.execution;
    execution.id = prepared.execution_id;
    execution.task_id = task.id;
    execution.run_no = prepared.run_no;
    execution.session_code = prepared.session_code;
    execution.task_session_id = prepared.session_id;
    execution.start_time = prepared.started_at;
    execution.status = "running";

    auto write_call = env.database->run("create run rows", [&prepared, now](TaskDatabase& db) -> task_database::DbResult<void> {
        if (auto stub = db.create_execution_stub(prepared.execution_id, prepared.task.id, prepared.run_no,
                                                 prepared.started_at);
            !stub)
            return stub;
        task_database::CreateTaskAiSessionInput input;
        input.id = prepared.session_id;
        input.task_id = prepared.task.id;
        input.task_run_id = prepared.execution_id;
        input.session_code = prepared.session_code;
        input.title = prepared.task.name;
        input.source_type = "task_execution";
        input.working_dir = prepared.workspace_root;
        input.provider_id = prepared.provider.id;
        input.model = prepared.provider.model;
        input.system_prompt = prepared.system_prompt;
        input.created_at = now;
        input.updated_at = now;
        if (auto session = db.create_task_ai_session(std::move(input)); !session)
            return std::unexpected(session.error());
        if (auto linked = db.update_execution_session_link(prepared.execution_id, prepared.session_id,
                                                           prepared.session_code);
            !linked)
            return linked;
        task_database::StoredMessage user;
        user.id = "user-" + prepared.execution_id;
        user.role = "user";
        user.content = prepared.prompt;
        user.timestamp = util::now_ms();
        if (auto inserted = db.insert_task_ai_message(prepared.session_id, user); !inserted)
            return inserted;
        task_database::StoredMessage assistant;
        assistant.id = "assistant-" + prepared.execution_id;
        assistant.role = "assistant";
        assistant.timestamp = std::max(util::now_ms(), user.timestamp) + 1;
        assistant.thinking_complete = false;
        assistant.timeline = std::vector<task_database::StoredTimelineItem>{};
        assistant.status = "thinking";
        return db.insert_task_ai_message(prepared.session_id, assistant);
    });
    auto written = co_await std::move(write_call);
    if (!written)
        co_return util::fail(written.error());
    logging::info(kLogTarget,
                  "[TaskAiExecutor] Persisted execution stub and task session shell: task_id={}, execution_id={}, "
                  "session_id={}",
                  task.id, prepared.execution_id, prepared.session_id);
    write_ai_info_log(root, "ai.task", "Prepared AI task execution",
                      fmt::format("task_id={} execution_id={} session_id={} run_no={} provider_id={} model={}", task.id,
                                  prepared.execution_id, prepared.session_id, prepared.run_no, prepared.provider.id,
                                  prepared.provider.model));
    co_return prepared;
}

}  // namespace rudevezivi::task_ai_executor
