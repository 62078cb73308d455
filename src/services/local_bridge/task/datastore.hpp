#pragma once

#include "util/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rudevezivi::services::local_bridge::task {

// The sealed manifest of a task's input.
struct InputMetadata {
    std::int64_t total_parts = 0;
    std::int64_t received_parts = 0;
    bool sealed = false;
    std::int64_t total_bytes = 0;
    std::string content_type;
};
util::Json to_json(const InputMetadata& metadata);

namespace datastore_error {
struct AlreadySealed { std::string task_id; };
struct NotSealed { std::string task_id; };
struct PartIndexOutOfBounds { std::string task_id; std::int64_t index; std::int64_t total; };
struct PartMissing { std::string task_id; std::int64_t index; };
struct PartWrite { std::int64_t index; std::string error; };
struct PartRead { std::string task_id; std::int64_t index; std::string error; };
struct Io { std::string error; };
struct Json { std::string error; };
}  // namespace datastore_error

struct DataStoreError {
    std::variant<datastore_error::AlreadySealed, datastore_error::NotSealed, datastore_error::PartIndexOutOfBounds,
                 datastore_error::PartMissing, datastore_error::PartWrite, datastore_error::PartRead,
                 datastore_error::Io, datastore_error::Json>
        value;
    std::string text() const;
};

template <class T>
using StoreResult = std::expected<T, DataStoreError>;

// True for a name that stays one folder below the task root: not empty, not "." or "..", no
// path separator and no NUL. Every store operation refuses other ids.
bool is_plain_task_id(std::string_view task_id);

// "part_" + the index zero-padded to six characters (sign included): part_000042, part_-00001.
std::string part_file_name(std::int64_t index);

// The numbered input parts and the manifest of every task, one folder per task under the root.
// Blocking file work: call it from the blocking pool. A read-write lock orders writes, seals and
// removals against reads.
class DataStore {
public:
    explicit DataStore(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path part_path(std::string_view task_id, std::int64_t index) const;
    std::filesystem::path meta_path(std::string_view task_id) const;

    StoreResult<void> write_input_part(std::string_view task_id, std::int64_t index, std::string_view bytes);
    StoreResult<InputMetadata> seal_input(std::string_view task_id, std::int64_t total_parts, std::int64_t total_bytes,
                                          std::string_view content_type);
    StoreResult<InputMetadata> get_input_metadata(std::string_view task_id) const;
    StoreResult<InputMetadata> get_input_metadata_inner(std::string_view task_id) const;
    std::int64_t count_parts(std::string_view task_id) const;
    StoreResult<std::string> read_input_part(std::string_view task_id, std::int64_t index) const;
    StoreResult<std::vector<std::string>> list_task_ids() const;
    StoreResult<void> cleanup_task_input(std::string_view task_id);
    StoreResult<void> remove_task_dir(std::string_view task_id);

private:
    std::filesystem::path input_dir(std::string_view task_id) const;

    std::filesystem::path root_;
    mutable std::shared_mutex mutex_;
};

namespace resultstore_error {
struct InvalidPrefix { std::string ref; };
struct InvalidFormat { std::string ref; };
struct TaskMismatch { std::string task_id; std::string referenced; };
struct Missing { std::string ref; };
struct Io { std::string error; };
struct Json { std::string error; };
}  // namespace resultstore_error

struct ResultStoreError {
    std::variant<resultstore_error::InvalidPrefix, resultstore_error::InvalidFormat, resultstore_error::TaskMismatch,
                 resultstore_error::Missing, resultstore_error::Io, resultstore_error::Json>
        value;
    std::string text() const;
};

struct StoredResult {
    std::string bytes;
    std::string content_type;
};

// A task's result ("result.json" or "result.bin" beside "metadata.json") under ROOT/TASK_ID/result.
// Blocking file work, no lock.
class ResultStore {
public:
    explicit ResultStore(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path task_dir(std::string_view task_id) const;
    // Returns "task-result://TASK_ID/FILE".
    std::expected<std::string, ResultStoreError> write_result(std::string_view task_id, std::string_view bytes,
                                                              std::string_view content_type);
    std::expected<StoredResult, ResultStoreError> read_result(std::string_view task_id, std::string_view result_ref) const;
    std::expected<void, ResultStoreError> cleanup_task_result(std::string_view task_id);

private:
    std::filesystem::path root_;
};

}  // namespace rudevezivi::services::local_bridge::task
