#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Local media against each platform's publishing limits, before anything is uploaded. Every
// refusal is one message in the interface language. Platforms are short codes ("x", "xhs", "ig",
// "dy", "tt", "fb", "sph").
namespace rudevezivi::publish_to_platform {

// The platform's label in the interface language; "Unknown platform" for other codes.
std::string platform_label(std::string_view platform_code);

// The text after the last "." of the whole path (the whole path without one), lower-cased.
std::string path_extension(std::string_view path);
// The usual MIME type of the file name's extension; "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view path);

bool is_image_file(std::string_view path);
bool is_video_file(std::string_view path);

util::Result<void> validate_image_file(std::string_view platform_code, std::uint64_t size_bytes, std::string_view ext);
util::Result<void> validate_image_set(std::string_view platform_code, std::size_t image_count,
                                      std::uint64_t total_bytes);
util::Result<void> validate_media_set(std::string_view platform_code, std::size_t image_count,
                                      std::size_t video_count);
util::Result<void> validate_image_hard_limits(std::string_view platform_code, std::uint32_t width,
                                              std::uint32_t height);
// One crop warning, or none; never a refusal.
std::optional<std::string> validate_image_dimensions(std::string_view platform_code, std::uint32_t width,
                                                     std::uint32_t height);
// (width, height) from the image header; (0, 0) when unreadable.
std::pair<std::uint32_t, std::uint32_t> extract_image_dimensions(const std::filesystem::path& path);
util::Result<void> validate_video_format(std::string_view platform_code, std::string_view ext);
util::Result<void> validate_video_limits(std::string_view platform_code, std::uint64_t duration_ms,
                                         std::uint64_t size_bytes);
util::Result<void> validate_ig_mixed_video_limits(std::uint64_t duration_ms, std::uint64_t size_bytes);
// Counts one Instagram upload in the running bridge's rate limiter for `bucket` (admitted when no
// bridge runs).
util::Result<void> check_ig_upload_limit(std::string_view bucket, std::string_view action, std::string_view label);

// What a file's first bytes say it is: "jpeg", "png", "gif", "webp", "bmp", "mp4" (any ISO base
// media file: mp4, mov, m4v), "webm" (Matroska/WebM), "avi", or empty.
std::string sniff_media_type(const std::filesystem::path& path);

}  // namespace rudevezivi::publish_to_platform
