#include "publish/chunked_upload.hpp"

#include "publish/media_checks.hpp"
#include "publish/publish_ledger.hpp"
#include "publish/session_registry.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/task/in_process.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace rudevezivi::publish_to_platform {

namespace {

constexpr util::LogTarget module_log("rudevezivi::publish_to_platform");
namespace asio = boost::asio;
namespace in_process = services::local_bridge::in_process;
using services::local_bridge::task::TaskState;
using services::session_constraints::process_msg;
using util::Json;

std::atomic<std::int64_t> poll_interval_ms{2000};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Part `index` of the file, read from disk.
util::Result<std::string> read_part(const std::filesystem::path& file, std::uint64_t index, std::uint64_t total) {
    const std::uint64_t offset = index * upload_part_bytes;
    const std::uint64_t length = std::min(upload_part_bytes, total - offset);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return util::fail(process_msg(fmt::format("读取媒体文件失败 {}: {}", file.string(), std::strerror(errno)),
                                      fmt::format("Failed to read the media file {}: {}", file.string(),
                                                  std::strerror(errno))));
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::uint64_t>(in.gcount()) != length)
        return util::fail(process_msg(fmt::format("读取媒体文件失败 {}: {}", file.string(), "文件在上传中被改短"),
                                      fmt::format("Failed to read the media file {}: {}", file.string(),
                                                  "the file became shorter during the upload")));
    return bytes;
}

}  // namespace

std::string maybe_live() {
    return process_msg("此前的发布请求已发出但未收到回复，帖子可能已经发布。请先检查账号；如需再次发布，请发起新的发布。",
                       "The earlier attempt of this publish was sent but got no answer, so the post may already be "
                       "live. Check the account; to post again, start a new publish.");
}

std::uint64_t poll_attempts(std::uint64_t timeout_ms) { return std::max<std::uint64_t>(1, timeout_ms / 2000); }

std::uint32_t progress_percent(double fraction) {
    const double percent = std::round(fraction * 100.0);
    if (!(percent > 0))
        return 0;
    return percent >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(percent);
}

std::chrono::milliseconds task_poll_interval() { return std::chrono::milliseconds(poll_interval_ms.load()); }
void set_task_poll_interval(std::chrono::milliseconds interval) { poll_interval_ms.store(interval.count()); }

asio::awaitable<util::Result<Json>> poll_task(std::string task_id, std::string session_id, std::uint64_t timeout_ms) {
    const auto attempts = poll_attempts(timeout_ms);
    module_log.info("[PublishToPlatform] Polling task: task_id={} poll_interval=2s max_attempts={} timeout={}s", task_id,
                    attempts, timeout_ms / 1000);
    bool cancel_noticed = false;
    std::optional<std::tuple<TaskState, std::string, std::uint32_t>> last_logged;
    std::optional<std::uint32_t> last_reported;
    for (std::uint64_t attempt = 0;;) {
        co_await sleep_for(task_poll_interval());
        if (!cancel_noticed && session_cancel_registry::is_session_cancelled(session_id)) {
            cancel_noticed = true;
            module_log.warn("[PublishToPlatform] Session cancelled but task already started — post-start cancel is "
                            "fake, keeping task running: task_id={}",
                            task_id);
        }
        auto task = in_process::get_task_in_process(task_id);
        if (!task)
            co_return util::fail(task.error());
        const auto percent = progress_percent(task->progress);
        auto now = std::tuple{task->state, task->phase, percent};
        if (last_logged != now) {
            module_log.debug("[PublishToPlatform] Task poll #{}: task_id={} state={} phase={} progress={}%", attempt + 1,
                             task_id, services::local_bridge::task::state_name(task->state), task->phase, percent);
            last_logged = now;
        }
        if (last_reported != percent) {
            session_progress_registry::report_session_progress(
                session_id, process_msg(fmt::format("素材上传处理中 … {}%", percent),
                                        fmt::format("Uploading media … {}%", percent)));
            last_reported = percent;
        }
        if (task->state == TaskState::Completed) {
            module_log.info("[PublishToPlatform] Task completed: task_id={} attempts={}", task_id, attempt + 1);
            break;
        }
        if (task->state == TaskState::Cancelled) {
            module_log.warn("[PublishToPlatform] Task cancelled: task_id={}", task_id);
            co_return util::fail(process_msg("媒体上传任务已取消", "Media upload task cancelled"));
        }
        if (task->state == TaskState::Failed) {
            const std::string message =
                task->error_message.empty() ? process_msg("未知错误", "Unknown error") : task->error_message;
            module_log.error("[PublishToPlatform] Task failed: task_id={} error={}", task_id, message);
            std::string lower = message;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const bool hinted = message.find("Failed to fetch") != std::string::npos ||
                                message.find("ERR_") != std::string::npos || lower.find("network") != std::string::npos;
            const std::string hint =
                hinted ? process_msg("（可能是 Instagram 限流或网络不稳定，请等待几分钟后再试，不要频繁重试）",
                                     " (possibly Instagram rate limiting or an unstable network — wait a few minutes "
                                     "before retrying, and avoid frequent retries)")
                       : std::string();
            co_return util::fail(process_msg(fmt::format("媒体上传任务失败: {}{}", message, hint),
                                             fmt::format("Media upload task failed: {}{}", message, hint)));
        }
        if (++attempt >= attempts) {
            module_log.error("[PublishToPlatform] Task poll timeout: task_id={} attempts={}", task_id, attempt);
            co_return util::fail(process_msg("媒体上传任务轮询超时", "Timed out polling the media upload task"));
        }
    }
    auto stored = co_await in_process::get_result_in_process(task_id);
    if (!stored)
        co_return util::fail(stored.error());
    auto parsed = util::parse_json(*stored);
    if (!parsed)
        co_return util::fail(process_msg(fmt::format("解析任务结果失败: {}", parsed.error()),
                                         fmt::format("Failed to parse the task result: {}", parsed.error())));
    module_log.info("[PublishToPlatform] Task result: task_id={} result={}", task_id, parsed->dump(-1, ' ', false,
                                                                                                   Json::error_handler_t::replace));
    co_return std::move(*parsed);
}

asio::awaitable<util::Result<Json>> run_chunked_task(std::string content_type, std::string task_id,
                                                     std::string session_id, std::filesystem::path file,
                                                     std::uint64_t total_bytes, std::uint64_t timeout_ms) {
    const std::uint64_t parts = (total_bytes + upload_part_bytes - 1) / upload_part_bytes;
    module_log.info("[PublishToPlatform] Chunked upload: task_id={} total_bytes={} total_parts={}", task_id, total_bytes,
                    parts);
    for (std::uint64_t i = 0; i < parts; ++i) {
        auto read = [file, i, total_bytes] { return read_part(file, i, total_bytes); };
        auto part_job = co_await runtime::spawn_blocking("upload part read", std::move(read));
        auto bytes = RDZ_CO_TRY(std::move(part_job));
        module_log.info("[PublishToPlatform] Uploading chunk {}/{}: task_id={} bytes={}", i + 1, parts, task_id,
                        bytes.size());
        auto written = co_await in_process::write_input_part_in_process(task_id, static_cast<std::int64_t>(i),
                                                                         std::move(bytes));
        if (!written)
            co_return util::fail(written.error());
    }
    module_log.info("[PublishToPlatform] All chunks uploaded: task_id={}", task_id);
    auto sealed = co_await in_process::seal_input_in_process(task_id, static_cast<std::int64_t>(parts),
                                                             static_cast<std::int64_t>(total_bytes), content_type);
    if (!sealed)
        co_return util::fail(sealed.error());
    module_log.info("[PublishToPlatform] Task sealed: task_id={}", task_id);
    if (session_cancel_registry::is_session_cancelled(session_id)) {
        module_log.warn("[PublishToPlatform] Session cancelled before task start, cancelling task: task_id={}", task_id);
        (void)co_await in_process::cancel_task_in_process(task_id);
        co_return util::fail(process_msg("用户已取消", "Cancelled by the user"));
    }
    auto started = co_await in_process::start_task_in_process(task_id);
    if (!started)
        co_return util::fail(started.error());
    module_log.info("[PublishToPlatform] Task started: task_id={}", task_id);
    co_return co_await poll_task(std::move(task_id), std::move(session_id), timeout_ms);
}

asio::awaitable<util::Result<std::string>> upload_ig_image_via_task(std::string instance_id, std::string path,
                                                                    std::string session_id, std::uint64_t timeout_ms) {
    if (auto admitted = check_ig_upload_limit(instance_id, "ig.image_upload",
                                              process_msg("Instagram 图片", "Instagram image"));
        !admitted)
        co_return util::fail(admitted.error());
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        co_return util::fail(process_msg(fmt::format("读取文件元数据失败 {}: {}", path, ec.message()),
                                         fmt::format("Failed to read file metadata {}: {}", path, ec.message())));
    if (auto ok = validate_image_file("ig", size, path_extension(path)); !ok)
        co_return util::fail(ok.error());
    if (auto [w, h] = extract_image_dimensions(path); w != 0 && h != 0)
        if (auto ok = validate_image_hard_limits("ig", w, h); !ok)
            co_return util::fail(ok.error());
    if (!std::ifstream(path, std::ios::binary))
        co_return util::fail(process_msg(fmt::format("读取图片文件失败 {}: {}", path, std::strerror(errno)),
                                         fmt::format("Failed to read image file {}: {}", path, std::strerror(errno))));
    const auto content_type = mime_type_for(path);
    module_log.info("[PublishToPlatform] IG image task: file={} size={}B content_type={}", path, size, content_type);
    auto task_id = in_process::create_task_in_process(std::string(task_client_name), instance_id, "ig.image_upload",
                                                      std::string(task_input_mode), Json{{"mimeType", content_type}});
    if (!task_id)
        co_return util::fail(task_id.error());
    module_log.info("[PublishToPlatform] IG image task created: task_id={}", *task_id);
    auto result = co_await run_chunked_task(content_type, *task_id, session_id, path, size, timeout_ms);
    if (!result)
        co_return util::fail(result.error());
    const auto upload_id = result->find("uploadId");
    if (!result->is_object() || upload_id == result->end() || !upload_id->is_string())
        co_return util::fail(process_msg(fmt::format("IG 图片任务结果中缺少 uploadId: {}", result->dump()),
                                         fmt::format("IG image task result is missing uploadId: {}", result->dump())));
    auto id = upload_id->get<std::string>();
    if (id.empty())
        module_log.warn("[PublishToPlatform] IG image task: ⚠️ uploadId 为空字符串，configureSidecar 将失败; task_id={} "
                        "result={}",
                        *task_id, result->dump());
    else
        module_log.info("[PublishToPlatform] IG image task done: task_id={} upload_id={}", *task_id, id);
    co_return id;
}

asio::awaitable<util::Result<Json>> run_publish_task(const PublishContext& context, std::string instance_id,
                                                     std::string kind, Json params, std::filesystem::path file,
                                                     std::uint64_t size, std::string content_type,
                                                     std::uint64_t timeout_ms) {
    const auto& key = context.idempotency_key;
    if (key) {
        if (auto entry = publish_ledger::find(*key); entry && entry->task_id) {
            auto task = in_process::get_task_in_process(*entry->task_id);
            if (task && task->task_kind == kind && task->state == TaskState::Failed &&
                task->error_code == "SESSION_DISCONNECTED")
                co_return util::fail(maybe_live());
            if (task && task->task_kind == kind) {
                const auto state = task->state;
                if (state == TaskState::Completed || state == TaskState::Starting || state == TaskState::Running) {
                    module_log.info("[PublishToPlatform] retry finds task {} {}: awaiting it instead of a new one",
                                    *entry->task_id, services::local_bridge::task::state_name(state));
                    auto result = co_await poll_task(*entry->task_id, context.session_id, timeout_ms);
                    if (!result && !session_cancel_registry::is_session_cancelled(context.session_id))
                        if (auto again = in_process::get_task_in_process(*entry->task_id);
                            !again || !services::local_bridge::task::is_final(again->state))
                            publish_ledger::mark_uncertain(*key);
                    co_return result;
                }
            }
        }
    }
    auto task_id = in_process::create_task_in_process(std::string(task_client_name), std::move(instance_id), kind,
                                                      std::string(task_input_mode), std::move(params));
    if (!task_id)
        co_return util::fail(task_id.error());
    if (key)
        publish_ledger::set_task(*key, *task_id);
    module_log.info("[PublishToPlatform] task created task_id={} size={}B", *task_id, size);
    auto result = co_await run_chunked_task(std::move(content_type), *task_id, context.session_id, std::move(file), size,
                                            timeout_ms);
    if (!result && key) {
        // A task that was started and has not ended may still publish: the retry awaits it.
        if (auto task = in_process::get_task_in_process(*task_id);
            task && (task->state == TaskState::Starting || task->state == TaskState::Running ||
                     task->state == TaskState::Completed ||
                     (task->state == TaskState::Failed && task->error_code == "SESSION_DISCONNECTED")))
            publish_ledger::mark_uncertain(*key);
    }
    co_return result;
}

util::Result<void> check_media_path(const PublishContext& context, const std::string& path) {
    if (context.media_roots.empty())
        return {};
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (!ec) {
        for (const auto& root : context.media_roots) {
            std::error_code root_ec;
            const auto real_root = std::filesystem::weakly_canonical(root, root_ec);
            if (root_ec)
                continue;
            auto rel = real.lexically_relative(real_root);
            if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute())
                return {};
        }
    }
    return util::fail(process_msg(fmt::format("只能发布工作区或素材文件夹内的文件: {}", path),
                                  fmt::format("Only files inside the workspace or the media folders can be published: {}",
                                              path)));
}

}  // namespace rudevezivi::publish_to_platform
