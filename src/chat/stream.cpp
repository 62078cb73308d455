#include "chat/stream.hpp"

#include "chat/session_text.hpp"

#include "media/animation/doc_store.hpp"

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/unbounded_channel.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_database/task_database.hpp"
#include "task_database/tool_input_summary.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "workspace/attachment_service.hpp"

#include <fmt/format.h>

#include <atomic>

namespace rudevezivi::chat {
namespace {

namespace logging = services::logging;
namespace sc = services::session_constraints;
using task_database::StoredMessage;
using task_database::StoredTimelineItem;
using task_database::StoredToolCall;
using task_database::TextItem;
using task_database::ThinkingItem;
using task_database::ToolItem;

constexpr std::string_view kTarget = "rudevezivi::radaviz_session";

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}


// The per-request state the pump and the ticker share with the turn.
struct StreamState {
    std::mutex mutex;
    std::vector<StoredToolCall> tool_calls;
    std::uint64_t counter = 0;
    std::optional<std::string> current_tool;
    std::optional<std::chrono::steady_clock::time_point> status_time;
    std::atomic<bool> stop{false};
};

}  // namespace

std::string infer_status_phase(std::string_view text) {
    const auto t = lower(text);
    auto has = [&](std::string_view word) { return t.find(word) != std::string::npos; };
    if (has("permission"))
        return "waiting_permission";
    if (has("prepar") && has("tool"))
        return "preparing_tool";
    if (has("tool") || has("bash") || has("command"))
        return "running_tool";
    if (has("stream") || has("respond") || has("answer"))
        return "streaming_answer";
    if (has("complete") || has("finished") || has("done"))
        return "completed";
    return "thinking";
}

StreamWriteBuffer::StreamWriteBuffer(std::string message_id, std::string session_id, std::string request_id,
                                     std::optional<task_database::AiStorage> store, Emit emit)
    : message_id_(std::move(message_id)),
      session_id_(std::move(session_id)),
      request_id_(std::move(request_id)),
      store_(std::move(store)),
      emit_(std::move(emit)),
      last_flush_(std::chrono::steady_clock::now()) {}

bool StreamWriteBuffer::due_locked() const {
    const auto pending = pending_text_.size() + pending_thinking_.size();
    return pending != 0 &&
           (pending >= kFlushBytes || std::chrono::steady_clock::now() - last_flush_ >= kFlushPeriod);
}

void StreamWriteBuffer::push_text(std::string_view delta) {
    std::lock_guard lock(mutex_);
    if (open_text_ && *open_text_ + 1 == timeline_.size()) {
        std::get<TextItem>(timeline_[*open_text_]).content += delta;
    } else {
        const auto sequence = static_cast<std::int64_t>(timeline_.size());
        timeline_.push_back(TextItem{fmt::format("{}-text-{}", message_id_, sequence), std::string(delta), sequence});
        open_text_ = timeline_.size() - 1;
    }
    pending_text_ += delta;
    if (!first_text_flushed_) {
        first_text_flushed_ = true;
        flush_locked();
    } else if (due_locked()) {
        flush_locked();
    }
}

void StreamWriteBuffer::push_thinking(std::string_view delta) {
    std::lock_guard lock(mutex_);
    thinking_ += delta;
    if (open_thinking_ && *open_thinking_ + 1 == timeline_.size()) {
        std::get<ThinkingItem>(timeline_[*open_thinking_]).content += delta;
    } else {
        const auto sequence = static_cast<std::int64_t>(timeline_.size());
        timeline_.push_back(
            ThinkingItem{fmt::format("{}-thinking-{}", message_id_, sequence), std::string(delta), sequence, false});
        open_thinking_ = timeline_.size() - 1;
    }
    pending_thinking_ += delta;
    if (due_locked())
        flush_locked();
}

void StreamWriteBuffer::flush_locked() {
    // The window gets each chunk before the store writes it: a write opens the database and
    // commits, which would otherwise hold the chunk back by milliseconds.
    if (!pending_thinking_.empty()) {
        emit_("thinking-chunk", util::Json{{"session_id", session_id_}, {"request_id", request_id_},
                                           {"chunk", pending_thinking_}});
        pending_thinking_.clear();
        if (open_thinking_ && store_)
            (void)store_->upsert_timeline_item(message_id_, timeline_[*open_thinking_]);
        if (store_)
            (void)store_->update_message_thinking(message_id_, thinking_, false);
    }
    if (!pending_text_.empty()) {
        auto chunk = std::exchange(pending_text_, {});
        emit_("message-chunk", util::Json{{"session_id", session_id_}, {"request_id", request_id_}, {"chunk", chunk}});
        if (open_text_ && store_)
            (void)store_->upsert_timeline_item(message_id_, timeline_[*open_text_]);
        if (store_)
            (void)store_->append_message_content(message_id_, chunk);
    }
    last_flush_ = std::chrono::steady_clock::now();
}

void StreamWriteBuffer::flush() {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void StreamWriteBuffer::tick() {
    std::lock_guard lock(mutex_);
    if (due_locked())
        flush_locked();
}

void StreamWriteBuffer::on_tool_start() {
    std::lock_guard lock(mutex_);
    flush_locked();
    open_text_.reset();
    if (open_thinking_) {
        auto& item = std::get<ThinkingItem>(timeline_[*open_thinking_]);
        item.is_complete = true;
        if (store_)
            (void)store_->upsert_timeline_item(message_id_, item);
        open_thinking_.reset();
    }
}

std::vector<StoredTimelineItem> StreamWriteBuffer::add_tool_item(const std::string& tool_call_id) {
    std::lock_guard lock(mutex_);
    if (!timeline_.empty())
        if (auto* thinking = std::get_if<ThinkingItem>(&timeline_.back()))
            thinking->is_complete = true;
    const auto sequence = static_cast<std::int64_t>(timeline_.size());
    timeline_.push_back(ToolItem{fmt::format("{}-tool-{}", message_id_, sequence), tool_call_id, sequence});
    return timeline_;
}

std::string StreamWriteBuffer::full_thinking() const {
    std::lock_guard lock(mutex_);
    return thinking_;
}

std::vector<StoredTimelineItem> StreamWriteBuffer::timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
}

namespace {

using radaviz::query::QueryEvent;
using radaviz::query::QueryOutcome;

struct Pump {
    std::shared_ptr<StreamWriteBuffer> buffer;
    std::shared_ptr<StreamState> state;
    std::optional<task_database::AiStorage> store;
    Emit emit;
    std::string message_id;
    std::string session_id;
    std::string request_id;
    runtime::CancellationToken cancel;

    util::Json base() const { return util::Json{{"session_id", session_id}, {"request_id", request_id}}; }

    void status(const std::string& text) {
        const auto phase = infer_status_phase(text);
        set_session_status_text(session_id, text);
        if (lower(text).find("compact") != std::string::npos) {
            logging::info(kTarget, "[RadavizSession] Compact event: session_id={}, assistant_message_id={}, status={}",
                          session_id, message_id, text);
            auto payload = base();
            payload["assistant_message_id"] = message_id;
            payload["phase"] = phase;
            payload["text"] = text;
            emit("ai-compact", payload);
        }
        {
            std::lock_guard lock(state->mutex);
            state->status_time = std::chrono::steady_clock::now();
        }
        if (store)
            (void)store->update_message_status(message_id, text);
        auto payload = base();
        payload["phase"] = phase;
        payload["text"] = text;
        emit("ai-status", payload);
    }

    void handle(const QueryEvent& event) {
        using A = radaviz::api::AnthropicStreamEvent;
        if (const auto* stream = std::get_if<QueryEvent::Stream>(&event.value)) {
            if (const auto* delta = stream->event.template as<A::ContentBlockDelta>()) {
                if (const auto* text = std::get_if<radaviz::api::ContentDelta::TextDelta>(&delta->delta.value))
                    buffer->push_text(text->text);
                else if (const auto* thinking =
                             std::get_if<radaviz::api::ContentDelta::ThinkingDelta>(&delta->delta.value))
                    buffer->push_thinking(thinking->thinking);
            }
        } else if (const auto* start = std::get_if<QueryEvent::ToolStart>(&event.value)) {
            buffer->on_tool_start();
            const auto action = summarize_tool_action(start->tool_name, start->input_json);
            set_session_status_text(session_id, action);
            std::vector<StoredToolCall> calls;
            std::string call_id;
            {
                std::lock_guard lock(state->mutex);
                state->current_tool = start->tool_name;
                call_id = fmt::format("{}-tool-call-{}-{}", message_id, start->tool_name, state->counter++);
                StoredToolCall call;
                call.id = call_id;
                call.tool = start->tool_name;
                call.action = action;
                call.input = task_database::ai_storage::summarize_tool_input(start->tool_name, start->input_json);
                call.status = "running";
                call.start_time = util::now_ms();
                state->tool_calls.push_back(std::move(call));
                calls = state->tool_calls;
            }
            if (store)
                (void)store->replace_tool_calls(message_id, calls);
            auto timeline = buffer->add_tool_item(call_id);
            if (store)
                (void)store->replace_timeline_items(message_id, timeline);
            auto payload = base();
            payload["tool_call_id"] = call_id;
            payload["tool"] = start->tool_name;
            payload["action"] = action;
            emit("tool-call-start", payload);
        } else if (const auto* end = std::get_if<QueryEvent::ToolEnd>(&event.value)) {
            const auto now = util::now_ms();
            util::Json call_id = nullptr;
            std::vector<StoredToolCall> calls;
            {
                std::lock_guard lock(state->mutex);
                state->current_tool.reset();
                for (auto it = state->tool_calls.rbegin(); it != state->tool_calls.rend(); ++it) {
                    if (it->tool != end->tool_name || it->status != "running")
                        continue;
                    it->status = end->is_error ? "error" : "success";
                    it->output = end->result;
                    it->end_time = now;
                    it->duration = static_cast<double>(now - it->start_time) / 1000.0;
                    call_id = it->id;
                    break;
                }
                calls = state->tool_calls;
            }
            if (store)
                (void)store->replace_tool_calls(message_id, calls);
            auto payload = base();
            payload["tool_call_id"] = call_id;
            payload["tool"] = end->tool_name;
            payload["success"] = !end->is_error;
            payload["result"] = end->result;
            emit("tool-call-end", payload);
        } else if (const auto* status_event = std::get_if<QueryEvent::Status>(&event.value)) {
            status(status_event->text);
        } else if (const auto* retry = std::get_if<QueryEvent::UpstreamRetry>(&event.value)) {
            std::optional<std::string> tool;
            {
                std::lock_guard lock(state->mutex);
                tool = state->current_tool;
            }
            std::string text;
            if (tool == "AskUserQuestion") {
                logging::error(kTarget,
                               "[RadavizSession] refusing to retry while AskUserQuestion is pending: request_id={}, "
                               "attempt={}/{}, delay_ms={}, reason={}",
                               request_id, retry->attempt, retry->max_retries, retry->delay_ms, retry->reason);
                cancel.cancel();
                text = "\xE5\xB7\xA5\xE5\x85\xB7\xE8\xBF\x98\xE6\xB2\xA1\xE8\xBF\x94\xE5\x9B\x9E\xE7\xBB\x93\xE6\x9E\x9C"
                       "\xEF\xBC\x8C\xE5\xB7\xB2\xE9\x98\xBB\xE6\xAD\xA2\xE6\x9C\xAC\xE8\xBD\xAE\xE9\x87\x8D\xE8\xAF\x95"
                       "\xEF\xBC\x9B\xE8\xAF\xB7\xE5\x85\x88\xE5\x9B\x9E\xE7\xAD\x94 AI \xE7\x9A\x84\xE9\x97\xAE\xE9\xA2"
                       "\x98\xE3\x80\x82";
            } else {
                text = fmt::format("\xE4\xB8\x8A\xE6\xB8\xB8\xE4\xB8\xB4\xE6\x97\xB6\xE6\xB3\xA2\xE5\x8A\xA8\xEF\xBC\x88"
                                   "{}\xEF\xBC\x89\xEF\xBC\x8C\xE6\xAD\xA3\xE5\x9C\xA8\xE9\x87\x8D\xE8\xAF\x95 {}/{}\xEF"
                                   "\xBC\x8C{} \xE7\xA7\x92\xE5\x90\x8E\xE9\x87\x8D\xE8\xAF\x95\xE2\x80\xA6",
                                   retry->reason, retry->attempt, retry->max_retries, (retry->delay_ms + 999) / 1000);
            }
            auto payload = base();
            payload["phase"] = "retrying";
            payload["text"] = text;
            emit("ai-status", payload);
        }
    }
};

boost::asio::awaitable<void> run_pump(std::shared_ptr<Pump> pump, runtime::Channel<QueryEvent> events,
                                      std::shared_ptr<runtime::OneShotSender<bool>> done) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event)
            break;
        pump->handle(*event);
    }
    pump->buffer->flush();
    (void)done->set(true);
}

boost::asio::awaitable<void> run_ticker(std::shared_ptr<Pump> pump) {
    runtime::Interval interval(StreamWriteBuffer::kFlushPeriod);
    std::uint64_t ticks = 0;
    while (!pump->state->stop.load()) {
        if (!co_await interval.tick(runtime::CancellationToken{}))
            co_return;
        pump->buffer->tick();
        if (++ticks % 40 != 0)
            continue;
        std::optional<std::string> tool;
        std::optional<std::chrono::steady_clock::time_point> since;
        {
            std::lock_guard lock(pump->state->mutex);
            tool = pump->state->current_tool;
            since = pump->state->status_time;
        }
        if (!tool || (since && std::chrono::steady_clock::now() - *since < std::chrono::seconds(30)))
            continue;
        const auto text = fmt::format("{} still running", *tool);
        set_session_status_text(pump->session_id, text);
        if (pump->store)
            (void)pump->store->update_message_status(pump->message_id, text);
        auto payload = pump->base();
        payload["phase"] = "running_tool";
        payload["text"] = text;
        pump->emit("ai-status", payload);
    }
}


void record_usage(const RadavizSession& session, const std::optional<task_database::AiStorage>& store,
                  const radaviz::core::UsageInfo& usage) {
    if (!store)
        return;
    auto db = task_database::TaskDatabase::open(store->db_path());
    if (!db) {
        logging::warn(kTarget, "[RadavizSession] token usage not recorded: {}", db.error().message);
        return;
    }
    task_database::RecordTokenUsageInput input;
    input.session_type = session.session_type;
    input.session_id = session.id;
    input.model = session.model;
    input.input_tokens = static_cast<std::int64_t>(usage.input_tokens);
    input.output_tokens = static_cast<std::int64_t>(usage.output_tokens);
    input.cache_creation_tokens = static_cast<std::int64_t>(usage.cache_creation_input_tokens);
    input.cache_read_tokens = static_cast<std::int64_t>(usage.cache_read_input_tokens);
    input.cost_usd = session.cost ? session.cost->total_cost_usd() : 0.0;
    if (auto recorded = db->record_token_usage(input); !recorded)
        logging::warn(kTarget, "[RadavizSession] token usage not recorded: {}", recorded.error().message);
}

}  // namespace

UserTurn build_user_turn(const std::string& message, const std::vector<task_database::PreparedAttachment>& attachments) {
    using radaviz::core::ContentBlock;
    std::string display = message;
    std::string runtime_text = message;
    std::vector<ContentBlock> blocks;
    for (const auto& attachment : attachments) {
        const auto reference = workspace::attachment_service::reference_line(attachment);
        if (attachment.base64) {
            blocks.push_back(ContentBlock{ContentBlock::Image{
                radaviz::core::ImageSource{"base64", attachment.media_type, *attachment.base64, std::nullopt}}});
            runtime_text += "\n\n" + reference;
        } else {
            display += "\n\n" + reference;
            runtime_text += "\n\n" + reference;
        }
    }
    if (attachments.empty())
        return {radaviz::core::Message::user_text(message), display};
    if (!runtime_text.empty())
        blocks.push_back(ContentBlock{ContentBlock::Text{runtime_text}});
    return {radaviz::core::Message{radaviz::core::Role::User, {std::move(blocks)}, {}, {}, {}}, display};
}

boost::asio::awaitable<util::Result<std::string>> send_message(
    RadavizSession& session, Emit emit, std::string message, std::vector<task_database::PreparedAttachment> attachments,
    std::string request_id, runtime::CancellationToken cancel) {
    (void)session.manager->with_lock([&](radaviz::core::PermissionManager& manager) {
        session.query.permission_mode = manager.mode();
        session.tool_context.permission_mode = manager.mode();
    });
    // Every animation document save of this request belongs to one history turn.
    media::animation::history::begin_turn(session.id, request_id);
    if (auto removed = drop_dangling_tool_use(session.messages); removed > 0)
        logging::warn(kTarget, "[RadavizSession] dropped {} message(s) of an unanswered tool call before the turn", removed);
    const auto started = util::now_ms();
    const auto user_id = "user-" + request_id;
    const auto assistant_id = "assistant-" + request_id;
    logging::info(kTarget, "[RadavizSession] send_message: request_id={}, message_len={}, attachments_count={}",
                  request_id, message.size(), attachments.size());
    if (message.empty() && attachments.empty())
        logging::warn(kTarget,
                      "[RadavizSession] send_message: request_id={} \xE2\x80\x94 both message and attachments are "
                      "empty, using empty string fallback",
                      request_id);
    auto turn = build_user_turn(message, attachments);
    session.messages.push_back(std::move(turn.message));

    std::optional<task_database::AiStorage> store;
    auto opened = task_database::AiStorage::open(session.working_dir);
    if (!opened)
        co_return util::fail(opened.error());
    store = std::move(*opened);
    StoredMessage user;
    user.id = user_id;
    user.role = "user";
    user.content = turn.display_text;
    user.timestamp = started;
    if (!attachments.empty()) {
        std::vector<task_database::StoredAttachment> stored;
        for (const auto& attachment : attachments)
            stored.push_back(task_database::stored_attachment_from(attachment));
        user.attachments = std::move(stored);
    }
    if (auto inserted = store->insert_message(session.id, user); !inserted)
        co_return util::fail(inserted.error());
    StoredMessage placeholder;
    placeholder.id = assistant_id;
    placeholder.role = "assistant";
    placeholder.timestamp = started;
    placeholder.thinking_complete = false;
    placeholder.status = "thinking";
    placeholder.timeline = std::vector<StoredTimelineItem>{};
    if (auto inserted = store->insert_message(session.id, placeholder); !inserted)
        co_return util::fail(inserted.error());

    auto events = runtime::make_unbounded_channel<QueryEvent>();
    auto pump = std::make_shared<Pump>();
    pump->buffer = std::make_shared<StreamWriteBuffer>(assistant_id, session.id, request_id, store, emit);
    pump->state = std::make_shared<StreamState>();
    pump->store = store;
    pump->emit = emit;
    pump->message_id = assistant_id;
    pump->session_id = session.id;
    pump->request_id = request_id;
    pump->cancel = cancel;
    auto [done_tx, done_rx] = runtime::make_one_shot<bool>();
    auto done = std::make_shared<runtime::OneShotSender<bool>>(std::move(done_tx));
    auto ticker = [pump] { return run_ticker(pump); };
    (void)runtime::global().spawn("chat status ticker", std::move(ticker));
    auto pump_task = [pump, events, done] { return run_pump(pump, events, done); };
    if (auto spawned = runtime::global().spawn("chat event pump", std::move(pump_task)); !spawned)
        (void)done->set(false);
    logging::info(kTarget, "[RadavizSession] run_query_loop starting: request_id={}, total_messages={}, attachments={}, model={}",
                  request_id, session.messages.size(), attachments.size(), session.model);

    const radaviz::core::UsageInfo before{session.cost->input_tokens.load(), session.cost->output_tokens.load(),
                                          session.cost->cache_creation_input_tokens.load(),
                                          session.cost->cache_read_input_tokens.load()};
    register_session_cancel_token(session.id, cancel);
    auto reporter = std::make_shared<std::function<void(std::string)>>([events](std::string text) mutable {
        (void)events.try_send(QueryEvent{QueryEvent::Value(QueryEvent::Status{std::move(text)})});
    });
    register_session_progress(session.id, reporter);
    auto loop = radaviz::query::run_query_loop(*session.client, session.messages, *session.tools, session.tool_context,
                                               session.query, session.cost, events, cancel);
    QueryOutcome outcome = co_await std::move(loop);
    if (const auto* failed = outcome.as<QueryOutcome::Error>();
        failed && is_dangling_tool_use_error(failed->error.to_string())) {
        const auto removed = drop_dangling_tool_use(session.messages);
        logging::error(kTarget,
                       "[RadavizSession] upstream rejected history with a dangling tool_use; dropped {} message(s) and "
                       "retrying once: request_id={}, remaining={}",
                       removed, request_id, session.messages.size());
        if (removed > 0) {
            auto again = radaviz::query::run_query_loop(*session.client, session.messages, *session.tools,
                                                        session.tool_context, session.query, session.cost, events, cancel);
            outcome = co_await std::move(again);
        } else {
            logging::error(kTarget,
                           "[RadavizSession] dangling tool_use error but nothing matched the local history; not "
                           "retrying: request_id={}",
                           request_id);
        }
    }
    remove_session_cancel_token(session.id);
    remove_session_progress(session.id);
    if (cancel.is_cancelled() && !outcome.is<QueryOutcome::EndTurn>() && !outcome.is<QueryOutcome::MaxTokens>())
        outcome = QueryOutcome{QueryOutcome::Cancelled{}};
    static constexpr const char* names[] = {"EndTurn", "MaxTokens", "Cancelled", "Error", "BudgetExceeded"};
    logging::info(kTarget, "[RadavizSession] run_query_loop finished: request_id={}, outcome={}", request_id,
                  names[outcome.value.index()]);
    pump->state->stop = true;
    {
        std::lock_guard lock(pump->state->mutex);
        pump->state->current_tool.reset();
    }
    events.close();
    (void)co_await done_rx.wait();

    std::string stored_text;
    if (auto loaded = store->load_messages(session.id)) {
        for (const auto& m : *loaded)
            if (m.id == assistant_id)
                stored_text = m.content;
    }
    const auto thinking = pump->buffer->full_thinking();
    auto timeline = pump->buffer->timeline();
    std::vector<StoredToolCall> calls;
    {
        std::lock_guard lock(pump->state->mutex);
        calls = pump->state->tool_calls;
    }
    auto finalized = [&](std::string content, bool complete, std::string status) {
        StoredMessage final_message;
        final_message.id = assistant_id;
        final_message.role = "assistant";
        final_message.content = std::move(content);
        final_message.timestamp = util::now_ms();
        if (!thinking.empty())
            final_message.thinking = thinking;
        final_message.thinking_complete = complete;
        final_message.status = std::move(status);
        if (!calls.empty())
            final_message.tool_calls = calls;
        if (!timeline.empty()) {
            if (complete)
                if (auto* last = std::get_if<ThinkingItem>(&timeline.back()))
                    last->is_complete = true;
            final_message.timeline = timeline;
        }
        return store->finalize_message(session.id, final_message);
    };
    auto end_payload = [&](std::string_view result) {
        return util::Json{{"session_id", session.id}, {"request_id", request_id}, {"result", result}};
    };

    const radaviz::core::Message* answer = nullptr;
    const radaviz::core::UsageInfo* usage = nullptr;
    if (const auto* end = outcome.as<QueryOutcome::EndTurn>()) {
        answer = &end->message;
        usage = &end->usage;
    } else if (const auto* max = outcome.as<QueryOutcome::MaxTokens>()) {
        answer = &max->partial_message;
        usage = &max->usage;
    }
    if (answer) {
        // Every model call of the request counts, not only the last one.
        radaviz::core::UsageInfo spent{session.cost->input_tokens.load() - before.input_tokens,
                                       session.cost->output_tokens.load() - before.output_tokens,
                                       session.cost->cache_creation_input_tokens.load() - before.cache_creation_input_tokens,
                                       session.cost->cache_read_input_tokens.load() - before.cache_read_input_tokens};
        if (spent.input_tokens + spent.output_tokens == 0)
            spent = *usage;
        record_usage(session, store, spent);
        auto text = collect_final_text_from_message(*answer);
        if (auto written = finalized(text, true, "completed"); !written)
            co_return util::fail(written.error());
        auto payload = end_payload("success");
        payload["final_text"] = text;
        emit("ai-request-end", payload);
        co_return text;
    }
    if (outcome.is<QueryOutcome::Cancelled>()) {
        const bool produced = stored_text.find_first_not_of(" \t\r\n") != std::string::npos ||
                              thinking.find_first_not_of(" \t\r\n") != std::string::npos || !calls.empty() ||
                              !timeline.empty();
        if (produced)
            (void)finalized(stored_text, false, "cancelled");
        else
            (void)store->delete_message(assistant_id);
        auto payload = end_payload("cancelled");
        payload["error"] = "Request cancelled";
        emit("ai-request-end", payload);
        co_return util::fail(std::string("Request cancelled"));
    }
    std::string error_text = "Budget exceeded";
    if (const auto* error = outcome.as<QueryOutcome::Error>()) {
        const auto display = error->error.to_string();
        error_text = display.find("insufficient_balance") != std::string::npos
                         ? "INSUFFICIENT_BALANCE: " +
                               sc::process_msg("Token \xE4\xBD\x99\xE9\xA2\x9D\xE4\xB8\x8D\xE8\xB6\xB3\xEF\xBC\x8C\xE8\xAF"
                                               "\xB7\xE5\x89\x8D\xE5\xBE\x80\xE5\x85\x85\xE5\x80\xBC",
                                               "Insufficient token balance; please top up")
                         : "Query error: " + display;
        logging::error(kTarget, "[RadavizSession] run_query_loop Error: request_id={}, error={}", request_id, display);
    }
    (void)finalized(stored_text, false, "error");
    auto payload = end_payload("error");
    payload["error"] = error_text;
    emit("ai-request-end", payload);
    co_return util::fail(error_text);
}

}  // namespace rudevezivi::chat
