#include "task_ai_executor/recorder.hpp"

#include "chat/session_text.hpp"
#include "services/logging.hpp"
#include "task_ai_executor/task_ai_executor.hpp"
#include "task_database/task_database.hpp"
#include "task_database/tool_input_summary.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace rudevezivi::task_ai_executor {
namespace {

namespace logging = services::logging;
using radaviz::query::QueryEvent;
using task_database::StoredTimelineItem;
using task_database::TextItem;
using task_database::ThinkingItem;
using task_database::ToolItem;

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

void ai_log(const RecorderInputs& in, logging::WorkspaceLogLevel level, std::string_view source,
            std::string_view message, const std::string& detail) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Ai, in.workspace.string(), level, source, message,
                                       detail);
}

// One statement on the shared database; failures are ignored.
template <class F>
boost::asio::awaitable<void> statement(const RecorderInputs& in, std::string name, F fn) {
    if (!in.database)
        co_return;
    auto call = in.database->run(std::move(name), std::move(fn));
    (void)co_await std::move(call);
}

}  // namespace

boost::asio::awaitable<void> record_event(const RecorderInputs& in, const QueryEvent& event) {
    using A = radaviz::api::AnthropicStreamEvent;
    auto& cells = *in.cells;
    const auto& id = in.assistant_message_id;
    if (const auto* stream = event.as<QueryEvent::Stream>()) {
        const auto* delta = stream->event.template as<A::ContentBlockDelta>();
        if (!delta)
            co_return;
        if (const auto* text = std::get_if<radaviz::api::ContentDelta::TextDelta>(&delta->delta.value)) {
            auto append = statement(in, "append transcript text", [id, t = text->text](task_database::TaskDatabase& db) {
                return db.append_task_ai_message_content(id, t);
            });
            co_await std::move(append);
            std::lock_guard lock(cells.mutex);
            auto& timeline = cells.timeline;
            if (!timeline.empty() && std::holds_alternative<TextItem>(timeline.back())) {
                std::get<TextItem>(timeline.back()).content += text->text;
            } else {
                const auto sequence = static_cast<std::int64_t>(timeline.size());
                timeline.push_back(TextItem{fmt::format("{}-text-{}", id, sequence), text->text, sequence});
            }
        } else if (const auto* thinking = std::get_if<radaviz::api::ContentDelta::ThinkingDelta>(&delta->delta.value)) {
            std::string whole;
            {
                std::lock_guard lock(cells.mutex);
                cells.thinking += thinking->thinking;
                whole = cells.thinking;
            }
            auto write = statement(in, "store transcript thinking", [id, whole](task_database::TaskDatabase& db) {
                return db.update_task_ai_message_thinking(id, whole, false);
            });
            co_await std::move(write);
            std::lock_guard lock(cells.mutex);
            auto& timeline = cells.timeline;
            if (!timeline.empty() && std::holds_alternative<ThinkingItem>(timeline.back())) {
                auto& item = std::get<ThinkingItem>(timeline.back());
                item.content += thinking->thinking;
                item.is_complete = false;
            } else {
                const auto sequence = static_cast<std::int64_t>(timeline.size());
                timeline.push_back(
                    ThinkingItem{fmt::format("{}-thinking-{}", id, sequence), thinking->thinking, sequence, false});
            }
        }
        co_return;
    }
    if (const auto* start = event.as<QueryEvent::ToolStart>()) {
        logging::info(kLogTarget, "[TaskAiExecutor] Tool started: session_id={}, assistant_message_id={}, tool_name={}",
                      in.session_id, id, start->tool_name);
        ai_log(in, logging::WorkspaceLogLevel::Info, "ai.tool", "Started AI tool call",
               fmt::format("session_id={} assistant_message_id={} tool_name={} input_chars={}", in.session_id, id,
                           start->tool_name, chars(start->input_json)));
        task_database::StoredToolCall call;
        call.start_time = util::now_ms();
        call.tool = start->tool_name;
        call.action = chat::summarize_tool_action(start->tool_name, start->input_json);
        call.input = task_database::ai_storage::summarize_tool_input(start->tool_name, start->input_json);
        call.status = "running";
        std::lock_guard lock(cells.mutex);
        call.id = fmt::format("{}-tool-call-{}-{}", id, start->tool_name, cells.tool_call_counter++);
        const auto call_id = call.id;
        cells.tool_calls.push_back(std::move(call));
        auto& timeline = cells.timeline;
        if (!timeline.empty())
            if (auto* last = std::get_if<ThinkingItem>(&timeline.back()))
                last->is_complete = true;
        const auto sequence = static_cast<std::int64_t>(timeline.size());
        timeline.push_back(ToolItem{fmt::format("{}-tool-{}", id, sequence), call_id, sequence});
        co_return;
    }
    if (const auto* end = event.as<QueryEvent::ToolEnd>()) {
        logging::info(kLogTarget,
                      "[TaskAiExecutor] Tool finished: session_id={}, assistant_message_id={}, tool_name={}, "
                      "is_error={}, output_chars={}",
                      in.session_id, id, end->tool_name, end->is_error, chars(end->result));
        const auto detail = fmt::format("session_id={} assistant_message_id={} tool_name={} output_chars={}",
                                        in.session_id, id, end->tool_name, chars(end->result));
        if (end->is_error)
            ai_log(in, logging::WorkspaceLogLevel::Warn, "ai.tool", "Finished AI tool call with error", detail);
        else
            ai_log(in, logging::WorkspaceLogLevel::Info, "ai.tool", "Finished AI tool call", detail);
        const auto end_time = util::now_ms();
        std::lock_guard lock(cells.mutex);
        for (auto it = cells.tool_calls.rbegin(); it != cells.tool_calls.rend(); ++it) {
            if (it->tool != end->tool_name || it->status != "running")
                continue;
            it->status = end->is_error ? "error" : "success";
            it->output = end->result;
            it->end_time = end_time;
            it->duration = static_cast<double>(end_time - it->start_time) / 1000.0;
            break;
        }
        co_return;
    }
    if (const auto* status = event.as<QueryEvent::Status>()) {
        std::string lower = status->text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("compact") != std::string::npos) {
            logging::info(kLogTarget, "[TaskAiExecutor] Compact event: session_id={}, assistant_message_id={}, status={}",
                          in.session_id, id, status->text);
            ai_log(in, logging::WorkspaceLogLevel::Info, "ai.compact", "Detected AI context compaction",
                   fmt::format("session_id={} assistant_message_id={} status={}", in.session_id, id, status->text));
            if (in.publish) {
                try {
                    in.publish("ai-compact", util::Json{{"session_id", in.session_id},
                                                        {"assistant_message_id", id},
                                                        {"phase", "compacting"},
                                                        {"text", status->text}});
                } catch (const std::exception&) {
                }
            }
        }
        logging::info(kLogTarget, "[TaskAiExecutor] Status update: session_id={}, assistant_message_id={}, status={}",
                      in.session_id, id, status->text);
        {
            std::lock_guard lock(cells.mutex);
            cells.last_status = status->text;
        }
        auto write = statement(in, "store transcript status", [id, text = status->text](task_database::TaskDatabase& db) {
            return db.update_task_ai_message_status(id, text);
        });
        co_await std::move(write);
        co_return;
    }
    if (const auto* retry = event.as<QueryEvent::UpstreamRetry>()) {
        logging::warn(kLogTarget, "[TaskAiExecutor] upstream retry: session_id={}, attempt={}/{}, delay_ms={}, reason={}",
                      in.session_id, retry->attempt, retry->max_retries, retry->delay_ms, retry->reason);
        ai_log(in, logging::WorkspaceLogLevel::Info, "ai.retry", "AI request retrying after transient upstream failure",
               fmt::format("session_id={} assistant_message_id={} attempt={}/{} delay_ms={} reason={}", in.session_id,
                           id, retry->attempt, retry->max_retries, retry->delay_ms, retry->reason));
    }
}

boost::asio::awaitable<void> run_recorder(RecorderInputs inputs, runtime::Channel<QueryEvent> events) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event)
            break;
        auto handled = record_event(inputs, *event);
        co_await std::move(handled);
    }
}

RecorderSnapshot snapshot_cells(const std::string& assistant_message_id, RecorderCells& cells) {
    std::lock_guard lock(cells.mutex);
    RecorderSnapshot snapshot;
    snapshot.assistant_message_id = assistant_message_id;
    if (!cells.thinking.empty())
        snapshot.thinking = cells.thinking;
    if (!cells.tool_calls.empty())
        snapshot.tool_calls = cells.tool_calls;
    if (!cells.timeline.empty()) {
        auto timeline = cells.timeline;
        if (auto* last = std::get_if<ThinkingItem>(&timeline.back()))
            last->is_complete = true;
        snapshot.timeline = std::move(timeline);
    }
    snapshot.last_status = cells.last_status;
    return snapshot;
}

task_database::StoredMessage build_final_message(const std::string& content, const std::string& status,
                                                 bool thinking_complete, const RecorderSnapshot& snapshot) {
    const auto& id = snapshot.assistant_message_id;
    task_database::StoredMessage message;
    message.id = id;
    message.role = "assistant";
    message.content = content;
    message.timestamp = util::now_ms();
    message.thinking = snapshot.thinking;
    message.tool_calls = snapshot.tool_calls;
    message.thinking_complete = thinking_complete;
    message.status = status;
    if (!snapshot.timeline)
        return message;
    std::vector<StoredTimelineItem> items;
    bool text_seen = false;
    std::int64_t largest = -1;
    for (const auto& item : *snapshot.timeline) {
        if (const auto* text = std::get_if<TextItem>(&item)) {
            const bool first = !text_seen;
            text_seen = true;
            if (!first)
                continue;
            items.push_back(TextItem{id + "-text-final", content, text->sequence});
        } else {
            items.push_back(item);
        }
        std::visit([&](const auto& kept) { largest = std::max(largest, kept.sequence); }, items.back());
    }
    if (!text_seen && !content.empty())
        items.push_back(TextItem{id + "-text-final", content, largest + 1});
    if (!items.empty())
        message.timeline = std::move(items);
    return message;
}

}  // namespace rudevezivi::task_ai_executor
