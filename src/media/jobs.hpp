#pragma once

// The common frame of every media job: the token registry, the record store over the workspace
// database, the job folders and the clean-up of folders that no record needs any more.
#include "runtime/cancellation.hpp"
#include "task_database/media_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workspace/task_state.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::media {

using task_database::CreateMediaRecordInput;
using task_database::MediaEntry;
using task_database::MediaFilter;
using task_database::MediaRecord;
using task_database::MediaStatus;
using task_database::MediaType;
using task_database::UpdateMediaRecordInput;

// Cancellation tokens of running media jobs by generation id, and the two single slots of the
// prompt and storyboard generation. Each lock is held for one insert, lookup or removal.
struct MediaState {
    struct Tokens {
        std::mutex mutex;
        std::map<std::string, runtime::CancellationToken> tokens;
    };
    std::shared_ptr<Tokens> generation_tokens = std::make_shared<Tokens>();
    std::mutex prompt_mutex;
    std::optional<runtime::CancellationToken> prompt_token;
    std::mutex storyboard_mutex;
    std::optional<runtime::CancellationToken> storyboard_token;

    // Registers a fresh token under `id` (replacing one stored there) and returns it.
    runtime::CancellationToken register_job(const std::string& id);
    void unregister_job(const std::string& id);
    [[nodiscard]] bool is_running(const std::string& id);
    // Triggers the job's token; false when none is registered.
    bool cancel(const std::string& id);
};

// The media records of one workspace database; each call locks it for one statement.
class MediaDb {
public:
    explicit MediaDb(std::shared_ptr<workspace::SharedTaskDatabase> db) : db_(std::move(db)) {}
    [[nodiscard]] util::Result<void> create_record(const CreateMediaRecordInput& input) const;
    [[nodiscard]] util::Result<void> update_record(std::string_view id, const UpdateMediaRecordInput& input) const;
    [[nodiscard]] util::Result<std::optional<MediaRecord>> get_record(std::string_view id) const;
    [[nodiscard]] util::Result<std::vector<MediaRecord>> list_records(const MediaFilter& filter) const;
    [[nodiscard]] util::Result<void> delete_record(std::string_view id) const;
    const std::shared_ptr<workspace::SharedTaskDatabase>& shared() const { return db_; }

private:
    std::shared_ptr<workspace::SharedTaskDatabase> db_;
};

// <workspace>/.rudevezivi/media_outputs
[[nodiscard]] std::filesystem::path media_output_dir(const std::filesystem::path& workspace);

// The failed job's metadata with failedScene (null without a scene), completedScenes and totalScenes.
[[nodiscard]] util::Json failure_metadata(const MediaDb& db, std::string_view id, std::optional<std::uint32_t> failed_scene,
                                          std::uint32_t completed, std::uint32_t total);
// Removes the output folders of the failed jobs listed after the newest one, unless
// RUDEVEZIVI_KEEP_FAILED_MEDIA is set to a non-empty value.
void cleanup_old_failed_dirs(const MediaDb& db, const std::filesystem::path& workspace);

[[nodiscard]] std::optional<std::filesystem::path> transcript_extract_base(const std::filesystem::path& workspace);
[[nodiscard]] std::optional<std::filesystem::path> transcript_extract_dir(const std::optional<std::string>& output_path,
                                                                          const std::optional<util::Json>& metadata,
                                                                          const std::filesystem::path& base);
// After the row is gone: removes the record's folder unless another live reference still needs it.
void cascade_deleted_media_record(const std::filesystem::path& workspace,
                                  const std::shared_ptr<workspace::SharedTaskDatabase>& db, const MediaRecord& record);

namespace gc {
using GenRefs = std::set<std::string>;
// Adds the generation id of a path below the media output folder.
void insert_media_output_path_ref(GenRefs& refs, const std::filesystem::path& workspace,
                                  const std::optional<std::string>& path);
[[nodiscard]] util::Result<GenRefs> collect_db_refs(task_database::TaskDatabase& db, const std::filesystem::path& workspace);
[[nodiscard]] util::Result<GenRefs> collect_file_gen_refs(const std::filesystem::path& workspace,
                                                          const std::optional<std::filesystem::path>& exclude_doc);
[[nodiscard]] util::Result<GenRefs> collect_live_gen_refs_unlocked(const std::filesystem::path& workspace,
                                                                   const std::shared_ptr<workspace::SharedTaskDatabase>& db,
                                                                   const std::optional<std::filesystem::path>& exclude_doc);
std::uint64_t remove_unreferenced_media_dirs(const std::filesystem::path& workspace, const GenRefs& candidates,
                                             const GenRefs& live);
}  // namespace gc

}  // namespace rudevezivi::media
