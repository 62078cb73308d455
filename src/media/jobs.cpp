#include "media/jobs.hpp"

#include "services/logging.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace rudevezivi::media {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
constexpr std::string_view kTarget = "rudevezivi::media::commands";
constexpr std::string_view kGcTarget = "rudevezivi::media::gc";

template <class T>
util::Result<T> db_text(task_database::DbResult<T> result) {
    if (!result)
        return util::fail(result.error().message);
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// Component-wise "below": the components of `path` after those of `base`, or none.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& base) {
    auto p = path.lexically_normal();
    auto b = base.lexically_normal();
    auto pi = p.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
        if (bi->empty())
            continue;
        if (pi == p.end() || *pi != *bi)
            return std::nullopt;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi)
        if (!pi->empty())
            rest /= *pi;
    return rest;
}

}  // namespace

runtime::CancellationToken MediaState::register_job(const std::string& id) {
    runtime::CancellationToken token;
    std::lock_guard lock(generation_tokens->mutex);
    generation_tokens->tokens.insert_or_assign(id, token);
    return token;
}

void MediaState::unregister_job(const std::string& id) {
    std::lock_guard lock(generation_tokens->mutex);
    generation_tokens->tokens.erase(id);
}

bool MediaState::is_running(const std::string& id) {
    std::lock_guard lock(generation_tokens->mutex);
    return generation_tokens->tokens.contains(id);
}

bool MediaState::cancel(const std::string& id) {
    std::lock_guard lock(generation_tokens->mutex);
    auto it = generation_tokens->tokens.find(id);
    if (it == generation_tokens->tokens.end())
        return false;
    it->second.cancel();
    return true;
}

util::Result<void> MediaDb::create_record(const CreateMediaRecordInput& input) const {
    return db_text(db_->with([&](auto& db) { return db.create_media_record(input); }));
}
util::Result<void> MediaDb::update_record(std::string_view id, const UpdateMediaRecordInput& input) const {
    return db_text(db_->with([&](auto& db) { return db.update_media_record(id, input); }));
}
util::Result<std::optional<MediaRecord>> MediaDb::get_record(std::string_view id) const {
    return db_text(db_->with([&](auto& db) { return db.get_media_record(id); }));
}
util::Result<std::vector<MediaRecord>> MediaDb::list_records(const MediaFilter& filter) const {
    return db_text(db_->with([&](auto& db) { return db.list_media_records(filter); }));
}
util::Result<void> MediaDb::delete_record(std::string_view id) const {
    auto deleted = db_text(db_->with([&](auto& db) { return db.delete_media_record(id); }));
    if (!deleted)
        return util::fail(deleted.error());
    return {};
}

fs::path media_output_dir(const fs::path& workspace) { return workspace / ".rudevezivi" / "media_outputs"; }

util::Json failure_metadata(const MediaDb& db, std::string_view id, std::optional<std::uint32_t> failed_scene,
                            std::uint32_t completed, std::uint32_t total) {
    util::Json out = util::Json::object();
    if (auto record = db.get_record(id); record && *record && (*record)->metadata && (*record)->metadata->is_object())
        out = *(*record)->metadata;
    out["failedScene"] = failed_scene ? util::Json(*failed_scene) : util::Json(nullptr);
    out["completedScenes"] = completed;
    out["totalScenes"] = total;
    logging::info(kTarget, "[media] failure metadata: id={} failed_scene={} completed={}/{}", id,
                  failed_scene ? std::to_string(*failed_scene) : std::string("none"), completed, total);
    return out;
}

void cleanup_old_failed_dirs(const MediaDb& db, const fs::path& workspace) {
    if (const char* keep = std::getenv("RUDEVEZIVI_KEEP_FAILED_MEDIA"); keep && *keep) {
        logging::info(kTarget, "[media] RUDEVEZIVI_KEEP_FAILED_MEDIA set, skipping failed dir cleanup");
        return;
    }
    MediaFilter filter;
    filter.status = "failed";
    auto failed = db.list_records(filter);
    if (!failed) {
        logging::warn(kTarget, "[media] cleanup: list failed records failed: {}", failed.error());
        return;
    }
    for (std::size_t i = 1; i < failed->size(); ++i) {
        const auto& id = (*failed)[i].id;
        if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..")
            continue;
        auto folder = media_output_dir(workspace) / id;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec)))
            continue;
        fs::remove_all(folder, ec);
        if (ec)
            logging::warn(kTarget, "[media] cleanup: failed to remove {}: {}", folder.string(), ec.message());
        else
            logging::info(kTarget, "[media] cleanup: removed old failed dir {}", folder.string());
    }
}

std::optional<fs::path> transcript_extract_base(const fs::path& workspace) {
    std::error_code ec;
    auto base = fs::canonical(workspace / "transcript_extracts", ec);
    if (ec)
        return std::nullopt;
    return base;
}

std::optional<fs::path> transcript_extract_dir(const std::optional<std::string>& output_path,
                                               const std::optional<util::Json>& metadata, const fs::path& base) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        if (!metadata || !metadata->is_object())
            return std::nullopt;
        auto it = metadata->find(key);
        if (it == metadata->end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    std::optional<fs::path> candidate;
    if (auto dir = text_of("dir")) {
        candidate = fs::path(*dir);
    } else if (output_path && fs::path(*output_path).has_parent_path()) {
        candidate = fs::path(*output_path).parent_path();
    } else if (auto source = text_of("source_id"); source && !util::is_blank(*source)) {
        candidate = base / ((text_of("platform") == std::optional<std::string>("douyin") ? "douyin_" : "") + *source);
    }
    if (!candidate)
        return std::nullopt;
    std::error_code ec;
    auto resolved = fs::canonical(*candidate, ec);
    if (ec || resolved.parent_path() != base)
        return std::nullopt;
    return resolved;
}

void cascade_deleted_media_record(const fs::path& workspace, const std::shared_ptr<workspace::SharedTaskDatabase>& db,
                                  const MediaRecord& record) {
    if (record.entry != "extract_transcript") {
        std::optional<std::string> gen_id;
        if (record.output_path) {
            if (auto rest = relative_below(*record.output_path, media_output_dir(workspace)); rest && !rest->empty()) {
                auto first = rest->begin()->string();
                if (util::is_valid_utf8(first) && util::is_uuid(first))
                    gen_id = first;
            }
        }
        std::error_code ec;
        if (!gen_id && util::is_uuid(record.id) && fs::is_directory(media_output_dir(workspace) / record.id, ec))
            gen_id = record.id;
        if (!gen_id)
            return;
        auto live = gc::collect_live_gen_refs_unlocked(workspace, db, std::nullopt);
        if (!live) {
            logging::warn(kTarget, "[media] 收集引用失败，跳过产物级联删除: {}", live.error());
            return;
        }
        if (gc::remove_unreferenced_media_dirs(workspace, gc::GenRefs{*gen_id}, *live) > 0)
            logging::info(kTarget, "[media] cascaded media dir for record {}", record.id);
        return;
    }
    auto base = transcript_extract_base(workspace);
    if (!base)
        return;
    auto folder = transcript_extract_dir(record.output_path, record.metadata, *base);
    if (!folder)
        return;
    auto rows = db->with([](auto& database) { return database.list_all_media_refs_raw(); });
    if (!rows) {
        logging::warn(kTarget, "[media] 读取媒体引用失败，保留产物目录: {}", rows.error().message);
        logging::info(kTarget, "[media] keep transcript dir (still referenced): {}", folder->string());
        return;
    }
    for (const auto& row : *rows) {
        std::optional<util::Json> metadata;
        if (row.metadata) {
            auto parsed = util::Json::parse(*row.metadata, nullptr, false);
            if (!parsed.is_discarded())
                metadata = std::move(parsed);
        }
        if (transcript_extract_dir(row.output_path, metadata, *base) == folder) {
            logging::info(kTarget, "[media] keep transcript dir (still referenced): {}", folder->string());
            return;
        }
    }
    std::error_code ec;
    auto removed = fs::remove_all(*folder, ec);
    if (ec)
        logging::warn(kTarget, "[media] 删除提取文案目录失败 {}: {}", folder->string(), ec.message());
    else if (removed > 0)
        logging::info(kTarget, "[media] removed transcript dir: {}", folder->string());
}

namespace gc {

void insert_media_output_path_ref(GenRefs& refs, const fs::path& workspace, const std::optional<std::string>& path) {
    if (!path || util::is_blank(*path))
        return;
    auto rest = relative_below(*path, media_output_dir(workspace));
    if (!rest || rest->empty())
        return;
    auto first = util::to_valid_utf8(rest->begin()->string());
    if (!first.empty())
        refs.insert(first);
}

util::Result<GenRefs> collect_db_refs(task_database::TaskDatabase& db, const fs::path& workspace) {
    auto rows = db.list_all_media_refs_raw();
    if (!rows)
        return util::fail(fmt::format("读取媒体库失败: {}", rows.error().message));
    GenRefs refs;
    for (const auto& row : *rows) {
        refs.insert(row.id);
        insert_media_output_path_ref(refs, workspace, row.output_path);
        if (!row.metadata)
            continue;
        util::Json metadata;
        try {
            metadata = util::Json::parse(*row.metadata);
        } catch (const std::exception& error) {
            return util::fail(fmt::format("媒体记录 metadata 解析失败: {}", error.what()));
        }
        if (metadata.is_object())
            if (auto it = metadata.find("retriedFrom"); it != metadata.end() && it->is_string() && !util::is_blank(it->get<std::string>()))
                refs.insert(std::string(util::trim(it->get<std::string>())));
    }
    logging::debug(kGcTarget, "[MediaGC] db refs collected: {}", refs.size());
    return refs;
}

namespace {

util::Result<std::optional<util::Json>> read_json_if_present(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec)
        return std::optional<util::Json>{};
    auto text = util::read_file(file);
    if (!text)
        return util::fail(fmt::format("读取 {} 失败: {}", file.string(), text.error()));
    auto parsed = util::Json::parse(*text, nullptr, false);
    if (parsed.is_discarded())
        return util::fail(fmt::format("解析 {} 失败: {}", file.string(), "invalid JSON"));
    return std::optional<util::Json>{std::move(parsed)};
}

void add_text(GenRefs& refs, const util::Json& object, const char* key) {
    if (auto it = object.find(key); it != object.end() && it->is_string())
        refs.insert(it->get<std::string>());
}

void collect_episode_gen_ids(GenRefs& refs, const util::Json& episodes, const fs::path& workspace, bool include_paths) {
    for (const auto& [key, episode] : episodes.items()) {
        if (!episode.is_object())
            continue;
        add_text(refs, episode, "gen_id");
        if (auto variants = episode.find("variants"); variants != episode.end() && variants->is_array())
            for (const auto& variant : *variants)
                if (variant.is_object())
                    add_text(refs, variant, "gen_id");
        if (!include_paths)
            continue;
        if (auto video = episode.find("video_path"); video != episode.end() && video->is_string())
            insert_media_output_path_ref(refs, workspace, video->get<std::string>());
        if (auto images = episode.find("image_paths"); images != episode.end() && images->is_array())
            for (const auto& image : *images)
                if (image.is_string())
                    insert_media_output_path_ref(refs, workspace, image.get<std::string>());
    }
}

}  // namespace

util::Result<GenRefs> collect_file_gen_refs(const fs::path& workspace, const std::optional<fs::path>& exclude_doc) {
    GenRefs refs;
    auto excluded = exclude_doc ? std::optional<fs::path>(exclude_doc->lexically_normal()) : std::nullopt;
    std::error_code ec;
    auto monetize = workspace / ".rudevezivi" / "monetize";
    if (fs::exists(monetize, ec)) {
        fs::directory_iterator it(monetize, ec);
        if (ec)
            return util::fail(fmt::format("读取 monetize 目录失败: {}", ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                return util::fail(fmt::format("遍历 monetize 目录失败: {}", ec.message()));
            if (!it->is_directory(ec) || (excluded && it->path().lexically_normal() == *excluded))
                continue;
            auto artifacts = RDZ_TRY(read_json_if_present(it->path() / "artifacts.json"));
            if (artifacts && artifacts->is_object())
                if (auto episodes = artifacts->find("episodes"); episodes != artifacts->end() && episodes->is_object())
                    collect_episode_gen_ids(refs, *episodes, workspace, true);
        }
    }
    auto rewrite = workspace / "rewrite_sources";
    if (fs::exists(rewrite, ec)) {
        fs::directory_iterator it(rewrite, ec);
        if (ec)
            return util::fail(fmt::format("读取 rewrite_sources 失败: {}", ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                return util::fail(fmt::format("遍历 rewrite_sources 失败: {}", ec.message()));
            if (!it->is_directory(ec))
                continue;
            auto transcript = RDZ_TRY(read_json_if_present(it->path() / "transcript.json"));
            if (transcript && transcript->is_object()) {
                add_text(refs, *transcript, "compose_gen_id");
                add_text(refs, *transcript, "composeGenId");
            }
        }
    }
    logging::debug(kGcTarget, "[MediaGC] file refs collected: {}", refs.size());
    return refs;
}

util::Result<GenRefs> collect_live_gen_refs_unlocked(const fs::path& workspace,
                                                     const std::shared_ptr<workspace::SharedTaskDatabase>& db,
                                                     const std::optional<fs::path>& exclude_doc) {
    auto db_refs = RDZ_TRY(db->with([&](auto& database) { return collect_db_refs(database, workspace); }));
    auto file_refs = RDZ_TRY(collect_file_gen_refs(workspace, exclude_doc));
    db_refs.merge(file_refs);
    logging::debug(kGcTarget, "[MediaGC] live gen refs: {}", db_refs.size());
    return db_refs;
}

std::uint64_t remove_unreferenced_media_dirs(const fs::path& workspace, const GenRefs& candidates, const GenRefs& live) {
    std::uint64_t removed = 0;
    for (const auto& id : candidates) {
        if (!util::is_uuid(id) || live.contains(id))
            continue;
        auto folder = media_output_dir(workspace) / id;
        std::error_code ec;
        auto status = fs::symlink_status(folder, ec);
        if (ec || !fs::exists(status) || !fs::is_directory(status))
            continue;
        fs::remove_all(folder, ec);
        if (ec) {
            logging::warn(kGcTarget, "[MediaGC] 删除产物目录失败 {}: {}", folder.string(), ec.message());
            continue;
        }
        ++removed;
        logging::info(kGcTarget, "[MediaGC] removed unreferenced media dir: {}", id);
    }
    return removed;
}

}  // namespace gc
}  // namespace rudevezivi::media
