#include "media/gc.hpp"

#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <date/date.h>
#include <map>
#include <set>
#include <sstream>

namespace rudevezivi::media::gc {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
using services::session_constraints::process_msg;
using util::Json;
constexpr std::string_view kTarget = "rudevezivi::media::gc";

fs::path monetize_dir(const fs::path& workspace) { return workspace / ".rudevezivi" / "monetize"; }

util::Result<std::optional<Json>> read_json_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec)
        return std::optional<Json>{};
    auto text = util::read_file(file);
    if (!text)
        return util::fail(fmt::format("读取 {} 失败: {}", file.string(), text.error()));
    auto parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded())
        return util::fail(fmt::format("解析 {} 失败: {}", file.string(), "invalid JSON"));
    return std::optional<Json>{std::move(parsed)};
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::int64_t read_progress_next(const fs::path& doc_dir) {
    auto text = util::read_file(doc_dir / "progress.md");
    if (!text)
        return 1;
    std::istringstream in(*text);
    for (std::string raw; std::getline(in, raw);) {
        std::string_view line = util::trim(raw);
        while (!line.empty() && (line.front() == '-' || line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (!line.starts_with("next"))
            continue;
        line.remove_prefix(4);
        while (!line.empty() && (line.front() == ':' || line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        auto end = line.find_first_not_of("+-0123456789");
        if (auto value = parse_i64(line.substr(0, end)))
            return *value;
    }
    return 1;
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
std::optional<date::sys_seconds> parse_rfc3339(std::string_view text) {
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        if (at + len > text.size())
            return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
    }
    int offset_minutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
        if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':')
            return std::nullopt;
        offset_minutes = (*oh * 60 + *om) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;
    date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)}, date::day{static_cast<unsigned>(*d)}};
    if (!ymd.ok())
        return std::nullopt;
    auto tp = date::sys_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi} + std::chrono::seconds{*se} -
              std::chrono::minutes{offset_minutes};
    return date::sys_seconds{tp};
}

fs::path monetize_output_root(const task_database::MonetizeTask& task, const fs::path& workspace) {
    std::string dir;
    if (task.compose_config.is_object())
        if (auto it = task.compose_config.find("outputDir"); it != task.compose_config.end() && it->is_string())
            dir = std::string(util::trim(it->get<std::string>()));
    if (dir.empty())
        return media_output_dir(workspace);
    fs::path p(dir);
    return p.is_absolute() ? p : workspace / p;
}

bool inside_or_equal(const fs::path& path, const fs::path& base) {
    auto rel = path.lexically_normal().lexically_relative(base.lexically_normal());
    return !rel.empty() && (rel == "." || *rel.begin() != "..");
}

}  // namespace

util::Result<GenRefs> collect_artifact_gen_ids(const fs::path& doc_dir) {
    GenRefs refs;
    auto file = doc_dir / "artifacts.json";
    auto json = RDZ_TRY(read_json_file(file));
    if (json && json->is_object())
        if (auto episodes = json->find("episodes"); episodes != json->end() && episodes->is_object())
            for (const auto& [key, episode] : episodes->items()) {
                if (!episode.is_object())
                    continue;
                if (auto g = episode.find("gen_id"); g != episode.end() && g->is_string())
                    refs.insert(g->get<std::string>());
                if (auto variants = episode.find("variants"); variants != episode.end() && variants->is_array())
                    for (const auto& v : *variants)
                        if (v.is_object())
                            if (auto g = v.find("gen_id"); g != v.end() && g->is_string())
                                refs.insert(g->get<std::string>());
            }
    logging::debug(kTarget, "[MediaGC] artifact refs collected from {}: {}", file.string(), refs.size());
    return refs;
}

bool monetize_status_active(const fs::path& doc_dir) {
    auto text = util::read_file(doc_dir / "status.json");
    if (!text)
        return false;
    auto json = Json::parse(*text, nullptr, false);
    if (json.is_discarded()) {
        logging::debug(kTarget, "[MediaGC] status.json 解析失败，视为不在处理中: {}", doc_dir.string());
        return false;
    }
    if (!json.is_object())
        return false;
    auto pid = json.find("pid");
    if (pid == json.end() || !pid->is_number_integer())
        return false;
    auto value = pid->get<std::int64_t>();
    if (value < 1 || value > 2147483647)
        return false;
    if (::kill(static_cast<pid_t>(value), 0) != 0 && errno != EPERM)
        return false;
    auto updated = json.find("updatedAt");
    if (updated == json.end() || !updated->is_string())
        return true;
    auto stamp = parse_rfc3339(updated->get<std::string>());
    if (!stamp)
        return true;
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    auto age = (now - *stamp).count();
    return age <= 1800;
}

bool monetize_any_other_task_active(const fs::path& workspace, const std::optional<std::string>& current) {
    std::error_code ec;
    fs::directory_iterator it(monetize_dir(workspace), ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (!it->is_directory(ec))
            continue;
        auto name = it->path().filename().string();
        if (current && util::is_valid_utf8(name) && name == *current)
            continue;
        if (monetize_status_active(it->path()))
            return true;
    }
    return false;
}

util::Result<std::vector<fs::path>> collect_protected_output_dirs(task_database::TaskDatabase& db, const fs::path& workspace) {
    auto tasks = db.list_monetize_tasks();
    if (!tasks)
        return util::fail(fmt::format("读任务列表失败: {}", tasks.error().message));
    std::vector<fs::path> out;
    auto media = media_output_dir(workspace).lexically_normal();
    for (const auto& task : *tasks) {
        auto root = monetize_output_root(task, workspace).lexically_normal();
        if (root != media)
            out.push_back(root);
    }
    return out;
}

bool path_is_protected_output(const fs::path& path, const std::vector<fs::path>& protected_dirs) {
    auto normal = path.lexically_normal();
    for (const auto& dir : protected_dirs)
        if (inside_or_equal(dir, normal))
            return true;
    return false;
}

std::uint64_t cleanup_orphan_media_outputs(const fs::path& workspace, const std::shared_ptr<workspace::SharedTaskDatabase>& db,
                                           const std::optional<std::string>& current_task) {
    auto base = media_output_dir(workspace);
    std::error_code ec;
    if (!fs::is_directory(base, ec))
        return 0;
    logging::debug(kTarget, "[MediaGC] orphan cleanup start: base={} min_age=3600s current_task={}", base.string(),
                   current_task.value_or("-"));
    if (monetize_any_other_task_active(workspace, current_task)) {
        logging::info(kTarget, "[MediaGC] 检测到其它变现任务正在处理，跳过本轮孤儿清理");
        return 0;
    }
    GenRefs live;
    std::vector<fs::path> protected_dirs;
    {
        std::lock_guard lock(db->mutex);
        auto refs = collect_db_refs(db->db, workspace);
        if (!refs) {
            logging::warn(kTarget, "[MediaGC] 读取媒体库引用失败，跳过本轮清理: {}", refs.error());
            return 0;
        }
        live = std::move(*refs);
        auto dirs = collect_protected_output_dirs(db->db, workspace);
        if (!dirs) {
            logging::warn(kTarget, "[MediaGC] 读任务列表失败，跳过本次孤儿清理（避免误删输出目录）: {}", dirs.error());
            return 0;
        }
        protected_dirs = std::move(*dirs);
    }
    auto files = collect_file_gen_refs(workspace, std::nullopt);
    if (!files) {
        logging::warn(kTarget, "[MediaGC] 收集文件引用失败，跳过本轮孤儿清理（避免误删）: {}", files.error());
        return 0;
    }
    live.merge(*files);
    logging::debug(kTarget, "[MediaGC] orphan cleanup refs: live={} protected_output_dirs={}", live.size(), protected_dirs.size());
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(3600);
    fs::directory_iterator it(base, ec);
    if (ec) {
        logging::warn(kTarget, "[MediaGC] 读取 media_outputs 失败，跳过本轮清理: {}", ec.message());
        return 0;
    }
    std::uint64_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto status = it->symlink_status(ec);
        if (ec) {
            logging::warn(kTarget, "[MediaGC] 读取目录类型失败，跳过 {}: {}", it->path().string(), ec.message());
            continue;
        }
        if (!fs::is_directory(status))
            continue;
        if (path_is_protected_output(it->path(), protected_dirs)) {
            logging::debug(kTarget, "[MediaGC] keep protected output dir: {}", it->path().string());
            continue;
        }
        auto name = util::to_valid_utf8(it->path().filename().string());
        if (!util::is_uuid(name) || live.contains(name))
            continue;
        auto mtime = fs::last_write_time(it->path(), ec);
        if (ec) {
            logging::warn(kTarget, "[MediaGC] 读取目录修改时间失败，跳过 {}: {}", name, ec.message());
            continue;
        }
        if (mtime > cutoff)
            continue;
        fs::remove_all(it->path(), ec);
        if (ec) {
            logging::warn(kTarget, "[MediaGC] 删除孤儿目录失败 {}: {}", it->path().string(), ec.message());
            continue;
        }
        ++removed;
        logging::info(kTarget, "[MediaGC] cleaned orphan media dir: {}", name);
    }
    logging::debug(kTarget, "[MediaGC] orphan cleanup done: removed={}", removed);
    return removed;
}

util::Json to_json(const IntermediateCleanReport& report) {
    Json skipped = Json::array();
    for (const auto& s : report.skipped)
        skipped.push_back(Json{{"episode", s.episode}, {"reason", s.reason}});
    return Json{{"removedFiles", report.removed_files}, {"freedBytes", report.freed_bytes}, {"skipped", skipped}};
}

bool is_intermediate_name(std::string_view name) {
    if (name == "final.mp4" || name == "concat.mp4")
        return true;
    if (name.starts_with("segment_") && name.ends_with(".mp4"))
        return true;
    if (name.starts_with("scene_") && name.size() > 14 && name.ends_with("_sub.png"))
        return true;
    if (name.starts_with("scene_") && name.ends_with(".png")) {
        auto stem = name.substr(0, name.size() - 4);
        auto w = stem.rfind("_w");
        if (w == std::string_view::npos || w < 5)
            return false;
        auto digits = stem.substr(w + 2);
        return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

IntermediateCleanReport cleanup_monetize_intermediates(const fs::path& workspace, const std::shared_ptr<workspace::SharedTaskDatabase>& db,
                                                       const std::string& task_id, const fs::path& doc_dir, std::chrono::seconds min_age) {
    IntermediateCleanReport report;
    auto skip = [&](std::string episode, std::string reason) { report.skipped.push_back({std::move(episode), std::move(reason)}); };
    if (monetize_status_active(doc_dir)) {
        skip("*", process_msg("任务正在处理中", "The task is still running"));
        return report;
    }
    std::optional<task_database::MonetizeTask> task;
    {
        std::lock_guard lock(db->mutex);
        auto read = db->db.get_monetize_task(task_id);
        if (!read) {
            skip("*", fmt::format("读取任务失败: {}", read.error().message));
            return report;
        }
        task = std::move(*read);
    }
    if (!task) {
        skip("*", process_msg("任务不存在", "The task does not exist"));
        return report;
    }
    auto others = collect_live_gen_refs_unlocked(workspace, db, doc_dir);
    if (!others) {
        skip("*", process_msg("收集引用失败，跳过", "Failed to collect references; skipped") + ": " + others.error());
        return report;
    }
    auto text = util::read_file(doc_dir / "artifacts.json");
    if (!text) {
        logging::warn(kTarget, "[MediaGC] 读取 artifacts.json 失败 {}: {}", doc_dir.string(), text.error());
        skip("*", fmt::format("读取 artifacts.json 失败: {}", text.error()));
        return report;
    }
    auto artifacts = Json::parse(*text, nullptr, false);
    if (artifacts.is_discarded()) {
        logging::warn(kTarget, "[MediaGC] 解析 artifacts.json 失败 {}: {}", doc_dir.string(), "invalid JSON");
        skip("*", fmt::format("解析 artifacts.json 失败: {}", "invalid JSON"));
        return report;
    }
    auto episodes = artifacts.is_object() ? artifacts.find("episodes") : artifacts.end();
    if (!artifacts.is_object() || episodes == artifacts.end() || !episodes->is_object())
        return report;
    bool auto_publish = true;
    if (task->publish_config.is_object())
        if (auto it = task->publish_config.find("autoPublish"); it != task->publish_config.end() && it->is_boolean())
            auto_publish = it->get<bool>();
    const auto next = read_progress_next(doc_dir);
    const auto cutoff = fs::file_time_type::clock::now() - min_age;
    std::set<std::string> handled;
    std::map<std::string, Json> ordered;
    for (const auto& [key, value] : episodes->items())
        ordered.emplace(key, value);
    for (const auto& [key, episode] : ordered) {
        auto number = parse_i64(key).value_or(0);
        bool published = episode.is_object() && episode.contains("published_targets") && episode["published_targets"].is_array() &&
                         !episode["published_targets"].empty();
        if (!(published || !auto_publish || (number >= 1 && number < next))) {
            skip(key, process_msg("本集未完成，跳过", "Episode not completed; skipped"));
            continue;
        }
        if (!episode.is_object())
            continue;
        std::vector<std::pair<std::string, std::string>> gens;
        auto text_of = [](const Json& o, const char* k) {
            auto it = o.find(k);
            return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (auto g = episode.find("gen_id"); g != episode.end() && g->is_string())
            gens.emplace_back(g->get<std::string>(), text_of(episode, "video_path"));
        if (auto variants = episode.find("variants"); variants != episode.end() && variants->is_array())
            for (const auto& v : *variants)
                if (v.is_object())
                    if (auto g = v.find("gen_id"); g != v.end() && g->is_string())
                        gens.emplace_back(g->get<std::string>(), text_of(v, "video_path"));
        for (const auto& [gen_id, video_path] : gens) {
            if (util::is_blank(gen_id) || !handled.insert(gen_id).second)
                continue;
            auto gen_dir = media_output_dir(workspace) / gen_id;
            std::error_code ec;
            bool exported = !util::is_blank(video_path) && !inside_or_equal(fs::path(video_path), gen_dir) &&
                            fs::is_regular_file(video_path, ec);
            if (!exported) {
                skip(key, process_msg("该语言/版本成片尚未导出到用户目录，跳过", "This language/version has not been exported yet; skipped"));
                continue;
            }
            if (!util::is_uuid(gen_id))
                continue;
            if (others->contains(gen_id)) {
                skip(key, process_msg("产物仍被其它任务或媒体库引用，跳过", "The output is still referenced by another task or the media library; skipped"));
                continue;
            }
            auto status = fs::symlink_status(gen_dir, ec);
            if (ec || !fs::exists(status) || !fs::is_directory(status))
                continue;
            auto mtime = fs::last_write_time(gen_dir, ec);
            if (ec) {
                skip(key, process_msg("无法读取目录修改时间，跳过", "Cannot read the directory modification time; skipped"));
                continue;
            }
            if (mtime > cutoff) {
                skip(key, process_msg("目录最近有改动，跳过", "The directory changed recently; skipped"));
                continue;
            }
            fs::directory_iterator it(gen_dir, ec);
            if (ec) {
                logging::warn(kTarget, "[MediaGC] 读取产物目录失败 {}: {}", gen_dir.string(), ec.message());
                skip(key, fmt::format("读取产物目录失败: {}", ec.message()));
                continue;
            }
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    break;
                auto name = util::to_valid_utf8(it->path().filename().string());
                if (!is_intermediate_name(name))
                    continue;
                std::error_code type_ec;
                if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec)
                    continue;
                std::error_code size_ec;
                auto size = fs::file_size(it->path(), size_ec);
                std::error_code rm_ec;
                fs::remove(it->path(), rm_ec);
                if (rm_ec) {
                    logging::warn(kTarget, "[MediaGC] 删除中间文件失败 {}: {}", it->path().string(), rm_ec.message());
                    skip(key, fmt::format("删除 {} 失败: {}", it->path().string(), rm_ec.message()));
                    continue;
                }
                ++report.removed_files;
                report.freed_bytes += size_ec ? 0 : size;
            }
        }
    }
    if (report.removed_files > 0)
        logging::info(kTarget, "[MediaGC] monetize intermediates removed: files={} bytes={}", report.removed_files, report.freed_bytes);
    return report;
}

}  // namespace rudevezivi::media::gc
