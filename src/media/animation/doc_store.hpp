#pragma once

// The documents of animation projects in a workspace:
//   <root>/.rudevezivi/animation-v2/<project id>/project.json
//   <root>/.rudevezivi/animation-v2/<project id>/chapters/<chapter id>.json
// Writers of one project are serialised by a lock that holds across processes (a mutex inside
// the process plus flock on a lock file); readers take no lock (files are replaced by rename).

#include "media/animation/codec.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rudevezivi::media::animation {

struct StoreError {
    enum class Kind { InvalidId, NotFound, AlreadyExists, Inconsistent, Conflict, Other };
    Kind kind = Kind::Other;
    std::string detail;            // the identifier, description or message
    RevisionConflict conflict;     // Conflict only
    std::string text() const;

    static StoreError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id), {}}; }
    static StoreError already_exists(std::string what) { return {Kind::AlreadyExists, std::move(what), {}}; }
    static StoreError inconsistent(std::string what) { return {Kind::Inconsistent, std::move(what), {}}; }
    static StoreError other(std::string message) { return {Kind::Other, std::move(message), {}}; }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

struct LoadedChapter {
    schema::Record chapter;
    std::string revision;
};

// The lock of one project while it is held: the in-process mutex and the file lock.
class ProjectLock {
public:
    ProjectLock(std::unique_lock<std::mutex> mutex, int fd) : mutex_(std::move(mutex)), fd_(fd) {}
    ProjectLock(ProjectLock&& other) noexcept : mutex_(std::move(other.mutex_)), fd_(std::exchange(other.fd_, -1)) {}
    ProjectLock& operator=(ProjectLock&&) = delete;
    ~ProjectLock();

private:
    std::unique_lock<std::mutex> mutex_;
    int fd_ = -1;
};

class AnimationDocStore {
public:
    explicit AnimationDocStore(std::filesystem::path root) : root_(std::move(root)) {}

    [[nodiscard]] StoreResult<std::filesystem::path> project_dir(std::string_view project_id) const;
    [[nodiscard]] StoreResult<std::filesystem::path> project_path(std::string_view project_id) const;
    [[nodiscard]] StoreResult<std::filesystem::path> chapter_path(std::string_view project_id,
                                                                  std::string_view chapter_id) const;

    [[nodiscard]] StoreResult<schema::Record> load_project(std::string_view project_id) const;
    [[nodiscard]] StoreResult<LoadedChapter> load_chapter(std::string_view project_id,
                                                          std::string_view chapter_id) const;

    // Blocks until this process and every other process let go of the project.
    [[nodiscard]] StoreResult<ProjectLock> lock(std::string_view project_id) const;

    // Read, change, stamp "updated_at", write back; a failing change writes nothing.
    template <class T>
    [[nodiscard]] StoreResult<T> mutate_project(std::string_view project_id,
                                  const std::function<StoreResult<T>(schema::Record&)>& change) const {
        std::optional<StoreResult<T>> result;
        auto done = mutate_project_raw(project_id, [&](schema::Record& project) -> std::optional<StoreError> {
            result = change(project);
            if (!*result)
                return result->error();
            return std::nullopt;
        });
        if (!done)
            return std::unexpected(done.error());
        return std::move(*result);
    }

    // Saves a chapter loaded at `expected_revision`; returns the new revision.
    [[nodiscard]] StoreResult<std::string> save_chapter_with_turn(std::string_view project_id,
                                                                  std::string_view expected_revision,
                                                                  schema::Record chapter,
                                                                  const std::optional<std::string>& turn_key) const;
    [[nodiscard]] StoreResult<std::string> read_chapter_bytes(std::string_view project_id,
                                                              std::string_view chapter_id) const;
    [[nodiscard]] StoreResult<void> restore_chapter_bytes(std::string_view project_id, std::string_view chapter_id,
                                                          std::string_view bytes) const;

    [[nodiscard]] StoreResult<schema::Record> create_project(schema::Record project) const;
    [[nodiscard]] StoreResult<LoadedChapter> create_chapter(std::string_view project_id, std::string_view title) const;

private:
    [[nodiscard]] StoreResult<void> mutate_project_raw(
        std::string_view project_id, const std::function<std::optional<StoreError>(schema::Record&)>& change) const;
    std::filesystem::path root_;
};

namespace doc_store {
// 1 to 128 of [A-Za-z0-9_-].
[[nodiscard]] StoreResult<void> ensure_safe_id(std::string_view id);
// UTC now as "%Y-%m-%dT%H:%M:%SZ".
std::string now_utc();
// The string-valued entries of the project's "voices" object.
Value project_voices(const schema::Record& project);
}  // namespace doc_store

namespace history {
// The chat host calls this before running each user message of a session.
void begin_turn(std::string_view session_id, std::string_view request_id);
// "session:request" of the session's current turn.
std::optional<std::string> current_turn(std::string_view session_id);
// Copies the file into `.history` next to it, once per turn and once per content; keeps 10.
void backup_before_write(const std::filesystem::path& file, const std::optional<std::string>& revision,
                         const std::optional<std::string>& turn_key);
// Records the turn as the file's last backup turn; nothing without a turn key.
void record_turn(const std::filesystem::path& file, const std::optional<std::string>& turn_key);
// Names of the regular files in `folder` starting with `prefix`, unsorted.
std::vector<std::string> backup_names(const std::filesystem::path& folder, const std::string& prefix);
// Deletes all but the 10 newest (greatest in byte order).
void prune(const std::filesystem::path& folder, std::vector<std::string> names);
}  // namespace history

namespace op_lock {
// Held while it exists; released (file kept) when destroyed.
class ChapterOpLock {
public:
    ChapterOpLock(std::string project_id, std::string kind, int fd)
        : project_id_(std::move(project_id)), kind_(std::move(kind)), fd_(fd) {}
    ChapterOpLock(ChapterOpLock&& other) noexcept
        : project_id_(std::move(other.project_id_)), kind_(std::move(other.kind_)), fd_(std::exchange(other.fd_, -1)) {}
    ChapterOpLock& operator=(ChapterOpLock&&) = delete;
    ~ChapterOpLock();

private:
    std::string project_id_;
    std::string kind_;
    int fd_ = -1;
};

struct OpLockBusy {
    std::string holder;
    // The refusal shown to the user.
    std::string text() const;
};

// Never waits: a held lock gives OpLockBusy with the holder's line.
[[nodiscard]] std::expected<ChapterOpLock, OpLockBusy> try_lock_chapter(const std::filesystem::path& project_dir,
                                                          std::string_view project_id, std::string_view chapter_id,
                                                          std::string_view kind);
}  // namespace op_lock

namespace seed {
std::string md5_hex(std::string_view text);
// The first 24 bits of md5("project/chapter").
std::uint64_t chapter_seed(std::string_view project_id, std::string_view chapter_id);
}  // namespace seed

}  // namespace rudevezivi::media::animation
