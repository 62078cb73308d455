#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Local media reaches the browser extension as bridge upload tasks: the file is written into the
// task store in 5 MiB parts read from disk one at a time, sealed, started on the extension
// session, then polled until the extension stores its result.
namespace rudevezivi::publish_to_platform {

inline constexpr std::uint64_t upload_part_bytes = 5242880;
inline constexpr std::string_view task_client_name = "duduZivir";
inline constexpr std::string_view task_input_mode = "chunked_binary";

// What every publish passes down to its uploads and its final command.
struct PublishContext {
    std::string session_id;      // chat session: cancellation and progress
    std::uint64_t timeout_ms = 0;
    // The same key on a retried publish finds what the earlier attempt did (see publish_ledger).
    std::optional<std::string> idempotency_key;
    // Folders whose files a publish may read; empty: any readable file.
    std::vector<std::filesystem::path> media_roots;
};

// Poll attempts for a time-out: timeout_ms / 2000, at least 1.
std::uint64_t poll_attempts(std::uint64_t timeout_ms);
// Percent of a progress fraction, rounded half away from zero, negative as 0.
std::uint32_t progress_percent(double fraction);
// The wait between polls (2 s). Tests and benchmarks shorten it.
std::chrono::milliseconds task_poll_interval();
void set_task_poll_interval(std::chrono::milliseconds interval);

// Writes `file` (of `total_bytes`) as the input of a created task, seals it, starts it unless the
// session was cancelled first, polls it and returns its result document.
boost::asio::awaitable<util::Result<util::Json>> run_chunked_task(std::string content_type, std::string task_id,
                                                                  std::string session_id, std::filesystem::path file,
                                                                  std::uint64_t total_bytes, std::uint64_t timeout_ms);

// Polls a started task until it ends (see run_chunked_task), then reads its result.
boost::asio::awaitable<util::Result<util::Json>> poll_task(std::string task_id, std::string session_id,
                                                           std::uint64_t timeout_ms);

// One local Instagram image as an "ig.image_upload" task; gives the upload id.
boost::asio::awaitable<util::Result<std::string>> upload_ig_image_via_task(std::string instance_id, std::string path,
                                                                           std::string session_id,
                                                                           std::uint64_t timeout_ms);

// A task that itself publishes the post (kind "*.publish_video"). With an idempotency key, a task
// an earlier attempt started is awaited (or its stored result returned) instead of a new one.
boost::asio::awaitable<util::Result<util::Json>> run_publish_task(const PublishContext& context,
                                                                  std::string instance_id, std::string kind,
                                                                  util::Json params, std::filesystem::path file,
                                                                  std::uint64_t size, std::string content_type,
                                                                  std::uint64_t timeout_ms);

// The refusal of a retry whose earlier attempt may have posted already.
std::string maybe_live();

// Checks that a path the publish was asked to read lies inside one of the context's media roots
// (after resolving links and ".."); the message names the path.
util::Result<void> check_media_path(const PublishContext& context, const std::string& path);

}  // namespace rudevezivi::publish_to_platform
