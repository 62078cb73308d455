#include "commands/media_commands.hpp"

#include "commands/media_settings_commands.hpp"
#include "media/job_params.hpp"
#include "media/jobs.hpp"
#include "media/tts.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/media_config.hpp"
#include "services/session_constraints.hpp"
#include "shell/app_events.hpp"
#include "shell/app_handle.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "workspace/task_state.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace logging = services::logging;
using media::MediaDb;
using media::MediaState;
using services::session_constraints::process_msg;
using task_database::MediaRecord;
using task_database::MediaStatus;
using task_database::UpdateMediaRecordInput;

constexpr std::string_view kTarget = "rudevezivi::media::commands";
constexpr std::uint64_t kMaxImageBytes = 50ull * 1024 * 1024;

std::string no_workspace_text() {
    return process_msg("数据库未初始化，请先选择工作区", "The database is not initialized. Please select a workspace first");
}
std::string not_found_text() { return process_msg("生成记录不存在", "Generation record not found"); }

struct OpenWorkspace {
    std::shared_ptr<workspace::SharedTaskDatabase> db;
    fs::path path;
};

asio::awaitable<std::optional<OpenWorkspace>> open_workspace(const CommandArgs& args) {
    auto* app = args.app() ? args.app() : shell::app_events::app_handle();
    auto* tasks = app ? app->try_state<workspace::TaskState>() : nullptr;
    if (!tasks)
        co_return std::nullopt;
    auto guard = co_await tasks->get_context();
    if (!guard || !guard->task_db())
        co_return std::nullopt;
    co_return OpenWorkspace{guard->task_db(), fs::path(guard->workspace_path())};
}

MediaState* media_state(const CommandArgs& args) {
    auto* app = args.app() ? args.app() : shell::app_events::app_handle();
    return app ? app->try_state<MediaState>() : nullptr;
}

void emit(shell::AppHandle* app, std::string_view name, const Json& payload) {
    if (!app)
        return;
    if (auto sent = app->emit(name, payload); !sent)
        logging::warn(kTarget, "[media] emit {} failed: {}", name, sent.error());
}

template <class F>
auto blocking(F fn) {
    return runtime::spawn_blocking("media command", std::move(fn));
}

asio::awaitable<util::Result<Json>> list_media_generations(CommandArgs args) {
    auto filter_json = args.optional<Json>("filter");
    if (!filter_json)
        co_return util::fail(filter_json.error());
    task_database::MediaFilter filter;
    if (*filter_json) {
        auto parsed = task_database::read_media_filter(**filter_json);
        if (!parsed)
            co_return util::fail(args.invalid("filter", parsed.error()));
        filter = *parsed;
    }
    auto open = co_await open_workspace(args);
    if (!open)
        co_return util::fail(no_workspace_text());
    logging::info(kTarget, "[media] list_media_generations: entry={} status={} limit={}", Json(filter.entry ? Json(*filter.entry) : Json()).dump(),
                  filter.status ? Json(*filter.status).dump() : "null", filter.limit ? std::to_string(*filter.limit) : "null");
    if (filter.limit && *filter.limit == 0)
        co_return Json::array();
    auto job = [db = open->db, filter]() -> util::Result<Json> {
        auto rows = RDZ_TRY(MediaDb(db).list_records(filter));
        Json out = Json::array();
        for (const auto& row : rows)
            out.push_back(row);
        return out;
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> query_media_generation(CommandArgs args) {
    auto id = args.required<std::string>("id");
    if (!id)
        co_return util::fail(id.error());
    logging::info(kTarget, "[media] query_media_generation: id={}", *id);
    auto open = co_await open_workspace(args);
    if (!open)
        co_return util::fail(no_workspace_text());
    auto job = [db = open->db, id = *id]() -> util::Result<Json> {
        auto row = RDZ_TRY(MediaDb(db).get_record(id));
        if (!row)
            return util::fail(not_found_text());
        return Json(*row);
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> rename_media_generation(CommandArgs args) {
    auto id = args.required<std::string>("id");
    if (!id)
        co_return util::fail(id.error());
    auto title = args.required<std::string>("title");
    if (!title)
        co_return util::fail(title.error());
    logging::info(kTarget, "[media] rename_media_generation: id={} title_len={}", *id, util::count_chars(*title));
    auto open = co_await open_workspace(args);
    if (!open)
        co_return util::fail(no_workspace_text());
    auto job = [db = open->db, id = *id, title = *title]() -> util::Result<void> {
        UpdateMediaRecordInput input;
        input.title = title;
        return MediaDb(db).update_record(id, input);
    };
    auto updated = co_await blocking(std::move(job));
    if (!updated)
        co_return util::fail(updated.error());
    emit(args.app(), "media-complete", media_complete_payload(*id, "renamed", {}, {}, {}));
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> delete_media_generation(CommandArgs args) {
    auto id = args.required<std::string>("id");
    if (!id)
        co_return util::fail(id.error());
    logging::info(kTarget, "[media] delete_media_generation: id={}", *id);
    if (auto* state = media_state(args); state && state->is_running(*id))
        co_return util::fail(process_msg("任务正在处理中，请先取消或等待完成后再删除",
                                         "The task is still running. Cancel it or wait for it to finish before deleting"));
    auto open = co_await open_workspace(args);
    if (!open)
        co_return util::fail(no_workspace_text());
    auto job = [db = open->db, path = open->path, id = *id]() -> util::Result<void> {
        MediaDb media(db);
        auto row = RDZ_TRY(media.get_record(id));
        RDZ_TRY(media.delete_record(id));
        if (row)
            media::cascade_deleted_media_record(path, db, *row);
        return {};
    };
    auto deleted = co_await blocking(std::move(job));
    if (!deleted)
        co_return util::fail(deleted.error());
    emit(args.app(), "media-complete", media_complete_payload(*id, "deleted", {}, {}, {}));
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> cancel_media_generation(CommandArgs args) {
    auto id = args.required<std::string>("id");
    if (!id)
        co_return util::fail(id.error());
    logging::info(kTarget, "[media] cancel_media_generation: id={}", *id);
    auto* state = media_state(args);
    if (state && state->cancel(*id))
        logging::info(kTarget, "[media] cancellation token triggered for id={}", *id);
    else
        logging::warn(kTarget, "[media] no cancellation token found for id={}", *id);
    co_return Json(nullptr);
}

struct TtsPlan {
    std::string id;
    media::tts_generation::ValidatedTtsRequest request;
    fs::path output;
    std::string provider_label;
};

// The job body, on the blocking pool. Returns the output path or the error text.
util::Result<std::string> run_tts_generation(shell::AppHandle* app, const MediaDb& db, const TtsPlan& plan,
                                             const runtime::CancellationToken& token) {
    namespace tg = media::tts_generation;
    logging::info(kTarget, "[tts] generation start: id={} chars={} segments={} voice={} provider={} output={}", plan.id,
                  plan.request.char_count, plan.request.segment_count, plan.request.voice, plan.provider_label,
                  plan.output.string());
    UpdateMediaRecordInput running;
    running.status = MediaStatus::Running;
    running.progress = 0.0;
    RDZ_TRY(db.update_record(plan.id, running));
    emit(app, "media-progress", media_progress_payload(plan.id, "tts_preparing", 0.0));
    media::tts::SpeechOptions options;
    options.on_progress = [&](std::size_t done, std::size_t total) {
        double progress = tg::progress_value(done, total);
        UpdateMediaRecordInput update;
        update.progress = progress;
        (void)db.update_record(plan.id, update);
        if (done > 0)
            emit_media_progress_with_frames(app, plan.id, "synthesizing_speech", static_cast<std::uint32_t>(done), progress,
                                            static_cast<std::uint32_t>(total == 0 ? 1 : total));
        else
            emit_media_progress(app, plan.id, "synthesizing_speech", progress);
    };
    auto result = media::tts::generate_speech_with_options(plan.request.text, plan.request.voice, plan.output, token, options);
    if (!result) {
        logging::warn(kTarget, "[tts] generation failed: id={} err={}", plan.id, result.error());
        std::error_code ec;
        auto folder = plan.output.parent_path();
        auto removed = fs::remove_all(folder, ec);
        if (ec)
            logging::warn(kTarget, "[tts] remove output dir failed: path={} err={}", folder.string(), ec.message());
        else if (removed > 0)
            logging::info(kTarget, "[tts] removed output dir after failure: {}", folder.string());
        return util::fail(result.error());
    }
    Json metadata{{"ttsVoice", plan.request.voice},
                  {"charCount", plan.request.char_count},
                  {"segmentCount", plan.request.segment_count},
                  {"providerLabel", plan.provider_label},
                  {"model", std::string(media::tts::kModel)},
                  {"sentenceCount", result->boundaries.size()},
                  {"durationSecs", result->boundaries.empty() ? Json(nullptr)
                                                              : Json(result->boundaries.back().t + result->boundaries.back().dur)}};
    UpdateMediaRecordInput done;
    done.status = MediaStatus::Completed;
    done.progress = 1.0;
    done.output_path = plan.output.string();
    done.metadata = metadata;
    RDZ_TRY(db.update_record(plan.id, done));
    emit(app, "media-complete", media_complete_payload(plan.id, "completed", {}, plan.output.string(), {}));
    logging::info(kTarget, "[tts] generation completed: id={} chars={} segments={} output={}", plan.id, plan.request.char_count,
                  plan.request.segment_count, plan.output.string());
    auto row = RDZ_TRY(db.get_record(plan.id));
    if (!row)
        return util::fail(not_found_text());
    return plan.output.string();
}

asio::awaitable<util::Result<Json>> create_tts_generation(CommandArgs args) {
    auto params_json = args.required<Json>("params");
    if (!params_json)
        co_return util::fail(params_json.error());
    auto read = media::params::read_tts_generation_params(*params_json);
    if (!read)
        co_return util::fail(args.invalid("params", read.error()));
    media::tts_generation::TtsGenerationParams params{std::move(read->text), std::move(read->voice), std::move(read->title)};
    auto validated = media::tts_generation::validate_request(params);
    if (!validated)
        co_return util::fail(validated.error());
    auto route_job = [] { return media::tts::resolve_tts_route_info(); };
    auto route = co_await blocking(std::move(route_job));
    if (!route)
        co_return util::fail(route.error());
    logging::info(kTarget, "[media] create_tts_generation: chars={} segments={} voice={} provider={} label={}",
                  validated->char_count, validated->segment_count, validated->voice, route->provider, route->label);
    auto open = co_await open_workspace(args);
    if (!open)
        co_return util::fail(no_workspace_text());
    auto* state = media_state(args);
    if (!state)
        co_return util::fail(process_msg("媒体状态不可用", "The media state is not available"));
    TtsPlan plan{util::uuid_v4(), *validated, {}, route->label};
    plan.output = media::tts_generation::speech_output_path(open->path, plan.id);
    auto create_job = [db = open->db, plan, route = *route]() -> util::Result<void> {
        MediaDb media(db);
        task_database::CreateMediaRecordInput input;
        input.id = plan.id;
        input.entry = task_database::MediaEntry::Tts;
        input.type = task_database::MediaType::Audio;
        input.source_text = plan.request.text;
        input.title = plan.request.title;
        input.provider = route.provider;
        input.model = route.model;
        RDZ_TRY(media.create_record(input));
        UpdateMediaRecordInput meta;
        meta.metadata = Json{{"ttsVoice", plan.request.voice},
                             {"charCount", plan.request.char_count},
                             {"segmentCount", plan.request.segment_count},
                             {"providerLabel", route.label},
                             {"model", route.model}};
        return media.update_record(plan.id, meta);
    };
    auto created = co_await blocking(std::move(create_job));
    if (!created)
        co_return util::fail(created.error());
    logging::info(kTarget, "[media] tts record created: id={} title={} chars={} segments={}", plan.id, plan.request.title,
                  plan.request.char_count, plan.request.segment_count);
    auto token = state->register_job(plan.id);
    logging::info(kTarget, "[media] tts cancel token registered: id={}", plan.id);
    logging::info(kTarget, "[media] spawn tts_generation task gen_id={}", plan.id);
    shell::AppHandle* app = args.app();
    auto tokens = state->generation_tokens;
    auto db = open->db;
    auto task = [app, db, plan, token, tokens]() -> asio::awaitable<void> {
        auto work = [app, db, plan, token](const runtime::CancellationToken& pool) {
            auto link = pool.on_cancel([token] { token.cancel(); });
            return run_tts_generation(app, MediaDb(db), plan, token);
        };
        auto outcome = co_await runtime::spawn_blocking("tts_generation", std::move(work));
        {
            std::lock_guard lock(tokens->mutex);
            tokens->tokens.erase(plan.id);
        }
        if (outcome)
            co_return;
        const bool cancelled = token.is_cancelled();
        const char* status = cancelled ? "cancelled" : "failed";
        logging::info(kTarget, "[media] tts_generation ended: id={} status={} error={}", plan.id, status, outcome.error());
        auto end_job = [db, id = plan.id, cancelled, error = outcome.error()]() {
            UpdateMediaRecordInput update;
            update.status = cancelled ? MediaStatus::Cancelled : MediaStatus::Failed;
            update.error = error;
            if (auto written = MediaDb(db).update_record(id, update); !written)
                logging::error(kTarget, "[media] tts_generation update record error: {}", written.error());
        };
        co_await runtime::spawn_blocking("tts_generation end", std::move(end_job));
        emit(app, "media-complete", media_complete_payload(plan.id, status, {}, {}, outcome.error()));
    };
    auto& rt = app ? app->runtime() : runtime::global();
    auto spawned = rt.spawn("tts_generation", std::move(task));
    if (!spawned) {
        state->unregister_job(plan.id);
        co_return util::fail(spawned.error());
    }
    co_return Json(plan.id);
}

bool lower_scheme(std::string_view source) { return source.starts_with("http://") || source.starts_with("https://"); }

asio::awaitable<util::Result<Json>> save_image_to_path(CommandArgs args) {
    auto source = args.required<std::string>("imageUrl");
    if (!source)
        co_return util::fail(source.error());
    auto dest_text = args.required<std::string>("destPath");
    if (!dest_text)
        co_return util::fail(dest_text.error());
    logging::info(kTarget, "[media] save_image_to_path: src={} dest={}", *source, *dest_text);
    fs::path dest(*dest_text);
    if (!dest.is_absolute())
        co_return util::fail(process_msg(fmt::format("目标路径必须是绝对路径：{}", *dest_text),
                                         fmt::format("The destination must be an absolute path: {}", *dest_text)));
    std::vector<fs::path> roots;
    if (auto open = co_await open_workspace(args))
        roots.push_back(open->path);
    auto job = [source = *source, dest, roots]() mutable -> util::Result<Json> {
        std::error_code ec;
        if (dest.has_parent_path() && (fs::create_directories(dest.parent_path(), ec), ec))
            return util::fail(process_msg(fmt::format("创建目录失败: {}", ec.message()),
                                          fmt::format("Failed to create the directory: {}", ec.message())));
        if (!lower_scheme(source)) {
            if (auto settings = services::media_config::load_config())
                if (auto cache = media_cache_dir(*settings))
                    roots.push_back(*cache);
            auto file = RDZ_TRY(allowed_image_source(source, roots));
            fs::copy_file(file, dest, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return util::fail(process_msg(fmt::format("复制本地文件失败: {}", ec.message()),
                                              fmt::format("Failed to copy the local file: {}", ec.message())));
            auto size = fs::file_size(dest, ec);
            logging::info(kTarget, "[media] save_image_to_path: copied {} bytes -> {}", ec ? 0 : size, dest.string());
            return Json(dest.string());
        }
        // Remote: only public hosts, with time-outs and a size cap.
        auto after_scheme = source.substr(source.find("://") + 3);
        auto host_end = after_scheme.find_first_of("/?#");
        std::string authority = after_scheme.substr(0, host_end);
        if (auto at = authority.rfind('@'); at != std::string::npos)
            authority = authority.substr(at + 1);
        std::string host = authority;
        if (!host.empty() && host.front() == '[') {
            host = host.substr(1, host.find(']') - 1);
        } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
            host = host.substr(0, colon);
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
            return util::fail(process_msg(fmt::format("下载图片请求失败: 无法解析主机 {}", host),
                                          fmt::format("Image download request failed: cannot resolve host {}", host)));
        bool refused = false;
        for (auto* ai = found; ai; ai = ai->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* addr = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            if (::inet_ntop(ai->ai_family, addr, text, sizeof text) && is_non_public_address(text))
                refused = true;
        }
        ::freeaddrinfo(found);
        if (refused)
            return util::fail(process_msg(fmt::format("下载图片请求失败: 不允许访问本机或内网地址 {}", host),
                                          fmt::format("Image download request failed: local or private address {} refused", host)));
        net::HttpRequest request;
        request.url = source;
        request.connect_timeout = std::chrono::seconds(10);
        request.total_timeout = std::chrono::seconds(60);
        request.max_response_bytes = kMaxImageBytes;
        request.headers.set("user-agent",
                            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/120.0.0.0 Safari/537.36");
        auto response = net::HttpClient().send(request);
        if (!response)
            return util::fail(process_msg(fmt::format("下载图片请求失败: {}", response.error()),
                                          fmt::format("Image download request failed: {}", response.error())));
        if (!response->ok()) {
            auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response->status));
            auto status = fmt::format("{} {}", response->status, std::string_view(reason.data(), reason.size()));
            return util::fail(process_msg(fmt::format("下载图片失败: HTTP {}", status), fmt::format("Failed to download the image: HTTP {}", status)));
        }
        if (auto written = util::write_file_atomic(dest, response->body); !written)
            return util::fail(process_msg(fmt::format("写入图片文件失败: {}", written.error()),
                                          fmt::format("Failed to write the image file: {}", written.error())));
        logging::info(kTarget, "[media] save_image_to_path: downloaded {} bytes -> {}", response->body.size(), dest.string());
        return Json(dest.string());
    };
    co_return co_await blocking(std::move(job));
}

}  // namespace

Json media_progress_payload(std::string_view id, std::string_view step, double progress) {
    return Json{{"id", id}, {"progress", progress}, {"step", step}};
}

Json media_complete_payload(std::string_view id, std::string_view status, const std::optional<std::string>& image_url,
                            const std::optional<std::string>& output_path, const std::optional<std::string>& error) {
    Json out = Json::object();
    out["id"] = id;
    out["status"] = status;
    if (image_url)
        out["imageUrl"] = *image_url;
    if (output_path)
        out["outputPath"] = *output_path;
    if (error)
        out["error"] = *error;
    return out;
}

void emit_media_progress(shell::AppHandle* app, std::string_view id, std::string_view step, double progress) {
    emit(app, "media-progress", media_progress_payload(id, step, progress));
}

void emit_media_scene_progress(shell::AppHandle* app, std::string_view id, std::string_view step, std::uint32_t scene_index,
                               double progress, const std::optional<std::string>& scene_image) {
    auto payload = media_progress_payload(id, step, progress);
    payload["sceneIndex"] = scene_index;
    if (scene_image)
        payload["sceneImage"] = *scene_image;
    emit(app, "media-progress", payload);
}

void emit_media_progress_with_frames(shell::AppHandle* app, std::string_view id, std::string_view step, std::uint32_t current,
                                     double progress, std::uint32_t total) {
    auto payload = media_progress_payload(id, step, progress);
    payload["frameCurrent"] = current;
    payload["frameTotal"] = total;
    emit(app, "media-progress", payload);
}

void emit_media_complete(shell::AppHandle* app, std::string_view id, std::string_view status,
                         const std::optional<std::string>& image_url, const std::optional<std::string>& output_path,
                         const std::optional<std::string>& error) {
    emit(app, "media-complete", media_complete_payload(id, status, image_url, output_path, error));
}

util::Result<fs::path> allowed_image_source(const std::string& source, const std::vector<fs::path>& roots) {
    auto missing = [&] {
        return util::fail(process_msg(fmt::format("本地文件不存在: {}", source), fmt::format("Local file not found: {}", source)));
    };
    std::error_code ec;
    auto file = fs::canonical(source, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return missing();
    for (const auto& root : roots) {
        auto base = fs::canonical(root, ec);
        if (ec)
            continue;
        auto rel = file.lexically_relative(base);
        if (!rel.empty() && *rel.begin() != ".." && rel.is_relative())
            return file;
    }
    return util::fail(process_msg(fmt::format("只能保存工作区或媒体缓存中的文件: {}", source),
                                  fmt::format("Only files of the workspace or the media cache can be saved: {}", source)));
}

bool is_non_public_address(std::string_view text) {
    std::string address(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        auto a = ntohl(v4.s_addr);
        auto in = [&](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
               in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC0000000, 24) || in(0xC6120000, 15) || in(0xE0000000, 4) ||
               in(0xF0000000, 4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return true;
    const auto* b = v6.s6_addr;
    bool zero_prefix = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
    if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) {
        char mapped[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, b + 12, mapped, sizeof mapped);
        return is_non_public_address(mapped);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_SITELOCAL(&v6) ||
        IN6_IS_ADDR_MULTICAST(&v6))
        return true;
    return (b[0] & 0xFE) == 0xFC;  // unique local
}

void register_media_commands(CommandRegistry& registry) {
    registry.add_async("list_media_generations", list_media_generations);
    registry.add_async("query_media_generation", query_media_generation);
    registry.add_async("rename_media_generation", rename_media_generation);
    registry.add_async("delete_media_generation", delete_media_generation);
    registry.add_async("cancel_media_generation", cancel_media_generation);
    registry.add_async("create_tts_generation", create_tts_generation);
    registry.add_async("save_image_to_path", save_image_to_path);
}

}  // namespace rudevezivi::commands
