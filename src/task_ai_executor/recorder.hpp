#pragma once

#include "radaviz/query/query.hpp"
#include "runtime/channel.hpp"
#include "task_database/chat_records.hpp"
#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The transcript of an unattended run: the loop's events become the run's assistant message.
namespace rudevezivi::task_ai_executor {

// What the recorder fills while the loop runs; the run reads it once the recorder has ended.
struct RecorderCells {
    std::mutex mutex;
    std::vector<task_database::StoredTimelineItem> timeline;
    std::string thinking;
    std::uint64_t tool_call_counter = 0;
    std::vector<task_database::StoredToolCall> tool_calls;
    std::optional<std::string> last_status;
};

struct RecorderInputs {
    std::string assistant_message_id;
    std::string session_id;
    std::filesystem::path workspace;
    unified_timer::EventSink publish;
    std::shared_ptr<unified_timer::SharedTaskDatabase> database;
    std::shared_ptr<RecorderCells> cells;
};

// Handles one event (text and thinking deltas are written to the message row at once).
boost::asio::awaitable<void> record_event(const RecorderInputs& inputs, const radaviz::query::QueryEvent& event);
// Takes events until the channel is closed.
boost::asio::awaitable<void> run_recorder(RecorderInputs inputs, runtime::Channel<radaviz::query::QueryEvent> events);

// The snapshot the ending works with.
struct RecorderSnapshot {
    std::string assistant_message_id;
    std::optional<std::string> thinking;
    std::optional<std::vector<task_database::StoredToolCall>> tool_calls;
    std::optional<std::vector<task_database::StoredTimelineItem>> timeline;
    std::optional<std::string> last_status;
};
[[nodiscard]] RecorderSnapshot snapshot_cells(const std::string& assistant_message_id, RecorderCells& cells);

// The finished assistant message: the first text item becomes "<id>-text-final" with the final
// content and later text items are dropped.
[[nodiscard]] task_database::StoredMessage build_final_message(const std::string& content, const std::string& status,
                                                               bool thinking_complete,
                                                               const RecorderSnapshot& snapshot);

}  // namespace rudevezivi::task_ai_executor
