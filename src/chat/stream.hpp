#pragma once

#include "chat/host.hpp"
#include "task_database/ai_storage.hpp"

#include <chrono>

// One chat turn: the user message and the answer stored, the query loop run, its events turned
// into window events and stored timeline rows.
namespace rudevezivi::chat {

// Batches streamed answer and thinking text: the first text delta goes out at once, later ones
// when 4096 bytes are pending or 100 ms have passed since the last flush. Thread-safe.
class StreamWriteBuffer {
public:
    StreamWriteBuffer(std::string message_id, std::string session_id, std::string request_id,
                      std::optional<task_database::AiStorage> store, Emit emit);

    void push_text(std::string_view delta);
    void push_thinking(std::string_view delta);
    void on_tool_start();
    // Flushes when the tick rule says so.
    void tick();
    void flush();

    std::string full_thinking() const;
    std::vector<task_database::StoredTimelineItem> timeline() const;
    // Appends a tool item to the timeline (closing an open thinking item) and returns the list.
    std::vector<task_database::StoredTimelineItem> add_tool_item(const std::string& tool_call_id);

    static constexpr std::size_t kFlushBytes = 4096;
    static constexpr std::chrono::milliseconds kFlushPeriod{100};

private:
    void flush_locked();
    bool due_locked() const;

    mutable std::mutex mutex_;
    std::string message_id_;
    std::string session_id_;
    std::string request_id_;
    std::optional<task_database::AiStorage> store_;
    Emit emit_;
    std::string pending_text_;
    std::string pending_thinking_;
    std::optional<std::size_t> open_text_;      // index into timeline_
    std::optional<std::size_t> open_thinking_;  // index into timeline_
    std::chrono::steady_clock::time_point last_flush_;
    std::string thinking_;
    std::vector<task_database::StoredTimelineItem> timeline_;
    bool first_text_flushed_ = false;
};

// "waiting_permission", "preparing_tool", "running_tool", "streaming_answer", "completed" or
// "thinking", by the first keyword the status text contains.
std::string infer_status_phase(std::string_view text);

// Runs one turn on the session (owned by the caller for its length); the final answer text or an
// error text. Emits "ai-request-end" once the outcome is known.
boost::asio::awaitable<util::Result<std::string>> send_message(
    RadavizSession& session, Emit emit, std::string message, std::vector<task_database::PreparedAttachment> attachments,
    std::string request_id, runtime::CancellationToken cancel);

// The user's turn for the model and the text stored and shown: images go to the model as image
// blocks, every attachment adds its reference line.
struct UserTurn {
    radaviz::core::Message message;
    std::string display_text;
};
UserTurn build_user_turn(const std::string& message, const std::vector<task_database::PreparedAttachment>& attachments);

}  // namespace rudevezivi::chat
