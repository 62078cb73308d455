#pragma once

#include "radaviz/tools/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string_view>

// Whole-file replacement through a temporary file in the target's folder and one rename, so readers
// see the old or the new content, never a part.
namespace radaviz::tools {

// "." + name + ".radaviz-tmp-" + 32 hex digits of a random UUID.
std::string atomic_temp_name(std::string_view file_name);

// By path (blocking). A link at the path is replaced by a regular file.
[[nodiscard]] std::expected<void, IoError> write_atomic_sync(const std::filesystem::path& path,
                                                            std::string_view contents);
// The same on the blocking pool.
boost::asio::awaitable<std::expected<void, IoError>> write_atomic(std::filesystem::path path, std::string contents);

// Replaces the file the caller opened as `file`, found at `path`, only while the name still leads
// to that very file. Blocking; returns the handle of the new file (now under the name).
[[nodiscard]] std::expected<FileHandle, IoError> write_atomic_bound(const FileHandle& file,
                                                                   const std::filesystem::path& path,
                                                                   std::string_view contents);

}  // namespace radaviz::tools
