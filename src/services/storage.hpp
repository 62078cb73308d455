#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

// The data folder `~/.rudevezivi` and the helpers through which the application's own JSON
// records in it are read and written. Writes go to a temporary file that is renamed over the
// target (owner-only), so a reader sees the old or the new file, never a partial one. Every
// error is one bilingual message naming the full path.
namespace rudevezivi::services::storage {

// HOME when set and not empty, else the home folder of the user database entry.
[[nodiscard]] util::Result<std::filesystem::path> home_dir();
// `<home>/.rudevezivi`, created when missing and kept owner-only (0700).
[[nodiscard]] util::Result<std::filesystem::path> rudevezivi_dir();

// Writes `value` pretty-printed (2-space indent, no trailing newline) to `file_name` in the data
// folder; the file ends up with mode 0600.
[[nodiscard]] util::Result<void> write_json(std::string_view file_name, const util::Json& value);

// Reads and parses `file_name`; none when it does not exist. The text must be one JSON value
// with nothing but white space after it; a key repeated inside one object is refused.
[[nodiscard]] util::Result<std::optional<util::Json>> read_json_opt(std::string_view file_name);
// The same, with `default_value` for a missing file (the file is not created).
[[nodiscard]] util::Result<util::Json> read_json(std::string_view file_name, util::Json default_value);

// Record forms: `decode` turns the parsed value into the record (util::Result<T>); its error is
// reported as a parse failure of the file.
template <class T, class Decode>
[[nodiscard]] util::Result<std::optional<T>> read_json_opt(std::string_view file_name, Decode&& decode);
template <class T, class Decode>
[[nodiscard]] util::Result<T> read_json(std::string_view file_name, T default_value, Decode&& decode);

// Removes `file_name` from the data folder; a missing file is success.
[[nodiscard]] util::Result<void> delete_file(std::string_view file_name);
// Removes the temporary files ("settings.json.tmp-<pid>-<random>") that a writer killed before
// its rename left in the data folder; files of a writer still running are kept. Returns how
// many were removed.
std::size_t remove_stale_temporary_files();
// Sets the mode of `path` to exactly 0600.
[[nodiscard]] util::Result<void> ensure_owner_only_permissions(const std::filesystem::path& path);

// The "Failed to parse the file {}: {}" message for `file_name` (full path) and a reason.
std::string parse_error_message(std::string_view file_name, std::string_view reason);

// Parses JSON text strictly: syntax errors name line and column, and a key repeated within one
// object is an error (nlohmann would keep the last one silently).
[[nodiscard]] util::Result<util::Json> parse_json_strict(std::string_view text);

template <class T, class Decode>
util::Result<std::optional<T>> read_json_opt(std::string_view file_name, Decode&& decode) {
    auto value = RDZ_TRY(read_json_opt(file_name));
    if (!value)
        return std::optional<T>{};
    util::Result<T> record = decode(*value);
    if (!record)
        return util::fail(parse_error_message(file_name, record.error()));
    return std::optional<T>{std::move(*record)};
}

template <class T, class Decode>
util::Result<T> read_json(std::string_view file_name, T default_value, Decode&& decode) {
    auto record = RDZ_TRY(read_json_opt<T>(file_name, std::forward<Decode>(decode)));
    if (!record)
        return default_value;
    return std::move(*record);
}

}  // namespace rudevezivi::services::storage
