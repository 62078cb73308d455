#pragma once

#include "task_database/chat_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Files attached to a chat message: checked, classified as image or text document and copied into
// `.rudevezivi/attachments/<session>/<hash>-<name>` of the workspace. Blocking.
namespace rudevezivi::workspace::attachment_service {

using AttachmentKind = task_database::AttachmentKind;
[[nodiscard]] std::string_view to_string(AttachmentKind kind);

// One attachment as the UI sends it: a file on disk, or inline base64 content.
struct AttachmentInput {
    enum class Source { Path, Bytes };
    Source source = Source::Path;
    std::string path;                       // Path
    std::string name;                       // Bytes
    std::optional<std::string> media_type;  // Bytes
    std::string base64;                     // Bytes
};
// {"source": "path", "path": ...} or {"source": "bytes", "name", "media_type"?, "base64"}.
[[nodiscard]] util::Result<AttachmentInput> attachment_input_from_json(const util::Json& json);

// `base64` is filled for images only.
using PreparedAttachment = task_database::PreparedAttachment;
[[nodiscard]] util::Json to_json(const PreparedAttachment& attachment);

inline constexpr std::size_t max_attachments = 10;
inline constexpr std::uint64_t image_limit = 5 * 1024 * 1024;
inline constexpr std::uint64_t path_document_limit = 20 * 1024 * 1024;
inline constexpr std::uint64_t base64_document_limit = 5 * 1024 * 1024;

[[nodiscard]] util::Result<std::vector<PreparedAttachment>> prepare(const std::filesystem::path& workspace,
                                                                    std::string_view session_id,
                                                                    const std::vector<AttachmentInput>& inputs);
[[nodiscard]] std::string reference_line(const PreparedAttachment& attachment);
[[nodiscard]] util::Result<void> remove_session_files(const std::filesystem::path& workspace, std::string_view session_id);
// 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] util::Result<std::string> validate_segment(std::string_view session_id);
[[nodiscard]] std::string sanitize_name(std::string_view raw);
// "1023 B", "1 KB", "1.0 MB".
[[nodiscard]] std::string size_text(std::uint64_t bytes);

}  // namespace rudevezivi::workspace::attachment_service
