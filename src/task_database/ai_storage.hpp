#pragma once

#include "task_database/chat_records.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace rudevezivi::task_database {

// The chat conversation store of one workspace, in the workspace database. It holds no
// connection: every operation opens its own, so a handle may be copied and used from any thread.
// The tables come from TaskDatabase::open. Errors are English texts: a fixed prefix naming the
// failed step, then the SQLite or I/O error.
class AiStorage {
public:
    // Checks the folder exists and creates its `.rudevezivi` folder; opens nothing.
    [[nodiscard]] static util::Result<AiStorage> open(const std::filesystem::path& workspace);

    const std::filesystem::path& db_path() const { return db_path_; }
    const std::string& workspace() const { return workspace_; }

    // ---- sessions ----
    [[nodiscard]] util::Result<void> create_session(CreateSessionInput input) const;
    [[nodiscard]] util::Result<SessionMetadata> get_session_metadata(std::string_view session_id) const;
    [[nodiscard]] util::Result<LoadedSession> load_session(std::string_view session_id) const;
    // Newest first; `search` matches titles literally (LIKE with %, _ and \ escaped).
    [[nodiscard]] util::Result<std::vector<SessionMetadata>> query_sessions(
        std::uint64_t limit, std::uint64_t offset, const std::optional<std::string>& search) const;
    [[nodiscard]] util::Result<void> update_session_title(std::string_view session_id, std::string_view title) const;
    [[nodiscard]] util::Result<void> delete_session(std::string_view session_id) const;
    // Recomputes count, update time and (while it is a placeholder) the title.
    [[nodiscard]] util::Result<void> refresh_session_metadata(std::string_view session_id) const;

    struct RuntimeConfig {
        std::string model;
        std::optional<std::string> system_prompt;
        std::optional<std::string> provider_id;
    };
    [[nodiscard]] util::Result<std::optional<RuntimeConfig>> get_session_runtime_config(
        std::string_view session_id) const;
    [[nodiscard]] util::Result<std::optional<std::string>> find_planning_session_by_task(
        std::string_view task_id) const;

    // ---- messages ----
    [[nodiscard]] util::Result<void> insert_message(std::string_view session_id, const StoredMessage& message) const;
    [[nodiscard]] util::Result<void> finalize_message(std::string_view session_id, const StoredMessage& message) const;
    [[nodiscard]] util::Result<void> replace_tool_calls(std::string_view message_id,
                                                        const std::vector<StoredToolCall>& calls) const;
    [[nodiscard]] util::Result<void> replace_timeline_items(std::string_view message_id,
                                                            const std::vector<StoredTimelineItem>& items) const;
    [[nodiscard]] util::Result<void> upsert_timeline_item(std::string_view message_id,
                                                          const StoredTimelineItem& item) const;
    [[nodiscard]] util::Result<void> update_message_status(std::string_view message_id, std::string_view status) const;
    [[nodiscard]] util::Result<void> append_message_content(std::string_view message_id, std::string_view chunk) const;
    [[nodiscard]] util::Result<void> update_message_thinking(std::string_view message_id, std::string_view thinking,
                                                             std::optional<bool> complete) const;
    [[nodiscard]] util::Result<void> delete_message(std::string_view message_id) const;
    [[nodiscard]] util::Result<void> clear_session_messages(std::string_view session_id) const;
    // Display order; images of the newest messages come back with their Base64 content.
    [[nodiscard]] util::Result<std::vector<StoredMessage>> load_messages(std::string_view session_id) const;

private:
    AiStorage(std::filesystem::path db_path, std::string workspace);
    std::filesystem::path db_path_;
    std::string workspace_;
};

namespace ai_storage {

// The Chinese default title ("新会话"); "New Session" is the English one.
inline constexpr std::string_view chinese_default_title = "\xE6\x96\xB0\xE4\xBC\x9A\xE8\xAF\x9D";

// Blank, "New Session" or the Chinese default title (after trimming white space).
bool is_placeholder_session_title(std::string_view title);
// First 50 characters (code points) plus "..." when longer.
std::string derive_title(std::string_view content);

// Fills `base64` of the images of the newest messages (at most 20, 5 MiB per file, 20 MiB of
// Base64 per call) from the workspace's attachments folder. Never fails; problems are logged.
void restore_image_attachments(std::vector<StoredMessage>& messages, const std::string& workspace);

}  // namespace ai_storage
}  // namespace rudevezivi::task_database
