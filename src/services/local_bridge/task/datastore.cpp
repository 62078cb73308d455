#include "services/local_bridge/task/datastore.hpp"

#include "util/files.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rudevezivi::services::local_bridge::task {

namespace fs = std::filesystem;
namespace de = datastore_error;
namespace re = resultstore_error;

util::Json to_json(const InputMetadata& m) {
    util::Json out = util::Json::object();
    out["totalParts"] = m.total_parts;
    out["receivedParts"] = m.received_parts;
    out["sealed"] = m.sealed;
    out["totalBytes"] = m.total_bytes;
    out["contentType"] = m.content_type;
    return out;
}

std::string DataStoreError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, de::AlreadySealed>)
                return fmt::format("task {} input is already sealed and cannot receive new parts", e.task_id);
            else if constexpr (std::is_same_v<E, de::NotSealed>)
                return fmt::format("task {} input is not sealed (cannot read parts until sealed)", e.task_id);
            else if constexpr (std::is_same_v<E, de::PartIndexOutOfBounds>)
                return fmt::format("task {} partIndex {} is out of bounds (total parts expected {})", e.task_id,
                                   e.index, e.total);
            else if constexpr (std::is_same_v<E, de::PartMissing>)
                return fmt::format("task {} part {} is catastrophically missing from disk", e.task_id, e.index);
            else if constexpr (std::is_same_v<E, de::PartWrite>)
                return fmt::format("failed to write part {} to storage: {}", e.index, e.error);
            else if constexpr (std::is_same_v<E, de::PartRead>)
                return fmt::format("failed to read task {} part {} from storage: {}", e.task_id, e.index, e.error);
            else if constexpr (std::is_same_v<E, de::Io>)
                return fmt::format("io: {}", e.error);
            else
                return fmt::format("json: {}", e.error);
        },
        value);
}

std::string ResultStoreError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, re::InvalidPrefix>)
                return fmt::format("invalid result reference prefix: {}", e.ref);
            else if constexpr (std::is_same_v<E, re::InvalidFormat>)
                return fmt::format("invalid result reference format: {}", e.ref);
            else if constexpr (std::is_same_v<E, re::TaskMismatch>)
                return fmt::format("resultRef mismatch: task {} vs associated ref {}", e.task_id, e.referenced);
            else if constexpr (std::is_same_v<E, re::Missing>)
                return fmt::format("result reference {} is missing from disk", e.ref);
            else if constexpr (std::is_same_v<E, re::Io>)
                return fmt::format("io: {}", e.error);
            else
                return fmt::format("json: {}", e.error);
        },
        value);
}

bool is_plain_task_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..")
        return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string part_file_name(std::int64_t index) { return fmt::format("part_{:06}", index); }

namespace {

DataStoreError bad_id(std::string_view id) { return {de::Io{fmt::format("invalid task id: {}", id)}}; }

// Reads a whole file; `missing` tells a file that does not exist.
util::Result<std::string> read_whole(const fs::path& path, bool& missing) {
    missing = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        missing = !fs::exists(path, ec);
        return util::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    }
    std::string out;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        in.read(out.data(), size);
    }
    if (!in)
        return util::fail(fmt::format("{}: read failed", path.string()));
    return out;
}

// Uploaded data is the user's: owner-only, like the rest of the data folder.
util::Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return util::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    ::fchmod(fd, 0600);
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ::close(fd);
            return util::fail(fmt::format("{}: write failed", path.string()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0)
        return util::fail(fmt::format("{}: write failed", path.string()));
    return {};
}

std::expected<InputMetadata, std::string> parse_metadata(std::string_view text) {
    if (auto deep = util::check_json_depth(text); !deep)
        return std::unexpected(deep.error());
    try {
        auto json = util::Json::parse(text);
        InputMetadata m;
        m.total_parts = json.at("totalParts").get<std::int64_t>();
        m.received_parts = json.at("receivedParts").get<std::int64_t>();
        m.sealed = json.at("sealed").get<bool>();
        m.total_bytes = json.at("totalBytes").get<std::int64_t>();
        m.content_type = json.at("contentType").get<std::string>();
        return m;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

fs::path DataStore::input_dir(std::string_view task_id) const { return root_ / std::string(task_id) / "input"; }
fs::path DataStore::part_path(std::string_view task_id, std::int64_t index) const {
    return input_dir(task_id) / part_file_name(index);
}
fs::path DataStore::meta_path(std::string_view task_id) const { return input_dir(task_id) / "metadata.json"; }

std::int64_t DataStore::count_parts(std::string_view task_id) const {
    std::error_code ec;
    fs::directory_iterator it(input_dir(task_id), ec);
    if (ec)
        return 0;
    std::int64_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto name = it->path().filename().string();
        if (name.size() >= 5 && name.starts_with("part_"))
            ++count;
    }
    return count;
}

StoreResult<InputMetadata> DataStore::get_input_metadata_inner(std::string_view task_id) const {
    if (!is_plain_task_id(task_id))
        return std::unexpected(bad_id(task_id));
    bool missing = false;
    auto text = read_whole(meta_path(task_id), missing);
    if (!text) {
        if (missing)
            return InputMetadata{0, count_parts(task_id), false, 0, {}};
        return std::unexpected(DataStoreError{de::Io{text.error()}});
    }
    auto parsed = parse_metadata(*text);
    if (!parsed)
        return std::unexpected(DataStoreError{de::Json{parsed.error()}});
    parsed->received_parts = count_parts(task_id);
    return *parsed;
}

StoreResult<InputMetadata> DataStore::get_input_metadata(std::string_view task_id) const {
    std::shared_lock lock(mutex_);
    return get_input_metadata_inner(task_id);
}

StoreResult<void> DataStore::write_input_part(std::string_view task_id, std::int64_t index, std::string_view bytes) {
    if (!is_plain_task_id(task_id))
        return std::unexpected(bad_id(task_id));
    if (index < 0)
        return std::unexpected(DataStoreError{de::PartWrite{index, "the part number must not be negative"}});
    std::unique_lock lock(mutex_);
    std::error_code ec;
    fs::create_directories(input_dir(task_id), ec);
    if (ec)
        return std::unexpected(DataStoreError{de::Io{ec.message()}});
    auto meta = get_input_metadata_inner(task_id);
    if (!meta)
        return std::unexpected(meta.error());
    if (meta->sealed)
        return std::unexpected(DataStoreError{de::AlreadySealed{std::string(task_id)}});
    if (auto written = write_whole(part_path(task_id, index), bytes); !written)
        return std::unexpected(DataStoreError{de::PartWrite{index, written.error()}});
    return {};
}

StoreResult<InputMetadata> DataStore::seal_input(std::string_view task_id, std::int64_t total_parts,
                                                 std::int64_t total_bytes, std::string_view content_type) {
    if (!is_plain_task_id(task_id))
        return std::unexpected(bad_id(task_id));
    std::unique_lock lock(mutex_);
    auto meta = get_input_metadata_inner(task_id);
    if (!meta)
        return std::unexpected(meta.error());
    if (meta->sealed)
        return *meta;
    InputMetadata sealed{total_parts, meta->received_parts, true, total_bytes, std::string(content_type)};
    std::error_code ec;
    if (!fs::is_directory(input_dir(task_id), ec))
        return std::unexpected(DataStoreError{de::Io{fmt::format("{}: No such file or directory",
                                                                  meta_path(task_id).string())}});
    if (auto written = write_whole(meta_path(task_id), util::to_pretty_json(to_json(sealed))); !written)
        return std::unexpected(DataStoreError{de::Io{written.error()}});
    return sealed;
}

StoreResult<std::string> DataStore::read_input_part(std::string_view task_id, std::int64_t index) const {
    std::shared_lock lock(mutex_);
    auto meta = get_input_metadata_inner(task_id);
    if (!meta)
        return std::unexpected(meta.error());
    if (!meta->sealed)
        return std::unexpected(DataStoreError{de::NotSealed{std::string(task_id)}});
    if (index < 0 || index >= meta->total_parts)
        return std::unexpected(DataStoreError{de::PartIndexOutOfBounds{std::string(task_id), index, meta->total_parts}});
    bool missing = false;
    auto bytes = read_whole(part_path(task_id, index), missing);
    if (!bytes) {
        if (missing)
            return std::unexpected(DataStoreError{de::PartMissing{std::string(task_id), index}});
        return std::unexpected(DataStoreError{de::PartRead{std::string(task_id), index, bytes.error()}});
    }
    return std::move(*bytes);
}

StoreResult<std::vector<std::string>> DataStore::list_task_ids() const {
    std::error_code ec;
    if (!fs::exists(root_, ec))
        return std::vector<std::string>{};
    fs::directory_iterator it(root_, ec);
    if (ec)
        return std::unexpected(DataStoreError{de::Io{ec.message()}});
    std::vector<std::string> ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return std::unexpected(DataStoreError{de::Io{ec.message()}});
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec)
            continue;
        auto name = it->path().filename().string();
        if (name.size() >= 5 && name.starts_with("task_"))
            ids.push_back(std::move(name));
    }
    if (ec)
        return std::unexpected(DataStoreError{de::Io{ec.message()}});
    return ids;
}

StoreResult<void> DataStore::cleanup_task_input(std::string_view task_id) {
    if (!is_plain_task_id(task_id))
        return std::unexpected(bad_id(task_id));
    std::unique_lock lock(mutex_);
    std::error_code ec;
    fs::remove_all(input_dir(task_id), ec);
    if (ec)
        return std::unexpected(DataStoreError{de::Io{ec.message()}});
    return {};
}

StoreResult<void> DataStore::remove_task_dir(std::string_view task_id) {
    if (!is_plain_task_id(task_id))
        return std::unexpected(bad_id(task_id));
    std::unique_lock lock(mutex_);
    std::error_code ec;
    fs::remove_all(root_ / std::string(task_id), ec);
    if (ec)
        return std::unexpected(DataStoreError{de::Io{ec.message()}});
    return {};
}

// ---------------------------------------------------------------------------------------------

namespace {
constexpr std::string_view result_prefix = "task-result://";
}

fs::path ResultStore::task_dir(std::string_view task_id) const { return root_ / std::string(task_id) / "result"; }

std::expected<std::string, ResultStoreError> ResultStore::write_result(std::string_view task_id,
                                                                       std::string_view bytes,
                                                                       std::string_view content_type) {
    if (!is_plain_task_id(task_id))
        return std::unexpected(ResultStoreError{re::Io{fmt::format("invalid task id: {}", task_id)}});
    const auto dir = task_dir(task_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(ResultStoreError{re::Io{ec.message()}});
    const std::string file = content_type == "application/json" ? "result.json" : "result.bin";
    if (auto w = write_whole(dir / file, bytes); !w)
        return std::unexpected(ResultStoreError{re::Io{w.error()}});
    util::Json meta = util::Json::object();
    meta["contentType"] = content_type;
    meta["filename"] = file;
    meta["size"] = static_cast<std::int64_t>(bytes.size());
    if (auto w = write_whole(dir / "metadata.json", util::to_pretty_json(meta)); !w)
        return std::unexpected(ResultStoreError{re::Io{w.error()}});
    return fmt::format("{}{}/{}", result_prefix, task_id, file);
}

std::expected<StoredResult, ResultStoreError> ResultStore::read_result(std::string_view task_id,
                                                                       std::string_view ref) const {
    if (!ref.starts_with(result_prefix))
        return std::unexpected(ResultStoreError{re::InvalidPrefix{std::string(ref)}});
    const auto rest = ref.substr(result_prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
        return std::unexpected(ResultStoreError{re::InvalidFormat{std::string(ref)}});
    const auto ref_task = rest.substr(0, slash);
    const auto file = rest.substr(slash + 1);
    if (ref_task != task_id)
        return std::unexpected(ResultStoreError{re::TaskMismatch{std::string(task_id), std::string(ref_task)}});
    // The file part comes from a stored reference; it still may not leave the result folder.
    if (!is_plain_task_id(task_id) || !is_plain_task_id(file))
        return std::unexpected(ResultStoreError{re::InvalidFormat{std::string(ref)}});
    const auto dir = task_dir(task_id);
    bool missing = false;
    auto bytes = read_whole(dir / std::string(file), missing);
    if (!bytes) {
        if (missing)
            return std::unexpected(ResultStoreError{re::Missing{std::string(ref)}});
        return std::unexpected(ResultStoreError{re::Io{bytes.error()}});
    }
    std::string content_type = "application/octet-stream";
    bool meta_missing = false;
    auto meta = read_whole(dir / "metadata.json", meta_missing);
    if (meta && !util::json_depth_overflow(*meta)) {
        try {
            auto json = util::Json::parse(*meta);
            auto type = json.at("contentType").get<std::string>();
            if (!type.empty())
                content_type = std::move(type);
        } catch (const std::exception&) {
        }
    } else if (fs::path(std::string(file)).extension() == ".json") {
        content_type = "application/json";
    }
    return StoredResult{std::move(*bytes), std::move(content_type)};
}

std::expected<void, ResultStoreError> ResultStore::cleanup_task_result(std::string_view task_id) {
    if (!is_plain_task_id(task_id))
        return std::unexpected(ResultStoreError{re::Io{fmt::format("invalid task id: {}", task_id)}});
    std::error_code ec;
    fs::remove_all(task_dir(task_id), ec);
    if (ec)
        return std::unexpected(ResultStoreError{re::Io{ec.message()}});
    return {};
}

}  // namespace rudevezivi::services::local_bridge::task
