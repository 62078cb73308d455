#pragma once

// Canonical JSON text, digests and revisions, and the document files of animation projects.

#include "media/animation/schema.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::media::animation {

// A chapter saved from a stale revision.
struct RevisionConflict {
    std::string expected;
    std::string actual;
    std::string text() const;  // "revision conflict: expected {}, actual {}"
};

namespace codec {

// Appends the canonical text: no white space, object keys in byte order, integral floats as
// integers, other floats in plain positional notation.
[[nodiscard]] util::Result<void> write_canonical(const Value& value, std::string& out);
[[nodiscard]] util::Result<void> validate_finite(const Value& value);
// "sha256:" + 64 lower-case hex digits of the canonical text.
[[nodiscard]] util::Result<std::string> stable_digest(const Value& value);
// The digest of a document's value form (a chapter's revision).
[[nodiscard]] util::Result<std::string> canonical_digest(const schema::Record& document);
// Equal texts pass; anything else is a conflict.
[[nodiscard]] std::optional<RevisionConflict> ensure_revision(std::string_view expected, std::string_view actual);

// "解析 JSON 失败: {}" on a parse failure.
[[nodiscard]] util::Result<schema::Record> from_json_str(const schema::RecordSpec& spec, std::string_view text);
[[nodiscard]] util::Result<schema::Record> read_json_file(const schema::RecordSpec& spec,
                                                         const std::filesystem::path& path);
// Temporary file in the same folder, full data sync, one rename.
[[nodiscard]] util::Result<void> write_json_atomic(const std::filesystem::path& target, const schema::Record& document);

}  // namespace codec

namespace lineage {
// "sha256:" + the first 16 hex digits of the file's SHA-256; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> fingerprint_file(const std::filesystem::path& path);
}  // namespace lineage

}  // namespace rudevezivi::media::animation
