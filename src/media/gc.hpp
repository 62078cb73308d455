#pragma once

// Reference-aware clean-up of generation folders: the hourly-aged orphan sweep and the removal of
// composition intermediates of finished monetize episodes.
#include "media/jobs.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::media::gc {

// The ids the task's own artifacts.json names ("gen_id" of episodes and variants).
[[nodiscard]] util::Result<GenRefs> collect_artifact_gen_ids(const std::filesystem::path& doc_dir);
// status.json names a live process and was written within 1800 s (or has no time stamp).
[[nodiscard]] bool monetize_status_active(const std::filesystem::path& doc_dir);
[[nodiscard]] bool monetize_any_other_task_active(const std::filesystem::path& workspace, const std::optional<std::string>& current);
// Output roots of every monetize task (not the media output folder itself), normalised.
[[nodiscard]] util::Result<std::vector<std::filesystem::path>> collect_protected_output_dirs(task_database::TaskDatabase& db,
                                                                                            const std::filesystem::path& workspace);
[[nodiscard]] bool path_is_protected_output(const std::filesystem::path& path, const std::vector<std::filesystem::path>& protected_dirs);
// Removes unreferenced generation folders older than an hour; returns how many went.
std::uint64_t cleanup_orphan_media_outputs(const std::filesystem::path& workspace,
                                           const std::shared_ptr<workspace::SharedTaskDatabase>& db,
                                           const std::optional<std::string>& current_task);

struct IntermediateSkip {
    std::string episode;
    std::string reason;
};
struct IntermediateCleanReport {
    std::uint64_t removed_files = 0;
    std::uint64_t freed_bytes = 0;
    std::vector<IntermediateSkip> skipped;
};
util::Json to_json(const IntermediateCleanReport& report);
[[nodiscard]] bool is_intermediate_name(std::string_view name);
[[nodiscard]] IntermediateCleanReport cleanup_monetize_intermediates(const std::filesystem::path& workspace,
                                                                    const std::shared_ptr<workspace::SharedTaskDatabase>& db,
                                                                    const std::string& task_id,
                                                                    const std::filesystem::path& doc_dir,
                                                                    std::chrono::seconds min_age);

}  // namespace rudevezivi::media::gc
